// Watching input events without taking them: mouse clicks delivered to
// other applications, and key presses in the application's own windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "apps/platform/keys.h"

namespace orvane {

using monitor_token = uint64_t;

struct mouse_event {
  enum class button { left, right };
  button pressed = button::left;
  double x = 0, y = 0;  // on the screen
};

class event_monitors {
 public:
  virtual ~event_monitors() = default;
  // Left and right button presses anywhere outside the application's own
  // windows; nothing when the system offers no such watch.
  virtual std::optional<monitor_token> add_global_mouse_down(std::function<void(const mouse_event&)> handler) = 0;
  // Key presses in the application's windows, before the focused control
  // takes them; the event goes on unchanged.
  virtual monitor_token add_local_key_down(std::function<void(const key_event&)> handler) = 0;
  virtual void remove_monitor(monitor_token token) = 0;
};

}  // namespace orvane
