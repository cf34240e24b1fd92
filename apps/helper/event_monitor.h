// EventMonitor: watches left and right button presses in other
// applications while it runs, handing each to its handler.
#pragma once

#include <functional>
#include <optional>

#include "apps/platform/event_monitors.h"

namespace orvane {

class EventMonitor {
 public:
  EventMonitor(event_monitors& monitors, std::function<void(const mouse_event&)> handler)
      : monitors_(monitors), handler_(std::move(handler)) {}
  ~EventMonitor() { stopMonitor(); }
  EventMonitor(const EventMonitor&) = delete;
  EventMonitor& operator=(const EventMonitor&) = delete;

  // When the platform declines, the monitor stays stopped.
  void startMonitor();
  void stopMonitor();
  bool running() const { return monitor_.has_value(); }

 private:
  event_monitors& monitors_;
  std::function<void(const mouse_event&)> handler_;
  std::optional<monitor_token> monitor_;
};

}  // namespace orvane
