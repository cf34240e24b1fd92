// System-wide input on an X server: hot keys as passive key grabs on the
// root window, and button presses anywhere through XInput 2's raw events.
// It keeps an X connection of its own, watched from the GLib main loop, so
// that its grabs and event selections never mix with GDK's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "apps/platform/event_monitors.h"
#include "apps/platform/hot_keys.h"

namespace orvane {

class x11_input {
 public:
  // `own_window_at` tells whether a screen point lies in one of the
  // application's windows: presses there are not another application's.
  explicit x11_input(std::function<bool(double x, double y)> own_window_at);
  ~x11_input();
  x11_input(const x11_input&) = delete;
  x11_input& operator=(const x11_input&) = delete;

  // False without an X server (a Wayland session, say): no hot keys then.
  bool connected() const;

  std::optional<hot_key_id> register_hot_key(const shortcut& keys, std::function<void()> pressed);
  void unregister_hot_key(hot_key_id id);
  bool used_by_system(const shortcut& keys);

  // Nothing when the server has no XInput 2.
  std::optional<monitor_token> add_button_watch(monitor_token token, std::function<void(const mouse_event&)> handler);
  void remove_button_watch(monitor_token token);

 private:
  struct connection;
  std::unique_ptr<connection> x_;
};

}  // namespace orvane
