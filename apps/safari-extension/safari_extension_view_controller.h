// SafariExtensionViewController: the popover of the toolbar button. It
// shows a waiting page that moves on to the organizer's capture page, and
// hands the capture page the title and address of the page being viewed.
#pragma once

#include <memory>
#include <string>

#include "apps/platform/platform.h"

namespace orvane {

// The page shown while the capture page loads, or instead of it when the
// local server does not answer.
std::string safari_extension_waiting_page();

class SafariExtensionViewController : public web_view_delegate {
 public:
  explicit SafariExtensionViewController(platform& desktop) : desktop_(desktop) {}

  void loadView();
  void viewWillAppear();
  void viewDidAppear();
  void updatePageDetails(const std::string& title, const std::string& url);

  void did_finish_navigation(web_view& view) override;

  web_view* webView() const { return webView_.get(); }
  bool viewLoaded() const { return webView_ != nullptr; }
  const std::string& currentTitle() const { return currentTitle_; }
  const std::string& currentUrl() const { return currentUrl_; }
  rect preferredContentSize() const { return preferredContentSize_; }
  void setPreferredContentSize(const rect& size) { preferredContentSize_ = size; }

 private:
  platform& desktop_;
  std::unique_ptr<web_view> webView_;
  std::string currentTitle_, currentUrl_;
  rect preferredContentSize_;
};

}  // namespace orvane
