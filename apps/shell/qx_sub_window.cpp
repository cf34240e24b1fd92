/*
 * Opens pop-up windows for the web UI and reacts to what happens in them. sub_windows::open makes,
 * shows and sizes a window, then has it load the page into a web view of its own. The pop-up is
 * the delegate of its panel and its view and also the script message handler, and it passes
 * further window requests back to its owner. panelClosed_ records whether page titles are still
 * wanted.
 */
#include "apps/shell/qx_sub_window.h"

#include "apps/platform/web_ui_contract.h"
#include "apps/shell/organizer_pages.h"
#include "apps/shell/page_printing.h"

namespace orvane {

QXSubWindow::QXSubWindow(platform& desktop, sub_windows& owner)
    : desktop_(desktop), owner_(owner), panel_(desktop.create_window({"", {0, 0, 800, 600}})) {
  panel_->hide();
  panel_->set_delegate(this);
}

QXSubWindow::~QXSubWindow() {
  // The panel and the view are members and outlive this body, so they are unhooked first and
  // cannot call into an object being destroyed.
  panel_->set_delegate(nullptr);
  if (contentWebView_) contentWebView_->view().set_delegate(nullptr);
}

void QXSubWindow::showWindow() {
  panel_->center();
  panel_->make_key_and_order_front();
  panelClosed_ = false;
  desktop_.log("Showing the subWindow");
}

void QXSubWindow::show_page(const navigation_action& action, const std::string& home_folder) {
  web_view_configuration configuration;
  configuration.handler_names = {std::string(web_ui::frontend_handler), std::string(web_ui::window_title_handler)};
  configuration.handler = this;
  configuration.developer_extras = true;
  // The view takes its frame from the panel, so the panel must have its requested size before this
  // call.
  contentWebView_ = std::make_unique<OrvenaWebView>(desktop_, configuration, panel_->content_frame());
  panel_->set_content(contentWebView_->view());
  contentWebView_->view().load_url(action.url);
  contentWebView_->view().set_delegate(this);
  contentWebView_->setwindow(panel_.get());
  contentWebView_->awakeFromNib(home_folder);
}

// The close button hides the pop-up; it keeps its page.
bool QXSubWindow::window_should_close(window& w) {
  if (&w == panel_.get()) w.hide();
  // Refusing the close leaves panelClosed_ false, so a page that loads later still sets the title
  // of the hidden window.
  return false;
}

void QXSubWindow::window_will_close(window&) {
  desktop_.log("Closing the subWindow");
  panelClosed_ = true;
}

void QXSubWindow::close() {
  // The panel is only hidden, not destroyed, so the closing step is called by hand to set
  // panelClosed_.
  panel_->hide();
  window_will_close(*panel_);
}

void QXSubWindow::did_finish_navigation(web_view& view) {
  desktop_.log("SubWindow: Navigation completed.");
  desktop_.log("Web content title: " + view.title());
  if (!panelClosed_) panel_->set_title(view.title());
}

void QXSubWindow::create_web_view(web_view&, const navigation_action& action, const window_features& features) {
  desktop_.log("popupWindow: Create NEW window request is " + action.url);
  // The new window belongs to the same owner and does not depend on this pop-up.
  owner_.open(action, features);
}

// As in the main window, only the organizer's own pages are heard.
void QXSubWindow::did_receive_script_message(web_view& view, const script_message& message) {
  if (!is_organizer_page(message.page_url, owner_.bundle_path())) {
    desktop_.log("Script message ignored from a page that is not the organizer's -_> " + message.page_url);
    return;
  }
  const std::string* text = message.body.member_text("message");
  // A message without a "message" text is ignored.
  if (!text) return;
  if (message.name == web_ui::window_title_handler) {
    panel_->set_title(*text);
  } else if (message.name == web_ui::frontend_handler && *text == web_ui::start_printing) {
    // The handlers go before the panel runs, so the page cannot ask for a second print meanwhile;
    // the window closes after printing anyway. The captured this stays valid because the owner
    // keeps its pop-ups.
    view.remove_script_message_handlers();
    print_page(desktop_, view, panel_.get(), [this](bool printed) { printOperationDidRun(printed); });
  }
}

// After every print dialog, printed or cancelled.
void QXSubWindow::printOperationDidRun(bool) { close(); }

QXSubWindow& sub_windows::make() {
  // The vector holds pointers, so references handed out and last_opened_ survive its growth.
  windows_.push_back(std::make_unique<QXSubWindow>(desktop_, *this));
  return *windows_.back();
}

QXSubWindow& sub_windows::open(const navigation_action& action, const window_features& features) {
  QXSubWindow& popup = make();
  popup.showWindow();
  // showWindow centred the panel at its first size of 800 by 600. The requested size comes before
  // show_page, which reads the content frame, and the panel is centred again once it has that
  // size.
  popup.panel()->set_frame({features.x, features.y, features.width, features.height});
  popup.show_page(action, home_);
  popup.panel()->center();
  last_opened_ = &popup;
  return popup;
}

}  // namespace orvane
