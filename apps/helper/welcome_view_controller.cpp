/*
 * Shows a local page in the popover and fits the popover to the page's height. Loading starts in
 * viewDidLoad with the web view hidden; the end of navigation shows it at a provisional size and
 * asks the page for its height, and the answer sets the final size. Meanwhile a key monitor either
 * closes the popover or swaps in the task form.
 */
#include "apps/helper/welcome_view_controller.h"

#include "apps/helper/app_delegate.h"
#include "apps/helper/task_view_controller.h"
#include "apps/platform/file_url.h"

namespace orvane {

WelcomeViewController::~WelcomeViewController() {
  // The web view is a member and outlives this body, so it must not keep a delegate that is being
  // destroyed.
  if (wkView) wkView->set_delegate(nullptr);
}

void WelcomeViewController::viewDidLoad() {
  wkView->set_delegate(this);
  wkControl->set_hidden(true);
  std::string page = context_.resource("test.html");
  context_.say("startup url is " + page);
  wkView->load_file_url(file_url_for_path(page), context_.resources);
  keyEventMonitor_ =
      context_.menu_bar.monitors().add_local_key_down([this](const key_event& event) { keyDown(event); });
}

void WelcomeViewController::keyDown(const key_event& event) {
  if (event.key_code == keys::escape) {
    context_.say("Exit..............");
    on_main_queue([this] {
      remove_key_monitor();
      context_.delegate->closePopover();
    });
  } else if (!event.characters.empty()) {
    context_.delegate->setContentController(context_.delegate->newTaskForm());
    on_main_queue([this] { remove_key_monitor(); });
  }
}

void WelcomeViewController::clickedAdd() { context_.delegate->setContentController(context_.delegate->newTaskForm()); }

void WelcomeViewController::clickedLaunch() { context_.say("Hey!!"); }

void WelcomeViewController::clickedPreferences() { context_.delegate->showPreferences(); }

void WelcomeViewController::did_finish_navigation(web_view& view) {
  wkControl->set_hidden(false);
  context_.delegate->setPopoverSize(welcome_loaded_size.width, welcome_loaded_size.height);
  // The answer can arrive after the controller is gone, so alive is tested before this is used;
  // on_main_queue guards the second wait.
  auto measured = [this, alive = alive()](const javascript_result& result) {
    if (alive.expired()) return;
    on_main_queue([this, result] {
      if (!result.ok) {
        wkControl->set_hidden(true);
        context_.delegate->setPopoverSize(compact_size.width, compact_size.height);
        return;
      }
      // Any other kind of value leaves the provisional size in place.
      if (result.value.type != script_value::kind::number) return;
      rect frame = wkControl->frame();
      frame.height = result.value.number;
      wkControl->set_frame(frame);
      // Another controller may fill the popover by now, and its size must not be overwritten.
      if (dynamic_cast<WelcomeViewController*>(context_.delegate->contentController()))
        context_.delegate->setPopoverSize(compact_size.width, frame.height + page_top_room + page_bottom_margin);
      wkControl->set_hidden(false);
    });
  };
  wkView->evaluate_javascript("document.documentElement.scrollHeight", measured);
}

}  // namespace orvane
