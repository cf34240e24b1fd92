/*
 * Joins the shell's fixed relative paths onto the bundle and home folders once, at construction,
 * and does not check that anything exists there.
 */
#include "apps/shell/shell_locations.h"

namespace orvane {

namespace {

// A lone "/" stays, so the root folder does not become an empty path; "/Apps/X.app//" gives
// "/Apps/X.app".
std::string without_final_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Members are initialised in the order the struct declares them, so bundle, home and
// application_support must stay declared before the paths built from them.
shell_locations::shell_locations(const std::string& bundle_path, const std::string& home_folder, std::string backend)
    : bundle(without_final_slash(bundle_path)),
      home(without_final_slash(home_folder)),
      backend_executable(std::move(backend)),
      launch_test_script(bundle + "/Contents/Resources/Orvane/extras/systemInfo.php"),
      startup_page(bundle + "/Contents/Resources/Orvane/extras/startup.html"),
      extras_folder(bundle + "/Contents/Resources/Orvane/extras/"),
      start_script(bundle + "/Contents/Resources/start.sh"),
      installer_script(bundle + "/Contents/Resources/autoInstall.sh"),
      stop_script(bundle + "/Contents/Resources/Orvane/extras/shutdown.sh"),
      application_support(home + "/Library/Application Support/Orvane/"),
      settings_folder(application_support + "Settings/"),
      logs_folder(application_support + "Logs"),
      helper_application(bundle + "/Contents/Resources/Orvane Helper.app"),
      ftp_password_file(application_support + "FTPPassword") {}

}  // namespace orvane
