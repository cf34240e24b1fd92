// The entries of a directory listing: which names of a folder are shown
// (never ".", no ".." at the top, no hidden name, nothing outside the path
// scope), in which order (folders first, then dot names, ".." first, then
// by name ignoring case), and the text that hands them to a listing script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/file.h"

struct vorna_array;
struct vorna_vhost;

struct vorna_dirlist_entry {
  std::string name;
  std::string media_type;    // empty for folders
  vorna_stat_record status;  // all zero when it could not be read
  bool is_directory() const { return status.attributes & VORNA_STAT_DIRECTORY; }
};

// What decides whether an entry is listed.
struct vorna_dirlist_filter {
  std::string_view script_path;   // URL path of the folder, from the request
  vorna_array* hidden = nullptr;  // wildcard patterns of names, case ignored
  vorna_array* deny = nullptr;    // the path scope
  vorna_array* allow = nullptr;
  uint32_t order = 1;
  vorna_vhost* host = nullptr;  // media types by extension; none without a host
};

// The listed entries of the folder, sorted. 0 with the error number as the
// last error when the folder cannot be read.
int vorna_dirlist_read(const char* folder, const vorna_dirlist_filter& filter, std::vector<vorna_dirlist_entry>& out);
// Whether the URL path lies inside the filter's scope.
bool vorna_dirlist_in_scope(const vorna_dirlist_filter& filter, std::string_view path);
// Whether the name is one the listing hides.
bool vorna_dirlist_hides(const vorna_dirlist_filter& filter, std::string_view name);
// Puts the entries in listing order.
void vorna_dirlist_sort(std::vector<vorna_dirlist_entry>& entries);
// One line per entry, "\n" between them: name, name percent-encoded (both
// with "/" after a folder), size in bytes (0 for a folder), modification
// time "%Y-%m-%d %H:%M:%S" UTC and media type, separated by tabs.
std::string vorna_dirlist_files_text(const std::vector<vorna_dirlist_entry>& entries);
// The name percent-encoded, as it stands in a URL.
std::string vorna_dirlist_url_name(std::string_view name);
