// The keyboard-shortcut recorder: a control the user clicks and then types
// a key combination into. The combination is stored in the user defaults
// under the key the recorder is associated with; a binder (see
// shortcut_binder.h) turns the stored value into a system-wide hot key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/platform/controls.h"
#include "apps/platform/hot_keys.h"
#include "apps/platform/keys.h"
#include "apps/platform/panels.h"
#include "apps/platform/user_defaults.h"

namespace orvane {

// What a key pressed while recording does.
enum class recorder_key {
  pass_on,           // Tab: the key goes on, recording goes on
  clear,             // Delete or Forward Delete alone: no shortcut, recording ends
  cancel,            // Escape alone: recording ends, the old shortcut stays
  cancel_and_pass,   // command-W, command-Q: recording ends and the key goes on
  refuse,            // not a shortcut: a beep, recording goes on
  take,              // a shortcut, unless the system or a menu item has it
};

recorder_key classify_recorder_key(const key_event& event);

// A menu item of the application with its key equivalent; recording it is refused.
struct menu_key_equivalent {
  std::string title;
  shortcut keys;
};

class shortcut_recorder : public recorder_view_events {
 public:
  shortcut_recorder(recorder_view& view, user_defaults& defaults, hot_keys& system, panels& alerts,
                    std::function<void()> beep);
  shortcut_recorder(const shortcut_recorder&) = delete;
  shortcut_recorder& operator=(const shortcut_recorder&) = delete;
  ~shortcut_recorder() override;

  // The recorder shows what is stored under the key and stores there.
  void set_associated_user_defaults_key(const std::string& key);
  void set_menu_key_equivalents(std::vector<menu_key_equivalent> items) { menu_items_ = std::move(items); }
  // Hears the key after every store, to follow the new value.
  void set_stored_changed(std::function<void(const std::string& key)> changed) { stored_changed_ = std::move(changed); }

  std::optional<shortcut> value() const { return value_; }
  bool recording() const { return recording_; }

  // recorder_view_events
  void recorder_clicked() override;
  void recorder_hint_clicked() override;
  void recorder_hint_hovered(bool inside) override;
  bool recorder_key_down(const key_event& event) override;
  void recorder_modifiers_changed(uint32_t modifier_flags) override;

 private:
  void set_recording(bool recording);
  void store(const std::optional<shortcut>& keys);
  bool refused_as_taken(const shortcut& keys);
  void refresh();

  recorder_view& view_;
  user_defaults& defaults_;
  hot_keys& system_;
  panels& alerts_;
  std::function<void()> beep_;
  std::function<void(const std::string&)> stored_changed_;
  std::vector<menu_key_equivalent> menu_items_;
  std::string defaults_key_;
  std::optional<shortcut> value_;
  bool recording_ = false;
  bool hint_hovered_ = false;
  uint32_t held_modifiers_ = 0;
};

}  // namespace orvane
