/*
 * Starts the picker at the context's clock time and reports through its notifications; choosing a
 * date posts it without dismissing, while cancelling posts first and then dismisses.
 */
#include "apps/helper/cal_picker_view_controller.h"

#include "apps/helper/due_dates.h"

namespace orvane {

void CalPickerViewController::viewDidLoad() { dpPicker->set_date(context_.now()); }

void CalPickerViewController::dpClicked() {
  context_.say("dpPicker.dateValue [" + date_description(dpPicker->date()) + "]");
  context_.notifications.post("CalPickerDate", user_info{{"date", dpPicker->date()}});
}

void CalPickerViewController::clickedCancel() {
  context_.notifications.post("CalPickerCancel");
  dismissController();
}

}  // namespace orvane
