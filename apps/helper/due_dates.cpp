#include "apps/helper/due_dates.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <clocale>
#include <ctime>
#include <memory>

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

// The locale the process runs in, as the desktop set it up from the
// user's environment ("C" until then, which ICU reads as plain English).
std::string current_locale() {
  const char* name = std::setlocale(LC_TIME, nullptr);
  return name ? name : "C";
}

struct formatter_closer {
  void operator()(UDateFormat* formatter) const { udat_close(formatter); }
};

}  // namespace

// The locale is read at every use, so that a change of the user's locale
// shows at the next date taken.
std::string due_button_title(date_value date, const std::string& locale) {
  static constexpr UChar gmt[] = u"GMT";
  std::string name = locale.empty() ? current_locale() : locale;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, formatter_closer> formatter(
      udat_open(UDAT_NONE, UDAT_MEDIUM, name.c_str(), gmt, -1, nullptr, 0, &status));
  if (U_FAILURE(status)) return formatted(date, "%b %-d, %Y", true);
  UDate milliseconds = UDate(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  UChar text[128];
  int32_t length = udat_format(formatter.get(), milliseconds, text, 128, nullptr, &status);
  char utf8[512];
  int32_t utf8_length = 0;
  if (U_SUCCESS(status)) u_strToUTF8(utf8, int32_t(sizeof utf8), &utf8_length, text, length, &status);
  if (U_FAILURE(status)) return formatted(date, "%b %-d, %Y", true);
  return std::string(utf8, size_t(utf8_length));
}

std::string due_date_argument(date_value date) { return formatted(date, "%m/%d/%y", false); }

std::string date_description(date_value date) { return formatted(date, "%Y-%m-%d %H:%M:%S +0000", true); }

}  // namespace orvane
