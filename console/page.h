// The console's pages: the widget tree of the UI description built along
// the request's path, the addressed widget taking the posted form and
// answering.
#pragma once

#include <vector>

#include "console/conutil.h"

struct vorna_nvlist;
struct vorna_trans;

// true when a widget at the path answered; false leaves the request to the
// file handlers. In first-run mode a form's OK and Cancel lead to "/".
bool vorna_console_serve_page(vorna_trans* trans, const std::vector<vorna::console::path_pair>& pairs,
                              vorna_nvlist* parameters, bool first_run);
