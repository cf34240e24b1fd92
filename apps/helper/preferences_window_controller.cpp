/*
 * Connects the recorder control to the stored shortcut, passes changes of it to the delegate's
 * binder and binds the hot key's action.
 */
#include "apps/helper/preferences_window_controller.h"

#include "apps/helper/app_delegate.h"

namespace orvane {

PreferencesViewController::~PreferencesViewController() = default;

void PreferencesViewController::viewDidLoad() {
  AppDelegate& delegate = *context_.delegate;
  recorder_ = std::make_unique<shortcut_recorder>(*customShortcutView, context_.desktop.defaults(),
                                                  context_.menu_bar.hot_keys(), context_.desktop.panels(),
                                                  [this] { context_.menu_bar.beep(); });
  recorder_->set_stored_changed(
      [&delegate](const std::string& key) { delegate.binder().stored_shortcut_changed(key); });
  recorder_->set_associated_user_defaults_key(kPreferenceGlobalShortcut);
  // Both callbacks given to the binder's side capture the delegate rather than this controller, so
  // the hot key needs nothing from the preferences window.
  delegate.binder().bind(kPreferenceGlobalShortcut, [&delegate] { delegate.hotKeyPressed(); });
}

void PreferencesViewController::clickedQuit() { context_.desktop.app().terminate(); }

}  // namespace orvane
