/*
 * Runs a download in two stages. The transfer started by downFilesWithURL supplies a suggested
 * name through its delegate calls, decide_destination turns that into a save sheet, and the chosen
 * path goes to save_to, which gets the body with a separate fetch. The isDownloading_ flag follows
 * the transfer alone, so it says nothing about whether that later fetch or the file write is still
 * going on.
 */
#include "apps/shell/download_file.h"

#include "apps/shell/settings_files.h"

namespace orvane {

std::string proposed_file_name(const std::string& suggested_name) {
  return suggested_name.empty() || suggested_name == "Unknown" ? "Untitled.tsv" : suggested_name;
}

DownloadFile::~DownloadFile() {
  if (download_) download_->cancel();
}

void DownloadFile::downFilesWithURL(const std::string& url, window* modalWindow) {
  modalWinForSheet_ = modalWindow;
  // The new URL is dropped here, not queued: asking for B while A is running cancels A, and B has
  // to be asked for again.
  if (isDownloading_) {
    cancel();
    return;
  }
  if (url.empty()) return;
  desktop_.log("Initializing a download with url of " + url);
  url_ = url;
  download_ = desktop_.network().start_download(url, *this);
}

void DownloadFile::cancel() {
  if (download_) download_->cancel();
  isDownloading_ = false;
}

void DownloadFile::download_did_begin() { isDownloading_ = true; }

void DownloadFile::decide_destination(const std::string& suggested_name, std::function<void(bool)> answer) {
  save_panel_options options;
  options.starting_folder = desktop_.app().home_folder();
  options.name = proposed_file_name(suggested_name);
  // The sheet can outlast this object, so its callback tests the weak pointer before it touches
  // any member.
  std::weak_ptr<bool> alive = alive_;
  desktop_.panels().begin_save_panel(modalWinForSheet_, options,
                                     [this, alive, answer = std::move(answer)](const std::optional<std::string>& path) {
                                       if (!alive.lock()) return;
                                       if (!path) {
                                         cancel();
                                         return;
                                       }
                                       answer(true);
                                       save_to(*path);
                                     });
}

// The URL is fetched anew; the transfer's own data is not kept.
void DownloadFile::save_to(const std::string& path) {
  desktop_.log("Download setDestination, " + path + ", from " + url_);
  // The callbacks capture the platform and the path instead of this, so the fetch and the write
  // can complete after the object is gone.
  platform& desktop = desktop_;
  desktop_.network().fetch(url_, [&desktop, path](const fetch_result& fetched) {
    if (!fetched.ok) {
      desktop.log("SessionDataTask error: " + fetched.error);
      return;
    }
    desktop.background().run(
        [&desktop, path, body = fetched.body] {
          desktop.log("Writing data to file " + path);
          write_settings_file(path, body);
        },
        true);
  });
}

void DownloadFile::download_did_finish() { isDownloading_ = false; }

void DownloadFile::download_did_fail(const std::string& error) {
  isDownloading_ = false;
  alert failed;
  failed.kind = alert::style::warning;
  failed.message = "Download Failed";
  failed.informative_text = error.empty() ? "An error occured during download..." : error;
  failed.buttons = {"OK"};
  desktop_.panels().run_alert(failed);
}

}  // namespace orvane
