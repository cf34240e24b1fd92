// The shell's own companions of the web-UI bridge: downloads with a save
// sheet (DownloadFile), the Quick Look preview of a local file, printing
// the main window's page, and the FTP upload with its progress sheet.
#pragma once

#include <memory>
#include <string>

#include "apps/platform/platform.h"
#include "apps/shell/bridge_companions.h"
#include "apps/shell/download_file.h"
#include "apps/shell/qx_mini_ftp_tool.h"

namespace orvane {

class AppController;

class shell_companions : public bridge_companions, public preview_panel_controller, public ftp_upload_observer {
 public:
  shell_companions(platform& desktop, AppController& controller);
  ~shell_companions() override;
  shell_companions(const shell_companions&) = delete;
  shell_companions& operator=(const shell_companions&) = delete;

  // bridge_companions
  void download(const std::string& url) override;
  void toggle_quick_look(const std::string& path) override;
  void upload_to_ftp(const std::string& command_url) override;
  void print(web_view& view) override;

  // preview_panel_controller: one item, the path last asked for.
  bool accepts_preview_panel_control() override { return true; }
  void begin_preview_panel_control() override {}
  void end_preview_panel_control() override {}
  long number_of_preview_items() override { return 1; }
  std::string preview_item_at_index(long index) override;

  // The FTP upload of the file a command URL names, with its progress sheet.
  void uploadToFTPWithWebLink(const std::string& command_url);
  void detectFileSizeWithURL(const std::string& file_url);
  // ftp_upload_observer
  void FTPOpenSuccessed() override;
  void updateFTPLog(uint64_t totalWritten) override;
  void closeFTPSheet() override;
  // The sheet's Cancel button.
  void cancelUpload();
  void didEndSheet(int returnCode);

  DownloadFile& fileDownload() { return fileDownload_; }
  QXMiniFTPTool& miniFTPTool() { return miniFTPTool_; }
  int64_t fileSize() const { return mFileSize_; }

 private:
  platform& desktop_;
  AppController& controller_;
  DownloadFile fileDownload_;
  std::string urlToPreview_;
  QXMiniFTPTool miniFTPTool_;
  int64_t mFileSize_ = 0;
  std::unique_ptr<progress_sheet> progressPanel_;
};

// The progress bar's value for the bytes sent of a file of the size: 100
// for a file that is empty or whose size is unknown, never above 100.
double upload_progress(uint64_t sent, int64_t size);

}  // namespace orvane
