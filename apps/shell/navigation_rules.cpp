#include "apps/shell/navigation_rules.h"


#include "apps/platform/ascii.h"
#include "apps/platform/web_ui_contract.h"

namespace orvane {

namespace {

// Length of the UTF-8 character that starts with the byte.
size_t character_length(unsigned char first) {
  if (first >= 0xF0) return 4;
  if (first >= 0xE0) return 3;
  if (first >= 0xC0) return 2;
  return 1;
}

navigation_decision open_local_command(std::string_view url, size_t host_end) {
  size_t ampersand = url.find('&');
  if (ampersand == std::string_view::npos) return {navigation_command::open_local, std::string(url.substr(host_end)), ""};
  std::string path(ampersand > host_end ? url.substr(host_end, ampersand - host_end) : std::string_view());
  return {navigation_command::open_local_with, path, std::string(url.substr(ampersand + 1))};
}

std::string badge_label(std::string_view url, size_t prefix_length) {
  if (url.size() <= prefix_length) return "";
  size_t label = prefix_length + character_length(static_cast<unsigned char>(url[prefix_length]));
  return label < url.size() ? std::string(url.substr(label)) : "";
}

}  // namespace

navigation_decision decide_navigation(std::string_view url, const command_links& links) {
  using enum navigation_command;
  std::string l = ascii_lowercase(url);
  std::string open_local_prefix = "http://" + std::string(web_ui::open_local_host);
  std::string quick_look_prefix = "http://" + std::string(web_ui::quick_look_host) + "/";
  if (l.starts_with("mailto:") || l.starts_with("callto:") || l.starts_with("webcal:"))
    return {system_handler, std::string(url), ""};
  if (url.starts_with("data:")) return {download_data, std::string(url), ""};
  if (l.starts_with(open_local_prefix)) return open_local_command(url, open_local_prefix.size());
  if (l.starts_with(quick_look_prefix)) return {quick_look, std::string(url.substr(quick_look_prefix.size())), ""};
  if (l.ends_with(".zip") && !url.starts_with(links.upload)) return {save_zip, std::string(url), ""};
  if (l.find("save=1") != std::string::npos) return {download, std::string(url), ""};
  if (url.ends_with("#")) return {open_in_browser, std::string(url.substr(0, url.size() - 1)), ""};
  if (url == links.create_database) return {create_database, "", ""};
  if (url == links.open_database) return {open_database, "", ""};
  if (url == links.request_file) return {request_file, "", ""};
  if (url.starts_with(links.update_badge)) return {update_badge, badge_label(url, links.update_badge.size()), ""};
  if (url.starts_with(links.upload)) return {upload, std::string(url), ""};
  return {load, std::string(url), ""};
}

bool needs_organizer_page(navigation_command command) {
  using enum navigation_command;
  switch (command) {
    case open_local:
    case open_local_with:
    case quick_look:
    case create_database:
    case open_database:
    case request_file:
    case update_badge:
    case upload:
      return true;
    default:
      return false;
  }
}

}  // namespace orvane
