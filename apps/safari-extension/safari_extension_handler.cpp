/*
 * Keeps one popover controller in the shared context and fills it with the active page's title and
 * address. A showing asks for window, tab, page and properties in turn, each from within the
 * previous answer, and then posts the result to the main thread. The toolbar click and script
 * messages are only logged.
 */
#include "apps/safari-extension/safari_extension_handler.h"

namespace orvane {

SafariExtensionViewController& SafariExtensionHandler::popoverViewController() {
  if (!context_.shared_controller) {
    context_.shared_controller = std::make_unique<SafariExtensionViewController>(context_.desktop);
    // This size stands until the controller's loadView sets 500 by 400.
    context_.shared_controller->setPreferredContentSize({0, 0, 320, 240});
  }
  return *context_.shared_controller;
}

void SafariExtensionHandler::popoverWillShowInWindow(safari_window& w) {
  context_.desktop.log("Popover will show now");
  gather_page_info();
}

// Safari answers on threads of its choosing; the title and address are
// stored on the main thread alone.
void SafariExtensionHandler::gather_page_info() {
  // The callbacks hold the context and not this handler, which may be gone when an answer comes;
  // the context must outlive them.
  safari_extension_context& context = context_;
  context.safari.get_active_window([&context](std::shared_ptr<safari_window> active_window) {
    if (!active_window) return;
    active_window->get_active_tab([&context](std::shared_ptr<safari_tab> tab) {
      if (!tab) return;
      tab->get_active_page([&context](std::shared_ptr<safari_page> page) {
        if (!page) return;
        page->get_properties([&context](const safari_page_properties* properties) {
          // Copied here because the properties may not outlive the callback. Null properties give
          // two empty strings, which replace the earlier details, while a missing window, tab or
          // page leaves those as they were.
          std::string title, url;
          if (properties) {
            title = properties->title.value_or("");
            url = properties->url.value_or("");
          }
          context.desktop.timers().post([&context, title, url] {
            context.desktop.log("Page info obtained: " + title + ", " + url);
            SafariExtensionHandler(context).popoverViewController().updatePageDetails(title, url);
          });
        });
      });
    });
  });
}

toolbar_item_state SafariExtensionHandler::validateToolbarItemInWindow(safari_window& w) { return {true, ""}; }

void SafariExtensionHandler::toolbarItemClickedInWindow(safari_window& w) {
  context_.desktop.log("The extension's toolbar item was clicked");
}

void SafariExtensionHandler::messageReceivedWithName(const std::string& name, safari_page& page,
                                                     const std::map<std::string, std::string>& user_info) {
  safari_extension_context& context = context_;
  page.get_properties([&context, name, user_info](const safari_page_properties* properties) {
    std::string info = "{";
    // The size is above 1 once a pair follows the brace, so a=1 and b=2 give "{a = 1; b = 2}".
    for (const auto& [key, value] : user_info) info += (info.size() > 1 ? "; " : "") + key + " = " + value;
    info += "}";
    std::string url = properties && properties->url ? *properties->url : "(null)";
    context.desktop.log("The extension received a message (" + name + ") from a script injected into (" + url +
                        ") with userInfo (" + info + ")");
  });
}

}  // namespace orvane
