/*
 * Runs the entry form and the confirmation that follows a save. An empty title keeps the form
 * compact with a web page below it; typing expands the form and hides the page, and emptying the
 * title reverses this. The picked date and file stay in the controller until clickedSave sends
 * them to the input script and puts the confirmation in the form's place. Page sizes arrive later,
 * from a measuring script or a message of the page, so both handlers look at the title again
 * before showing anything.
 */
#include "apps/helper/task_view_controller.h"

#include <charconv>
#include <cstdint>

#include "apps/helper/app_delegate.h"
#include "apps/helper/due_dates.h"
#include "apps/helper/main_storyboard.h"
#include "apps/helper/orvane_host.h"
#include "apps/helper/orvane_shell.h"
#include "apps/platform/file_url.h"

namespace orvane {

namespace {

// The title field is 50 points taller in the expanded form; its top edge
// stays where it is.
constexpr double title_growth = 50;
// Where the page sits before it has sized itself: below the title row.
constexpr rect initial_page_frame{20, page_top_room, 280, 228};
constexpr const char* measure_script = "document.documentElement.scrollHeight";
constexpr uint32_t confirmation_time_ms = 5000;
constexpr uint32_t first_responder_again_ms = 300;

// An optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> decimal_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // std::from_chars takes a minus but no plus, so "+12" is read as "12" while "-12" keeps its
  // sign. "12.5" has already been refused, and 9223372036854775808, one past the range, fails
  // below.
  std::string_view number = text[0] == '-' ? text : digits;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

TaskViewController::~TaskViewController() {
  // The observers capture this controller, so a notification posted after its end would call into
  // a destroyed object if they stayed registered.
  for (observer_token token : observing_) context_.notifications.remove_observer(token);
  if (wkView_) wkView_->set_delegate(nullptr);
}

void TaskViewController::viewDidLoad() {
  wordsField->set_text_changed([this] { controlTextDidChange(); });

  web_view_configuration configuration;
  configuration.handler_names = {content_size_handler};
  configuration.handler = this;
  wkView_ = context_.desktop.create_web_view(configuration, initial_page_frame);
  webControl_ = &view().add_web_view(*wkView_, initial_page_frame);

  // The script runs anew for each form, and the form waits for its output before the rest of the
  // view is set up.
  projectsItemList_ =
      OrvaneHost(context_.programs, context_.desktop.workspace(), context_.lookup, context_.say).loadProjects();
  std::vector<std::string> titles;
  // The titles keep the list's order because clickedSave uses the menu's index to find the project
  // in projectsItemList_.
  for (const OrvaneProject& project : projectsItemList_) titles.push_back(project.title);
  projectsPop->set_items(titles);
  projectsPop->set_action([this] { clickedProjects(); });
  if (!projectsItemList_.empty()) projectsPop->select_item(0);

  delFileBtn->set_hidden(true);
  observing_.push_back(
      context_.notifications.add_observer("CalPickerCancel", [this](const notification&) { calPickerCancel(); }));
  observing_.push_back(
      context_.notifications.add_observer("CalPickerDate", [this](const notification& n) { calPickerDate(n); }));
  // Showing the current date does not choose it: pickedDate_ is filled only by calPickerDate, so
  // an untouched picker sends no DueDate.
  calView->set_date(context_.now());

  wordsField->make_first_responder();
  // Focus is asked for before and after the page load begins, and once more 300 ms later, in case
  // something in between has taken it.
  after(first_responder_again_ms, [this] { wordsField->make_first_responder(); });
  close_popover_on_escape("2 Exit..............");
  // The layout is the expanded one, so the form is compacted once here. webControl_ must exist by
  // now, as setFormExpanded hides it.
  setFormExpanded(false);

  wkView_->set_draws_background(false);
  wkView_->set_delegate(this);
  webControl_->set_hidden(true);
  loadStartupPage();
  wordsField->make_first_responder();
}

void TaskViewController::loadStartupPage() {
  wkView_->load_file_url(file_url_for_path(context_.resource("startup.html")), context_.resources);
}

void TaskViewController::setFormExpanded(bool expanded) {
  for (button* shown_when_expanded : {saveButton, dueBtn, filesBtn, exitButton})
    shown_when_expanded->set_hidden(!expanded);
  projectsPop->set_hidden(!expanded);
  preferencesButton->set_hidden(expanded);
  webControl_->set_hidden(true);
  delFileBtn->set_hidden(true);
  view_size size = expanded ? expanded_size : compact_size;
  context_.delegate->setPopoverSize(size.width, size.height);
  rect frame = wordsField->frame();
  // The height moves by a step instead of being set, so calls must alternate between the two
  // states: the field goes from 84 in the layout to 34 when compacted and back to 84 when
  // expanded. Repeating a state would shift it by another 50.
  frame.height += expanded ? title_growth : -title_growth;
  wordsField->set_frame(frame);
  if (view_window* w = view().window()) w->set_close_button_hidden(expanded);
}

void TaskViewController::controlTextDidChange() {
  // The preferences button is visible only in the compact form, so it serves as the record of the
  // state. Acting only when title and state disagree means that a second typed letter changes
  // nothing.
  bool compact = !preferencesButton->hidden();
  if (title_empty() && !compact) {
    setFormExpanded(false);
    // setFormExpanded has hidden the page; loading it again leads to did_finish_navigation, which
    // measures it and shows it.
    loadStartupPage();
  } else if (!title_empty() && compact) {
    setFormExpanded(true);
  }
}

void TaskViewController::toggleDuePicker() {
  if (dueBtn->tag() != 0) {
    // A second click on the button closes the chooser without touching the date picked before.
    close_chooser();
    return;
  }
  dueBtn->set_tag(1);
  projectsPop->set_hidden(true);
  saveButton->set_hidden(true);
  calView->set_hidden(false);
  cancelButton->set_hidden(false);
  context_.delegate->setPopoverSize(chooser_size.width, chooser_size.height);
}

void TaskViewController::close_chooser() {
  dueBtn->set_tag(0);
  // The expanded size is the right one to return to, since the button that opens the chooser is
  // hidden in the compact form.
  context_.delegate->setPopoverSize(expanded_size.width, expanded_size.height);
  projectsPop->set_hidden(false);
  saveButton->set_hidden(false);
  calView->set_hidden(true);
  cancelButton->set_hidden(true);
}

bool TaskViewController::shouldPerformSegueWithIdentifier(const std::string& identifier) {
  if (identifier != "ShowCal") return true;
  toggleDuePicker();
  // False stops the segue, because the chooser opens inside the form.
  return false;
}

void TaskViewController::dateVChanged() {
  // The form hears its own notification. Observers are called before post returns, so by then
  // calPickerDate has taken the date and closed the chooser.
  context_.notifications.post("CalPickerDate", user_info{{"date", calView->date()}});
}

// Every change made in the chooser takes that date and closes it.
void TaskViewController::calPickerDate(const notification& posted) {
  if (!posted.info) return;
  auto found = posted.info->find("date");
  if (found == posted.info->end()) return;
  // Given a pointer, any_cast returns null for a value of another type instead of throwing, so
  // such a post is ignored like one without a date.
  const date_value* date = std::any_cast<date_value>(&found->second);
  if (!date) return;
  pickedDate_ = *date;
  dueBtn->set_title(due_button_title(*date));
  close_chooser();
}

void TaskViewController::calPickerCancel() {
  // A date picked earlier is dropped too, so a save after this sends no DueDate.
  dueBtn->set_title("Due");
  pickedDate_.reset();
}

void TaskViewController::clickedProjects() {
  int index = projectsPop->selected_index();
  if (index >= 0 && size_t(index) < projectsPop->item_count()) projectsPop->select_item(index);
}

void TaskViewController::clickedPreferences() { context_.delegate->showPreferences(); }

// The panel stands on its own: the platform's panels attach to a window
// of the shell's kind, which the popover is not.
void TaskViewController::clickedFiles() {
  if (!view().window()) return;
  open_panel_options options;
  options.title = "Choose files";
  options.choose_files = true;
  options.choose_directories = false;
  options.show_hidden_files = false;
  options.create_directories = false;
  auto picked = [this, alive = alive()](const std::optional<std::string>& path) {
    // The answer can come after the form is gone, so the token is tested before any member is
    // touched. No path leaves an earlier pick in place, and a new path replaces it, which is why
    // the count in the title stays at 1.
    if (alive.expired() || !path) return;
    pickedPath_ = *path;
    on_main_queue([this] {
      filesBtn->set_title("Files 1");
      delFileBtn->set_hidden(false);
    });
  };
  context_.desktop.panels().begin_open_panel(nullptr, options, picked);
}

void TaskViewController::clickedDelFile() {
  pickedPath_.reset();
  filesBtn->set_title("Files");
  delFileBtn->set_hidden(true);
}

void TaskViewController::clickedSave() {
  std::string title = wordsField->text();
  std::optional<std::string> due;
  if (pickedDate_) due = due_date_argument(*pickedDate_);
  int index = projectsPop->selected_index();
  // With no projects, or an index outside the list, the target is empty and the entry is still
  // submitted.
  std::string target =
      index >= 0 && size_t(index) < projectsItemList_.size() ? projectsItemList_[size_t(index)].uid : "";
  OrvaneShell(context_.programs, context_.desktop.workspace(), context_.lookup, context_.say)
      .executeOrvaneInput(title, std::nullopt, due, pickedPath_, target);
  // The expanded form had hidden the window's close button; the confirmation needs it back.
  if (view_window* w = view().window()) w->set_close_button_hidden(false);
  // This comes last, so that nothing here uses the form once the delegate has been handed other
  // content.
  context_.delegate->setContentController(
      instantiate_required<LabelViewController>(context_, "LabelViewController",
                                                "Why cant I find LabelViewController? - Check Main.storyboard"));
}

void TaskViewController::clickedExit() {
  // The chooser is put away step by step because close_chooser would also set the popover to the
  // expanded size, while this ends in the compact one.
  dueBtn->set_tag(0);
  projectsPop->set_hidden(false);
  saveButton->set_hidden(false);
  calView->set_hidden(true);
  cancelButton->set_hidden(true);
  wordsField->set_text("");
  dueBtn->set_title("Due");
  pickedDate_.reset();
  pickedPath_.reset();
  filesBtn->set_title("Files");
  delFileBtn->set_hidden(true);
  setFormExpanded(false);
  loadStartupPage();
}

void TaskViewController::show_page_at(const rect& frame, view_size popover_size) {
  webControl_->set_frame(frame);
  // A size that arrives late must not resize the popover when it is showing something other than
  // the task form.
  if (context_.delegate->contentTaskForm()) context_.delegate->setPopoverSize(popover_size.width, popover_size.height);
  webControl_->set_hidden(false);
}

void TaskViewController::did_finish_navigation(web_view& view) {
  if (!title_empty()) return;
  wkView_->evaluate_javascript(measure_script, [this, alive = alive()](const javascript_result& result) {
    if (alive.expired()) return;
    on_main_queue([this, result] {
      // The title is tested again because the user may have typed while the script was running,
      // and the page must stay hidden then.
      if (!title_empty()) return;
      if (!result.ok) {
        webControl_->set_hidden(true);
        return;
      }
      if (result.value.type != script_value::kind::number) return;
      double height = result.value.number;
      rect frame = webControl_->frame();
      frame.height = height;
      // A page measured at 200 makes the control 200 high and the popover 200 plus page_top_room
      // and page_bottom_margin; the width stays that of the compact form.
      show_page_at(frame, {compact_size.width, height + page_top_room + page_bottom_margin});
    });
  });
}

void TaskViewController::did_receive_script_message(web_view& view, const script_message& message) {
  if (!title_empty() || message.name != content_size_handler || !message.body.is_dictionary()) return;
  const std::string* width_text = message.body.member_text("width");
  const std::string* height_text = message.body.member_text("height");
  std::string width = width_text ? *width_text : "", height = height_text ? *height_text : "";
  context_.say("contentSizeChanged..... [" + width + "], [" + height + "]");
  on_main_queue([this, width, height] {
    if (!title_empty()) return;
    // Both sizes must come as text: "300" and "180" give a page of 300 by 180, while a missing
    // member is read as empty text and the message has no effect beyond the log line.
    std::optional<int64_t> w = decimal_integer(width), h = decimal_integer(height);
    if (!w || !h) return;
    rect frame = webControl_->frame();
    frame.width = double(*w);
    frame.height = double(*h);
    show_page_at(frame, {double(*w) + page_side_room, double(*h) + page_top_room + page_bottom_margin});
  });
}

// The timer's callback captures this controller, so it must not outlive it.
LabelViewController::~LabelViewController() { invalidate_timer(); }

void LabelViewController::viewDidLoad() {
  missTimer_ = after(confirmation_time_ms, [this] {
    // The timer has fired, so its token is forgotten before missTimerFired replaces the content;
    // the destructor then has nothing to cancel.
    missTimer_.reset();
    missTimerFired();
  });
  close_popover_on_escape("3 Exit..............");
}

void LabelViewController::invalidate_timer() {
  if (missTimer_) context_.desktop.timers().cancel(*missTimer_);
  missTimer_.reset();
}

void LabelViewController::missTimerFired() {
  if (context_.delegate->popover().detached()) invalidate_timer();
  context_.delegate->setContentController(context_.delegate->newTaskForm());
}

void LabelViewController::clickedAnother() {
  invalidate_timer();
  context_.delegate->setContentController(context_.delegate->newTaskForm());
}

void LabelViewController::clickedDismiss() {
  // A detached popover stays open and gets a new form, while an attached one is closed.
  if (context_.delegate->popover().detached())
    context_.delegate->setContentController(context_.delegate->newTaskForm());
  else
    context_.delegate->closePopover();
}

}  // namespace orvane
