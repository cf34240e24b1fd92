/*
 * Reads the head of an upstream's answer from a client stream and checks it as it goes. A single
 * head_reader serves the status line and all header lines, so its start time and starting position
 * bound the head as a whole and not each line. The status line is parsed first, then the header
 * lines are split, checked and added to the list up to the empty line. The first failure ends the
 * reading with the error set.
 */
#include "gateways/client/httpclient_head.h"

#include <cerrno>
#include <string_view>

#include "gateways/client/clientstream.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/token.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at the cursor, moved past it; false for none or
// a value beyond the limit.
bool take_number(std::string_view& text, uint32_t limit, uint32_t* value) {
  size_t digits = 0;
  uint64_t number = 0;
  while (digits < text.size() && is_digit(text[digits])) {
    number = number * 10 + uint32_t(text[digits] - '0');
    // Checked at every digit, so a long run cannot overflow the sum: with limit 999, "1000" fails
    // at its fourth digit. On failure neither the cursor nor *value has changed.
    if (number > limit) return false;
    ++digits;
  }
  if (digits == 0) return false;
  *value = uint32_t(number);
  text.remove_prefix(digits);
  return true;
}

// Skips blanks and returns a view into the same text, leaving the cursor right behind the word:
// "HTTP/1.1 200 OK" gives "HTTP/1.1", then "200", with " OK" left over. Empty when only blanks
// remain.
std::string_view next_word(std::string_view& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return text = {}, std::string_view();
  text.remove_prefix(start);
  size_t end = text.find_first_of(" \t");
  std::string_view word = text.substr(0, end);
  text.remove_prefix(word.size());
  return word;
}

// Stops at 0 instead of wrapping: of 5000 ms, 3800 are left after 1200 and none after 6000.
uint32_t time_left(int64_t start, uint32_t timeout_ms) {
  int64_t spent = vorna_time_elapsed_ms() - start;
  return spent >= int64_t(timeout_ms) ? 0 : uint32_t(timeout_ms - spent);
}

// Lines of one head, within one time-out and one size.
class head_reader {
 public:
  head_reader(vorna_clientstream* stream, uint32_t timeout_ms)
      : stream_(stream), timeout_ms_(timeout_ms), start_(vorna_time_elapsed_ms()), first_(stream->position) {}

  bool line(char** text, int any_lf) {
    if (!vorna_clientstream_read_line(stream_, text, any_lf, time_left(start_, timeout_ms_))) return false;
    // However large the stream's buffer, a head keeps to the size every
    // upstream may count on.
    if (stream_->position - first_ > VORNA_HTTPCLIENT_HEAD_LIMIT) return vorna_fail(ENOSPC);
    return true;
  }

  int header_lines(vorna_nvlist* headers) {
    for (;;) {
      char* text = nullptr;
      // EPIPE with time still left is passed on unchanged; only with the time used up does it
      // become a time-out.
      if (!line(&text, 0)) {
        // The head had begun: its time ran out, whatever the last wait saw.
        if (vorna_error_get() == EPIPE && time_left(start_, timeout_ms_) == 0) vorna_error_set(VORNA_ERROR_TIMEOUT);
        return 0;
      }
      if (*text == '\0') return 1;
      char* name = nullptr;
      char* value = nullptr;
      if (!vorna_httptoken_split_header(text, &name, &value)) return vorna_fail(VORNA_ERROR_SESSION);
      if (!value) continue;
      if (!vorna_httptoken_check_header(name, value)) return vorna_fail(VORNA_ERROR_SESSION);
      // Without a list the lines are still read and checked. Lines added before a later failure
      // stay in the list.
      if (headers && !vorna_nvlist_add(headers, name, value)) return 0;
    }
  }

 private:
  vorna_clientstream* stream_;
  uint32_t timeout_ms_;
  int64_t start_;
  uint32_t first_;
};

}  // namespace

int vorna_httpclient_parse_status_line(const char* line, vorna_httpclient_status* status) {
  if (!line || !status) return vorna_fail(EINVAL);
  std::string_view rest(line);
  std::string_view version = next_word(rest);
  vorna_httpclient_status parsed{};
  if (version.substr(0, 5) != "HTTP/") return vorna_fail(VORNA_ERROR_SESSION);
  version.remove_prefix(5);
  // "HTTP/1.1" leaves ".1" after the major number and nothing after the minor one. "HTTP/1" fails
  // for want of a dot, "HTTP/1.1x" for what is left over. The test for empty must precede the look
  // at the first character.
  bool versioned = take_number(version, 0xFFFF, &parsed.major) && !version.empty() && version[0] == '.' &&
                   (version.remove_prefix(1), take_number(version, 0xFFFF, &parsed.minor)) && version.empty();
  std::string_view code = next_word(rest);
  // The code must fill its whole word: "200" passes, "20" is too small and "200x" has a remainder.
  // The reason phrase is not looked at. *status is written only after all of this has passed.
  if (!versioned || !take_number(code, 999, &parsed.code) || !code.empty() || parsed.code < 100)
    return vorna_fail(VORNA_ERROR_SESSION);
  *status = parsed;
  return 1;
}

int vorna_httpclient_read_status(vorna_clientstream* stream, vorna_httpclient_status* status, vorna_nvlist* headers,
                                 uint32_t timeout_ms) {
  if (!stream || !status) return vorna_fail(EINVAL);
  head_reader reader(stream, timeout_ms);
  char* line = nullptr;
  // Skipped empty lines count towards the time-out and the size limit as well, so a stream of
  // nothing but empty lines still comes to an end.
  do {
    if (!reader.line(&line, 1)) return 0;
  } while (*line == '\0');
  if (!vorna_httpclient_parse_status_line(line, status)) return 0;
  // If this fails, *status has already been filled from the status line.
  return reader.header_lines(headers);
}
