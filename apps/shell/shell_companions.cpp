#include "apps/shell/shell_companions.h"

#include "apps/platform/file_url.h"
#include "apps/shell/app_controller.h"
#include "apps/shell/page_printing.h"

namespace orvane {

shell_companions::shell_companions(platform& desktop, AppController& controller)
    : desktop_(desktop), controller_(controller), fileDownload_(desktop) {
  desktop_.preview().set_candidate_controller(this);
}

shell_companions::~shell_companions() { desktop_.preview().set_candidate_controller(nullptr); }

void shell_companions::download(const std::string& url) { fileDownload_.downFilesWithURL(url, controller_.mainWindow()); }

void shell_companions::toggle_quick_look(const std::string& path) {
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
  std::string path = percent_decoded(urlToPreview_).value_or(urlToPreview_);
  desktop_.log("Triggering panel for file " + path);
  return path;
}

void shell_companions::upload_to_ftp(const std::string& command_url) {
  desktop_.log("Upload file link --- " + command_url);
}

// The main window does nothing further when the print panel ends.
void shell_companions::print(web_view& view) { print_page(desktop_, view, controller_.mainWindow(), nullptr); }

}  // namespace orvane
