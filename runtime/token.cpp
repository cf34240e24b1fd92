/*
 * Scans NUL-terminated texts byte by byte, with the caller's cursor carrying the position from one
 * call to the next. The loops need no length because the NUL is no digit, no blank and in no
 * separator set, so each of them stops there. The token scanners build on one another: a quoted
 * scan falls back to a word, a word is a run of bytes above 32, and the next_* forms scan first
 * and then write a NUL behind the token. Header names and values are checked against two tables
 * built at compile time. The line reader is the exception: it counts down the bytes remaining
 * instead of looking for a NUL.
 */
#include "runtime/token.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/error.h"

namespace {

// Bytes 9-13 are tab, LF, vertical tab, form feed and CR. The parameter is unsigned so that bytes
// above 127 do not turn negative.
bool is_white_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }
// A set given as a C text can never hold the NUL byte; a null set is empty.
bool in_set(const char* set, unsigned char c) { return set && c && std::strchr(set, c); }

// ---- numbers ----

constexpr int not_a_digit = 99;

// One entry for each byte value, so a lookup needs no range test. Bytes that are no digit hold 99,
// above the largest base of 36, so the single test "digit < base" refuses them as well as digits
// too large for the base.
constexpr std::array<int8_t, 256> digit_values = [] {
  std::array<int8_t, 256> values{};
  values.fill(not_a_digit);
  for (int c = '0'; c <= '9'; ++c) values[c] = int8_t(c - '0');
  // Each letter fills its lower and upper case entry, "a" and "A" giving 10 and "z" and "Z" giving
  // 35.
  for (int c = 'a'; c <= 'z'; ++c) values[c] = values[c - ('a' - 'A')] = int8_t(c - 'a' + 10);
  return values;
}();

int digit_value(char c) { return digit_values[static_cast<unsigned char>(c)]; }

// The prefix counts only with a hex digit behind it. The tests run left to right and stop at a
// NUL, so a text as short as "0" is not read past its end.
bool has_hex_prefix(const char* p) { return p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16; }

// Reads every digit of the base from `digits` on, even past an overflow, so
// that the end lands after the number.
uint64_t read_digits(const char* text, const char* digits, int base, const char** end, uint32_t* overflow) {
  uint64_t value = 0;
  bool overflowed = false;
  const char* p = digits;
  for (int digit; (digit = digit_value(*p)) < base; ++p) {
    // Once a step has overflowed, the short circuit leaves the value alone and the loop only moves
    // on. In base 10, 18446744073709551615 still fits; with a last digit of 6 the multiplication
    // passes and the addition overflows.
    overflowed = overflowed || __builtin_mul_overflow(value, uint64_t(base), &value) ||
                 __builtin_add_overflow(value, uint64_t(digit), &value);
  }
  // Without a digit the end goes back to the very start of the text, before any white space and
  // signs the caller had passed over.
  if (end) *end = p == digits ? text : p;
  if (!overflowed) return value;
  if (overflow) *overflow = 1;
  vorna_error_set(ERANGE);
  return UINT64_MAX;
}

// Clears the outs; false (with EINVAL) for a null text or a base outside
// 2-36 (0 too when the base must be given).
bool start_number(const char* text, const char** end, int base, uint32_t* overflow, bool base_given) {
  // The outs are set before the checks, so a refused call leaves them defined too.
  if (end) *end = text;
  if (overflow) *overflow = 0;
  bool base_ok = (base >= 2 && base <= 36) || (base == 0 && !base_given);
  if (text && base_ok) return true;
  vorna_fail(EINVAL);
  return false;
}

// ---- header tokens ----

const char* give(const char* start, uint64_t n, uint64_t* length) {
  if (length) *length = n;
  return start;
}

bool at_text(const char* const* cursor) { return cursor && *cursor && **cursor; }

using byte_set = std::array<bool, 256>;

// Of the 94 visible bytes 33-126, the 17 separators are taken out again, which leaves 77.
constexpr byte_set token_bytes = [] {
  byte_set bytes{};
  for (int c = 33; c <= 126; ++c) bytes[c] = true;
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) bytes[static_cast<unsigned char>(c)] = false;
  return bytes;
}();

// What a header value may hold: the tab, the visible bytes and the space,
// and every byte above 127; control bytes (CR and LF above all) and DEL
// could end the line early or confuse whoever reads it next.
constexpr byte_set value_bytes = [] {
  byte_set bytes{};
  bytes['\t'] = true;
  for (int c = 32; c <= 126; ++c) bytes[c] = true;
  for (int c = 128; c <= 255; ++c) bytes[c] = true;
  return bytes;
}();

// Four bytes a step under one test: names and values are mostly clean, and
// the branch per byte is what a plain loop spends most on.
bool all_in(std::string_view text, const byte_set& allowed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t at = 0;
  // A text of 10 bytes takes two steps of four, and the loop below tests the last two one by one.
  for (; at + 4 <= text.size(); at += 4) {
    if (!(allowed[bytes[at]] & allowed[bytes[at + 1]] & allowed[bytes[at + 2]] & allowed[bytes[at + 3]]))
      return false;
  }
  for (; at < text.size(); ++at)
    if (!allowed[bytes[at]]) return false;
  return true;
}

// The same for a C text, read up to its NUL without measuring it first.
bool text_all_in(const char* text, const byte_set& allowed) {
  for (const char* p = text; *p; ++p)
    if (!allowed[static_cast<unsigned char>(*p)]) return false;
  return true;
}

// The scan has already moved the cursor past the byte overwritten here, or the token ended at the
// text's own NUL. Either way the next scan does not run into the new NUL early.
char* cut(char* token, uint64_t length) {
  if (token) token[length] = 0;
  return token;
}

}  // namespace

// With base 0, "0x1F" gives 31, "017" gives 15 and "17" gives 17. "0xg" has no valid prefix, so it
// reads as octal "0" and the end lands on the "x".
uint64_t vorna_string_parse_ulong(const char* text, const char** end, int base, uint32_t* overflow) {
  if (!start_number(text, end, base, overflow, false)) return 0;
  const char* p = text;
  while (is_white_space(*p)) ++p;
  while (*p == '+') ++p;
  if ((base == 0 || base == 16) && has_hex_prefix(p)) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading "0" is not skipped, so that a plain "0" still counts as one digit read.
    base = *p == '0' ? 8 : 10;
  }
  return read_digits(text, p, base, end, overflow);
}

// The text is both the start and the first digit position, so " 5" reads nothing: the result is 0
// and the end is the text itself.
uint64_t vorna_string_parse_ulong_strict(const char* text, const char** end, int base, uint32_t* overflow) {
  if (!start_number(text, end, base, overflow, true)) return 0;
  return read_digits(text, text, base, end, overflow);
}

char vorna_httptoken_skip_blanks(const char** cursor) {
  if (!cursor || !*cursor) return 0;
  while (is_blank(**cursor)) ++*cursor;
  return **cursor;
}

// The length is cleared before anything can return null. A null separator set matches nothing,
// which leaves bytes of 32 and below as the only ends.
const char* vorna_httptoken_until(const char** cursor, uint64_t* length, const char* separators) {
  if (length) *length = 0;
  if (!cursor || !*cursor) return nullptr;
  const char* start = *cursor;
  const char* p = start;
  while (static_cast<unsigned char>(*p) > 32 && !in_set(separators, *p)) ++p;
  if (p == start) return nullptr;
  *cursor = p;
  return give(start, p - start, length);
}

const char* vorna_httptoken_word(const char** cursor, uint64_t* length) {
  const char* token = vorna_httptoken_until(cursor, length, nullptr);
  // Just one ending byte is skipped. After "a" in "a  b" the cursor stands on the second space,
  // where another call gives null without moving; callers must skip blanks themselves when runs of
  // them can occur.
  if (token && **cursor) ++*cursor;
  return token;
}

const char* vorna_httptoken_quoted(const char** cursor, uint64_t* length, const char* quotes) {
  if (length) *length = 0;
  if (!at_text(cursor)) return nullptr;
  char quote = **cursor;
  if (!in_set(quotes, quote)) return vorna_httptoken_word(cursor, length);
  const char* start = *cursor + 1;
  const char* close = start;
  while (*close && *close != quote) ++close;
  // For '""' the cursor moves past the opening quote only, so the next call starts at the closing
  // one.
  if (close == start) {
    *cursor = start;
    return nullptr;
  }
  *cursor = *close ? close + 1 : close;
  return give(start, close - start, length);
}

// Unlike the plain quoted scan, any quote byte of the set closes the text, not just the one that
// opened it. Escape bytes stay in the returned piece; removing them is left to the caller.
const char* vorna_httptoken_quoted_escaped(const char** cursor, uint64_t* length, const char* quotes,
                                           const char* separators, char escape) {
  if (length) *length = 0;
  if (!at_text(cursor)) return nullptr;
  if (!in_set(quotes, **cursor)) return vorna_httptoken_until(cursor, length, separators);
  const char* start = *cursor + 1;
  const char* p = start;
  // An escape byte just before the end escapes nothing: the text stops at
  // its NUL.
  while (*p) {
    // The escape is tested before the quote, so in 'a\"b"' the first quote is stepped over and the
    // text is the four bytes 'a\"b'.
    if (*p == escape && p[1]) {
      p += 2;
      continue;
    }
    if (in_set(quotes, *p)) break;
    ++p;
  }
  *cursor = *p ? p + 1 : p;
  return give(start, p - start, length);
}

const char* vorna_httptoken_dquoted(const char** cursor, uint64_t* length) {
  return vorna_httptoken_quoted(cursor, length, "\"");
}

char* vorna_httptoken_next_word(char** cursor) {
  uint64_t length = 0;
  char* token = vorna_httptoken_word(cursor, &length);
  return cut(token, length);
}

// The closing quote is the byte that becomes the NUL. An empty quoted text comes back as null,
// like the end of the text.
char* vorna_httptoken_next_quoted(char** cursor, const char* quotes) {
  uint64_t length = 0;
  char* token = vorna_httptoken_quoted(cursor, &length, quotes);
  return cut(token, length);
}

char* vorna_httptoken_next_dquoted(char** cursor) { return vorna_httptoken_next_quoted(cursor, "\""); }

int vorna_httptoken_is_token(const char* text) { return text && *text && text_all_in(text, token_bytes) ? 1 : 0; }

int vorna_httptoken_is_header_name(const char* text) { return vorna_httptoken_is_token(text); }

int vorna_httptoken_is_valid_name(const char* text) { return vorna_httptoken_is_token(text); }

int vorna_httptoken_is_valid_value(const char* text) { return text && text_all_in(text, value_bytes) ? 1 : 0; }

bool vorna_httptoken_fits_header(std::string_view name, std::string_view value) {
  return !name.empty() && all_in(name, token_bytes) && all_in(value, value_bytes);
}

// A null name or value is skipped, so two nulls pass.
int vorna_httptoken_check_header(const char* name, const char* value) {
  if (name && !vorna_httptoken_is_token(name)) return vorna_fail(EINVAL);
  if (value && !vorna_httptoken_is_valid_value(value)) return vorna_fail(EINVAL);
  return 1;
}

// The line is changed only when a ":" is found. Nothing is trimmed from the name or from the
// value's end: "Host : x" gives the name "Host " with its space, which the token check refuses.
int vorna_httptoken_split_header(char* line, char** name, char** value) {
  if (name) *name = nullptr;
  if (value) *value = nullptr;
  char* colon = line ? std::strchr(line, ':') : nullptr;
  if (!colon) return 0;
  *colon = 0;
  char* start = colon + 1;
  while (is_blank(*start)) ++start;
  if (name) *name = line;
  if (value) *value = *start ? start : nullptr;
  return 1;
}

int vorna_string_read_line(const char** cursor, uint32_t* remaining, char* buffer, int32_t size) {
  if (!cursor || !remaining || !buffer || size <= 0) return vorna_fail(EINVAL);
  buffer[0] = 0;
  if (*remaining == 0) return 0;
  if (!*cursor) return vorna_fail(EINVAL);
  const char* p = *cursor;
  uint32_t left = *remaining;
  // One byte is kept for the NUL. A size of 1 leaves no room, so the line is consumed and an empty
  // text stored.
  uint32_t room = uint32_t(size) - 1;
  uint32_t stored = 0;
  bool line_ended = false;
  while (left > 0 && stored < room && !line_ended) {
    char c = *p++;
    --left;
    line_ended = is_line_end(c);
    if (!line_ended) buffer[stored++] = c;
  }
  // This also takes the line end after a line that filled the buffer exactly: with size 4, "abc"
  // is stored and its LF is consumed here, so the next call does not see an extra empty line.
  while (!line_ended && left > 0) {
    line_ended = is_line_end(*p++);
    --left;
  }
  buffer[stored] = 0;
  char* hash = std::strchr(buffer, '#');
  // In "a#b" the mark belongs to the text and stays. In "x #c" the cut leaves "x " with its space.
  if (hash && (hash == buffer || is_white_space(hash[-1]))) *hash = 0;
  *cursor = p;
  *remaining = left;
  return 1;
}
