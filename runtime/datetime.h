// Calendar dates: a broken-down record and its conversions to and from
// seconds since 1970, HTTP dates (read in all three forms, written in the
// RFC 1123 form), the common-log date with the local zone offset, a strftime
// front end with fixed English names, and the date-time object around one
// record. Records are UTC unless a caller asks for local time; the years
// served are 1970 to 2038.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runtime/object.h"

struct vorna_mempool;
struct vorna_string;

struct vorna_datetime_record {
  int32_t hour;         // 0-23
  int32_t minute;       // 0-59
  int32_t second;       // 0-60
  int32_t month;        // 0-11, January = 0
  int32_t day;          // day of the month, 1-31
  int32_t weekday;      // 0-6, Sunday = 0
  int32_t day_of_year;  // 0-365
  int32_t year;         // full year
  char zone[64];        // "GMT" for UTC records, the system's abbreviation for local ones
};

// No destroy routine and never in a tracker; the record is all zero until a
// setter runs.
struct vorna_datetime : vorna_object {
  vorna_datetime_record record;
};

struct vorna_datetime_seconds : vorna_object {
  int64_t value;  // seconds since 1970-01-01 00:00:00 UTC
};

enum : int { VORNA_DATETIME_STYLE_HTTP = 0, VORNA_DATETIME_STYLE_LOG = 1 };

// Buffer sizes of the two text forms, the terminating NUL included.
constexpr size_t VORNA_DATETIME_HTTP_SIZE = 30;
constexpr size_t VORNA_DATETIME_LOG_SIZE = 27;

int vorna_datetime_record_from_time(vorna_datetime_record* record, const time_t* time, int local);
int vorna_datetime_record_now(vorna_datetime_record* record);
int vorna_datetime_record_to_time(const vorna_datetime_record* record, int64_t* seconds);
int vorna_datetime_record_format_http(const vorna_datetime_record* record, char* buffer);
// The same text as vorna_datetime_record_format_http, remembered per thread
// for the last second asked: the Date of every response.
int vorna_datetime_http_date(const vorna_datetime_record* record, char* buffer);
int vorna_datetime_record_format_log(const vorna_datetime_record* record, char* buffer);
int vorna_datetime_record_parse(vorna_datetime_record* record, const char* text);
int32_t vorna_datetime_record_compare(const vorna_datetime_record* a, const vorna_datetime_record* b);

// strftime with English names whatever the locale, the record's zone text
// for %z and %Z, and a backslash keeping the byte after it from the
// replacements. The text's length, or 0 when it is empty or does not fit.
size_t vorna_datetime_strftime(char* buffer, size_t size, const char* format, const struct tm* time,
                               const char* zone);

vorna_datetime* vorna_datetime_create(vorna_mempool* pool, uint32_t flags);
int vorna_datetime_set_now(vorna_datetime* datetime);
int vorna_datetime_set_time(vorna_datetime* datetime, const time_t* time);
int vorna_datetime_set_seconds(vorna_datetime* datetime, const vorna_datetime_seconds* seconds, int local);
int vorna_datetime_set_record(vorna_datetime* datetime, const vorna_datetime_record* record);
int vorna_datetime_copy(vorna_datetime* datetime, const vorna_datetime* other);
int vorna_datetime_to_local(vorna_datetime* datetime);
int vorna_datetime_parse(vorna_datetime* datetime, const char* text);
int vorna_datetime_append_text(const vorna_datetime* datetime, vorna_string* destination, int style);
int vorna_datetime_format(const vorna_datetime* datetime, char* buffer, int style);
int vorna_datetime_append_formatted(const vorna_datetime* datetime, vorna_string* destination, const char* format);
int32_t vorna_datetime_compare(const vorna_datetime* a, const vorna_datetime* b);
// 0 second, 1 minute, 2 hour, 3 day of the month, 4 weekday, 5 month, 6 year.
int32_t vorna_datetime_field(const vorna_datetime* datetime, int index);
int vorna_datetime_add_seconds(vorna_datetime* datetime, int32_t count);
// Stores a - b as a signed 32-bit count in two's complement: callers read it
// as int32_t, so an earlier a gives a negative difference.
int vorna_datetime_diff_seconds(const vorna_datetime* a, const vorna_datetime* b, uint32_t* difference);

vorna_datetime_seconds* vorna_datetime_seconds_create(vorna_mempool* pool, uint32_t flags);
int vorna_datetime_to_seconds(vorna_datetime_seconds* seconds, const vorna_datetime* datetime);
int64_t vorna_datetime_seconds_diff(const vorna_datetime_seconds* a, const vorna_datetime_seconds* b);
