// OrvenaWebView: the shell's web view, a platform web view that knows the
// window it is shown in and imports what is dropped on it: files are
// copied (or linked with the Option key) and texts, links and contact
// cards are written into the import folders of the open database, then
// the web UI's GetImported() takes them in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/platform/drag_and_drop.h"
#include "apps/platform/web_view.h"
#include "apps/shell/qx_path_tools.h"

namespace orvane {

class platform;
class window;

class OrvenaWebView : public drop_target {
 public:
  OrvenaWebView(platform& desktop, const web_view_configuration& configuration, const rect& frame);
  ~OrvenaWebView() override;
  OrvenaWebView(const OrvenaWebView&) = delete;
  OrvenaWebView& operator=(const OrvenaWebView&) = delete;

  void setwindow(window* w) { mainWindow_ = w; }
  window* mainWindow() const { return mainWindow_; }
  // Finishes the set-up its creator started: the path holder.
  void awakeFromNib(const std::string& home_folder);
  bool acceptsFirstResponder() const { return true; }
  // Logs a key pressed with the shortcut modifier; the view still gets it.
  void performKeyEquivalent(const std::string& characters);

  web_view& view() { return *view_; }
  QXPathTools* pathTool() { return pathTool_.get(); }

  // drop_target
  drag_operation dragging_entered(const dragging_info& drag) override;
  drag_operation dragging_updated(const dragging_info& drag) override;
  bool prepare_for_drag_operation(const dragging_info& drag) override;
  bool perform_drag_operation(const dragging_info& drag) override;

  // The steps of an import.
  void writeFileWithString(const std::string& text);
  // Copies the files into the file import folder on a thread of its own,
  // then has the main thread call copyFilesDone.
  void copyFiles(std::vector<std::string> files);
  void copyFilesDone();
  void makeAliasForFiles(const std::vector<std::string>& files);
  void loadPageWithLinkString(const std::string& link);

 private:
  void log(const std::string& line);
  drag_operation card_link_or_promise(const dragging_info& drag);
  void import_promised_files(const dragging_info& drag);
  void import_vcard(const std::string& data);

  platform& desktop_;
  std::unique_ptr<web_view> view_;
  window* mainWindow_ = nullptr;
  std::string home_;
  std::unique_ptr<QXPathTools> pathTool_;
  // Copy tasks hand their end to the main thread only while the view lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane
