/*
 * Builds each view of the helper in code and hands it out by identifier. A table leads from the
 * identifier to a layout function, which makes the controller over a fresh content view, fills its
 * outlets and wires the controls to its methods. The layout runs first and viewDidLoad second,
 * since viewDidLoad already uses the outlets. An identifier that is unknown or left out gives
 * null, which instantiate_required turns into a packaging fault.
 */
#include "apps/helper/main_storyboard.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "apps/helper/cal_picker_view_controller.h"
#include "apps/helper/preferences_window_controller.h"
#include "apps/helper/task_view_controller.h"
#include "apps/helper/welcome_view_controller.h"

namespace orvane {

namespace {

// Each layout makes the controller's view, its controls and their actions.
// Frames are taken from the top-left corner, with room for the height GTK
// gives its buttons; the task form is laid out expanded, its title field at
// its expanded height, and its chooser's Cancel takes the place of Save,
// which is hidden while the chooser is open.

std::unique_ptr<view_controller> task_form(helper_context& context) {
  auto made = std::make_unique<TaskViewController>(context, context.menu_bar.create_content_view({320, 192}));
  // The actions below capture the controller this name refers to, not the name itself, so they
  // still hold after the pointer has been returned.
  TaskViewController& c = *made;
  content_view& v = c.view();
  c.wordsField = &v.add_text_field({20, 10, 240, 84});
  c.preferencesButton = &v.add_button({266, 10, 34, 34}, "⚙");
  c.projectsPop = &v.add_popup_button({20, 98, 190, 34});
  c.saveButton = &v.add_button({216, 98, 84, 34}, "Save");
  c.cancelButton = &v.add_button({216, 98, 84, 34}, "Cancel");
  c.dueBtn = &v.add_button({20, 136, 96, 34}, "Due");
  c.filesBtn = &v.add_button({120, 136, 70, 34}, "Files");
  c.delFileBtn = &v.add_button({194, 136, 34, 34}, "✕");
  c.exitButton = &v.add_button({232, 136, 68, 34}, "Clear");
  // The picker ends at 174 + 146 = 320, below the 192 the view is created with. It starts hidden,
  // and toggleDuePicker shows it along with setting the popover to chooser_size.
  c.calView = &v.add_date_picker({20, 174, 280, 146});
  c.calView->set_hidden(true);
  c.cancelButton->set_hidden(true);
  // Tag 0 means the date chooser is closed. toggleDuePicker reads the tag to decide between
  // opening and closing.
  c.dueBtn->set_tag(0);
  v.set_default_button(c.saveButton);
  c.saveButton->set_action([&c] { c.clickedSave(); });
  c.preferencesButton->set_action([&c] { c.clickedPreferences(); });
  c.dueBtn->set_action([&c] { c.clickedDue(); });
  c.filesBtn->set_action([&c] { c.clickedFiles(); });
  c.delFileBtn->set_action([&c] { c.clickedDelFile(); });
  c.exitButton->set_action([&c] { c.clickedExit(); });
  c.cancelButton->set_action([&c] { c.clickedCancel(); });
  c.calView->set_action([&c] { c.dateVChanged(); });
  return made;
}

std::unique_ptr<view_controller> confirmation(helper_context& context) {
  auto made = std::make_unique<LabelViewController>(context, context.menu_bar.create_content_view({320, 192}));
  LabelViewController& c = *made;
  content_view& v = c.view();
  v.add_label({20, 20, 280, 24}, "The task was added.");
  v.add_button({20, 56, 135, 34}, "Add Another").set_action([&c] { c.clickedAnother(); });
  v.add_button({165, 56, 135, 34}, "Dismiss").set_action([&c] { c.clickedDismiss(); });
  return made;
}

std::unique_ptr<view_controller> welcome(helper_context& context) {
  auto made = std::make_unique<WelcomeViewController>(context, context.menu_bar.create_content_view({320, 98}));
  WelcomeViewController& c = *made;
  content_view& v = c.view();
  v.add_button({20, 20, 100, 34}, "Add Task").set_action([&c] { c.clickedAdd(); });
  v.add_button({126, 20, 100, 34}, "Preferences").set_action([&c] { c.clickedPreferences(); });
  v.add_button({232, 20, 68, 34}, "Launch").set_action([&c] { c.clickedLaunch(); });
  rect page{20, 68, 280, 10};
  c.wkView = context.desktop.create_web_view({}, page);
  // The control takes the same frame as the web view it shows, so the two start out aligned.
  c.wkControl = &v.add_web_view(*c.wkView, page);
  return made;
}

std::unique_ptr<view_controller> date_picker_view(helper_context& context) {
  auto made = std::make_unique<CalPickerViewController>(context, context.menu_bar.create_content_view({320, 236}));
  CalPickerViewController& c = *made;
  content_view& v = c.view();
  c.dpPicker = &v.add_date_picker({20, 20, 280, 160});
  c.dpPicker->set_action([&c] { c.dpClicked(); });
  v.add_button({200, 186, 100, 34}, "Cancel").set_action([&c] { c.clickedCancel(); });
  return made;
}

// Returns the concrete type, which PreferencesWindowController's constructor asks for; the table's
// functions return only the base class, so this layout stays out of it.
std::unique_ptr<PreferencesViewController> preferences_view(helper_context& context) {
  auto made = std::make_unique<PreferencesViewController>(context, context.menu_bar.create_content_view({380, 130}));
  PreferencesViewController& c = *made;
  content_view& v = c.view();
  v.add_label({20, 24, 80, 24}, "Hot key:");
  c.customShortcutView = &v.add_recorder({100, 20, 260, 34});
  v.add_button({200, 80, 160, 34}, "Quit Orvane Helper").set_action([&c] { c.clickedQuit(); });
  return made;
}

const std::map<std::string, std::function<std::unique_ptr<view_controller>(helper_context&)>> layouts = {
    {"TaskViewController", task_form},
    {"LabelViewController", confirmation},
    {"WelcomeViewController", welcome},
    {"CalPickerViewController", date_picker_view},
};

}  // namespace

std::unique_ptr<view_controller> main_storyboard::instantiateController(const std::string& identifier) {
  auto layout = layouts.find(identifier);
  // A left-out identifier gives the same null as one the table lacks, so a caller needs a single
  // check for both.
  if (layout == layouts.end() || left_out_.count(identifier)) return nullptr;
  // Nothing is cached: each call builds a new controller, so no text or picked date carries over
  // from an earlier showing.
  std::unique_ptr<view_controller> made = layout->second(context_);
  made->viewDidLoad();
  return made;
}

std::unique_ptr<PreferencesWindowController> main_storyboard::instantiateWindowController(
    const std::string& identifier) {
  if (identifier != "PreferencesWindowController" || left_out_.count(identifier)) return nullptr;
  std::unique_ptr<PreferencesViewController> content = preferences_view(context_);
  // This path does not pass through instantiateController, so it has to load the view itself, and
  // does so before the window takes the content.
  content->viewDidLoad();
  return std::make_unique<PreferencesWindowController>(std::move(content), context_.menu_bar, "Preferences");
}

void packaging_fault(helper_context& context, const std::string& message) {
  // The message goes out first, because abort ends the process without running destructors.
  context.say(message);
  std::abort();
}

}  // namespace orvane
