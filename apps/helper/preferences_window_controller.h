// The preferences window: PreferencesWindowController shows the view of
// PreferencesViewController, where the user records the global hot key
// and can quit the helper.
#pragma once

#include <memory>
#include <string>

#include "apps/helper/view_controller.h"
#include "apps/platform/shortcut_recorder.h"

namespace orvane {

class PreferencesViewController : public view_controller {
 public:
  using view_controller::view_controller;
  ~PreferencesViewController() override;

  // Connects the recorder to "GlobalShortcut" and binds the hot key.
  void viewDidLoad() override;
  void clickedQuit();

  shortcut_recorder* recorder() { return recorder_.get(); }

  // Outlets.
  recorder_view* customShortcutView = nullptr;

 private:
  std::unique_ptr<shortcut_recorder> recorder_;
};

class PreferencesWindowController {
 public:
  PreferencesWindowController(std::unique_ptr<PreferencesViewController> content, menu_bar_platform& menu_bar,
                              const std::string& title)
      : content_(std::move(content)), window_(menu_bar.create_view_window(title, content_->view())) {}

  view_window& window() { return *window_; }
  PreferencesViewController& contentViewController() { return *content_; }

 private:
  std::unique_ptr<PreferencesViewController> content_;
  std::unique_ptr<view_window> window_;
};

}  // namespace orvane
