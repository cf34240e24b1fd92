// The base of the helper's view controllers: a content view built by the
// storyboard, loaded once its controls are in place, and a way to run work
// later that is dropped when the controller has gone away.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/helper/helper_context.h"

namespace orvane {

class view_controller {
 public:
  view_controller(helper_context& context, std::unique_ptr<content_view> view)
      : context_(context), view_(std::move(view)) {}
  virtual ~view_controller();
  view_controller(const view_controller&) = delete;
  view_controller& operator=(const view_controller&) = delete;

  content_view& view() { return *view_; }
  // The storyboard connected the outlets and actions.
  virtual void viewDidLoad() {}
  // Whoever presented the controller takes it away.
  void set_dismisser(std::function<void()> dismisser) { dismisser_ = std::move(dismisser); }
  void dismissController() {
    if (dismisser_) dismisser_();
  }

 protected:
  // On the main queue, unless the controller is gone by then.
  void on_main_queue(std::function<void()> work);
  // Once after the delay, unless the controller is gone by then.
  timer_id after(uint32_t delay_ms, std::function<void()> work);
  // The routine, made to do nothing once the controller is gone.
  std::function<void()> guarded(std::function<void()> work);
  // Expires when the controller goes away.
  std::weak_ptr<bool> alive() const { return alive_; }
  // The view's local key-down monitor: Escape writes the line, then on the
  // main queue the monitor goes and the popover closes. Every key goes on.
  void close_popover_on_escape(const std::string& line);
  void remove_key_monitor();

  std::optional<monitor_token> keyEventMonitor_;

  helper_context& context_;

 private:
  std::unique_ptr<content_view> view_;
  std::function<void()> dismisser_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane
