/*
 * Shows a waiting page that redirects to the local capture page, and passes the stored title and
 * address to whatever page has finished loading. loadView must come before viewDidAppear, which
 * uses the web view it creates. updatePageDetails only stores the values; they reach a page at the
 * next finished navigation.
 */
#include "apps/safari-extension/safari_extension_view_controller.h"

#include "apps/platform/file_url.h"
#include "apps/platform/javascript.h"
#include "apps/platform/web_ui_contract.h"

namespace orvane {

// The refresh has a delay of 0 seconds, so the text and link are seen only while the capture page
// is awaited or fails to load. The empty setCurrentPageInfo lets the waiting page take such a call
// without effect.
std::string safari_extension_waiting_page() {
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Loading...</title>\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=http://localhost:" +
         std::to_string(web_ui::port) + std::string(web_ui::capture_page) +
         "\">\n"
         "<style>\n"
         "body { font-family: \"HelveticaNeue\"; }\n"
         "h1 { font-size: 25px; font-weight: normal; width: 100%; text-align: center; color: #777;"
         " margin-top: 200px; padding: 0; height: 25px; line-height: 25px; }\n"
         "p { width: 100%; height: 40px; line-height: 40px; font-size: 18px; margin: 0; text-align: center; }\n"
         "a { color: #38f; }\n"
         "</style>\n</head>\n<body>\n<h1>Looking for Orvane...</h1>\n"
         "<p><a href=\"orvane:///launch\">Launch Orvane</a></p>\n"
         "<script>var application = { setCurrentPageInfo: function(title, url) {} };</script>\n"
         "</body>\n</html>\n";
}

void SafariExtensionViewController::loadView() {
  desktop_.log("Orvane Safari Extension: loadView()");
  // Loading empties the details, so page info has to be gathered after it, as
  // popover_session::show does.
  currentTitle_.clear();
  currentUrl_.clear();
  preferredContentSize_ = {0, 0, 500, 400};
  web_view_configuration configuration;
  configuration.javascript_enabled = true;
  webView_ = desktop_.create_web_view(configuration, {0, 0, 500, 400});
  // An owner may put its own delegate here afterwards, but must then forward
  // did_finish_navigation, or the page gets no details.
  webView_->set_delegate(this);
  webView_->set_draws_background(false);
}

void SafariExtensionViewController::viewWillAppear() {
  desktop_.log("viewWillAppear()");
  desktop_.log("Orvane Safari Extension: loadView() finished");
}

void SafariExtensionViewController::viewDidAppear() {
  desktop_.log("viewDidAppear(): Should setCurrentPageInfo after updatePageDetails automatically, " + currentTitle_ +
               ", " + currentUrl_);
  std::string bundle = desktop_.app().bundle_path();
  // A base address without a final slash loses its last part when relative links are resolved, so
  // "/A/B.app" is passed as "/A/B.app/".
  webView_->load_html(safari_extension_waiting_page(), file_url_for_path(bundle.ends_with("/") ? bundle : bundle + "/"));
}

void SafariExtensionViewController::updatePageDetails(const std::string& title, const std::string& url) {
  desktop_.log("updating page details with data: " + title + ", " + url);
  currentTitle_ = title;
  currentUrl_ = url;
  desktop_.log("updatePageInfo finished");
}

void SafariExtensionViewController::did_finish_navigation(web_view& view) {
  desktop_.log("Navigation has completed with page info: " + currentTitle_ + ", " + currentUrl_);
  view.evaluate_javascript(javascript_call(web_ui::set_page_info_function, {currentTitle_, currentUrl_}), nullptr);
}

}  // namespace orvane
