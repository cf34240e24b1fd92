// QXSubWindow: a pop-up window the web UI opened with window.open. It
// shows the requested page in an OrvenaWebView of its own, takes the
// page's title, prints the page when asked and closes after printing, and
// only hides when its close button is pressed, keeping its page. Pop-ups
// have no navigation policy and show no JavaScript panels.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/platform/platform.h"
#include "apps/shell/orvena_web_view.h"

namespace orvane {

class sub_windows;

class QXSubWindow : public window_delegate, public web_view_delegate, public script_message_handler {
 public:
  // The window of the interface file "SubWindow", hidden.
  QXSubWindow(platform& desktop, sub_windows& owner);
  ~QXSubWindow() override;
  QXSubWindow(const QXSubWindow&) = delete;
  QXSubWindow& operator=(const QXSubWindow&) = delete;

  void showWindow();
  window* panel() const { return panel_.get(); }
  OrvenaWebView* getWebView() const { return contentWebView_.get(); }
  bool panelClosed() const { return panelClosed_; }
  // The page of the request in a web view of its own, filling the window.
  void show_page(const navigation_action& action, const std::string& home_folder);

  // window_delegate
  bool window_should_close(window& w) override;
  void window_will_close(window& w) override;
  // web_view_delegate
  void did_finish_navigation(web_view& view) override;
  void create_web_view(web_view& view, const navigation_action& action, const window_features& features) override;
  // script_message_handler
  void did_receive_script_message(web_view& view, const script_message& message) override;

  void printOperationDidRun(bool success);

 private:
  void close();

  platform& desktop_;
  sub_windows& owner_;
  std::unique_ptr<window> panel_;
  std::unique_ptr<OrvenaWebView> contentWebView_;
  bool panelClosed_ = true;
};

// Every pop-up of the run. A pop-up lives until the shell ends, so that a
// page it shows keeps running when its window is hidden.
class sub_windows {
 public:
  sub_windows(platform& desktop, std::string home_folder, std::string bundle_path)
      : desktop_(desktop), home_(std::move(home_folder)), bundle_(std::move(bundle_path)) {}

  // A new pop-up, hidden.
  QXSubWindow& make();
  // A window.open request: a pop-up of the asked size, centred, showing
  // the requested page.
  QXSubWindow& open(const navigation_action& action, const window_features& features);
  // The pop-up opened last; nothing before the first.
  QXSubWindow* last_opened() const { return last_opened_; }
  const std::string& bundle_path() const { return bundle_; }

 private:
  platform& desktop_;
  std::string home_;
  std::string bundle_;
  std::vector<std::unique_ptr<QXSubWindow>> windows_;
  QXSubWindow* last_opened_ = nullptr;
};

}  // namespace orvane
