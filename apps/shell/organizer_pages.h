// Which pages are the organizer's own: the web UI on the loopback port and
// the pages of the shell's bundle. Only they may drive the shell's native
// actions (command URLs and script messages); a remote page that the view
// happens to show may not open local files or rewrite the settings files.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// http://127.0.0.1:1200/... or http://localhost:1200/..., or a file URL
// inside the bundle folder.
bool is_organizer_page(std::string_view url, const std::string& bundle_path);

}  // namespace orvane
