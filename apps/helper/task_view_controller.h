// TaskViewController: the task form the popover shows. A title field that
// grows into a form with a project chooser, a due date, one attached file
// and the buttons to save or clear; while the title is empty a page of the
// helper's own fills the space below the field and sizes the popover.
// LabelViewController: the confirmation after saving, which gives way to a
// fresh form after 5 seconds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/helper/orvane_project.h"
#include "apps/helper/view_controller.h"
#include "apps/platform/web_view.h"

namespace orvane {

// The name the form's page posts its size to.
constexpr const char* content_size_handler = "contentSizeChanged";

class TaskViewController : public view_controller, public web_view_delegate, public script_message_handler {
 public:
  using view_controller::view_controller;
  ~TaskViewController() override;

  void viewDidLoad() override;

  // Actions.
  void clickedSave();
  void clickedExit();
  void clickedPreferences();
  void clickedProjects();
  void clickedDue() { toggleDuePicker(); }
  void clickedCancel() { toggleDuePicker(); }
  void dateVChanged();
  void clickedFiles();
  void clickedDelFile();
  void controlTextDidChange();
  // The due button's segue to the stand-alone picker is refused; the
  // embedded chooser opens instead.
  bool shouldPerformSegueWithIdentifier(const std::string& identifier);

  void setFormExpanded(bool expanded);
  void toggleDuePicker();
  void loadStartupPage();

  // web_view_delegate
  void did_finish_navigation(web_view& view) override;
  // script_message_handler
  void did_receive_script_message(web_view& view, const script_message& message) override;

  const std::vector<OrvaneProject>& projectsItemList() const { return projectsItemList_; }
  const std::optional<std::string>& pickedPath() const { return pickedPath_; }
  const std::optional<date_value>& pickedDate() const { return pickedDate_; }
  web_view* wkView() const { return wkView_.get(); }
  control* webControl() const { return webControl_; }

  // Outlets, connected by the storyboard.
  button* saveButton = nullptr;
  text_field* wordsField = nullptr;
  popup_button* projectsPop = nullptr;
  button* dueBtn = nullptr;
  button* filesBtn = nullptr;
  button* delFileBtn = nullptr;
  button* exitButton = nullptr;
  button* preferencesButton = nullptr;
  date_picker* calView = nullptr;
  button* cancelButton = nullptr;

 private:
  bool title_empty() const { return wordsField->text().empty(); }
  void close_chooser();
  void calPickerDate(const notification& posted);
  void calPickerCancel();
  void show_page_at(const rect& frame, view_size popover_size);

  std::unique_ptr<web_view> wkView_;
  control* webControl_ = nullptr;
  std::vector<OrvaneProject> projectsItemList_;
  std::optional<std::string> pickedPath_;
  std::optional<date_value> pickedDate_;
  std::vector<observer_token> observing_;
};

class LabelViewController : public view_controller {
 public:
  using view_controller::view_controller;
  ~LabelViewController() override;

  void viewDidLoad() override;
  void missTimerFired();
  void clickedAnother();
  void clickedDismiss();

  bool timer_pending() const { return missTimer_.has_value(); }

 private:
  void invalidate_timer();

  std::optional<timer_id> missTimer_;
};

}  // namespace orvane
