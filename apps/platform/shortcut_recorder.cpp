/*
 * Lets the user record a shortcut in a view and keeps the result in the user defaults. The view
 * reports clicks, hovering and keys to the recorder, which acts on keys only while recording: each
 * is classified, then passed on, refused, used to end or clear the recording, or taken as the new
 * shortcut. A taken combination is first checked against the system's shortcuts and the menu
 * items. State changes end in a refresh that derives the view's title and hint from the recorder's
 * fields.
 */
#include "apps/platform/shortcut_recorder.h"

namespace orvane {

namespace {

constexpr const char* record_tool_tip = "Click to record new shortcut";
constexpr const char* delete_tool_tip = "Delete shortcut";

bool is_function_key(uint32_t key_code) { return key_code >= keys::f1 && key_code <= keys::f20; }

std::string with_argument(std::string text, const std::string& argument) {
  // The text must contain "%@": without it find gives npos and replace throws std::out_of_range.
  return text.replace(text.find("%@"), 2, argument);
}

}  // namespace

// The first matching rule wins, so the order matters: Command-W cancels and passes on, while
// Shift-Command-W fails that exact comparison and is taken. A plain letter, or one with only Shift
// or Option, matches nothing and is refused.
recorder_key classify_recorder_key(const key_event& event) {
  // Bits outside modifiers::all are dropped so that they cannot upset the exact comparisons below.
  uint32_t flags = event.modifier_flags & modifiers::all;
  uint32_t key = event.key_code;
  if (key == keys::tab) return recorder_key::pass_on;
  if (flags == 0 && (key == keys::backspace || key == keys::forward_delete)) return recorder_key::clear;
  if (flags == 0 && key == keys::escape) return recorder_key::cancel;
  if (flags == modifiers::command && (key == 'w' || key == 'q')) return recorder_key::cancel_and_pass;
  if (is_function_key(key) || (flags & (modifiers::command | modifiers::control))) return recorder_key::take;
  if ((flags & modifiers::option) && (key == keys::space || key == keys::escape)) return recorder_key::take;
  return recorder_key::refuse;
}

shortcut_recorder::shortcut_recorder(recorder_view& view, user_defaults& defaults, hot_keys& system, panels& alerts,
                                     std::function<void()> beep)
    : view_(view), defaults_(defaults), system_(system), alerts_(alerts), beep_(std::move(beep)) {
  view_.set_events(this);
  refresh();
}

// The view must still exist here; it is told to forget the recorder so that it does not keep a
// dangling pointer.
shortcut_recorder::~shortcut_recorder() { view_.set_events(nullptr); }

void shortcut_recorder::set_associated_user_defaults_key(const std::string& key) {
  defaults_key_ = key;
  // Loading only changes what is shown: nothing is written back and stored_changed_ is not called.
  value_ = unarchived_shortcut(defaults_.string_for_key(key));
  refresh();
}

void shortcut_recorder::recorder_clicked() {
  if (!recording_) set_recording(true);
}

// The hint area clears a set shortcut, or while recording gives up the
// recording and keeps what was there.
void shortcut_recorder::recorder_hint_clicked() {
  if (recording_) {
    set_recording(false);
  } else if (value_) {
    store(std::nullopt);
    view_.announce("Shortcut cleared");
  }
}

void shortcut_recorder::recorder_hint_hovered(bool inside) {
  hint_hovered_ = inside;
  refresh();
}

bool shortcut_recorder::recorder_key_down(const key_event& event) {
  if (!recording_) return false;
  // A modifier pressed alone is no shortcut yet; it only updates the glyphs shown as the title.
  if (is_modifier_key(event.key_code)) {
    recorder_modifiers_changed(event.modifier_flags);
    return true;
  }
  switch (classify_recorder_key(event)) {
    case recorder_key::pass_on:
      return false;
    case recorder_key::clear:
      set_recording(false);
      store(std::nullopt);
      view_.announce("Shortcut cleared");
      return true;
    case recorder_key::cancel:
      set_recording(false);
      return true;
    case recorder_key::cancel_and_pass:
      set_recording(false);
      // Recording ends, yet the answer is false, so the key counts as unhandled and can still act
      // as Command-W or Command-Q.
      return false;
    case recorder_key::refuse:
      if (beep_) beep_();
      return true;
    case recorder_key::take:
      break;
  }
  shortcut keys{event.key_code, event.modifier_flags & modifiers::all};
  // Recording stays on after a refusal, so the user can try another combination at once.
  if (refused_as_taken(keys)) return true;
  set_recording(false);
  store(keys);
  view_.announce("Shortcut set");
  return true;
}

void shortcut_recorder::recorder_modifiers_changed(uint32_t modifier_flags) {
  held_modifiers_ = modifier_flags & modifiers::all;
  refresh();
}

// A combination the system or one of the application's menu items
// answers would never reach the hot key; the user hears why.
bool shortcut_recorder::refused_as_taken(const shortcut& keys) {
  std::string text;
  if (system_.used_by_system(keys)) {
    text =
        "This combination cannot be used because it is already used by a system-wide keyboard shortcut.\n"
        "If you really want to use this key combination, most shortcuts can be changed in the Keyboard & Mouse "
        "panel in System Preferences.";
  } else {
    // The loop does not stop at a match, so when several items share the combination the last one
    // is named.
    for (const menu_key_equivalent& item : menu_items_)
      if (item.keys == keys)
        text = with_argument("This shortcut cannot be used because it is already used by the menu item ‘%@’.",
                             item.title);
  }
  if (text.empty()) return false;
  // The refresh after the alert then shows a prompt again instead of the refused combination's
  // modifiers.
  held_modifiers_ = 0;
  alerts_.run_alert({alert::style::warning,
                     with_argument("The key combination %@ cannot be used", shortcut_glyphs(keys)),
                     text,
                     {"OK"}});
  refresh();
  return true;
}

void shortcut_recorder::set_recording(bool recording) {
  recording_ = recording;
  held_modifiers_ = 0;
  view_.set_recording(recording);
  refresh();
}

void shortcut_recorder::store(const std::optional<shortcut>& keys) {
  value_ = keys;
  if (!defaults_key_.empty()) {
    // A cleared shortcut is stored as an empty string. The write comes before stored_changed_, so
    // a listener that reads the defaults finds the new value.
    defaults_.set_string(defaults_key_, keys ? archived_shortcut(*keys) : "");
    if (stored_changed_) stored_changed_(defaults_key_);
  }
  refresh();
}

// While recording, hovering over the hint outranks held modifiers, which outrank the prompt: with
// Command held and an old shortcut set, hovering shows "Use Old Shortcut" and leaving brings the
// Command glyph back.
void shortcut_recorder::refresh() {
  std::string title;
  if (!recording_) {
    title = value_ ? shortcut_glyphs(*value_) : "Record Shortcut";
  } else if (hint_hovered_) {
    title = value_ ? "Use Old Shortcut" : "Cancel";
  } else if (held_modifiers_) {
    title = modifier_glyphs(held_modifiers_);
  } else {
    title = value_ ? "Type New Shortcut" : "Type Shortcut";
  }
  view_.set_title(title);
  view_.set_tool_tip(record_tool_tip);
  // The hint shows while there is something to give up or to clear; its tool tip is set only for
  // clearing.
  view_.set_hint(recording_ || value_.has_value(), !recording_ && value_ ? delete_tool_tip : "");
}

}  // namespace orvane
