/*
 * Builds the fixed command links once and derives the database folders from the content of
 * "CurrentDB". The three database getters read that file again on each call, so they cost a file
 * read and may answer differently from one call to the next.
 */
#include "apps/shell/qx_path_tools.h"

#include <optional>

#include "apps/platform/platform.h"
#include "apps/shell/settings_files.h"
#include "apps/platform/web_ui_contract.h"

namespace orvane {

std::string command_link(std::string_view host) { return "http://" + std::string(host) + "/"; }

// iniPath_ is made from appPath_, so appPath_ must stay declared before it.
QXPathTools::QXPathTools(platform& desktop, const std::string& home_folder)
    : desktop_(desktop),
      appPath_(home_folder + "/Library/Application Support/Orvane/"),
      iniPath_(appPath_ + "Settings/CurrentDB"),
      linkAfterDragged_("http://127.0.0.1:" + std::to_string(web_ui::port) + std::string(web_ui::imported_page)),
      createDBLink_(command_link(web_ui::create_database_host)),
      openDBLink_(command_link(web_ui::open_database_host)),
      requestUserFileLink_(command_link(web_ui::request_file_host)),
      upToFTPLink_(command_link(web_ui::upload_host)),
      updateBadgeNumberLink_(web_ui::badge_link) {
  if (!read_current_database()) desktop_.log("The CurrentPath does not exist.");
}

// "/db" in the file gives "/db/temp/dragged/". The content is used as it stands, and an unreadable
// file empties DBPath_ rather than keeping the former path.
bool QXPathTools::read_current_database() {
  std::optional<std::string> current = read_settings_file(iniPath_);
  DBPath_ = current.value_or("");
  draggedStringPath_ = DBPath_ + "/temp/dragged_text/";
  draggedFilePath_ = DBPath_ + "/temp/dragged/";
  return current.has_value();
}

// The result is dropped; a missing file is only logged by the constructor.
void QXPathTools::updatePaths() { read_current_database(); }

std::string QXPathTools::DBPath() {
  updatePaths();
  return DBPath_;
}

std::string QXPathTools::draggedStringPath() {
  updatePaths();
  return draggedStringPath_;
}

std::string QXPathTools::draggedFilePath() {
  updatePaths();
  return draggedFilePath_;
}

}  // namespace orvane
