// Where the shell finds the backend, its own scripts and pages, and the
// user's settings. Paths under "/Contents/" lie in the application's
// bundle; the others in the user's home folder, except the backend
// executable, which the backend's installer puts at a fixed place.
#pragma once

#include <string>

namespace orvane {

constexpr const char* default_backend_executable = "/Library/OrvaneHelpers/backend/PHP7/bin/orvane-backend";

struct shell_locations {
  std::string bundle;  // no final "/"
  std::string home;    // no final "/"
  std::string backend_executable;
  std::string launch_test_script;
  std::string startup_page;
  std::string extras_folder;  // what the start-up page may read, ends in "/"
  std::string start_script;
  std::string installer_script;
  std::string stop_script;
  std::string application_support;  // ends in "/"
  std::string settings_folder;      // ends in "/"
  std::string logs_folder;
  std::string helper_application;
  // The FTP upload's password, readable by the user alone; apart from the
  // settings folder, which the backend reads.
  std::string ftp_password_file;

  shell_locations(const std::string& bundle_path, const std::string& home_folder,
                  std::string backend = default_backend_executable);

  // A file of the settings folder ("DB_to_load", "DB_to_create", "CurrentDB").
  std::string settings_file(const std::string& name) const { return settings_folder + name; }
};

}  // namespace orvane
