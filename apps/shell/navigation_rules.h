// The rules that decide a navigation of the main web view: links the
// system handles, downloads, the command URLs the web UI uses to ask for
// native actions, and everything else, which loads. The first rule that
// matches decides; the shell then carries out what it names.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

enum class navigation_command {
  system_handler,   // mailto:, callto:, webcal: to the system
  download_data,    // a data: URL
  open_local,       // open the path with its default application
  open_local_with,  // open the path with the application of an identifier
  quick_look,       // preview the path
  save_zip,         // a .zip link: download
  download,         // a link with save=1: download
  open_in_browser,  // a link ending in "#": the default browser, without it
  create_database,
  open_database,
  request_file,
  update_badge,
  upload,           // the whole command URL goes to the FTP upload
  load,             // nothing matched: the page loads
};

struct navigation_decision {
  navigation_command command = navigation_command::load;
  std::string target;       // URL, path or badge label the command works on
  std::string application;  // open_local_with: the application's identifier
};

struct command_links {
  std::string create_database;
  std::string open_database;
  std::string request_file;
  std::string upload;
  std::string update_badge;
};

navigation_decision decide_navigation(std::string_view url, const command_links& links);

// The commands that act on the user's files, settings or windows on the
// web UI's behalf; only the organizer's own pages may ask for them.
bool needs_organizer_page(navigation_command command);

}  // namespace orvane
