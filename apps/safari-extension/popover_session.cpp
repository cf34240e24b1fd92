#include "apps/safari-extension/popover_session.h"

#include "apps/platform/ascii.h"

namespace orvane {

namespace {

constexpr std::string_view shell_scheme = "orvane:";

}  // namespace

popover_session::popover_session(platform& desktop, placement place)
    : desktop_(desktop), place_(std::move(place)), browser_(std::make_shared<reported_page>()),
      context_{desktop, *browser_, nullptr} {}

SafariExtensionViewController& popover_session::controller() {
  return SafariExtensionHandler(context_).popoverViewController();
}

// A showing in the order the browser's own framework keeps: the view is
// loaded once, the page info is gathered, the view appears and loads the
// waiting page.
void popover_session::show(const page_info& page) {
  browser_->report(page);
  SafariExtensionHandler handler(context_);
  SafariExtensionViewController& controller = handler.popoverViewController();
  if (!window_) {
    window_ = desktop_.create_window({"Orvane", controller.preferredContentSize()});
    place_(*window_, controller.preferredContentSize());
  }
  if (!controller.viewLoaded()) {
    controller.loadView();
    // The controller answers the page; the session sees its navigations
    // first, for the launch link and the window's title.
    controller.webView()->set_delegate(this);
    window_->set_content(*controller.webView());
    place_(*window_, controller.preferredContentSize());
  } else if (!window_->visible()) {
    // Closed since the last capture: it comes back near the pointer.
    place_(*window_, controller.preferredContentSize());
  }
  handler.popoverWillShowInWindow(*browser_);
  controller.viewWillAppear();
  window_->make_key_and_order_front();
  controller.viewDidAppear();
}

// The waiting page's link starts the desktop shell through the shell's
// own scheme, which only the desktop can open.
navigation_policy popover_session::decide_policy(web_view& view, const navigation_action& action) {
  if (!ascii_lowercase(action.url).starts_with(shell_scheme)) return navigation_policy::allow;
  if (!desktop_.workspace().open_url(action.url)) desktop_.log("Cannot open " + action.url);
  return navigation_policy::cancel;
}

void popover_session::did_finish_navigation(web_view& view) {
  window_->set_title(view.title());
  controller().did_finish_navigation(view);
}

}  // namespace orvane
