// The due date's two texts: shown on the form's due button in the medium
// date style of the user's locale, read in GMT; sent to the input script
// as "MM/dd/yy" in the local time zone. Near midnight the two can name
// different days.
#pragma once

#include <string>

#include "apps/platform/controls.h"

namespace orvane {

// "Jan 6, 2025" in English, "06.01.2025" in German..., in GMT. The locale
// is a POSIX or ICU locale name; by default the one the process runs in.
std::string due_button_title(date_value date, const std::string& locale = "");
// "01/06/25", in the local time zone.
std::string due_date_argument(date_value date);
// "2025-01-06 08:30:00 +0000", as the diagnostic lines show a date.
std::string date_description(date_value date);

}  // namespace orvane
