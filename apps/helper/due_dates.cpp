#include "apps/helper/due_dates.h"

#include <ctime>

namespace orvane {

namespace {

std::string formatted(date_value date, const char* format, bool gmt) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm fields{};
  if (gmt)
    gmtime_r(&seconds, &fields);
  else
    localtime_r(&seconds, &fields);
  char text[128];
  size_t length = std::strftime(text, sizeof text, format, &fields);
  return std::string(text, length);
}

}  // namespace

std::string due_button_title(date_value date) { return formatted(date, "%b %-d, %Y", true); }

std::string due_date_argument(date_value date) { return formatted(date, "%m/%d/%y", false); }

std::string date_description(date_value date) { return formatted(date, "%Y-%m-%d %H:%M:%S +0000", true); }

}  // namespace orvane
