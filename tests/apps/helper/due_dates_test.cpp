#include "apps/helper/due_dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using orvane::date_value;

// 2025-01-05 23:30:00 GMT: already the 6th east of Greenwich.
const date_value late_on_the_fifth = date_value(std::chrono::seconds(1736119800));

// The button's text follows the user's locale in its medium style and
// always names the day in GMT, whatever the local time zone.
TEST(due_dates_test, the_button_shows_the_gmt_day_in_the_locales_medium_style) {
  const char* saved = std::getenv("TZ");
  std::string saved_zone = saved ? saved : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  struct locale_case {
    const char* locale;
    std::string title;
  } cases[] = {
      {"C", "Jan 5, 2025"},
      {"en_US.UTF-8", "Jan 5, 2025"},
      {"de_DE.UTF-8", "05.01.2025"},
      {"fr_FR", "5 janv. 2025"},
      {"ja_JP", "2025/01/05"},
  };
  for (const locale_case& c : cases)
    EXPECT_EQ(orvane::due_button_title(late_on_the_fifth, c.locale), c.title) << c.locale;
  EXPECT_EQ(orvane::due_date_argument(late_on_the_fifth), "01/06/25");
  EXPECT_EQ(orvane::date_description(late_on_the_fifth), "2025-01-05 23:30:00 +0000");
  if (saved)
    setenv("TZ", saved_zone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
