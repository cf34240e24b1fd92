// WelcomeViewController: a popover content showing the page "test.html" of
// the helper's resources, with buttons to add a task or open the
// preferences; a typed key opens the task form, Escape closes the popover.
#pragma once

#include <memory>

#include "apps/helper/view_controller.h"
#include "apps/platform/web_view.h"

namespace orvane {

class WelcomeViewController : public view_controller, public web_view_delegate {
 public:
  using view_controller::view_controller;
  ~WelcomeViewController() override;

  void viewDidLoad() override;
  void keyDown(const key_event& event);
  bool becomeFirstResponder() { return true; }
  void clickedAdd();
  void clickedLaunch();
  void clickedPreferences();

  // web_view_delegate
  void did_finish_navigation(web_view& view) override;

  // Outlets: the web view laid out by the storyboard, which the view owns.
  std::unique_ptr<web_view> wkView;
  control* wkControl = nullptr;
};

}  // namespace orvane
