// AppDelegate: the quick-entry helper's application delegate. It owns the
// status item and its popover, opens, closes and sizes the popover, closes
// it on a click elsewhere, lets it be torn off, shows the preferences
// window modally and answers the global hot key.
#pragma once

#include <memory>

#include "apps/helper/event_monitor.h"
#include "apps/helper/helper_context.h"
#include "apps/helper/preferences_window_controller.h"
#include "apps/helper/view_controller.h"
#include "apps/platform/shortcut_binder.h"

namespace orvane {

class TaskViewController;

// The popover's sizes, width by height.
constexpr view_size compact_size{320, 68};
constexpr view_size expanded_size{320, 192};
constexpr view_size chooser_size{320, 324};
constexpr view_size welcome_loaded_size{320, 98};
// Room around a page measured in the popover: the title row above, a
// margin below, and at the sides for a page that gives its width.
constexpr double page_top_room = 68, page_bottom_margin = 20, page_side_room = 40;

// The user-defaults key of the global hot key.
constexpr const char* kPreferenceGlobalShortcut = "GlobalShortcut";

class AppDelegate : public application_delegate, public popover_delegate, public view_window_delegate {
 public:
  // init: the status item and the popover.
  explicit AppDelegate(helper_context& context);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void clickedStatusItem() { togglePopover(); }
  void togglePopover();
  void showPopover();
  void closePopover();
  void setPopoverSize(double width, double height);
  void showPreferences();
  // What the global hot key does.
  void hotKeyPressed();

  // The popover's content: the old controller goes away once the work on
  // the main queue that replaced it has returned.
  void setContentController(std::unique_ptr<view_controller> controller);
  view_controller* contentController() const { return content_.get(); }
  TaskViewController* contentTaskForm() const;
  // A new task form from the storyboard.
  std::unique_ptr<TaskViewController> newTaskForm();

  // application_delegate
  void application_did_finish_launching() override { applicationDidFinishLaunching(); }
  void application_will_terminate() override;
  // popover_delegate
  bool popover_should_detach(class popover& p) override { return true; }
  void popover_did_detach(class popover& p) override;
  // view_window_delegate (windowWillClose:)
  void view_window_will_close(view_window& w) override;

  status_item& statusItem() { return *statusItem_; }
  class popover& popover() { return *popover_; }
  EventMonitor* eventMonitor() { return eventMonitor_.get(); }
  PreferencesWindowController* preferencesWindowController() { return preferencesWindowController_.get(); }
  shortcut_binder& binder() { return binder_; }

 private:
  bool preferences_visible() const;
  void run_preferences_modally();

  helper_context& context_;
  std::unique_ptr<status_item> statusItem_;
  std::unique_ptr<class popover> popover_;
  std::unique_ptr<view_controller> content_;
  std::vector<std::unique_ptr<view_controller>> retired_;
  std::unique_ptr<EventMonitor> eventMonitor_;
  std::unique_ptr<PreferencesWindowController> preferencesWindowController_;
  shortcut_binder binder_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane
