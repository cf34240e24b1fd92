/*
 * Checks calendar records, the datetime objects that wrap them, and the seconds objects, mostly
 * through tables of inputs with expected seconds or text. Conversion to seconds accepts 1970 to
 * 2038, and parsing, formatting and arithmetic are held to that range as well. Many tests put a
 * marker in the error slot before a call, to tell a call that reports an error from one that
 * leaves the slot alone. Local-time tests change the process's TZ through a fixture that restores
 * it. Later tests compare against gmtime_r and strftime over many instants and check the cached
 * Date text across threads.
 */
#include "runtime/datetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

// Expected seconds and texts below come from `date -u -d` and python3.
namespace {

// Put in the error slot before a call. Finding it afterwards proves that the call set no error,
// which comparing with 0 could not show if the call had cleared the slot.
constexpr uint32_t untouched_error = 0x7777;

// Months count from 0, so 10 is November. Weekday and day of year stay 0 whatever the date is, so
// functions under test have to work them out themselves where they matter.
vorna_datetime_record make_record(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0,
                                  int32_t second = 0) {
  vorna_datetime_record record{};
  record.year = year;
  record.month = month;
  record.day = day;
  record.hour = hour;
  record.minute = minute;
  record.second = second;
  std::strcpy(record.zone, "GMT");
  return record;
}

// 1994-11-06 08:49:37 UTC, a Sunday: 784111777.
const vorna_datetime_record sample = make_record(1994, 10, 6, 8, 49, 37);
constexpr int64_t sample_seconds = 784111777;

// The fields go in unchecked: tests pass weekday 9, month -1 and a zone without a NUL through
// here, and setting must still return 1. EXPECT is used because ASSERT can't appear in a function
// that returns a value.
vorna::ref<vorna_datetime> datetime_of(const vorna_datetime_record& record) {
  auto datetime = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(vorna_context_default_pool(), 0));
  EXPECT_TRUE(datetime);
  EXPECT_EQ(vorna_datetime_set_record(datetime.get(), &record), 1);
  return datetime;
}

vorna::ref<vorna_string> empty_string() { return vorna::ref<vorna_string>::adopt(vorna_string_new("")); }

std::string text_of(const vorna_string* string) { return std::string(vorna_string_view(string)); }

// Turns a refusal into nullopt, so tables can list "out of range" beside real results, and -1
// can't be mistaken for an answer.
std::optional<int64_t> seconds_of(const vorna_datetime_record& record) {
  int64_t seconds = -1;
  if (!vorna_datetime_record_to_time(&record, &seconds)) return std::nullopt;
  return seconds;
}

// Checks one text form ("" for out of range) three ways: the record's
// formatter, the object's format into a buffer of exactly the form's size,
// and its append to a string.
void expect_text_form(const vorna_datetime_record& record, int style, const char* text) {
  const bool log = style == VORNA_DATETIME_STYLE_LOG;
  const size_t size = log ? VORNA_DATETIME_LOG_SIZE : VORNA_DATETIME_HTTP_SIZE;
  const int result = *text ? 1 : 0;
  // A heap block of exactly this size lets a memory checker notice a single byte written past the
  // end.
  auto buffer = std::make_unique<char[]>(size);
  // Filling with 'x' shows up a missing NUL. It also means a refused record passes only if the
  // formatter writes an empty string itself.
  std::memset(buffer.get(), 'x', size);
  EXPECT_EQ((log ? vorna_datetime_record_format_log : vorna_datetime_record_format_http)(&record, buffer.get()),
            result);
  EXPECT_STREQ(buffer.get(), text);

  auto datetime = datetime_of(record);
  // Filled again so that the text left by the first formatter can't satisfy the check on the
  // second.
  std::memset(buffer.get(), 'x', size);
  EXPECT_EQ(vorna_datetime_format(datetime.get(), buffer.get(), style), result);
  EXPECT_STREQ(buffer.get(), text);

  auto string = vorna::ref<vorna_string>::adopt(vorna_string_new("Date: "));
  // A refused append must leave "Date: " as it was and set ERANGE; a successful one must not touch
  // the error slot.
  vorna_error_set(untouched_error);
  EXPECT_EQ(vorna_datetime_append_text(datetime.get(), string.get(), style), result);
  EXPECT_EQ(text_of(string.get()), std::string("Date: ") + text);
  EXPECT_EQ(vorna_error_get(), result ? untouched_error : uint32_t(ERANGE));
}

// Runs a test in a chosen zone and puts the process's zone back afterwards.
class zoned : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returns.
    const char* saved = std::getenv("TZ");
    had_zone_ = saved != nullptr;
    if (saved) saved_zone_ = saved;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so the fixture
    // remembers which it was and does not restore an unset one as "".
    if (had_zone_)
      setenv("TZ", saved_zone_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps its own reading of TZ; tzset makes it take up the restored value.
    tzset();
  }
  // Zones are given as POSIX strings, where the sign counts west of Greenwich: "ONE-1" is one hour
  // ahead of UTC and "WST3:30" three and a half hours behind.
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_zone_ = false;
  std::string saved_zone_;
};

TEST(datetime_record, converts_to_seconds_within_1970_to_2038) {
  struct case_t {
    vorna_datetime_record record;
    std::optional<int64_t> seconds;
  };
  // Days past the end of a month roll over, but a month outside 0 to 11 is refused. The range ends
  // with the last second of 2038, not at the 32-bit limit of 2147483647. The record with second -1
  // lies in 1970 by its year field and is still refused, because the resulting time is negative.
  const case_t cases[] = {
      {make_record(1970, 0, 1), 0},
      {make_record(2000, 0, 1), 946684800},  // January counts with the year before
      {make_record(2000, 1, 29), 951782400},
      {make_record(2024, 1, 29, 12, 30), 1709209800},
      {sample, sample_seconds},
      {make_record(2038, 0, 19, 3, 14, 7), 2147483647},
      {make_record(2038, 11, 31, 23, 59, 59), 2177452799},
      {make_record(2020, 1, 31, 10), 1583143200},  // 31 February is 2 March
      {make_record(1969, 11, 31, 23, 59, 59), std::nullopt},
      {make_record(1970, 0, 1, 0, 0, -1), std::nullopt},
      {make_record(2039, 0, 1), std::nullopt},
      {make_record(1899, 0, 1), std::nullopt},
      {make_record(2000, 12, 1), std::nullopt},
      {make_record(2000, -1, 1), std::nullopt},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record.year << "-" << c.record.month << "-" << c.record.day);
    EXPECT_EQ(seconds_of(c.record), c.seconds);
  }
}

TEST(datetime_record, fills_every_field_from_seconds) {
  struct case_t {
    time_t seconds;
    vorna_datetime_record expected;  // hour, minute, second, month, day, weekday, day of year, year, zone
  };
  // Day of year counts from 0: 304 days precede November in 1994, so the 6th is 304 + 5 = 309.
  // Weekday 0 is Sunday.
  const case_t cases[] = {
      {0, {0, 0, 0, 0, 1, 4, 0, 1970, "GMT"}},
      {sample_seconds, {8, 49, 37, 10, 6, 0, 309, 1994, "GMT"}},
      {951782400, {0, 0, 0, 1, 29, 2, 59, 2000, "GMT"}},
      {2177452799, {23, 59, 59, 11, 31, 5, 364, 2038, "GMT"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.seconds);
    vorna_datetime_record record{};
    ASSERT_EQ(vorna_datetime_record_from_time(&record, &c.seconds, 0), 1);
    // Compares the whole record, including the zone bytes behind the NUL. Both records start
    // zeroed, so stray bytes written after "GMT" would make this fail.
    EXPECT_EQ(std::memcmp(&record, &c.expected, sizeof record), 0)
        << record.year << "-" << record.month << "-" << record.day << " " << record.hour << ":" << record.minute
        << ":" << record.second << " wd " << record.weekday << " yd " << record.day_of_year << " " << record.zone;
  }
}

TEST(datetime_record, compares_field_by_field_with_a_sign_that_survives_extremes) {
  struct case_t {
    vorna_datetime_record a, b;
    int sign;
  };
  // The year decides before the month, so January 1995 is later than December 1994. The extreme
  // years guard against comparing by subtraction: INT32_MIN - INT32_MAX wraps to 1 in 32 bits and
  // would give the wrong sign.
  const case_t cases[] = {
      {sample, sample, 0},
      {make_record(1995, 0, 1), make_record(1994, 11, 31, 23, 59, 59), 1},
      {make_record(1994, 10, 6, 8, 49, 36), sample, -1},
      {make_record(1994, 10, 7), sample, 1},
      {make_record(INT32_MIN, 0, 1), make_record(INT32_MAX, 0, 1), -1},
      {make_record(INT32_MAX, 0, 1), make_record(-1, 0, 1), 1},
  };
  for (const case_t& c : cases) {
    int32_t result = vorna_datetime_record_compare(&c.a, &c.b);
    // Only the sign of the result is fixed, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a.year << " vs " << c.b.year;
  }
  auto a = datetime_of(make_record(1995, 0, 1));
  auto b = datetime_of(sample);
  EXPECT_GT(vorna_datetime_compare(a.get(), b.get()), 0);
  EXPECT_LT(vorna_datetime_compare(b.get(), a.get()), 0);
}

TEST(datetime_parse, reads_the_three_http_forms) {
  struct case_t {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // Two-digit years fall in different centuries: 94 is read as 1994, but 05 as 2005 and 69 as
  // 2069, which is out of range. Overlong days and hours roll over: 25:00:00 on 6 November is
  // midnight, 784080000, plus 90000 seconds, giving 784170000. A missing part, a negative year or
  // a number too big for its field is refused.
  const case_t cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sample_seconds},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sample_seconds},
      {"Sun Nov  6 08:49:37 1994", sample_seconds},
      {"Sun Nov  6 08:49:37 94", sample_seconds},
      {"\t Sun,\t06 Nov 1994 08:49:37 GMT", sample_seconds},
      {"Sun, 06 nov 1994 08:49:37 PST", sample_seconds},  // zone ignored, month case ignored
      {"Sun, 06 November 1994 08:49:37", sample_seconds},
      {"Any, 06 Nov 1994 08:49:37 GMT", sample_seconds},  // the weekday word is not checked
      {"Mon 1-Jan-1970 00:00:00 GMT", 0},
      {"Sat, 01-Jan-05 00:00:00 GMT", 1104537600},
      {"Mon, 31 Feb 2020 10:00:00 GMT", 1583143200},
      {"Sun, 06 Nov 1994 25:00:00 GMT", 784170000},
      {"Sat, 06 Nov 2038 08:49:37 GMT", 2172646177},
      {"Wed, 01-Jan-69 00:00:00 GMT", std::nullopt},  // 2069
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},  // no weekday word
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 N 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49", std::nullopt},
      {"Sun, 06 Nov 1994 08 49 37", std::nullopt},
      {"Sun, 06-Nov-94", std::nullopt},
      {"Sun, 06 No", std::nullopt},
      {"Sun,", std::nullopt},
      {"Sun, ", std::nullopt},
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"Sun, 06 Nov -5 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov + 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 4294969290 08:49:37 GMT", std::nullopt},  // 1994 after a 32-bit wrap
      {"Sun, 99999999999999999999 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 -2147483648", std::nullopt},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from unrelated values so that a field the parser forgets to set differs from the
    // expected record below.
    vorna_datetime_record record = make_record(1, 2, 3);
    int result = vorna_datetime_record_parse(&record, c.text);
    ASSERT_EQ(result, c.seconds ? 1 : 0);
    if (!c.seconds) continue;
    EXPECT_EQ(seconds_of(record), c.seconds);
    // Normalised through UTC: the record's own fields agree with its seconds.
    vorna_datetime_record expected{};
    time_t seconds = time_t(*c.seconds);
    ASSERT_EQ(vorna_datetime_record_from_time(&expected, &seconds, 0), 1);
    // This also covers weekday and day of year, which must come from the date: "Any, 06 Nov 1994"
    // still has to end up with weekday 0.
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
  }
}

TEST(datetime_parse, failure_keeps_the_object_and_reports_out_of_range) {
  auto datetime = datetime_of(sample);
  vorna_error_set(untouched_error);
  EXPECT_EQ(vorna_datetime_parse(datetime.get(), "Sun, 06 Xyz 1994 08:49:37 GMT"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  // A refused text must not leave a half-parsed date behind: the day and the year in it are
  // readable, yet the old record stays.
  EXPECT_EQ(vorna_datetime_record_compare(&datetime->record, &sample), 0);
  EXPECT_EQ(vorna_datetime_parse(datetime.get(), "Mon, 31 Feb 2020 10:00:00 GMT"), 1);
  // 31 February 2020 becomes 2 March: field 3 is the day, 2; field 4 the weekday, 1 for Monday;
  // field 5 the month, 2 for March.
  EXPECT_EQ(vorna_datetime_field(datetime.get(), 3), 2);
  EXPECT_EQ(vorna_datetime_field(datetime.get(), 4), 1);
  EXPECT_EQ(vorna_datetime_field(datetime.get(), 5), 2);
}

TEST(datetime_format, writes_rfc1123_from_normalised_utc) {
  struct case_t {
    vorna_datetime_record record;
    const char* text;  // "" when out of range
  };
  vorna_datetime_record wrong_weekday = sample;
  // 6 November 1994 was a Sunday. The expected text shows that the weekday is derived from the
  // date and not taken from the record.
  wrong_weekday.weekday = 3;
  const case_t cases[] = {
      {wrong_weekday, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {make_record(1970, 0, 1), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {make_record(2020, 1, 30), "Sun, 01 Mar 2020 00:00:00 GMT"},
      {make_record(2038, 11, 31, 23, 59, 59), "Fri, 31 Dec 2038 23:59:59 GMT"},
      {make_record(1969, 11, 31, 23, 59, 59), ""},
      {make_record(2039, 0, 1), ""},
      // Lands in a year of seven digits: the text would not fit.
      {make_record(2038, 0, INT32_MAX), ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    expect_text_form(c.record, VORNA_DATETIME_STYLE_HTTP, c.text);
  }
}

TEST_F(zoned, common_log_date_shows_local_time_and_offset) {
  struct case_t {
    const char* zone;
    vorna_datetime_record record;
    const char* text;  // "" when out of range
  };
  // Each local time is the UTC time shifted by the zone: 08:49:37 less 3:30 is 05:19:37. The
  // half-hour zones check that the sign survives when the hour part of the offset is 0. The same
  // CET rule gives +0200 in July and +0100 in November. For the log form the local time must be in
  // range too, so the first hours of 1970 are refused west of Greenwich.
  const case_t cases[] = {
      {"UTC0", sample, "06/Nov/1994:08:49:37 +0000"},
      {"ONE-1", sample, "06/Nov/1994:09:49:37 +0100"},
      {"WST3:30", sample, "06/Nov/1994:05:19:37 -0330"},
      {"ZZZ-0:30", sample, "06/Nov/1994:09:19:37 +0030"},
      {"ZZZ0:30", sample, "06/Nov/1994:08:19:37 -0030"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", make_record(2024, 6, 1, 10, 40), "01/Jul/2024:12:40:00 +0200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", sample, "06/Nov/1994:09:49:37 +0100"},
      {"WST3:30", make_record(1970, 0, 1), ""},  // local time lies in 1969
      {"UTC0", make_record(2039, 0, 1), ""},
      {"UTC0", make_record(2038, 0, INT32_MAX), ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.text);
    // Must come before the formatting, which reads the zone then in force.
    use_zone(c.zone);
    expect_text_form(c.record, VORNA_DATETIME_STYLE_LOG, c.text);
  }
}

TEST(datetime_format, strftime_front_end_uses_english_names_and_the_record_zone) {
  struct case_t {
    vorna_datetime_record record;
    const char* format;
    const char* text;
  };
  vorna_datetime_record odd_fields = sample;
  // Weekday 9 and month -1 lie outside the name tables and have to come out as "?" instead of
  // indexing past them.
  odd_fields.weekday = 9;
  odd_fields.month = -1;
  vorna_datetime_record local_zone = sample;
  std::strcpy(local_zone.zone, "CEST");
  // A null and an empty format both select the default layout. %z and %Z both write the record's
  // zone text, so %z gives no numeric offset. %p turns to PM at 12:00, and half past midnight is
  // AM.
  const case_t cases[] = {
      {sample, nullptr, "Sunday, 06-Nov-1994 08:49:37 GMT"},
      {sample, "", "Sunday, 06-Nov-1994 08:49:37 GMT"},
      {sample, "%B %b %A %a", "November Nov Sunday Sun"},
      {sample, "%c", "11/06/94 08:49:37"},
      {sample, "%x|%X", "11/06/94|08:49:37"},
      {sample, "[%e]", "[ 6]"},
      {sample, "%Y_%m_%d_%H", "1994_11_06_08"},
      {local_zone, "%z %Z", "CEST CEST"},
      {make_record(2020, 0, 1, 12, 30), "%p", "PM"},
      {make_record(2020, 0, 1, 0, 30), "%p", "AM"},
      {make_record(2020, 0, 1, 11, 59), "%p", "AM"},
      {make_record(2020, 0, 1, 23, 0), "%p", "PM"},
      {odd_fields, "%a %A %b %B", "? ? ? ?"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "(null)");
    auto datetime = datetime_of(c.record);
    auto string = empty_string();
    EXPECT_EQ(vorna_datetime_append_formatted(datetime.get(), string.get(), c.format), 1);
    EXPECT_EQ(text_of(string.get()), c.text);
  }
}

TEST(datetime_format, formatted_text_must_fit_1020_bytes) {
  auto datetime = datetime_of(sample);
  // 1019 characters and the NUL make exactly 1020 bytes, the longest result that is accepted.
  const std::string fits(1019, 'y');
  auto string = empty_string();
  EXPECT_EQ(vorna_datetime_append_formatted(datetime.get(), string.get(), fits.c_str()), 1);
  EXPECT_EQ(text_of(string.get()), fits);

  const std::string too_long = fits + "y";
  auto untouched = empty_string();
  EXPECT_EQ(vorna_datetime_append_formatted(datetime.get(), untouched.get(), too_long.c_str()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(E2BIG));
  // A result that is too long is dropped whole; no shortened text reaches the string.
  EXPECT_EQ(vorna_string_length(untouched.get()), 0u);

  // A name that grows the text past the limit counts the same.
  const std::string grows = std::string(1014, 'y') + "%A";
  // The format is 1016 characters long and would fit, but %A becomes "Sunday": 1014 + 6 = 1020
  // characters, one too many. The limit applies to the expanded text.
  EXPECT_EQ(vorna_datetime_append_formatted(datetime.get(), untouched.get(), grows.c_str()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(E2BIG));
}

TEST(datetime_format, zone_text_set_from_outside_is_cut_to_the_record) {
  vorna_datetime_record record = sample;
  std::memset(record.zone, 'Z', sizeof record.zone);  // no terminating NUL
  auto datetime = datetime_of(record);
  auto string = empty_string();
  EXPECT_EQ(vorna_datetime_append_formatted(datetime.get(), string.get(), "%Z"), 1);
  // The zone is read up to a fixed length and not up to a NUL, so the result stops at 63
  // characters rather than running into the memory behind the field.
  EXPECT_EQ(text_of(string.get()), std::string(63, 'Z'));
}

TEST(datetime_object, now_lies_between_two_clock_readings) {
  auto datetime = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(vorna_context_default_pool(), 0));
  // Reading the clock on both sides keeps the test right when the second changes between the
  // calls; comparing with a single reading could fail by one.
  time_t before = time(nullptr);
  ASSERT_EQ(vorna_datetime_set_now(datetime.get()), 1);
  time_t after = time(nullptr);
  EXPECT_STREQ(datetime->record.zone, "GMT");
  auto seconds = seconds_of(datetime->record);
  ASSERT_TRUE(seconds);
  EXPECT_GE(*seconds, before);
  EXPECT_LE(*seconds, after);
}

TEST(datetime_object, fields_by_index) {
  auto datetime = datetime_of(sample);
  datetime->record.weekday = 0;
  // Index order is second, minute, hour, day, weekday, month, year.
  const int32_t expected[] = {37, 49, 8, 6, 0, 10, 1994};
  for (int index = 0; index < 7; ++index) EXPECT_EQ(vorna_datetime_field(datetime.get(), index), expected[index]);
  // The indexes just past both ends. -1 comes back together with EINVAL, so the error slot tells a
  // refusal from a field that holds -1.
  for (int index : {7, -1}) {
    vorna_error_set(untouched_error);
    EXPECT_EQ(vorna_datetime_field(datetime.get(), index), -1);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
}

TEST(datetime_object, add_seconds_moves_in_utc) {
  struct case_t {
    vorna_datetime_record start;
    int32_t count;
    const char* text;  // "" when the start is out of range
  };
  // The third case subtracts the sample's own seconds and so lands on the epoch. The fourth steps
  // over 2147483647, which a 32-bit sum could not hold.
  const case_t cases[] = {
      {make_record(2000, 1, 28), 86400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {make_record(2000, 1, 29), 86400, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {sample, -sample_seconds, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {make_record(2038, 0, 19, 3, 14, 7), 1, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {make_record(2039, 0, 1), 1, ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    auto datetime = datetime_of(c.start);
    vorna_error_set(untouched_error);
    EXPECT_EQ(vorna_datetime_add_seconds(datetime.get(), c.count), *c.text ? 1 : 0);
    // Holds for the refused start as well: this call reports failure through its result alone and
    // sets no error.
    EXPECT_EQ(vorna_error_get(), untouched_error);
    char buffer[VORNA_DATETIME_HTTP_SIZE];
    vorna_datetime_format(datetime.get(), buffer, 0);
    // With a start out of range the buffer's content is not compared; the result above is the
    // whole check.
    if (*c.text) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
}

TEST(datetime_object, difference_is_signed_and_limited_to_32_bits) {
  struct case_t {
    vorna_datetime_record a, b;
    std::optional<int32_t> difference;
  };
  const vorna_datetime_record epoch = make_record(1970, 0, 1);
  const vorna_datetime_record last = make_record(2038, 0, 19, 3, 14, 7);
  // The accepted range is symmetric. 2147483647 works in both directions, while a difference of
  // 2147483648 is refused even when negative, although -2147483648 would fit in 32 bits.
  const case_t cases[] = {
      {make_record(2000, 1, 29), make_record(2000, 1, 28), 86400},
      {make_record(2000, 1, 28), make_record(2000, 1, 29), -86400},
      {sample, sample, 0},
      {last, epoch, INT32_MAX},
      {epoch, last, -INT32_MAX},
      {make_record(2038, 0, 19, 3, 14, 8), epoch, std::nullopt},
      {epoch, make_record(2038, 0, 19, 3, 14, 8), std::nullopt},
      {make_record(1969, 11, 31, 23, 59, 59), epoch, std::nullopt},
  };
  for (const case_t& c : cases) {
    auto a = datetime_of(c.a);
    auto b = datetime_of(c.b);
    // An arbitrary starting value that must still be there after a refusal, which shows that the
    // output is written only on success.
    uint32_t difference = 12345;
    EXPECT_EQ(vorna_datetime_diff_seconds(a.get(), b.get(), &difference), c.difference ? 1 : 0);
    // The output is unsigned but carries a signed number: -86400 arrives as 4294880896 and turns
    // back into -86400 through the cast.
    EXPECT_EQ(int32_t(difference), c.difference.value_or(12345));
  }
}

TEST_F(zoned, local_time_conversions) {
  // One hour ahead of UTC, so the sample's hour 8 becomes 9 in local time.
  use_zone("ONE-1");
  auto datetime = datetime_of(sample);
  ASSERT_EQ(vorna_datetime_to_local(datetime.get()), 1);
  EXPECT_EQ(datetime->record.hour, 9);
  EXPECT_STREQ(datetime->record.zone, "ONE");
  auto string = empty_string();
  EXPECT_EQ(vorna_datetime_append_formatted(datetime.get(), string.get(), nullptr), 1);
  // The zone name comes from the record, so it has changed from GMT to ONE along with the hour.
  EXPECT_EQ(text_of(string.get()), "Sunday, 06-Nov-1994 09:49:37 ONE");

  auto seconds = vorna::ref<vorna_datetime_seconds>::adopt(
      vorna_datetime_seconds_create(vorna_context_default_pool(), 0));
  seconds->value = sample_seconds;
  // The last argument picks the clock: 0 fills the record in UTC and 1 in local time. The record
  // held local time before, so this also shows that the old hour and zone are replaced.
  ASSERT_EQ(vorna_datetime_set_seconds(datetime.get(), seconds.get(), 0), 1);
  EXPECT_EQ(vorna_datetime_record_compare(&datetime->record, &sample), 0);
  EXPECT_STREQ(datetime->record.zone, "GMT");
  ASSERT_EQ(vorna_datetime_set_seconds(datetime.get(), seconds.get(), 1), 1);
  EXPECT_EQ(datetime->record.hour, 9);

  auto out_of_range = datetime_of(make_record(2039, 0, 1));
  vorna_error_set(untouched_error);
  EXPECT_EQ(vorna_datetime_to_local(out_of_range.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  // The failed conversion must leave the record as it was, not partly turned into local time.
  EXPECT_EQ(out_of_range->record.year, 2039);
}

TEST(datetime_object, seconds_objects) {
  auto pool = vorna_context_default_pool();
  auto a = vorna::ref<vorna_datetime_seconds>::adopt(vorna_datetime_seconds_create(pool, 0));
  auto b = vorna::ref<vorna_datetime_seconds>::adopt(vorna_datetime_seconds_create(pool, 0));
  ASSERT_EQ(vorna_datetime_to_seconds(a.get(), datetime_of(sample).get()), 1);
  ASSERT_EQ(vorna_datetime_to_seconds(b.get(), datetime_of(make_record(2038, 11, 31, 23, 59, 59)).get()), 1);
  EXPECT_EQ(a->value, sample_seconds);
  // The first object minus the second, here 784111777 - 2177452799 = -1393341022. The result is
  // signed and wider than the 32 bits of the datetime difference.
  EXPECT_EQ(vorna_datetime_seconds_diff(a.get(), b.get()), sample_seconds - 2177452799);

  vorna_error_set(untouched_error);
  EXPECT_EQ(vorna_datetime_to_seconds(a.get(), datetime_of(make_record(2039, 0, 1)).get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  // The refused conversion keeps the value from the earlier successful one.
  EXPECT_EQ(a->value, sample_seconds);

  // INT64_MAX - (-1) does not fit in 64 bits. The call answers 0, which is also the difference of
  // two equal values, so a caller has to look at the error slot to tell the two apart.
  a->value = INT64_MAX;
  b->value = -1;
  EXPECT_EQ(vorna_datetime_seconds_diff(a.get(), b.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));

  const time_t file_time = 951782400;
  auto datetime = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(pool, 0));
  ASSERT_EQ(vorna_datetime_set_time(datetime.get(), &file_time), 1);
  EXPECT_EQ(seconds_of(datetime->record), 951782400);
  auto copy = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(pool, 0));
  ASSERT_EQ(vorna_datetime_copy(copy.get(), datetime.get()), 1);
  EXPECT_EQ(vorna_datetime_compare(copy.get(), datetime.get()), 0);
}

TEST(datetime_object, null_arguments_are_refused) {
  auto datetime = datetime_of(sample);
  auto string = empty_string();
  vorna_datetime_record record = sample;
  char buffer[VORNA_DATETIME_HTTP_SIZE];
  uint32_t difference = 0;
  // The wrapped functions return integers of different widths; int64_t holds them all, so one loop
  // can check them. Most entries pass a single null and keep the other arguments valid, so the
  // refusal can be traced to that argument.
  const std::function<int64_t()> calls[] = {
      [&] { return vorna_datetime_set_now(nullptr); },
      [&] { return vorna_datetime_set_time(datetime.get(), nullptr); },
      [&] { return vorna_datetime_set_seconds(datetime.get(), nullptr, 0); },
      [&] { return vorna_datetime_set_record(nullptr, &record); },
      [&] { return vorna_datetime_copy(datetime.get(), nullptr); },
      [&] { return vorna_datetime_to_local(nullptr); },
      [&] { return vorna_datetime_parse(nullptr, "Sun, 06 Nov 1994 08:49:37 GMT"); },
      [&] { return vorna_datetime_parse(datetime.get(), nullptr); },
      [&] { return vorna_datetime_append_text(datetime.get(), nullptr, 0); },
      [&] { return vorna_datetime_format(nullptr, buffer, 0); },
      [&] { return vorna_datetime_append_formatted(nullptr, string.get(), nullptr); },
      [&] { return vorna_datetime_compare(datetime.get(), nullptr); },
      [&] { return vorna_datetime_add_seconds(nullptr, 1); },
      [&] { return vorna_datetime_diff_seconds(datetime.get(), nullptr, &difference); },
      [&] { return vorna_datetime_to_seconds(nullptr, datetime.get()); },
      [&] { return vorna_datetime_seconds_diff(nullptr, nullptr); },
      [&] { return vorna_datetime_record_parse(&record, nullptr); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    // Reset before each call, or the EINVAL of one call would let the next pass without setting
    // anything.
    vorna_error_set(untouched_error);
    EXPECT_EQ(calls[i](), 0) << "call " << i;
    // Comparison and difference also answer 0 for equal operands, so the error is what marks a
    // null argument there.
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << "call " << i;
  }
  // The object took part in several refused calls and must still hold the sample.
  EXPECT_EQ(vorna_datetime_record_compare(&datetime->record, &sample), 0);
}

// The instants where a calendar routine slips: around the epoch, the leap
// days of 2000 and 2024 and the missing ones of 1900 and 2100, the year
// ends, the 32-bit edges, the last second of year 9999 and far beyond.
constexpr int64_t calendar_edges[] = {
    0,           -1,          86399,        86400,        -86400,       -86401,        -2203891201,
    -2203891200, 951782400,   951868799,    951868800,    1709208000,   1735689599,    1735689600,
    2147483647,  2147483648,  2177452799,   2177452800,   4107542399,   4107542400,    4294967296,
    13574563200, 253402300799, 253402300800, int64_t(1) << 50, (int64_t(1) << 50) + 1, -(int64_t(1) << 50) - 1,
    10000000000000000, -10000000000000000, INT64_MAX, INT64_MIN,
};

// Every edge, then 1800 to 2600 in strides of 13 days and a bit, so that
// each time of day and each weekday comes up.
std::vector<int64_t> calendar_instants() {
  std::vector<int64_t> instants(std::begin(calendar_edges), std::end(calendar_edges));
  // The step is 1126807 seconds. 13 days is one day short of two weeks, so the weekday moves from
  // step to step, and the extra 3607 seconds shift the time of day by an hour and seven seconds.
  // That gives about 22,400 instants.
  for (int64_t t = -5364662400; t < 19880000000; t += 13 * 86400 + 3607) instants.push_back(t);
  return instants;
}

TEST(datetime_record, utc_fields_agree_with_gmtime) {
  for (int64_t instant : calendar_instants()) {
    SCOPED_TRACE(instant);
    time_t seconds = time_t(instant);
    tm parts{};
    // gmtime_r fails when the year does not fit in an int, as for INT64_MAX and INT64_MIN. The
    // conversion must refuse the same instants.
    bool known = gmtime_r(&seconds, &parts) != nullptr;
    vorna_datetime_record expected{parts.tm_hour, parts.tm_min,  parts.tm_sec,         parts.tm_mon, parts.tm_mday,
                                   parts.tm_wday, parts.tm_yday, parts.tm_year + 1900, "GMT"};
    vorna_datetime_record record{};
    // This direction is not bound to 1970 to 2038: instants before the epoch and in far years must
    // convert whenever gmtime_r can.
    ASSERT_EQ(vorna_datetime_record_from_time(&record, &seconds, 0), known ? 1 : 0);
    if (known) {
      EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0) << record.year << "-" << record.month;
    }
  }
}

// The cached Date text and the plain formatter write what strftime writes in
// the C locale, and both refuse what lies outside 1970 to 2038.
TEST(datetime_format, http_text_agrees_with_strftime) {
  for (int64_t instant : calendar_instants()) {
    SCOPED_TRACE(instant);
    time_t seconds = time_t(instant);
    tm parts{};
    if (!gmtime_r(&seconds, &parts)) continue;
    // Weekday and day of year are left at 0, so the formatters have to derive the weekday name
    // from the date to match strftime.
    vorna_datetime_record record = make_record(parts.tm_year + 1900, parts.tm_mon, parts.tm_mday, parts.tm_hour,
                                               parts.tm_min, parts.tm_sec);
    char expected[64] = "";
    // 2177452799 is the last second of 2038. Outside the range the expected text stays empty, and
    // that also sets the expected result to 0 below.
    if (instant >= 0 && instant <= 2177452799) std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    char plain[VORNA_DATETIME_HTTP_SIZE], cached[VORNA_DATETIME_HTTP_SIZE];
    EXPECT_EQ(vorna_datetime_record_format_http(&record, plain), *expected ? 1 : 0);
    EXPECT_STREQ(plain, expected);
    EXPECT_EQ(vorna_datetime_http_date(&record, cached), *expected ? 1 : 0);
    EXPECT_STREQ(cached, expected);
  }
}

// For dates known to be in range; a refusal is recorded as a test failure at this point.
std::string cached_date(const vorna_datetime_record& record) {
  char text[VORNA_DATETIME_HTTP_SIZE];
  EXPECT_EQ(vorna_datetime_http_date(&record, text), 1);
  return text;
}

// A cache that kept its text a second too long, or shared it between
// threads, would stamp one response with another second's Date.
TEST(datetime_format, cached_date_changes_exactly_with_the_second) {
  struct step {
    vorna_datetime_record record;
    const char* text;
  };
  vorna_datetime_record sixtieth = make_record(1994, 10, 6, 8, 49, 60);  // read as 08:50:00
  // The order matters, since each step finds what the one before left in the cache: the same
  // second again, the next second, two different records for the same instant, a change of day
  // into a leap day, and finally a return to a second seen earlier.
  const step steps[] = {
      {sample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {make_record(1994, 10, 6, 8, 49, 38), "Sun, 06 Nov 1994 08:49:38 GMT"},
      {sixtieth, "Sun, 06 Nov 1994 08:50:00 GMT"},
      {make_record(1994, 10, 6, 8, 50, 0), "Sun, 06 Nov 1994 08:50:00 GMT"},
      {make_record(2024, 1, 28, 23, 59, 59), "Wed, 28 Feb 2024 23:59:59 GMT"},
      {make_record(2024, 1, 29), "Thu, 29 Feb 2024 00:00:00 GMT"},
      {sample, "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const step& s : steps) EXPECT_EQ(cached_date(s.record), s.text);

  char text[VORNA_DATETIME_HTTP_SIZE];
  vorna_datetime_record after_2038 = make_record(2039, 0, 1);
  // A refused date must clear the output and not hand back the cached text of the step before.
  EXPECT_EQ(vorna_datetime_http_date(&after_2038, text), 0);
  EXPECT_STREQ(text, "");
  // Asked for again to show that the refusal did not spoil the cache for the next valid date.
  EXPECT_EQ(cached_date(sample), "Sun, 06 Nov 1994 08:49:37 GMT");

  // Each thread alternates between a second of its own and one every
  // thread shares.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &wrong] {
      vorna_datetime_record own = make_record(2001, 0, 1, 0, 0, i);
      // The thread number doubles as the second. The leading "0" is fixed text, so this works for
      // up to ten threads.
      std::string own_text = "Mon, 01 Jan 2001 00:00:0" + std::to_string(i) + " GMT";
      for (int round = 0; round < 2000; ++round) {
        char text[VORNA_DATETIME_HTTP_SIZE];
        // Alternating means that no two calls in a row within a thread ask for the same second, so
        // a text kept too long shows up at once.
        const vorna_datetime_record& record = round % 2 ? own : sample;
        vorna_datetime_http_date(&record, text);
        if (text != (round % 2 ? own_text : std::string("Sun, 06 Nov 1994 08:49:37 GMT"))) ++wrong;
      }
    });
  }
  // The threads hold a reference to the counter, so they must have finished before it is read and
  // before it goes out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(datetime_object, now_follows_the_clock_into_the_next_second) {
  vorna_datetime_record first{}, next{};
  ASSERT_EQ(vorna_datetime_record_now(&first), 1);
  // Read after the first record was taken, so that record can be at most this second.
  time_t start = time(nullptr);
  // The clock turns within a second; the bound only keeps a broken clock
  // from holding the test.
  for (int i = 0; i < 3000 && time(nullptr) == start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(vorna_datetime_record_now(&next), 1);
  auto first_seconds = seconds_of(first), next_seconds = seconds_of(next);
  ASSERT_TRUE(first_seconds && next_seconds);
  EXPECT_LE(*first_seconds, start);
  // Strictly greater: a current time that was stored once and not renewed would still equal the
  // first reading and fail here.
  EXPECT_GT(*next_seconds, start);
  // The clock is read again after the record was taken, which gives an upper bound that holds even
  // if another second has passed.
  EXPECT_LE(*next_seconds, time(nullptr));
}

}  // namespace
