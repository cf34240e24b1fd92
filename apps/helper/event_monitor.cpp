#include "apps/helper/event_monitor.h"

namespace orvane {

// A monitor already running is kept: a second one would hand every click
// over twice and could never be removed.
void EventMonitor::startMonitor() {
  if (monitor_) return;
  monitor_ = monitors_.add_global_mouse_down([this](const mouse_event& event) { handler_(event); });
}

void EventMonitor::stopMonitor() {
  if (!monitor_) return;
  monitors_.remove_monitor(*monitor_);
  monitor_.reset();
}

}  // namespace orvane
