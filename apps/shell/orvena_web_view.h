// OrvenaWebView: the shell's web view, a platform web view that knows the
// window it is shown in and the shell's paths (its drop handling uses
// them to place dropped material in the open database).
#pragma once

#include <memory>
#include <string>

#include "apps/platform/web_view.h"
#include "apps/shell/qx_path_tools.h"

namespace orvane {

class platform;
class window;

class OrvenaWebView {
 public:
  OrvenaWebView(platform& desktop, const web_view_configuration& configuration, const rect& frame);

  void setwindow(window* w) { mainWindow_ = w; }
  window* mainWindow() const { return mainWindow_; }
  // Finishes the set-up its creator started: the path holder.
  void awakeFromNib(const std::string& home_folder);

  web_view& view() { return *view_; }
  QXPathTools* pathTool() { return pathTool_.get(); }

 private:
  platform& desktop_;
  std::unique_ptr<web_view> view_;
  window* mainWindow_ = nullptr;
  std::unique_ptr<QXPathTools> pathTool_;
};

}  // namespace orvane
