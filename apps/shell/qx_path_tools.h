// QXPathTools: the shell's paths and command URLs. The database folder is
// whatever the backend last wrote to "CurrentDB", read again before each
// use, so that the drop folders follow the database open at that moment.
#pragma once

#include <string>

namespace orvane {

class platform;

class QXPathTools {
 public:
  // Reads "CurrentDB" once (logging when it is missing).
  QXPathTools(platform& desktop, const std::string& home_folder);

  void updatePaths();

  const std::string& appPath() const { return appPath_; }
  const std::string& iniPath() const { return iniPath_; }
  std::string DBPath();
  std::string draggedStringPath();
  std::string draggedFilePath();

  const std::string& linkAfterDragged() const { return linkAfterDragged_; }
  const std::string& createDBLink() const { return createDBLink_; }
  const std::string& openDBLink() const { return openDBLink_; }
  const std::string& requestUserFileLink() const { return requestUserFileLink_; }
  const std::string& upToFTPLink() const { return upToFTPLink_; }
  const std::string& updateBadgeNumberLink() const { return updateBadgeNumberLink_; }

 private:
  bool read_current_database();

  platform& desktop_;
  std::string appPath_;
  std::string iniPath_;
  std::string DBPath_;
  std::string draggedStringPath_;
  std::string draggedFilePath_;
  std::string linkAfterDragged_;
  std::string createDBLink_;
  std::string openDBLink_;
  std::string requestUserFileLink_;
  std::string upToFTPLink_;
  std::string updateBadgeNumberLink_;
};

// "http://" HOST "/": the command URL of a pseudo host.
std::string command_link(std::string_view host);

}  // namespace orvane
