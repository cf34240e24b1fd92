// SafariExtensionHandler: the extension's principal object, made anew by
// Safari for each request. What lives as long as the extension (the one
// popover controller) is kept in the extension's context.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "apps/platform/platform.h"
#include "apps/safari-extension/safari_extension_view_controller.h"
#include "apps/safari-extension/safari_services.h"

namespace orvane {

struct safari_extension_context {
  platform& desktop;
  safari_application& safari;
  std::unique_ptr<SafariExtensionViewController> shared_controller;
};

struct toolbar_item_state {
  bool enabled = true;
  std::string badge_text;
};

class SafariExtensionHandler {
 public:
  explicit SafariExtensionHandler(safari_extension_context& context) : context_(context) {}

  SafariExtensionViewController& popoverViewController();
  void popoverWillShowInWindow(safari_window& w);
  toolbar_item_state validateToolbarItemInWindow(safari_window& w);
  void toolbarItemClickedInWindow(safari_window& w);
  void messageReceivedWithName(const std::string& name, safari_page& page,
                               const std::map<std::string, std::string>& user_info);

 private:
  void gather_page_info();

  safari_extension_context& context_;
};

}  // namespace orvane
