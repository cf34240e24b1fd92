#include "apps/helper/app_delegate.h"

#include "apps/helper/main_storyboard.h"
#include "apps/helper/task_view_controller.h"

namespace orvane {

namespace {

// The preferences window comes up once the popover has closed.
constexpr uint32_t preferences_again_delay_ms = 500;
constexpr uint32_t preferences_first_delay_ms = 700;

}  // namespace

AppDelegate::AppDelegate(helper_context& context)
    : context_(context),
      statusItem_(context.menu_bar.create_status_item()),
      popover_(context.menu_bar.create_popover()),
      binder_(context.menu_bar.hot_keys(), context.desktop.defaults()) {
  context_.delegate = this;
}

AppDelegate::~AppDelegate() {
  popover_->set_content(nullptr);
  popover_->set_delegate(nullptr);
  if (context_.delegate == this) context_.delegate = nullptr;
}

// The hot key works from launch on: the preferences view makes the same
// binding when it loads, which replaces this one.
void AppDelegate::applicationDidFinishLaunching() {
  if (statusItem_->has_button()) {
    statusItem_->set_image(context_.resource("StatusBarButtonImage.png"));
    statusItem_->set_action([this] { clickedStatusItem(); });
  }
  setContentController(newTaskForm());
  popover_->set_delegate(this);
  auto clicked_elsewhere = [this, alive = std::weak_ptr<bool>(alive_)](const mouse_event&) {
    if (alive.expired()) return;
    if (popover_->shown() && contentTaskForm()) closePopover();
  };
  eventMonitor_ = std::make_unique<EventMonitor>(context_.menu_bar.monitors(), clicked_elsewhere);
  binder_.bind(kPreferenceGlobalShortcut, [this] { hotKeyPressed(); });
}

// Nothing is left to do before the process ends.
void AppDelegate::application_will_terminate() { context_.desktop.app().end(); }

std::unique_ptr<TaskViewController> AppDelegate::newTaskForm() {
  return instantiate_required<TaskViewController>(context_, "TaskViewController",
                                                  "Why cant I find TaskViewController? - Check Main.storyboard");
}

// A controller may replace itself from one of its own actions, so the old
// one lives on until the main queue comes round again.
void AppDelegate::setContentController(std::unique_ptr<view_controller> controller) {
  popover_->set_content(controller ? &controller->view() : nullptr);
  if (content_) {
    retired_.push_back(std::move(content_));
    context_.desktop.timers().post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) retired_.clear();
    });
  }
  content_ = std::move(controller);
}

TaskViewController* AppDelegate::contentTaskForm() const { return dynamic_cast<TaskViewController*>(content_.get()); }

bool AppDelegate::preferences_visible() const {
  return preferencesWindowController_ && preferencesWindowController_->window().visible();
}

void AppDelegate::togglePopover() {
  if (!popover_->shown()) {
    if (!preferences_visible()) showPopover();
  } else if (!popover_->detached()) {
    closePopover();
  }
}

void AppDelegate::showPopover() {
  if (statusItem_->has_button()) {
    setContentController(newTaskForm());
    popover_->set_content_size(compact_size);
    popover_->show_relative_to(statusItem_->button_bounds(), *statusItem_, popover_edge::min_y);
  }
  eventMonitor_->startMonitor();
}

void AppDelegate::closePopover() {
  popover_->perform_close();
  if (eventMonitor_) eventMonitor_->stopMonitor();
}

// A detached popover's window keeps its top-left corner as it resizes on
// this desktop, so its top edge stays in place with no move of its frame.
void AppDelegate::setPopoverSize(double width, double height) { popover_->set_content_size({width, height}); }

void AppDelegate::popover_did_detach(class popover&) {
  eventMonitor_->stopMonitor();
  TaskViewController* form = contentTaskForm();
  if (!form) return;
  if (view_window* w = form->view().window()) w->set_close_button_hidden(!form->wordsField->text().empty());
}

void AppDelegate::showPreferences() {
  closePopover();
  if (preferencesWindowController_) {
    context_.desktop.timers().schedule(preferences_again_delay_ms, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) run_preferences_modally();
    });
    return;
  }
  preferencesWindowController_ = context_.storyboard->instantiateWindowController("PreferencesWindowController");
  if (!preferencesWindowController_)
    packaging_fault(context_, "Why cant i find PreferencesWindowController? - Check Main.storyboard");
  context_.desktop.timers().schedule(preferences_first_delay_ms, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    preferencesWindowController_->window().set_delegate(this);
    run_preferences_modally();
  });
}

void AppDelegate::run_preferences_modally() {
  view_window& w = preferencesWindowController_->window();
  w.center();
  context_.menu_bar.run_modal(w);
}

void AppDelegate::view_window_will_close(view_window& w) {
  if (!preferencesWindowController_ || &w != &preferencesWindowController_->window()) return;
  context_.menu_bar.stop_modal();
  w.order_out();
}

void AppDelegate::hotKeyPressed() {
  context_.say("------------------------- hotKeyPressed (GlobalShortcut) -------------------------");
  if (preferences_visible()) return;
  if (!popover_->shown())
    showPopover();
  else if (!popover_->detached())
    closePopover();
}

}  // namespace orvane
