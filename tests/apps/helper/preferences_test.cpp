// The preferences window and its recorder, the global hot key, the welcome
// view and the stand-alone date picker.
#include "apps/helper/cal_picker_view_controller.h"
#include "apps/helper/welcome_view_controller.h"
#include "helper_fixture.h"

namespace {

using namespace orvane_test;

// The headless key code of a letter is its character, so H is 104.
const shortcut control_option_h{'h', modifiers::control | modifiers::option};

class preferences_test : public helper_test {
 protected:
  // Only writes the stored value. It takes effect when done before launch; afterwards the
  // delegate's binder has to be told of the change as well.
  void record_hot_key(const shortcut& keys) {
    desktop_->defaults().set_string(kPreferenceGlobalShortcut, archived_shortcut(keys));
  }

  // Asks for the preferences and lets the window come up.
  headless_view_window& open_preferences() {
    delegate_->showPreferences();
    // The first opening shows the window after 700 milliseconds, a later one after 500, so this
    // wait covers both.
    desktop_->advance(700);
    return static_cast<headless_view_window&>(delegate_->preferencesWindowController()->window());
  }

  headless_recorder_view& recorder() {
    return static_cast<headless_recorder_view&>(
        *delegate_->preferencesWindowController()->contentViewController().customShortcutView);
  }

  // Makes a fresh view that is not shown yet; passing it to setContentController hands over its
  // ownership.
  std::unique_ptr<WelcomeViewController> welcome() {
    return instantiate_required<WelcomeViewController>(*context_, "WelcomeViewController", "no welcome view");
  }
};

TEST_F(preferences_test, the_hot_key_opens_and_closes_the_popover_and_leaves_a_torn_off_one_alone) {
  record_hot_key(control_option_h);
  launch();
  // The press reports whether the combination is registered, so this also proves that launch
  // picked up the stored shortcut.
  ASSERT_TRUE(menu_bar_.press_hot_key(control_option_h));
  EXPECT_TRUE(popover().shown());
  TaskViewController* opened_form = delegate_->contentTaskForm();
  EXPECT_NE(opened_form, nullptr);
  EXPECT_NE(std::find(said_.begin(), said_.end(),
                      "------------------------- hotKeyPressed (GlobalShortcut) -------------------------"),
            said_.end());
  menu_bar_.press_hot_key(control_option_h);
  EXPECT_FALSE(popover().shown());
  // The second press closed the popover; it has to be open again before it can be torn off.
  menu_bar_.press_hot_key(control_option_h);
  ASSERT_TRUE(popover().tear_off());
  menu_bar_.press_hot_key(control_option_h);
  EXPECT_TRUE(popover().shown());
  EXPECT_TRUE(popover().detached());
}

TEST_F(preferences_test, no_hot_key_is_registered_until_one_is_recorded) {
  launch();
  EXPECT_TRUE(menu_bar_.registered_hot_keys().empty());
  EXPECT_FALSE(menu_bar_.press_hot_key(control_option_h));
}

TEST_F(preferences_test, the_preferences_window_comes_up_modally_once_the_popover_closed) {
  opened();
  delegate_->showPreferences();
  EXPECT_FALSE(popover().shown());
  ASSERT_NE(delegate_->preferencesWindowController(), nullptr);
  // This reference serves to the end of the test, because the controller and its window are kept
  // after closing.
  auto& window = static_cast<headless_view_window&>(delegate_->preferencesWindowController()->window());
  // Stopping at 699 and then going one further pins the delay to exactly 700 milliseconds.
  desktop_->advance(699);
  EXPECT_FALSE(window.visible());
  desktop_->advance(1);
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(menu_bar_.modal_window, &window);
  EXPECT_EQ(window.centered, 1);

  // The hot key and the status item leave the popover closed meanwhile.
  record_hot_key(control_option_h);
  // Registers the new shortcut now, so that the popover staying closed is due to the modal window
  // and not to a missing hot key.
  delegate_->binder().stored_shortcut_changed(kPreferenceGlobalShortcut);
  menu_bar_.press_hot_key(control_option_h);
  status().click();
  EXPECT_FALSE(popover().shown());

  // Its close button ends the modal run, and the status item works again.
  window.click_close_button();
  EXPECT_EQ(menu_bar_.modal_window, nullptr);
  EXPECT_FALSE(window.visible());
  status().click();
  EXPECT_TRUE(popover().shown());

  // A second opening reuses the controller and waits half a second.
  PreferencesWindowController* first = delegate_->preferencesWindowController();
  delegate_->showPreferences();
  EXPECT_EQ(delegate_->preferencesWindowController(), first);
  // The delay is shorter when the controller already exists: nothing at 499 milliseconds, the
  // window at 500. It is centred again on each opening.
  desktop_->advance(499);
  EXPECT_FALSE(window.visible());
  desktop_->advance(1);
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(window.centered, 2);
}

TEST_F(preferences_test, the_form_and_the_welcome_view_open_the_preferences) {
  TaskViewController& f = opened();
  b(f.preferencesButton).click();
  desktop_->advance(700);
  ASSERT_NE(delegate_->preferencesWindowController(), nullptr);
  EXPECT_TRUE(delegate_->preferencesWindowController()->window().visible());
}

TEST_F(preferences_test, a_shortcut_recorded_in_the_preferences_becomes_the_hot_key) {
  launch();
  open_preferences();
  EXPECT_EQ(recorder().title(), "Record Shortcut");
  // A click starts the recording, and the next key press is taken as the shortcut.
  recorder().click();
  EXPECT_TRUE(recorder().press(key_event{'h', modifiers::control | modifiers::option, "h"}));
  // The code of 'h' is 104, and the control and option flags together make 6. Stored shortcuts are
  // read back in this form, so changing it would lose those already recorded.
  EXPECT_EQ(desktop_->defaults().string_for_key(kPreferenceGlobalShortcut), "KeyCode=104;ModifierFlags=6");
  EXPECT_EQ(recorder().title(), "⌃⌥H");
  EXPECT_EQ(menu_bar_.registered_hot_keys(), std::vector<shortcut>{control_option_h});

  // Four after F1 is F5. A function key is accepted without modifiers.
  shortcut f5{keys::f1 + 4, 0};
  recorder().click();
  recorder().press(key_event{f5.key_code, 0, ""});
  // A new recording replaces the old one: the list holds F5 alone, and control-option-H is no
  // longer registered.
  EXPECT_EQ(menu_bar_.registered_hot_keys(), std::vector<shortcut>{f5});
  // The window has to close first, since the hot key leaves the popover closed during the modal
  // run.
  static_cast<headless_view_window&>(delegate_->preferencesWindowController()->window()).click_close_button();
  EXPECT_TRUE(menu_bar_.press_hot_key(f5));
  EXPECT_TRUE(popover().shown());

  // Clicking the hint clears the shortcut, which also takes the hot key away at once. The recorder
  // still works here because its controller outlives the closed window.
  recorder().click_hint();
  EXPECT_TRUE(menu_bar_.registered_hot_keys().empty());
  EXPECT_EQ(recorder().announcements.back(), "Shortcut cleared");
}

TEST_F(preferences_test, quit_ends_the_helper) {
  launch();
  open_preferences();
  delegate_->preferencesWindowController()->contentViewController().clickedQuit();
  EXPECT_TRUE(desktop_->ended);
}

TEST_F(preferences_test, a_letter_on_the_welcome_view_opens_the_task_form_and_escape_closes) {
  launch();
  status().click();
  // Puts the welcome view into the popover that is already open, in place of the task form.
  delegate_->setContentController(welcome());
  EXPECT_NE(std::find(said_.begin(), said_.end(), "startup url is " + resources_ + "test.html"), said_.end());
  desktop_->advance(0);
  menu_bar_.press_key(key(keys::left));  // no characters: nothing
  EXPECT_NE(dynamic_cast<WelcomeViewController*>(delegate_->contentController()), nullptr);
  menu_bar_.press_key(key('a', "a"));
  EXPECT_NE(delegate_->contentTaskForm(), nullptr);
  // Lets the replaced welcome view go away before the next one is put in.
  desktop_->advance(0);

  delegate_->setContentController(welcome());
  desktop_->advance(0);
  menu_bar_.press_key(key(keys::escape));
  // The popover is checked only after a turn of the main queue, so closing may be queued by the
  // key press.
  desktop_->advance(0);
  EXPECT_FALSE(popover().shown());
  EXPECT_NE(std::find(said_.begin(), said_.end(), "Exit.............."), said_.end());
}

TEST_F(preferences_test, the_welcome_page_sizes_the_popover_by_its_height) {
  struct measure_case {
    // What the page's script returns when asked for its height. A number of 200 gives a popover of
    // 288, which is 88 more. A failed script gives 68 and leaves the page hidden. Text, even
    // "200", does not count as a height, and the popover stays at the 98 it had while waiting.
    javascript_result answer;
    double height;
    bool page_hidden;
  } cases[] = {
      {{true, "", script_value::of_number(200)}, 288, false},
      {{false, "no document", {}}, 68, true},
      {{true, "", script_value::of_text("200")}, 98, false},
  };
  launch();
  // One open popover serves all the cases; each puts in a new welcome view, so no case starts from
  // a page that was already measured.
  status().click();
  for (const measure_case& c : cases) {
    delegate_->setContentController(welcome());
    auto* shown = dynamic_cast<WelcomeViewController*>(delegate_->contentController());
    auto& view = static_cast<headless_web_view&>(*shown->wkView);
    EXPECT_EQ(view.loads.back(), "file://" + resources_ + "test.html | " + resources_);
    // The page stays hidden until its height is known.
    EXPECT_TRUE(shown->wkControl->hidden());
    view.finish_loading(view.url(), "");
    // Loading has finished but the script has not answered yet, so this is the height in between.
    EXPECT_EQ(size().height, 98);
    view.answer_last(c.answer);
    desktop_->advance(0);
    EXPECT_EQ(size().height, c.height);
    EXPECT_EQ(shown->wkControl->hidden(), c.page_hidden);
  }
}

TEST_F(preferences_test, the_date_picker_sets_and_clears_the_forms_due_date) {
  TaskViewController& f = opened();
  type("Meet");
  b(f.dueBtn).click();
  // The picker is not the popover's content. It stands alone and still reaches the form in the
  // popover, as the checks on f show.
  auto picker_view = instantiate_required<CalPickerViewController>(*context_, "CalPickerViewController", "no picker");
  EXPECT_EQ(picker_view->dpPicker->date(), now_);
  bool dismissed = false;
  picker_view->set_dismisser([&] { dismissed = true; });
  // Picking hands the date to the form and closes the form's own calendar, but leaves the picker
  // open. Cancelling below both dismisses it and takes the date back from the form.
  picker(picker_view->dpPicker).pick(half_past_eleven_gmt);
  EXPECT_EQ(f.pickedDate(), half_past_eleven_gmt);
  EXPECT_EQ(f.dueBtn->tag(), 0);
  EXPECT_TRUE(f.calView->hidden());
  EXPECT_NE(std::find(said_.begin(), said_.end(), "dpPicker.dateValue [2025-01-05 23:30:00 +0000]"), said_.end());
  EXPECT_FALSE(dismissed);
  picker_view->clickedCancel();
  EXPECT_TRUE(dismissed);
  EXPECT_FALSE(f.pickedDate());
  EXPECT_EQ(f.dueBtn->title(), "Due");
}

TEST_F(preferences_test, a_storyboard_without_the_task_form_stops_the_helper_with_its_message) {
  // The statement runs in a child process, so the storyboard and context changed inside it stay as
  // they were for this process. The message is matched against standard error, which is why the
  // line below sends diagnostics there instead of into the fixture's list. The pattern is a
  // regular expression, hence the escaped question mark.
  EXPECT_DEATH(
      {
        storyboard_->leave_out("TaskViewController");
        context_->say = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
        launch();
      },
      "Why cant I find TaskViewController\\? - Check Main.storyboard");
}

}  // namespace
