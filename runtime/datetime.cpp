#include "runtime/datetime.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

static_assert(sizeof(time_t) == sizeof(int64_t), "seconds are handed to the system as 64-bit time_t");

namespace {

using record_t = vorna_datetime_record;

constexpr const char* weekday_abbreviations[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* month_abbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* month_names[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// Days from 1 March to the first of each month, January first: counting the
// year from March puts the leap day at its end.
constexpr int64_t month_offsets[] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

// Days from 1 March 1900 (the start of the counted year) to 1 January 1970.
constexpr int64_t days_to_epoch = 25508;

constexpr const char* default_format = "%A, %d-%b-%Y %H:%M:%S %Z";
constexpr size_t formatted_limit = 1020;

// Fields read or changed from outside may hold anything; a name looked up
// with such an index reads "?" as the system's strftime does.
template <size_t N>
const char* name_at(const char* const (&names)[N], int32_t index) {
  return index >= 0 && size_t(index) < N ? names[index] : "?";
}

bool record_seconds(const record_t& record, int64_t& seconds) {
  if (record.year < 1900 || record.year > 2038) return false;
  // The month indexes the offset table; a record set from outside may hold
  // any number there.
  if (record.month < 0 || record.month > 11) return false;
  int64_t y = record.year - (record.month < 2 ? 1901 : 1900);
  int64_t days = y * 365 + y / 4 - y / 100 + (y / 100 + 3) / 4;
  int64_t total = month_offsets[record.month] + record.day - 1 + days - days_to_epoch;
  total = ((total * 24 + record.hour) * 60 + record.minute) * 60 + record.second;
  if (total < 0) return false;
  seconds = total;
  return true;
}

// The instant seen as a signed 32-bit count, as the date differences need it.
bool record_seconds32(const record_t& record, int64_t& seconds) {
  return record_seconds(record, seconds) && seconds <= INT32_MAX;
}

bool record_at(record_t& record, int64_t seconds, bool local) {
  time_t instant = seconds;
  return vorna_datetime_record_from_time(&record, &instant, local) == 1;
}

// Seconds and back as UTC: fills weekday and day of year and carries
// overflowing fields into the next ones.
bool normalised_utc(const record_t& record, record_t& utc) {
  int64_t seconds = 0;
  return record_seconds(record, seconds) && record_at(utc, seconds, false);
}

void copy_zone(record_t& record, const char* zone) {
  size_t length = std::min(std::strlen(zone), sizeof record.zone - 1);
  std::memcpy(record.zone, zone, length);
  record.zone[length] = '\0';
}

// snprintf into a buffer of a known size; a cut text counts as failure.
template <class... Args>
int print_whole(char* buffer, size_t size, const char* format, Args... arguments) {
  int n = std::snprintf(buffer, size, format, arguments...);
  if (n > 0 && size_t(n) < size) return 1;
  buffer[0] = '\0';
  return 0;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads an HTTP date form the way sscanf would read the same pattern, except
// that a number too large for 32 bits does not convert (sscanf's result is
// undefined there, and a wrapped year would pass as a real date).
class date_scanner {
 public:
  explicit date_scanner(const char* text) : at_(text) {}

  // Follows the pattern as far as the text allows: a blank skips any white
  // space, %d reads a signed decimal number after white space, %*s skips a
  // word after white space, %*[A-Za-z] a run of letters, %n marks the month
  // word, and any other byte must match. Answers the count of numbers read.
  int run(std::string_view pattern, int32_t (&numbers)[5], const char*& month) {
    int count = 0;
    while (!pattern.empty() && count < 5) {
      if (take(pattern, "%d")) {
        if (!number(numbers[count])) break;
        ++count;
      } else if (take(pattern, "%n")) {
        month = at_;
      } else if (take(pattern, "%*s")) {
        if (!word()) break;
      } else if (take(pattern, "%*[A-Za-z]")) {
        if (!letters()) break;
      } else if (is_space(pattern.front())) {
        skip_space();
        pattern.remove_prefix(1);
      } else {
        if (*at_ != pattern.front()) break;
        ++at_;
        pattern.remove_prefix(1);
      }
    }
    return count;
  }

 private:
  static bool take(std::string_view& pattern, std::string_view token) {
    if (!pattern.starts_with(token)) return false;
    pattern.remove_prefix(token.size());
    return true;
  }

  void skip_space() {
    while (is_space(*at_)) ++at_;
  }

  bool number(int32_t& out) {
    skip_space();
    bool negative = *at_ == '-';
    if (*at_ == '-' || *at_ == '+') ++at_;
    if (!is_digit(*at_)) return false;
    int64_t value = 0;
    const int64_t limit = negative ? -int64_t(INT32_MIN) : INT32_MAX;
    for (; is_digit(*at_); ++at_) {
      value = value * 10 + (*at_ - '0');
      if (value > limit) return false;
    }
    out = int32_t(negative ? -value : value);
    return true;
  }

  bool word() {
    skip_space();
    const char* start = at_;
    while (*at_ && !is_space(*at_)) ++at_;
    return at_ != start;
  }

  bool letters() {
    const char* start = at_;
    while (is_letter(*at_)) ++at_;
    return at_ != start;
  }

  const char* at_;
};

// The three HTTP date forms, after the leading weekday word, and where their
// five numbers go. The zone after the time is never checked, so the patterns
// end with the last number.
struct http_date_form {
  const char* pattern;
  int32_t record_t::*numbers[5];
};

constexpr http_date_form http_date_forms[] = {
    // asctime: the month word comes first, "Nov  6 08:49:37 1994"
    {"%*s %d %d:%d:%d %d", {&record_t::day, &record_t::hour, &record_t::minute, &record_t::second, &record_t::year}},
    // RFC 1123: "06 Nov 1994 08:49:37 GMT"
    {"%d %n%*s %d %d:%d:%d", {&record_t::day, &record_t::year, &record_t::hour, &record_t::minute, &record_t::second}},
    // RFC 850: "06-Nov-94 08:49:37 GMT"
    {"%d-%n%*[A-Za-z]-%d %d:%d:%d",
     {&record_t::day, &record_t::year, &record_t::hour, &record_t::minute, &record_t::second}},
};

// After the weekday word, whatever it holds.
const char* after_weekday(const char* text) {
  while (is_blank(*text)) ++text;
  while (*text && !is_blank(*text)) ++text;
  while (is_blank(*text)) ++text;
  return text;
}

int month_from_word(const char* word) {
  for (int month = 0; month < 12; ++month)
    if (strncasecmp(word, month_abbreviations[month], 3) == 0) return month;
  return -1;
}

// Two-digit years: 70-99 are the 1900s, 0-69 the 2000s.
int32_t full_year(int32_t year) {
  if (year >= 0 && year < 70) return year + 2000;
  if (year >= 70 && year < 100) return year + 1900;
  return year;
}

bool read_http_date(const char* text, record_t& record) {
  const char* rest = after_weekday(text);
  for (const http_date_form& form : http_date_forms) {
    int32_t numbers[5] = {};
    const char* month_word = rest;
    if (date_scanner(rest).run(form.pattern, numbers, month_word) != 5) continue;
    record = record_t{};
    for (int i = 0; i < 5; ++i) record.*form.numbers[i] = numbers[i];
    record.month = month_from_word(month_word);
    if (record.month < 0) return false;
    record.year = full_year(record.year);
    return true;
  }
  return false;
}

int32_t clamped(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

tm broken_down(const record_t& record) {
  tm parts{};
  parts.tm_year = record.year - 1900;
  parts.tm_mon = record.month;
  parts.tm_mday = record.day;
  parts.tm_hour = record.hour;
  parts.tm_min = record.minute;
  parts.tm_sec = record.second;
  parts.tm_wday = record.weekday;
  parts.tm_yday = record.day_of_year;
  parts.tm_isdst = -1;
  return parts;
}

vorna::ref<vorna_string> scratch_string(const char* text) {
  return vorna::ref<vorna_string>::adopt(
      vorna_string_create(vorna_context_default_pool(), VORNA_OBJECT_UNTRACKED, text));
}

struct replacement {
  const char* name;
  const char* value;
};

// Appends the source to the destination with the replacements made; a
// backslash keeps the byte after it as it is.
template <size_t N>
bool replace_all(vorna_string* destination, const vorna_string* source, const replacement (&replacements)[N]) {
  auto table = vorna::ref<vorna_nvlist>::adopt(
      vorna_nvlist_create(vorna_context_default_pool(), VORNA_OBJECT_UNTRACKED, 1));
  if (!table) return false;
  for (const replacement& entry : replacements)
    if (!vorna_nvlist_add(table.get(), entry.name, entry.value)) return false;
  return vorna_string_replace_table(destination, source, table.get(), 0) == 1;
}

// The composite codes spelled out, so that their parts get English names too.
constexpr replacement composite_codes[] = {
    {"%c", "%m/%d/%y %H:%M:%S"},
    {"%x", "%m/%d/%y"},
    {"%X", "%H:%M:%S"},
};

bool expand_names(vorna_string* destination, const vorna_string* source, const tm& time, const char* zone) {
  char day[16];
  std::snprintf(day, sizeof day, "%2d", time.tm_mday);
  const replacement named_codes[] = {
      {"%a", name_at(weekday_abbreviations, time.tm_wday)},
      {"%A", name_at(weekday_names, time.tm_wday)},
      {"%b", name_at(month_abbreviations, time.tm_mon)},
      {"%B", name_at(month_names, time.tm_mon)},
      {"%p", time.tm_hour < 12 ? "AM" : "PM"},
      {"%z", zone},
      {"%Z", zone},
      {"%e", day},
  };
  return replace_all(destination, source, named_codes);
}

int format_record(const record_t& record, char* buffer, int style) {
  return style == VORNA_DATETIME_STYLE_LOG ? vorna_datetime_record_format_log(&record, buffer)
                                           : vorna_datetime_record_format_http(&record, buffer);
}

// Date values get no destroy routine and so never join the tracker named at
// creation; forgetting it keeps their release from looking for them there
// (and from leaving ENOENT as the thread's last error).
template <class T>
T* without_tracker(T* object) {
  if (object) object->tracker = nullptr;
  return object;
}

// Days since 1970 to a civil date in the proleptic Gregorian calendar, as
// gmtime counts it, with eras of 400 years starting on 1 March.
void civil_from_days(int64_t days, record_t& record) {
  int64_t shifted = days + 719468;
  int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  int64_t day_of_era = shifted - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_from_march = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_from_march = (5 * day_from_march + 2) / 153;
  int64_t month = month_from_march < 10 ? month_from_march + 2 : month_from_march - 10;
  int64_t year = year_of_era + era * 400 + (month < 2 ? 1 : 0);
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  record.year = int32_t(year);
  record.month = int32_t(month);
  record.day = int32_t(day_from_march - (153 * month_from_march + 2) / 5 + 1);
  // From 1 March back to 1 January: 306 days, or 307 in a leap year; the
  // months before March count from the year's start.
  record.day_of_year = int32_t(month >= 2 ? day_from_march + 59 + (leap ? 1 : 0) : day_from_march - 306);
  int64_t weekday = (days + 4) % 7;  // 1 January 1970 was a Thursday
  record.weekday = int32_t(weekday < 0 ? weekday + 7 : weekday);
}

// Far enough either way that every year fits the record's 32 bits; beyond
// it the system's gmtime decides.
constexpr int64_t utc_fields_limit = int64_t(1) << 50;

// The fields gmtime_r fills, without its locking and zone reading.
bool utc_fields(int64_t seconds, record_t& record) {
  if (seconds < -utc_fields_limit || seconds > utc_fields_limit) return false;
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t in_day = seconds - days * 86400;
  record.hour = int32_t(in_day / 3600);
  record.minute = int32_t(in_day / 60 % 60);
  record.second = int32_t(in_day % 60);
  civil_from_days(days, record);
  copy_zone(record, "GMT");
  return true;
}

void put_two_digits(char* at, int32_t value) {
  at[0] = char('0' + value / 10);
  at[1] = char('0' + value % 10);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" from a normalised UTC record; a year of
// more than four digits would not fit the text's size.
bool write_http_date(const record_t& utc, char* buffer) {
  if (utc.year < 0 || utc.year > 9999) return false;
  std::memcpy(buffer, weekday_abbreviations[utc.weekday], 3);
  std::memcpy(buffer + 3, ", ", 2);
  put_two_digits(buffer + 5, utc.day);
  buffer[7] = ' ';
  std::memcpy(buffer + 8, month_abbreviations[utc.month], 3);
  buffer[11] = ' ';
  put_two_digits(buffer + 12, utc.year / 100);
  put_two_digits(buffer + 14, utc.year % 100);
  buffer[16] = ' ';
  put_two_digits(buffer + 17, utc.hour);
  buffer[19] = ':';
  put_two_digits(buffer + 20, utc.minute);
  buffer[22] = ':';
  put_two_digits(buffer + 23, utc.second);
  std::memcpy(buffer + 25, " GMT", 5);  // with the terminating NUL
  return true;
}

using field_t = int32_t record_t::*;
constexpr field_t numbered_fields[] = {&record_t::second,  &record_t::minute, &record_t::hour, &record_t::day,
                                       &record_t::weekday, &record_t::month,  &record_t::year};

}  // namespace

int vorna_datetime_record_from_time(vorna_datetime_record* record, const time_t* time, int local) {
  if (!record) return vorna_fail(EINVAL);
  time_t instant = time ? *time : ::time(nullptr);
  if (!local && utc_fields(int64_t(instant), *record)) return 1;
  tm parts{};
  if (!(local ? localtime_r(&instant, &parts) : gmtime_r(&instant, &parts))) return 0;
  record->hour = parts.tm_hour;
  record->minute = parts.tm_min;
  record->second = parts.tm_sec;
  record->month = parts.tm_mon;
  record->day = parts.tm_mday;
  record->weekday = parts.tm_wday;
  record->day_of_year = parts.tm_yday;
  record->year = parts.tm_year + 1900;
  copy_zone(*record, local ? (parts.tm_zone ? parts.tm_zone : "") : "GMT");
  return 1;
}

int vorna_datetime_record_now(vorna_datetime_record* record) {
  if (!record) return vorna_fail(EINVAL);
  // Every request reads the clock; within one second the record is the same.
  thread_local time_t cached_second = -1;
  thread_local record_t cached{};
  time_t now = ::time(nullptr);
  if (now != cached_second || now < 0) {
    if (!vorna_datetime_record_from_time(&cached, &now, 0)) return 0;
    cached_second = now;
  }
  *record = cached;
  return 1;
}

int vorna_datetime_record_to_time(const vorna_datetime_record* record, int64_t* seconds) {
  if (!record || !seconds) return vorna_fail(EINVAL);
  return record_seconds(*record, *seconds) ? 1 : 0;
}

int vorna_datetime_record_format_http(const vorna_datetime_record* record, char* buffer) {
  if (!buffer) return vorna_fail(EINVAL);
  buffer[0] = '\0';
  record_t utc{};
  if (!record || !normalised_utc(*record, utc)) return 0;
  return write_http_date(utc, buffer) ? 1 : 0;
}

int vorna_datetime_http_date(const vorna_datetime_record* record, char* buffer) {
  if (!buffer) return vorna_fail(EINVAL);
  buffer[0] = '\0';
  int64_t seconds = 0;
  if (!record || !record_seconds(*record, seconds)) return 0;
  // Responses of one second on one thread carry one text.
  thread_local int64_t cached_second = -1;
  thread_local char cached[VORNA_DATETIME_HTTP_SIZE] = "";
  if (seconds != cached_second) {
    record_t utc{};
    if (!record_at(utc, seconds, false) || !write_http_date(utc, cached)) return 0;
    cached_second = seconds;
  }
  std::memcpy(buffer, cached, VORNA_DATETIME_HTTP_SIZE);
  return 1;
}

int vorna_datetime_record_format_log(const vorna_datetime_record* record, char* buffer) {
  if (!buffer) return vorna_fail(EINVAL);
  buffer[0] = '\0';
  int64_t instant = 0, shifted = 0;
  record_t local{};
  // The zone offset is how far the local wall clock, read as if it were
  // UTC, runs ahead of the instant.
  if (!record || !record_seconds(*record, instant) || !record_at(local, instant, true) ||
      !record_seconds(local, shifted))
    return 0;
  int64_t offset = (shifted - instant) / 60;
  int64_t magnitude = offset < 0 ? -offset : offset;
  return print_whole(buffer, VORNA_DATETIME_LOG_SIZE, "%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d", local.day,
                     month_abbreviations[local.month], local.year, local.hour, local.minute, local.second,
                     offset < 0 ? '-' : '+', int(magnitude / 60), int(magnitude % 60));
}

int vorna_datetime_record_parse(vorna_datetime_record* record, const char* text) {
  if (!record || !text) return vorna_fail(EINVAL);
  record_t read{}, utc{};
  if (!read_http_date(text, read) || !normalised_utc(read, utc)) return 0;
  *record = utc;
  return 1;
}

int32_t vorna_datetime_record_compare(const vorna_datetime_record* a, const vorna_datetime_record* b) {
  if (!a || !b) return vorna_fail(EINVAL);
  constexpr field_t order[] = {&record_t::year,  &record_t::month,  &record_t::day,
                               &record_t::hour,  &record_t::minute, &record_t::second};
  for (field_t field : order)
    if (int64_t difference = int64_t(a->*field) - b->*field) return clamped(difference);
  return 0;
}

size_t vorna_datetime_strftime(char* buffer, size_t size, const char* format, const struct tm* time,
                               const char* zone) {
  if (!buffer || !size) return 0;
  buffer[0] = '\0';
  if (!format || !time) return 0;
  auto source = scratch_string(format);
  auto spelled = scratch_string(nullptr);
  auto named = scratch_string(nullptr);
  if (!source || !spelled || !named) return 0;
  if (!replace_all(spelled.get(), source.get(), composite_codes) ||
      !expand_names(named.get(), spelled.get(), *time, zone ? zone : ""))
    return 0;
  return std::strftime(buffer, size, vorna_string_text(named.get()), time);
}

vorna_datetime* vorna_datetime_create(vorna_mempool* pool, uint32_t flags) {
  auto* datetime = without_tracker(vorna_object_create_as<vorna_datetime>(pool, flags));
  if (datetime) datetime->record = record_t{};
  return datetime;
}

int vorna_datetime_set_now(vorna_datetime* datetime) {
  if (!datetime) return vorna_fail(EINVAL);
  return vorna_datetime_record_now(&datetime->record) ? 1 : vorna_fail(ERANGE);
}

int vorna_datetime_set_time(vorna_datetime* datetime, const time_t* time) {
  if (!datetime || !time) return vorna_fail(EINVAL);
  return vorna_datetime_record_from_time(&datetime->record, time, 0) ? 1 : vorna_fail(EINVAL);
}

int vorna_datetime_set_seconds(vorna_datetime* datetime, const vorna_datetime_seconds* seconds, int local) {
  if (!datetime || !seconds) return vorna_fail(EINVAL);
  return record_at(datetime->record, seconds->value, local != 0) ? 1 : vorna_fail(ERANGE);
}

int vorna_datetime_set_record(vorna_datetime* datetime, const vorna_datetime_record* record) {
  if (!datetime || !record) return vorna_fail(EINVAL);
  datetime->record = *record;
  // The zone is read as text later on.
  datetime->record.zone[sizeof datetime->record.zone - 1] = '\0';
  return 1;
}

int vorna_datetime_copy(vorna_datetime* datetime, const vorna_datetime* other) {
  if (!datetime || !other) return vorna_fail(EINVAL);
  datetime->record = other->record;
  return 1;
}

int vorna_datetime_to_local(vorna_datetime* datetime) {
  if (!datetime) return vorna_fail(EINVAL);
  int64_t seconds = 0;
  record_t local{};
  if (!record_seconds(datetime->record, seconds) || !record_at(local, seconds, true)) return vorna_fail(ERANGE);
  datetime->record = local;
  return 1;
}

int vorna_datetime_parse(vorna_datetime* datetime, const char* text) {
  if (!datetime || !text) return vorna_fail(EINVAL);
  return vorna_datetime_record_parse(&datetime->record, text) ? 1 : vorna_fail(ERANGE);
}

int vorna_datetime_append_text(const vorna_datetime* datetime, vorna_string* destination, int style) {
  if (!datetime || !destination) return vorna_fail(EINVAL);
  char text[VORNA_DATETIME_HTTP_SIZE];
  if (!format_record(datetime->record, text, style)) return vorna_fail(ERANGE);
  return vorna_string_append_text(destination, text);
}

int vorna_datetime_format(const vorna_datetime* datetime, char* buffer, int style) {
  if (!datetime || !buffer) return vorna_fail(EINVAL);
  return format_record(datetime->record, buffer, style) ? 1 : vorna_fail(ERANGE);
}

int vorna_datetime_append_formatted(const vorna_datetime* datetime, vorna_string* destination, const char* format) {
  if (!datetime || !destination) return vorna_fail(EINVAL);
  char text[formatted_limit];
  tm parts = broken_down(datetime->record);
  size_t length = vorna_datetime_strftime(text, sizeof text, format && *format ? format : default_format, &parts,
                                          datetime->record.zone);
  if (!length) return vorna_fail(E2BIG);
  return vorna_string_append_bytes(destination, text, length);
}

int32_t vorna_datetime_compare(const vorna_datetime* a, const vorna_datetime* b) {
  if (!a || !b) return vorna_fail(EINVAL);
  return vorna_datetime_record_compare(&a->record, &b->record);
}

int32_t vorna_datetime_field(const vorna_datetime* datetime, int index) {
  // -1 rather than 0 for a missing object: 0 is a real second or minute.
  if (!datetime || index < 0 || size_t(index) >= std::size(numbered_fields)) {
    vorna_error_set(EINVAL);
    return -1;
  }
  return datetime->record.*numbered_fields[index];
}

int vorna_datetime_add_seconds(vorna_datetime* datetime, int32_t count) {
  if (!datetime) return vorna_fail(EINVAL);
  int64_t seconds = 0;
  if (!record_seconds(datetime->record, seconds)) return 0;
  return record_at(datetime->record, seconds + count, false) ? 1 : 0;
}

int vorna_datetime_diff_seconds(const vorna_datetime* a, const vorna_datetime* b, uint32_t* difference) {
  if (!a || !b || !difference) return vorna_fail(EINVAL);
  int64_t seconds_a = 0, seconds_b = 0;
  if (!record_seconds32(a->record, seconds_a) || !record_seconds32(b->record, seconds_b)) return 0;
  // Both lie in 0..INT32_MAX, so the difference always fits a signed 32-bit
  // count; it is handed over in two's complement rather than wrapped.
  *difference = uint32_t(int32_t(seconds_a - seconds_b));
  return 1;
}

vorna_datetime_seconds* vorna_datetime_seconds_create(vorna_mempool* pool, uint32_t flags) {
  auto* seconds = without_tracker(vorna_object_create_as<vorna_datetime_seconds>(pool, flags));
  if (seconds) seconds->value = 0;
  return seconds;
}

int vorna_datetime_to_seconds(vorna_datetime_seconds* seconds, const vorna_datetime* datetime) {
  if (!seconds || !datetime) return vorna_fail(EINVAL);
  return record_seconds(datetime->record, seconds->value) ? 1 : vorna_fail(ERANGE);
}

int64_t vorna_datetime_seconds_diff(const vorna_datetime_seconds* a, const vorna_datetime_seconds* b) {
  if (!a || !b) return vorna_fail(EINVAL);
  int64_t difference = 0;
  if (__builtin_sub_overflow(a->value, b->value, &difference)) return vorna_fail(ERANGE);
  return difference;
}
