// A sheet on a window showing the progress of a long task: a status line,
// a detail line, a progress bar and a Cancel button.
#pragma once

#include <string>

namespace orvane {

class progress_sheet {
 public:
  virtual ~progress_sheet() = default;
  virtual void set_status(const std::string& text) = 0;
  virtual void set_detail(const std::string& text) = 0;
  // An indeterminate bar shows activity without a value.
  virtual void set_indeterminate(bool indeterminate) = 0;
  virtual void set_animating(bool animating) = 0;
  virtual void set_value(double percent) = 0;  // 0 to 100
  virtual void hide() = 0;
};

}  // namespace orvane
