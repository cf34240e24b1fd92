// The task form's states, its page sizing, the due date chooser, the file,
// saving, and the confirmation that follows.
#include <cstdlib>
#include <ctime>

#include "apps/helper/due_dates.h"
#include "apps/platform/posix_processes.h"
#include "apps/helper/text_codecs.h"
#include "helper_fixture.h"

namespace {

using namespace orvane_test;

// The controls shown in each state, in the order: save, projects, due,
// files, delete file, clear, preferences, page, chooser, cancel.
std::string shown(TaskViewController& f) {
  std::string marks;
  // The position of a mark is its only label, so a change of order here must be carried into the
  // three rows below and the literal rows in the tests. The element type is spelled out so that
  // pointers to different kinds of control fit one list.
  for (const control* c : std::initializer_list<const control*>{f.saveButton, f.projectsPop, f.dueBtn, f.filesBtn,
                                                                f.delFileBtn, f.exitButton, f.preferencesButton,
                                                                f.webControl(), f.calView, f.cancelButton})
    marks += c->hidden() ? '-' : '+';
  return marks;
}

// Only the preferences button shows. The page is hidden too until it has reported or been measured
// for a size.
constexpr const char* compact_row = "------+---";
// Save, projects, due, files and clear show; the delete button joins them only once a file is
// picked.
constexpr const char* expanded_row = "++++-+----";
// Save and projects give way to the chooser and its cancel button, so the form can't be saved by
// button while a date is being chosen.
constexpr const char* chooser_row = "--++-+--++";

// Drives the form from outside through the headless page, the panels and the recorded submissions.
// Effects that the form queues for the event loop need an advance(0), which runs them without
// moving the clock.
class task_form_test : public helper_test {
 protected:
  void TearDown() override {
    if (!saved_tz_.empty()) setenv("TZ", saved_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    helper_test::TearDown();
  }

  void use_time_zone(const char* zone) {
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so the new zone is sure to count only after
    // tzset.
    tzset();
  }

  // The page answers the measuring script.
  void page_measures(TaskViewController& f, const javascript_result& answer) {
    // The form asks for the page's height once the load has finished, so this has to come before
    // there is a script to answer.
    page(f).finish_loading(page(f).loads.back(), "");
    page(f).answer_last(answer);
    desktop_->advance(0);
  }

  void page_posts(TaskViewController& f, const script_value& body, const std::string& name = content_size_handler) {
    page(f).post_message(name, body);
    desktop_->advance(0);
  }

  // Both sizes travel as text; a message that carries a number instead is ignored by the form.
  static script_value size_message(const std::string& width, const std::string& height) {
    return script_value::of_dictionary(
        {{"width", script_value::of_text(width)}, {"height", script_value::of_text(height)}});
  }

  // The arguments of the last submission, keys to decoded values.
  std::map<std::string, std::string> submitted() {
    // The values stay as they were sent, with quotes and base64, and are compared through
    // quoted(). The split is at the first equals sign, so padding stays in the value: Title="VA=="
    // gives the key Title and the value "VA==". Without a submission the map is empty.
    std::map<std::string, std::string> values;
    if (scripts_.inputs.empty()) return values;
    for (const std::string& argument : scripts_.inputs.back()) {
      size_t equals = argument.find('=');
      values[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    return values;
  }

  // Builds the form in which the input script receives a value: u1 becomes "dTE=" with the quotes
  // included.
  static std::string quoted(const std::string& value) { return "\"" + base64_encoded(value) + "\""; }

  std::string saved_tz_;
};

TEST_F(task_form_test, a_new_form_loads_the_projects_and_starts_compact_under_its_page) {
  // The list has to be in place before the form is made, since that is when it is read.
  set_projects({{"u1", "Home"}, {"u2", "Work"}});
  TaskViewController& f = opened();
  EXPECT_EQ(pop(f.projectsPop).items, (std::vector<std::string>{"Home", "Work"}));
  // The first project is selected without any choice by the user, so an untouched chooser still
  // gives a target.
  EXPECT_EQ(f.projectsPop->selected_index(), 0);
  EXPECT_EQ(shown(f), compact_row);
  EXPECT_EQ(size().height, 68);
  EXPECT_EQ(f.wordsField->frame().height, 34);
  EXPECT_EQ(f.dueBtn->tag(), 0);
  headless_web_view& view = page(f);
  EXPECT_EQ(view.configuration().handler_names, std::vector<std::string>{"contentSizeChanged"});
  EXPECT_FALSE(view.draws_background);
  EXPECT_EQ(view.loads.back(), "file://" + resources_ + "startup.html | " + resources_);
  EXPECT_EQ(f.calView->date(), now_);
  // Counted from here, because opening may already have asked for the focus; the form asks once
  // more within the next 300 milliseconds.
  int asked = field(f.wordsField).first_responder_requests;
  desktop_->advance(300);
  EXPECT_EQ(field(f.wordsField).first_responder_requests, asked + 1);
}

TEST_F(task_form_test, an_empty_project_list_leaves_the_chooser_empty) {
  // Output that can't be parsed counts as an empty list, which leaves the selection at -1 rather
  // than 0.
  scripts_.projects_json = "not json";
  TaskViewController& f = opened();
  EXPECT_EQ(f.projectsPop->item_count(), 0u);
  EXPECT_EQ(f.projectsPop->selected_index(), -1);
}

TEST_F(task_form_test, typing_expands_the_form_and_emptying_the_title_makes_it_compact_again) {
  TaskViewController& f = opened();
  // Detached first, so that the window's close button can be watched: it hides while there is a
  // title and returns when the title is emptied.
  ASSERT_TRUE(popover().tear_off());
  type("B");
  EXPECT_EQ(shown(f), expanded_row);
  EXPECT_EQ(size().width, 320);
  EXPECT_EQ(size().height, 192);
  EXPECT_EQ(f.wordsField->frame().height, 84);
  EXPECT_EQ(f.wordsField->frame().y, 10);
  EXPECT_TRUE(popover().window().close_button_hidden());
  // The field grows from 34 to 84 on the first character only; a second one must not enlarge it
  // again.
  type("Bu");
  EXPECT_EQ(f.wordsField->frame().height, 84);
  // The count is taken before the title is emptied to show that going back to compact loads the
  // page exactly once more.
  size_t loads = page(f).loads.size();
  type("");
  EXPECT_EQ(shown(f), compact_row);
  EXPECT_EQ(size().height, 68);
  EXPECT_EQ(f.wordsField->frame().height, 34);
  EXPECT_FALSE(popover().window().close_button_hidden());
  EXPECT_EQ(page(f).loads.size(), loads + 1);
}

TEST_F(task_form_test, the_page_sizes_the_popover_only_while_the_title_is_empty) {
  TaskViewController& f = opened();
  page_posts(f, size_message("300", "150"));
  EXPECT_EQ(f.webControl()->frame().width, 300);
  EXPECT_EQ(f.webControl()->frame().height, 150);
  EXPECT_EQ(f.webControl()->frame().x, 20);
  EXPECT_FALSE(f.webControl()->hidden());
  // The width is the page's 300 plus 20 on either side.
  EXPECT_EQ(size().width, 340);
  // The height is the compact 68 plus the page's 150 plus 20.
  EXPECT_EQ(size().height, 238);
  EXPECT_TRUE(context_ && std::find(said_.begin(), said_.end(), "contentSizeChanged..... [300], [150]") != said_.end());
  type("x");
  // With a title present the message changes nothing. Had it been taken, the height would be 100 +
  // 88 = 188 and not 192.
  page_posts(f, size_message("100", "100"));
  EXPECT_EQ(size().height, 192);
  EXPECT_TRUE(f.webControl()->hidden());
}

TEST_F(task_form_test, size_messages_count_only_with_decimal_integers) {
  // A size is one optional sign followed by digits, within the range of a signed 64-bit integer.
  // Spaces, fractions, hexadecimal and a lone sign are refused, and so is a number past the range,
  // which isn't clamped. A negative size is taken: -5 gives a popover width of -5 + 40 = 35.
  struct message_case {
    std::string width, height;
    bool taken;
    // Only read when the message is taken. In the largest case the added 40 is lost, as doubles
    // near 2^63 lie far more than 40 apart; both sides round alike.
    double popover_width;
  } cases[] = {
      {"+300", "10", true, 340},
      {"-5", "10", true, 35},
      {"word", "10", false, 0},
      {"", "10", false, 0},
      {"30 0", "10", false, 0},
      {"3.5", "10", false, 0},
      {"+-3", "10", false, 0},
      {"+", "10", false, 0},
      {"0x10", "10", false, 0},
      {"99999999999999999999", "10", false, 0},
      {"9223372036854775807", "10", true, 9223372036854775807.0 + 40},
  };
  for (const message_case& c : cases) {
    TaskViewController& f = opened();
    page_posts(f, size_message(c.width, c.height));
    // A refused message leaves the width at the 320 the form opened with, and the page stays
    // hidden.
    EXPECT_EQ(size().width, c.taken ? c.popover_width : 320) << c.width;
    EXPECT_EQ(f.webControl()->hidden(), !c.taken) << c.width;
  }
}

TEST_F(task_form_test, messages_of_another_name_or_shape_are_ignored) {
  TaskViewController& f = opened();
  page_posts(f, script_value::of_text("300x150"));
  // One value of the wrong type spoils the whole message, even though the height beside it is
  // valid.
  script_value numbers =
      script_value::of_dictionary({{"width", script_value::of_number(300)}, {"height", script_value::of_text("10")}});
  page_posts(f, numbers);
  EXPECT_EQ(size().height, 68);
  EXPECT_TRUE(f.webControl()->hidden());
  // Posted directly instead of through page_posts, because the result matters here: false means
  // that no handler of that name is registered.
  EXPECT_FALSE(page(f).post_message("somethingElse", size_message("1", "1")));
}

TEST_F(task_form_test, a_measured_page_sizes_the_popover_and_a_failed_measure_keeps_it_hidden) {
  TaskViewController& f = opened();
  // The measured height takes the same path as a posted one: 68 + 200 + 20 = 288.
  page_measures(f, {true, "", script_value::of_number(200)});
  EXPECT_EQ(page(f).scripts().back(), "document.documentElement.scrollHeight");
  EXPECT_EQ(f.webControl()->frame().height, 200);
  EXPECT_EQ(size().height, 288);
  EXPECT_FALSE(f.webControl()->hidden());

  TaskViewController& again = opened();
  page_measures(again, {false, "ReferenceError", {}});
  EXPECT_TRUE(again.webControl()->hidden());
  EXPECT_EQ(size().height, 68);

  TaskViewController& typed = opened();
  // The load ends while the title is empty, so the measuring starts, but the answer comes after
  // typing. The form must look at the title again when the answer arrives, or the late 200 would
  // resize the expanded form.
  page(typed).finish_loading(page(typed).loads.back(), "");
  type("t");
  page(typed).answer_last({true, "", script_value::of_number(200)});
  desktop_->advance(0);
  EXPECT_EQ(size().height, 192);
}

TEST_F(task_form_test, the_due_chooser_opens_and_every_date_taken_closes_it) {
  // A fixed zone keeps the outcome independent of the machine the test runs on.
  use_time_zone("UTC0");
  TaskViewController& f = opened();
  type("Pay rent");
  b(f.dueBtn).click();
  // The button's tag holds the chooser's state: 1 while it is open, 0 while it is closed.
  EXPECT_EQ(f.dueBtn->tag(), 1);
  EXPECT_EQ(shown(f), chooser_row);
  EXPECT_EQ(size().height, 324);
  picker(f.calView).pick(half_past_eleven_gmt);
  EXPECT_EQ(f.dueBtn->tag(), 0);
  EXPECT_EQ(shown(f), expanded_row);
  EXPECT_EQ(size().height, 192);
  EXPECT_EQ(f.dueBtn->title(), "Jan 5, 2025");
  // Cancelling the chooser keeps the date chosen before.
  b(f.dueBtn).click();
  b(f.cancelButton).click();
  EXPECT_EQ(f.dueBtn->tag(), 0);
  EXPECT_EQ(f.dueBtn->title(), "Jan 5, 2025");
  EXPECT_EQ(f.pickedDate(), half_past_eleven_gmt);
  // The refused segue opens the chooser instead.
  EXPECT_FALSE(f.shouldPerformSegueWithIdentifier("ShowCal"));
  // The segue is refused, yet asking for it has the side effect of opening the chooser. Segues of
  // another name go ahead.
  EXPECT_EQ(f.dueBtn->tag(), 1);
  EXPECT_TRUE(f.shouldPerformSegueWithIdentifier("Other"));
}

TEST_F(task_form_test, emptying_the_title_with_the_chooser_open_leaves_the_chooser_shown) {
  TaskViewController& f = opened();
  type("x");
  b(f.dueBtn).click();
  type("");
  // The row is compact except for the chooser and its cancel button, and the tag still says open
  // although the height has dropped to 68.
  EXPECT_EQ(shown(f), "------+-++");
  EXPECT_EQ(f.dueBtn->tag(), 1);
  EXPECT_EQ(size().height, 68);
  type("y");
  // Since the tag stayed at 1, this click closes the chooser instead of opening it.
  b(f.dueBtn).click();
  EXPECT_EQ(f.dueBtn->tag(), 0);
  EXPECT_EQ(shown(f), expanded_row);
}

// The button shows the day in GMT; the script gets the day in the local
// time zone, which near midnight is another day.
TEST_F(task_form_test, the_due_date_is_shown_in_gmt_and_sent_in_the_local_time_zone) {
  // In a TZ string the sign counts hours behind GMT, so JST-9 is nine ahead and EST5 five behind.
  // 23:30 on the 5th is 08:30 on the 6th in JST. Two hours later, 01:30 on the 6th, is 20:30 on
  // the 5th in EST, and 00:30 on the 5th is 19:30 on the 4th.
  struct zone_case {
    const char* zone;
    date_value date;
    std::string button, sent;
  } cases[] = {
      {"UTC0", half_past_eleven_gmt, "Jan 5, 2025", "01/05/25"},
      {"JST-9", half_past_eleven_gmt, "Jan 5, 2025", "01/06/25"},
      {"EST5", half_past_eleven_gmt + std::chrono::hours(2), "Jan 6, 2025", "01/05/25"},
      {"EST5", half_past_eleven_gmt - std::chrono::hours(23), "Jan 5, 2025", "01/04/25"},
  };
  for (const zone_case& c : cases) {
    use_time_zone(c.zone);
    TaskViewController& f = opened();
    // The due button is hidden while the title is empty, so a title comes first.
    type("Due");
    b(f.dueBtn).click();
    picker(f.calView).pick(c.date);
    EXPECT_EQ(f.dueBtn->title(), c.button) << c.zone;
    b(f.saveButton).click();
    EXPECT_EQ(submitted()["DueDate"], quoted(c.sent)) << c.zone;
  }
}

TEST_F(task_form_test, saving_sends_the_title_as_typed_and_the_selected_projects_uid) {
  set_projects({{"uid-home", "Home"}, {"uid-work", "Work"}});
  TaskViewController& f = opened();
  type("  Call Ann \"today\"\n");
  pop(f.projectsPop).choose(1);
  b(f.saveButton).click();
  // The whole list is compared, which also proves that nothing optional was sent and that the
  // title's spaces, quotes and line end weren't trimmed.
  EXPECT_EQ(scripts_.inputs.back(), (std::vector<std::string>{"Type=" + quoted("Task"),
                                                              "Title=" + quoted("  Call Ann \"today\"\n"),
                                                              "target=" + quoted("uid-work")}));
  EXPECT_NE(dynamic_cast<LabelViewController*>(delegate_->contentController()), nullptr);
}

TEST_F(task_form_test, saving_with_no_project_selected_sends_an_empty_target) {
  TaskViewController& f = opened();
  type("T");
  b(f.saveButton).click();
  // An empty target is sent as a pair of quotes. A missing argument would read as an empty string
  // here, so the two can't be confused.
  EXPECT_EQ(submitted()["target"], "\"\"");
  EXPECT_EQ(submitted().count("DueDate"), 0u);
  EXPECT_EQ(submitted().count("Path"), 0u);
  EXPECT_EQ(submitted().count("Desc"), 0u);
}

TEST_F(task_form_test, the_attached_file_is_the_last_one_picked_and_none_once_removed) {
  TaskViewController& f = opened();
  type("File it");
  b(f.filesBtn).click();
  ASSERT_EQ(desktop_->open_panels.size(), 1u);
  const open_panel_options& options = desktop_->open_panels.front().open;
  EXPECT_EQ(options.title, "Choose files");
  EXPECT_TRUE(options.choose_files);
  EXPECT_FALSE(options.choose_directories || options.show_hidden_files || options.create_directories);
  desktop_->answer_panel(std::string("/home/u/first.pdf"));
  // The answer reaches the form through the event loop, so the title and the delete button are
  // checked only after this.
  desktop_->advance(0);
  EXPECT_EQ(f.filesBtn->title(), "Files 1");
  EXPECT_FALSE(f.delFileBtn->hidden());
  b(f.filesBtn).click();
  desktop_->answer_panel(std::string("/home/u/second file.pdf"));
  desktop_->advance(0);
  b(f.filesBtn).click();
  // A cancelled panel must not clear the earlier choice: the second file is still the one sent.
  desktop_->answer_panel(std::nullopt);
  EXPECT_EQ(f.pickedPath(), "/home/u/second file.pdf");
  b(f.saveButton).click();
  EXPECT_EQ(submitted()["Path"], quoted("/home/u/second file.pdf"));

  TaskViewController& g = opened();
  type("No file");
  b(g.filesBtn).click();
  desktop_->answer_panel(std::string("/tmp/a"));
  desktop_->advance(0);
  b(g.delFileBtn).click();
  EXPECT_EQ(g.filesBtn->title(), "Files");
  EXPECT_TRUE(g.delFileBtn->hidden());
  b(g.saveButton).click();
  EXPECT_EQ(submitted().count("Path"), 0u);
}

TEST_F(task_form_test, files_are_picked_only_while_the_form_is_in_a_window) {
  // Launching makes the form but doesn't show it, so there is no window for a panel to belong to.
  launch();
  type("Not shown");
  b(form().filesBtn).click();
  EXPECT_TRUE(desktop_->open_panels.empty());
}

TEST_F(task_form_test, clearing_returns_to_the_compact_form_with_nothing_picked) {
  TaskViewController& f = opened();
  type("Gone soon");
  b(f.dueBtn).click();
  picker(f.calView).pick(now_);
  // The pick has closed the chooser; this opens it again, so clearing has to close it as well as
  // drop the date.
  b(f.dueBtn).click();
  size_t loads = page(f).loads.size();
  b(f.exitButton).click();
  EXPECT_EQ(f.wordsField->text(), "");
  EXPECT_EQ(f.dueBtn->title(), "Due");
  EXPECT_EQ(f.dueBtn->tag(), 0);
  EXPECT_FALSE(f.pickedDate());
  EXPECT_EQ(f.filesBtn->title(), "Files");
  EXPECT_EQ(shown(f), compact_row);
  EXPECT_EQ(page(f).loads.size(), loads + 1);
  EXPECT_TRUE(popover().shown());
}

TEST_F(task_form_test, escape_closes_the_popover) {
  opened();
  menu_bar_.press_key(key(keys::escape));
  // The key only queues the closing, which takes place on the next turn of the loop.
  EXPECT_TRUE(popover().shown());
  desktop_->advance(0);
  EXPECT_FALSE(popover().shown());
  EXPECT_NE(std::find(said_.begin(), said_.end(), "2 Exit.............."), said_.end());
}

TEST_F(task_form_test, the_confirmation_gives_way_to_a_new_form_after_five_seconds_attached_or_detached) {
  for (bool detached : {false, true}) {
    TaskViewController& f = opened();
    if (detached) {
      ASSERT_TRUE(popover().tear_off());
    }
    type("Done");
    b(f.saveButton).click();
    desktop_->advance(0);
    auto* label = dynamic_cast<LabelViewController*>(delegate_->contentController());
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(popover().window().close_button_hidden());
    // One millisecond short of five seconds the confirmation must still be there; the next step
    // completes the 5000.
    desktop_->advance(4999);
    EXPECT_EQ(delegate_->contentController(), label);
    desktop_->advance(1);
    EXPECT_NE(delegate_->contentTaskForm(), nullptr) << detached;
    EXPECT_TRUE(popover().shown());
    EXPECT_EQ(form().wordsField->text(), "");
  }
}

TEST_F(task_form_test, another_and_dismiss_leave_the_confirmation) {
  struct leave_case {
    const char* button;
    bool detached;
    // What is left after the button: whether the content is a new form, and whether the popover
    // still shows. Dismiss closes an attached popover but gives a detached one a new form.
    bool new_form, still_shown;
  } cases[] = {
      {"Add Another", false, true, true},
      {"Dismiss", false, false, false},
      {"Dismiss", true, true, true},
  };
  for (const leave_case& c : cases) {
    opened();
    if (c.detached) {
      ASSERT_TRUE(popover().tear_off());
    }
    type("Done");
    b(form().saveButton).click();
    desktop_->advance(0);
    auto* label = dynamic_cast<LabelViewController*>(delegate_->contentController());
    ASSERT_NE(label, nullptr);
    if (std::string(c.button) == "Add Another")
      label->clickedAnother();
    else
      label->clickedDismiss();
    EXPECT_EQ(delegate_->contentTaskForm() != nullptr, c.new_form) << c.button;
    EXPECT_EQ(popover().shown(), c.still_shown) << c.button;
    // Add Another stops the five-second timer, while Dismiss leaves it pending, attached or
    // detached.
    EXPECT_EQ(label->timer_pending(), std::string(c.button) != "Add Another") << c.button;
  }
}

TEST_F(task_form_test, escape_on_the_confirmation_closes_the_popover) {
  opened();
  type("Done");
  b(form().saveButton).click();
  desktop_->advance(0);
  menu_bar_.press_key(key(keys::escape));
  desktop_->advance(0);
  EXPECT_FALSE(popover().shown());
  // The confirmation logs a line of its own, different from the form's, so this shows which of the
  // two handled the key.
  EXPECT_NE(std::find(said_.begin(), said_.end(), "3 Exit.............."), said_.end());
}

TEST_F(task_form_test, saving_runs_the_real_input_script_of_the_shell) {
  // A context of its own runs the real scripts.
  orvane::posix_processes real;
  helper_context real_context(*desktop_, menu_bar_, real, say_, resources_, lookup_);
  real_context.now = [this] { return now_; };
  main_storyboard real_storyboard(real_context);
  // The storyboard is built on the context and the context points back to it, so this link is made
  // before the delegate uses either.
  real_context.storyboard = &real_storyboard;
  make_scripts();
  // With no shell registered under an identifier, the lookup falls through to this location.
  real_context.lookup.fixed_location = shell_bundle_;
  put("projects.json",
      R"([{"UID":"p1","Hash":"","Type":"","IconClass":"","Color":"","Title":"Inbox","Desc":"","Modified":""}])");
  AppDelegate delegate(real_context);
  delegate.applicationDidFinishLaunching();
  delegate.clickedStatusItem();
  TaskViewController& f = *delegate.contentTaskForm();
  EXPECT_EQ(pop(f.projectsPop).items, std::vector<std::string>{"Inbox"});
  field(f.wordsField).type("R\xc3\xa9sum\xc3\xa9");
  b(f.saveButton).click();
  // The target decodes to p1, the preselected project, as the test never chooses one.
  EXPECT_EQ(content("input-arguments"), "Type=\"VGFzaw==\"\nTitle=\"UsOpc3Vtw6k=\"\ntarget=\"cDE=\"\n");
  // Lets work still queued on the fixture's desktop run while the local delegate and context
  // exist.
  desktop_->advance(0);
}

}  // namespace
