// What a menu-bar application asks of the desktop beyond `platform`: its
// status item and popover, forms of native controls, windows showing them
// (run modally when asked), global hot keys and event monitors.
#pragma once

#include <memory>
#include <string>

#include "apps/platform/controls.h"
#include "apps/platform/event_monitors.h"
#include "apps/platform/hot_keys.h"
#include "apps/platform/status_bar.h"

namespace orvane {

class menu_bar_platform {
 public:
  virtual ~menu_bar_platform() = default;
  virtual std::unique_ptr<status_item> create_status_item() = 0;
  virtual std::unique_ptr<popover> create_popover() = 0;
  virtual std::unique_ptr<content_view> create_content_view(view_size size) = 0;
  // A titled window with a close button showing the view, hidden at first.
  virtual std::unique_ptr<view_window> create_view_window(const std::string& title, content_view& content) = 0;
  // Shows the window as the application's modal window until stop_modal.
  virtual void run_modal(view_window& w) = 0;
  virtual void stop_modal() = 0;
  virtual class hot_keys& hot_keys() = 0;
  virtual event_monitors& monitors() = 0;
  virtual void beep() = 0;
};

}  // namespace orvane
