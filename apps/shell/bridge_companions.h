// Native actions the web-UI bridge hands on to the shell's companion
// objects: downloads with a save sheet, the Quick Look preview, the FTP
// upload and printing. The bridge decides when; the companions do the work.
#pragma once

#include <string>

namespace orvane {

class web_view;

class bridge_companions {
 public:
  virtual ~bridge_companions() = default;
  // Download the URL to a file the user chooses in a sheet on the main window.
  virtual void download(const std::string& url) = 0;
  // Show the preview of the path, or hide it when it is shown.
  virtual void toggle_quick_look(const std::string& path) = 0;
  // Upload the file named by the upload command URL.
  virtual void upload_to_ftp(const std::string& command_url) = 0;
  // Print the page of the view that asked.
  virtual void print(web_view& view) = 0;
};

}  // namespace orvane
