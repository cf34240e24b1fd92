/*
 * Wraps a controller's deferred work so that it is dropped once the controller is gone, and keeps
 * its key monitor no longer than the controller.
 */
#include "apps/helper/view_controller.h"

#include "apps/helper/app_delegate.h"

namespace orvane {

view_controller::~view_controller() { remove_key_monitor(); }

std::function<void()> view_controller::guarded(std::function<void()> work) {
  // The weak pointer is held by the returned routine itself, so the test works even after the
  // controller, and any this captured in work, is gone.
  return [alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
    if (!alive.expired()) work();
  };
}

void view_controller::on_main_queue(std::function<void()> work) {
  context_.desktop.timers().post(guarded(std::move(work)));
}

timer_id view_controller::after(uint32_t delay_ms, std::function<void()> work) {
  return context_.desktop.timers().schedule(delay_ms, guarded(std::move(work)));
}

void view_controller::close_popover_on_escape(const std::string& line) {
  keyEventMonitor_ = context_.menu_bar.monitors().add_local_key_down([this, line](const key_event& event) {
    if (event.key_code != keys::escape) return;
    context_.say(line);
    on_main_queue([this] {
      remove_key_monitor();
      context_.delegate->closePopover();
    });
  });
}

void view_controller::remove_key_monitor() {
  if (keyEventMonitor_) context_.menu_bar.monitors().remove_monitor(*keyEventMonitor_);
  // The reset makes a repeated call do nothing, such as the destructor's after Escape.
  keyEventMonitor_.reset();
}

}  // namespace orvane
