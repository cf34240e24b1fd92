// The desktop shell on a Linux desktop:
//   orvane [--bundle FOLDER] [--backend PROGRAM] [DOCUMENT.ovdb | orvane:URL ...]
//   orvane --store-ftp-password < FILE
// The second form stores the FTP upload's password, read from the first
// line of standard input, in a file only the user can read, and ends.
// The bundle folder holds Contents/Resources/ as the Mac's application
// bundle does (start.sh, autoInstall.sh, Orvane/extras/...); by default it
// is the folder three levels above the program (FOLDER/Contents/MacOS/orvane).
// The backend program defaults to where the backend's installer puts it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "apps/platform/gtk/gtk_platform.h"
#include "apps/shell/app_controller.h"
#include "apps/shell/ftp_password.h"

namespace {

struct command_line {
  std::string bundle = orvane::bundle_of_running_program();
  std::string backend = orvane::default_backend_executable;
  bool store_ftp_password = false;
  std::vector<char*> rest;  // the program's name, GTK's options and the documents
};

bool read_command_line(int argc, char** argv, command_line& line) {
  line.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--bundle") == 0 && valued) {
      line.bundle = std::filesystem::absolute(argv[++i]).lexically_normal().string();
    } else if (std::strcmp(argv[i], "--backend") == 0 && valued) {
      line.backend = argv[++i];
    } else if (std::strcmp(argv[i], "--store-ftp-password") == 0) {
      line.store_ftp_password = true;
    } else if (std::strcmp(argv[i], "--bundle") == 0 || std::strcmp(argv[i], "--backend") == 0) {
      std::fprintf(stderr, "orvane: %s needs a value\n", argv[i]);
      return false;
    } else {
      line.rest.push_back(argv[i]);
    }
  }
  line.rest.push_back(nullptr);
  return true;
}

// The password never appears on a command line or in a log.
int store_ftp_password(const std::string& home) {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  orvane::shell_locations locations(".", home);
  if (orvane::store_ftp_password(locations.ftp_password_file, password)) return 0;
  std::fprintf(stderr, "orvane: cannot store the FTP password in %s\n", locations.ftp_password_file.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  command_line line;
  if (!read_command_line(argc, argv, line)) return 2;
  if (line.store_ftp_password) {
    const char* home = std::getenv("HOME");
    return store_ftp_password(home ? home : "");
  }
  orvane::gtk_platform desktop({"org.vornaws.Orvane", "Orvane", "orvane", line.bundle});
  orvane::AppController controller(desktop, orvane::shell_locations(line.bundle, desktop.app().home_folder(), line.backend));
  desktop.app().set_delegate(&controller);
  return desktop.run(int(line.rest.size()) - 1, line.rest.data(), [&controller] { controller.awakeFromNib(); });
}
