/*
 * Carries out the web UI's requests for downloads, file previews, FTP uploads and printing by
 * means of the platform's panels. An upload opens a progress sheet, measures the file and starts
 * miniFTPTool_, whose observer calls then move the sheet. The end of an upload and the user's
 * cancel meet in didEndSheet, which tells the page and lets the sheet go. progressPanel_ is null
 * when no sheet is up, and the observer methods allow for that.
 */
#include "apps/shell/shell_companions.h"

#include <sys/stat.h>

#include <algorithm>

#include "apps/platform/file_url.h"
#include "apps/platform/web_ui_contract.h"
#include "apps/shell/ftp_password.h"
#include "apps/shell/app_controller.h"
#include "apps/shell/page_printing.h"

namespace orvane {

shell_companions::shell_companions(platform& desktop, AppController& controller)
    : desktop_(desktop), controller_(controller), fileDownload_(desktop), miniFTPTool_(desktop, *this) {
  desktop_.preview().set_candidate_controller(this);
}

// Taken off again so that the preview panel keeps no pointer to a destroyed object.
shell_companions::~shell_companions() { desktop_.preview().set_candidate_controller(nullptr); }

void shell_companions::download(const std::string& url) { fileDownload_.downFilesWithURL(url, controller_.mainWindow()); }

void shell_companions::toggle_quick_look(const std::string& path) {
  // Stored before the panel is touched, because preview_item_at_index answers from it; it is
  // replaced even when the call only hides the panel.
  urlToPreview_ = path;
  preview_panel& panel = desktop_.preview();
  if (panel.exists() && panel.visible()) {
    desktop_.log("Choice A");
    panel.order_out();
    return;
  }
  desktop_.log("Choice B");
  panel.update_controller();
  panel.make_key_and_order_front();
}

std::string shell_companions::preview_item_at_index(long index) {
  desktop_.log("previewPanel (" + std::to_string(index) + ", " + urlToPreview_ + ")");
  // Text that cannot be percent-decoded is used as it stands. The index is only logged: each index
  // gets the same file.
  std::string path = percent_decoded(urlToPreview_).value_or(urlToPreview_);
  desktop_.log("Triggering panel for file " + path);
  return path;
}

void shell_companions::upload_to_ftp(const std::string& command_url) { uploadToFTPWithWebLink(command_url); }

double upload_progress(uint64_t sent, int64_t size) {
  // An empty file or an unknown size counts as done, which also avoids dividing by zero. Otherwise
  // 500 of 2000 bytes give 25, and a file that grew while being sent stops at 100.
  if (size <= 0) return 100;
  return std::min(100.0, double(sent) / double(size) * 100);
}

// The result of starting is not looked at: an upload that cannot start
// leaves the sheet at "Connecting..." until the user cancels.
void shell_companions::uploadToFTPWithWebLink(const std::string& command_url) {
  desktop_.log("Upload file link --- " + command_url);
  std::string prefix = controller_.pathTool().upToFTPLink();
  // The prefix ends in a slash, so a plain path needs its own: the prefix followed by "/tmp/a.txt"
  // leaves "/tmp/a.txt".
  std::string file = command_url.starts_with(prefix) ? command_url.substr(prefix.size()) : command_url;
  desktop_.log("Upload file path --- " + file);
  desktop_.log("Do Upload file to FTP!");
  // A sheet left from an earlier upload is hidden before the assignment below replaces it.
  if (progressPanel_) progressPanel_->hide();
  progressPanel_ = desktop_.panels().begin_progress_sheet(controller_.mainWindow(), [this] { cancelUpload(); });
  progressPanel_->set_status("Connecting...");
  progressPanel_->set_detail("");
  progressPanel_->set_indeterminate(true);
  progressPanel_->set_animating(true);
  // The size must be known before the upload starts, since updateFTPLog divides by it.
  detectFileSizeWithURL(file);
  user_defaults& defaults = desktop_.defaults();
  miniFTPTool_.uploadFile(file, defaults.string_for_key(ftp_upload_url_key), defaults.string_for_key(ftp_user_name_key),
                          stored_ftp_password(controller_.locations().ftp_password_file));
}

// The size of a symbolic link itself, not of what it points to.
void shell_companions::detectFileSizeWithURL(const std::string& file_url) {
  std::optional<std::string> path = file_url.starts_with("/") ? file_url : path_for_file_url(file_url);
  struct stat status;
  // A file that cannot be examined gets size 0, which upload_progress shows as 100.
  mFileSize_ = path && lstat(path->c_str(), &status) == 0 ? int64_t(status.st_size) : 0;
}

void shell_companions::FTPOpenSuccessed() {
  if (!progressPanel_) return;
  progressPanel_->set_status("Upload...");
  progressPanel_->set_indeterminate(false);
  // A fixed starting value; the first updateFTPLog replaces it with the real share.
  progressPanel_->set_value(13.3);
  progressPanel_->set_animating(true);
}

void shell_companions::updateFTPLog(uint64_t totalWritten) {
  if (!progressPanel_) return;
  progressPanel_->set_detail(std::to_string(totalWritten));
  progressPanel_->set_value(upload_progress(totalWritten, mFileSize_));
}

void shell_companions::closeFTPSheet() {
  desktop_.log("End FTP Sheet!");
  if (progressPanel_) progressPanel_->set_animating(false);
  // The tool calls this after errors as well as after success, so the page gets the same call for
  // both.
  didEndSheet(0);
}

void shell_companions::cancelUpload() {
  // The tool does not report a cancel to its observer, so the sheet is ended here.
  miniFTPTool_.cancelUpload();
  didEndSheet(1);
}

// 0: the upload ended, whatever the reason; 1: the user cancelled.
void shell_companions::didEndSheet(int returnCode) {
  // Without a sheet there is nothing to end, so a second call does not tell the page again.
  if (!progressPanel_) return;
  web_view* page = controller_.mainWebView() ? &controller_.mainWebView()->view() : nullptr;
  if (page)
    page->evaluate_javascript(std::string(returnCode == 0 ? web_ui::upload_complete_call : web_ui::upload_cancel_call),
                              nullptr);
  // Hidden at once but destroyed later; moving the pointer out below also makes progressPanel_
  // null, so late observer calls do nothing.
  progressPanel_->hide();
  // The sheet may be ending from its own Cancel button: it goes once that returned.
  desktop_.timers().post([sheet = std::shared_ptr<progress_sheet>(std::move(progressPanel_))] {});
}

// The main window does nothing further when the print panel ends.
void shell_companions::print(web_view& view) { print_page(desktop_, view, controller_.mainWindow(), nullptr); }

}  // namespace orvane
