// Opening files, folders, addresses and applications through GIO's
// application registry (the desktop files of the installed applications).
#pragma once

#include "apps/platform/processes.h"
#include "apps/platform/workspace.h"

namespace orvane {

class gtk_workspace : public workspace {
 public:
  explicit gtk_workspace(processes& children) : children_(children) {}

  bool open_url(const std::string& url) override;
  bool open_file(const std::string& path) override;
  bool open_file_with_application_identifier(const std::string& path, const std::string& identifier) override;
  bool open_file_with_application_name(const std::string& path, const std::string& name) override;
  bool open_application(const std::string& path) override;
  std::optional<std::string> application_path_for_identifier(const std::string& identifier) override;

 private:
  processes& children_;
};

}  // namespace orvane
