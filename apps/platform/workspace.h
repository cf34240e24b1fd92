// Opening files, folders, addresses and applications the way the desktop
// does, and finding installed applications.
#pragma once

#include <optional>
#include <string>

namespace orvane {

class workspace {
 public:
  virtual ~workspace() = default;
  // With the system's handler for the URL's scheme (browser, mail ...).
  virtual bool open_url(const std::string& url) = 0;
  // With the file's default application.
  virtual bool open_file(const std::string& path) = 0;
  // With the application that carries the identifier.
  virtual bool open_file_with_application_identifier(const std::string& path, const std::string& identifier) = 0;
  // With the application of that name ("Finder": the file manager).
  virtual bool open_file_with_application_name(const std::string& path, const std::string& name) = 0;
  // Starts the application at the path, without arguments.
  virtual bool open_application(const std::string& path) = 0;
  virtual std::optional<std::string> application_path_for_identifier(const std::string& identifier) = 0;
};

}  // namespace orvane
