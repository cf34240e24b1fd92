// DownloadFile: a download the web UI asked for (a data: URL, a .zip link,
// a link with save=1). The transfer proposes a name, the user picks a file
// in a save sheet, and the URL is fetched once more and its body written
// to that file off the main thread. One transfer at a time: asking again
// while one runs only cancels it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/platform/platform.h"

namespace orvane {

class DownloadFile : public download_delegate {
 public:
  explicit DownloadFile(platform& desktop) : desktop_(desktop) {}
  ~DownloadFile() override;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  void downFilesWithURL(const std::string& url, window* modalWindow);
  bool isDownloading() const { return isDownloading_; }

  // download_delegate
  void download_did_begin() override;
  void decide_destination(const std::string& suggested_name, std::function<void(bool go_on)> answer) override;
  void download_did_finish() override;
  void download_did_fail(const std::string& error) override;

 private:
  void cancel();
  void save_to(const std::string& path);

  platform& desktop_;
  bool isDownloading_ = false;
  std::unique_ptr<download> download_;
  window* modalWinForSheet_ = nullptr;
  std::string url_;
  // Fetches and writes started by this object report back only while it lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The name the save sheet proposes: the transfer's, or "Untitled.tsv" when
// it proposed none or "Unknown".
std::string proposed_file_name(const std::string& suggested_name);

}  // namespace orvane
