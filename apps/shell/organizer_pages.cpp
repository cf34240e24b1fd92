#include "apps/shell/organizer_pages.h"

#include <optional>

#include "apps/platform/file_url.h"
#include "apps/platform/ascii.h"
#include "apps/platform/web_ui_contract.h"

namespace orvane {

namespace {

// The authority's host and port of an "http://" URL; the user part before
// an "@" is not the host ("http://127.0.0.1:1200@elsewhere/" goes elsewhere).
bool loopback_web_ui(std::string_view url) {
  std::string text = ascii_lowercase(url);
  if (text.rfind("http://", 0) != 0) return false;
  std::string authority = text.substr(7, text.find_first_of("/?#", 7) - 7);
  if (authority.find('@') != std::string::npos) return false;
  std::string expected_port = ":" + std::to_string(web_ui::port);
  return authority == "127.0.0.1" + expected_port || authority == "localhost" + expected_port;
}

bool inside_bundle(std::string_view url, const std::string& bundle_path) {
  std::optional<std::string> path = path_for_file_url(url);
  if (!path || bundle_path.empty()) return false;
  std::string folder = bundle_path.back() == '/' ? bundle_path : bundle_path + "/";
  return path->rfind(folder, 0) == 0 && path->find("/../") == std::string::npos &&
         path->find("/./") == std::string::npos && !path->ends_with("/..");
}

}  // namespace

bool is_organizer_page(std::string_view url, const std::string& bundle_path) {
  return loopback_web_ui(url) || inside_bundle(url, bundle_path);
}

}  // namespace orvane
