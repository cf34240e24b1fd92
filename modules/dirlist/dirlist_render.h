// The two ways a listing leaves: rendered through the server-side-include
// engine from a header, a line per entry and a footer (the built-in page or
// configured templates), or posted as a form to a listing script whose
// answer becomes the response.
#pragma once

#include <string_view>
#include <vector>

#include "modules/dirlist/dirlist_entries.h"

struct vorna_trans;

// The built-in page's three templates.
extern const std::string_view vorna_dirlist_builtin_header;
extern const std::string_view vorna_dirlist_builtin_line;
extern const std::string_view vorna_dirlist_builtin_footer;
// What closes the built-in page after its footer.
extern const std::string_view vorna_dirlist_builtin_closing;

// Renders the entries with the templates; the media type, when empty, is
// "text/html; charset=UTF-8". Sets 500 when no engine state can be had.
void vorna_dirlist_render(vorna_trans* trans, const std::vector<vorna_dirlist_entry>& entries,
                          std::string_view media_type, std::string_view header, std::string_view line,
                          std::string_view footer);
// Posts the entries to the script URL by an internal request whose answer
// becomes the listing's response; 500 when the request is nested too deep.
void vorna_dirlist_post(vorna_trans* trans, const std::vector<vorna_dirlist_entry>& entries, std::string_view script);
