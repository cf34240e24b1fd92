// The popover process's side of a capture: each page info from the
// toolbar button is a showing of the popover, played through the same
// handler and view controller a browser's own extension framework would
// drive. The popover is a small window of its own, placed near the
// pointer, sized first by the handler's preferred size and then by the
// view controller's once its view is loaded.
#pragma once

#include <functional>
#include <memory>

#include "apps/platform/platform.h"
#include "apps/safari-extension/reported_page.h"
#include "apps/safari-extension/safari_extension_handler.h"

namespace orvane {

class popover_session : private web_view_delegate {
 public:
  // The routine gives the window the size and puts it near the pointer.
  using placement = std::function<void(window& popover, const rect& size)>;
  popover_session(platform& desktop, placement place);

  void show(const page_info& page);
  window* popover() const { return window_.get(); }

 private:
  navigation_policy decide_policy(web_view& view, const navigation_action& action) override;
  void did_finish_navigation(web_view& view) override;
  SafariExtensionViewController& controller();

  platform& desktop_;
  placement place_;
  std::shared_ptr<reported_page> browser_;
  safari_extension_context context_;
  std::unique_ptr<window> window_;
};

}  // namespace orvane
