// The shortcut recorder's acceptance rules, what it shows, and the binder
// that follows what it stores.
#include "apps/platform/shortcut_recorder.h"

#include <gtest/gtest.h>

#include "apps/platform/headless/headless_menu_bar.h"
#include "apps/platform/headless/headless_platform.h"
#include "apps/platform/shortcut_binder.h"

namespace {

using namespace orvane;

// Short names for the flag bits, which the tests join with |. The stored forms below show two of
// their values: control is 2 and option is 4, so both together are written as 6.
constexpr uint32_t none = 0, shift = modifiers::shift, control = modifiers::control, option = modifiers::option,
                   command = modifiers::command;

// A letter needs control or command: option and shift, alone or together, still type a character,
// so they are refused. Space and Escape are also taken with option, while Return is not. F1 to F20
// need no modifier, and the code just past F20 is refused. An added modifier can change the case:
// command-Q cancels and goes on to the application, but command-shift-Q is recorded.
TEST(shortcut_recorder_test, which_keys_make_a_shortcut) {
  struct rule {
    uint32_t key, flags;
    recorder_key outcome;
  } cases[] = {
      {keys::tab, none, recorder_key::pass_on},
      {keys::tab, command, recorder_key::pass_on},
      {keys::backspace, none, recorder_key::clear},
      {keys::forward_delete, none, recorder_key::clear},
      {keys::backspace, command, recorder_key::take},
      {keys::escape, none, recorder_key::cancel},
      {'w', command, recorder_key::cancel_and_pass},
      {'q', command, recorder_key::cancel_and_pass},
      {'q', command | shift, recorder_key::take},
      {keys::f1, none, recorder_key::take},
      {keys::f20, none, recorder_key::take},
      {keys::f20 + 1, none, recorder_key::refuse},
      {keys::f1 + 4, shift, recorder_key::take},
      {'a', none, recorder_key::refuse},
      {'a', shift, recorder_key::refuse},
      {'a', option, recorder_key::refuse},
      {'a', option | shift, recorder_key::refuse},
      {'a', control, recorder_key::take},
      {'a', command, recorder_key::take},
      {'a', control | option | shift | command, recorder_key::take},
      {keys::space, option, recorder_key::take},
      {keys::escape, option, recorder_key::take},
      {keys::space, none, recorder_key::refuse},
      {keys::space, shift, recorder_key::refuse},
      {keys::return_key, option, recorder_key::refuse},
      {keys::escape, shift, recorder_key::refuse},
  };
  for (const rule& c : cases)
    EXPECT_EQ(classify_recorder_key({c.key, c.flags, ""}), c.outcome) << std::hex << c.key << " " << c.flags;
}

// Glyphs come in the fixed order control, option, shift, command; the flags are bits, so the order
// they are joined in cannot matter.
TEST(shortcut_recorder_test, glyphs_and_the_stored_form) {
  EXPECT_EQ(shortcut_glyphs({'h', control | option | shift | command}), "⌃⌥⇧⌘H");
  // Function key codes run on from F1, so eleven past it is F12.
  EXPECT_EQ(shortcut_glyphs({keys::f1 + 11, none}), "F12");
  EXPECT_EQ(shortcut_glyphs({keys::space, option}), "⌥Space");
  EXPECT_EQ(shortcut_glyphs({keys::escape, option}), "⌥⎋");
  EXPECT_EQ(shortcut_glyphs({'1', command}), "⌘1");
  // The letter h is 104, and control 2 plus option 4 makes 6.
  EXPECT_EQ(archived_shortcut({'h', control | option}), "KeyCode=104;ModifierFlags=6");
  EXPECT_EQ(unarchived_shortcut("KeyCode=104;ModifierFlags=6"), (shortcut{'h', control | option}));
  // The stored form must match as a whole: a missing or empty number, a trailing semicolon,
  // swapped fields, key code 0, a negative code and a flag outside the known modifiers each give
  // no shortcut.
  for (const char* stored :
       {"", "KeyCode=104", "KeyCode=;ModifierFlags=6", "KeyCode=104;ModifierFlags=6;", "KeyCode=0;ModifierFlags=2",
        "KeyCode=104;ModifierFlags=64", "ModifierFlags=6;KeyCode=104", "KeyCode=-1;ModifierFlags=2"})
    EXPECT_FALSE(unarchived_shortcut(stored)) << stored;
}

class recorder_test : public testing::Test {
 protected:
  recorder_test()
      : desktop_("/bundle", "/home"),
        view_(),
        recorder_(view_, desktop_.defaults(), menu_bar_.hot_keys(), desktop_.panels(), [this] { ++beeps_; }) {
    recorder_.set_associated_user_defaults_key("GlobalShortcut");
    recorder_.set_stored_changed([this](const std::string& key) { changed_.push_back(key); });
  }

  std::string stored() { return desktop_.defaults().string_for_key("GlobalShortcut"); }

  // Members are built in this order and destroyed in reverse: the recorder is given the view and
  // parts of the desktop and menu bar, so those three must stand above it.
  headless_platform desktop_;
  headless_menu_bar menu_bar_;
  headless_recorder_view view_;
  shortcut_recorder recorder_;
  int beeps_ = 0;
  std::vector<std::string> changed_;
};

TEST_F(recorder_test, titles_and_tool_tips_follow_the_state) {
  EXPECT_EQ(view_.title(), "Record Shortcut");
  EXPECT_EQ(view_.tool_tip, "Click to record new shortcut");
  EXPECT_FALSE(view_.hint_shown);
  view_.click();
  EXPECT_TRUE(view_.has_keyboard);
  EXPECT_EQ(view_.title(), "Type Shortcut");
  // Hovering over the hint replaces the prompt, here with Cancel because there is no old shortcut
  // to return to.
  view_.hover_hint(true);
  EXPECT_EQ(view_.title(), "Cancel");
  view_.hover_hint(false);
  view_.hold_modifiers(control | shift);
  EXPECT_EQ(view_.title(), "⌃⇧");
  // A modifier pressed by itself is used up without ending the recording, and the title follows
  // this event's flags: the shift held before is gone.
  EXPECT_TRUE(view_.press({0xffe3, control, ""}));  // Control alone shows its glyph
  EXPECT_EQ(view_.title(), "⌃");
  view_.press({'k', control, "\x0b"});
  EXPECT_FALSE(view_.has_keyboard);
  EXPECT_EQ(view_.title(), "⌃K");
  EXPECT_TRUE(view_.hint_shown);
  EXPECT_EQ(view_.hint_tool_tip, "Delete shortcut");
  view_.click();
  EXPECT_EQ(view_.title(), "Type New Shortcut");
  view_.hover_hint(true);
  EXPECT_EQ(view_.title(), "Use Old Shortcut");
  EXPECT_EQ(view_.hint_tool_tip, "");
}

TEST_F(recorder_test, keys_while_recording) {
  view_.click();
  // press returns whether the recorder used the key. Tab is left for others, and recording goes
  // on.
  EXPECT_FALSE(view_.press({keys::tab, none, "\t"}));
  EXPECT_TRUE(recorder_.recording());
  // A refused key is still used up, with a beep, and recording waits for a better one.
  EXPECT_TRUE(view_.press({'a', shift, "A"}));
  EXPECT_EQ(beeps_, 1);
  EXPECT_TRUE(recorder_.recording());
  EXPECT_TRUE(view_.press({keys::space, option, " "}));
  EXPECT_FALSE(recorder_.recording());
  EXPECT_EQ(stored(), "KeyCode=32;ModifierFlags=4");
  EXPECT_EQ(view_.announcements.back(), "Shortcut set");
  EXPECT_EQ(changed_, std::vector<std::string>{"GlobalShortcut"});

  // Escape keeps the old shortcut; command-W ends recording and goes on.
  view_.click();
  EXPECT_TRUE(view_.press({keys::escape, none, "\x1b"}));
  EXPECT_FALSE(recorder_.recording());
  view_.click();
  EXPECT_FALSE(view_.press({'w', command, "w"}));
  EXPECT_FALSE(recorder_.recording());
  // The hint area during recording keeps the old one too.
  view_.click();
  view_.click_hint();
  EXPECT_FALSE(recorder_.recording());
  EXPECT_EQ(stored(), "KeyCode=32;ModifierFlags=4");

  // Delete alone clears and stops.
  view_.click();
  EXPECT_TRUE(view_.press({keys::backspace, none, ""}));
  EXPECT_FALSE(recorder_.recording());
  EXPECT_FALSE(recorder_.value());
  // After clearing, the stored string need not be empty here; it must not read back as a shortcut.
  EXPECT_FALSE(unarchived_shortcut(stored()));
  EXPECT_EQ(view_.announcements.back(), "Shortcut cleared");
  EXPECT_EQ(view_.title(), "Record Shortcut");
}

TEST_F(recorder_test, keys_go_on_while_not_recording) {
  // Control-A would be taken during recording; without a click first it is passed on and no value
  // is set.
  EXPECT_FALSE(view_.press({'a', control, ""}));
  EXPECT_FALSE(recorder_.value());
}

TEST_F(recorder_test, a_combination_the_system_or_a_menu_holds_is_refused_with_an_alert) {
  menu_bar_.system_shortcuts.insert({'t', control | option});
  recorder_.set_menu_key_equivalents({{"Preferences…", {',', command}}});
  view_.click();
  // Control and option with a letter pass the key rules, so this refusal comes from the system's
  // set.
  view_.press({'t', control | option, ""});
  ASSERT_EQ(desktop_.alerts.size(), 1u);
  EXPECT_EQ(desktop_.alerts[0].asked.message, "The key combination ⌃⌥T cannot be used");
  EXPECT_EQ(desktop_.alerts[0].asked.informative_text,
            "This combination cannot be used because it is already used by a system-wide keyboard shortcut.\n"
            "If you really want to use this key combination, most shortcuts can be changed in the Keyboard & Mouse "
            "panel in System Preferences.");
  EXPECT_EQ(desktop_.alerts[0].asked.buttons, std::vector<std::string>{"OK"});
  // No new click is needed: the first alert left the recorder recording.
  view_.press({',', command, ","});
  ASSERT_EQ(desktop_.alerts.size(), 2u);
  EXPECT_EQ(desktop_.alerts[1].asked.message, "The key combination ⌘, cannot be used");
  EXPECT_EQ(desktop_.alerts[1].asked.informative_text,
            "This shortcut cannot be used because it is already used by the menu item ‘Preferences…’.");
  EXPECT_FALSE(recorder_.value());
  EXPECT_TRUE(recorder_.recording());
  EXPECT_EQ(stored(), "");
}

TEST_F(recorder_test, the_value_shown_comes_from_the_defaults) {
  // 65470 is the code of F1 in decimal, here without modifiers.
  desktop_.defaults().set_string("Other", "KeyCode=65470;ModifierFlags=0");
  recorder_.set_associated_user_defaults_key("Other");
  EXPECT_EQ(view_.title(), "F1");
  // Outside recording, a click on the hint deletes the shortcut, and the notice names the key now
  // associated, not the fixture's.
  view_.click_hint();
  EXPECT_EQ(desktop_.defaults().string_for_key("Other"), "");
  EXPECT_EQ(changed_, std::vector<std::string>{"Other"});
}

TEST(shortcut_binder_test, the_hot_key_follows_the_stored_shortcut) {
  headless_platform desktop("/bundle", "/home");
  headless_menu_bar menu_bar;
  shortcut_binder binder(menu_bar.hot_keys(), desktop.defaults());
  int presses = 0;
  const shortcut first{'h', control}, second{'j', command};
  binder.bind("GlobalShortcut", [&] { ++presses; });
  // Nothing is stored yet, so binding keeps the action but registers no hot key.
  EXPECT_TRUE(menu_bar.registered_hot_keys().empty());

  desktop.defaults().set_string("GlobalShortcut", archived_shortcut(first));
  EXPECT_FALSE(menu_bar.press_hot_key(first));  // not followed before it is told
  binder.stored_shortcut_changed("GlobalShortcut");
  EXPECT_TRUE(menu_bar.press_hot_key(first));
  EXPECT_EQ(presses, 1);

  desktop.defaults().set_string("GlobalShortcut", archived_shortcut(second));
  binder.stored_shortcut_changed("GlobalShortcut");
  // Comparing the whole list also shows that the first shortcut's registration was dropped.
  EXPECT_EQ(menu_bar.registered_hot_keys(), std::vector<shortcut>{second});

  // Binding again replaces the action, not the registration.
  int other = 0;
  binder.bind("GlobalShortcut", [&] { ++other; });
  menu_bar.press_hot_key(second);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(menu_bar.registered_hot_keys().size(), 1u);

  // One the system keeps is not registered.
  menu_bar.system_shortcuts.insert({first.key_code, first.modifier_flags});
  // The stored shortcut is now one the system holds. It is not registered, and the previous hot
  // key is gone too, so the list is empty.
  desktop.defaults().set_string("GlobalShortcut", archived_shortcut(first));
  binder.stored_shortcut_changed("GlobalShortcut");
  EXPECT_TRUE(menu_bar.registered_hot_keys().empty());
  EXPECT_FALSE(binder.bound_shortcut("GlobalShortcut"));

  desktop.defaults().set_string("GlobalShortcut", "");
  binder.stored_shortcut_changed("GlobalShortcut");
  EXPECT_TRUE(menu_bar.registered_hot_keys().empty());
}

}  // namespace
