// CalPickerViewController: the stand-alone date picker, which tells the
// task form of a chosen date, or of a cancellation, by notification.
#pragma once

#include "apps/helper/view_controller.h"

namespace orvane {

class CalPickerViewController : public view_controller {
 public:
  using view_controller::view_controller;

  void viewDidLoad() override;
  void dpClicked();
  void clickedCancel();

  // Outlets.
  date_picker* dpPicker = nullptr;
};

}  // namespace orvane
