/*
 * Runs number parsing, token scanning, header checks and line reading over tables of inputs,
 * comparing the answers and, where they matter, the position reached and the last error. The error
 * is set to 0 before a call whose error is checked, so that an older one cannot be mistaken for
 * its own. The value check is also compared with nghttp2 on generated samples, and the header
 * check that takes lengths with the one that takes C texts. Calls that cut text in place get
 * writable arrays or copies, never literals.
 */
#include "runtime/token.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Numbers (expected values from python3's int(text, base))

struct number_case {
  const char* text;
  int base;
  uint64_t value;
  // Counted from the start of the text, with blanks, sign and prefix included: "  +0x1F" gives 2 +
  // 1 + 2 + 2 = 7. It is 0 when no digit was read, even if blanks were skipped on the way.
  size_t end;  // offset of the end out
  uint32_t overflow;
};

// Both parsers have the same signature, so one loop serves the two tables.
void expect_numbers(uint64_t (*parse)(const char*, const char**, int, uint32_t*),
                    const std::vector<number_case>& cases) {
  for (const number_case& c : cases) {
    const char* end = nullptr;
    // Neither 0 nor 1, so the parser has to write the flag on success as well as on overflow.
    uint32_t overflow = 7;
    vorna_error_set(0);
    EXPECT_EQ(parse(c.text, &end, c.base, &overflow), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end - c.text, ptrdiff_t(c.end)) << c.text << " base " << c.base;
    EXPECT_EQ(overflow, c.overflow) << c.text << " base " << c.base;
    // Only an overflow sets an error. A text without digits, such as "-5", answers 0 with its end
    // at the start and leaves the error at 0, so callers must look at the end to notice it.
    EXPECT_EQ(vorna_error_get(), c.overflow ? uint32_t(ERANGE) : 0u) << c.text << " base " << c.base;
  }
}

TEST(token_number, parse_ulong_reads_blanks_signs_and_prefixes) {
  // Base 0 picks the base from the prefix: "0755" is octal, 7*64 + 5*8 + 5 = 493. In base 36, "zZ"
  // is 35*36 + 35 = 1295, whatever the case of the letters. After an overflow the value stays at
  // UINT64_MAX but the remaining digits are still consumed, so the end of the long row of nines is
  // 23, at the "x".
  expect_numbers(vorna_string_parse_ulong, {
                                               {"  +0x1F", 0, 31, 7, 0},
                                               {"\t\n ++42abc", 10, 42, 7, 0},
                                               {"0755", 0, 493, 4, 0},
                                               {"089", 0, 0, 1, 0},  // octal stops at the 8
                                               {"0x", 0, 0, 1, 0},   // no hex digit: the "0" alone
                                               {"0xg", 16, 0, 1, 0},
                                               {"0XfF", 16, 255, 4, 0},
                                               {"0x1F", 10, 0, 1, 0},  // a prefix only for bases 0 and 16
                                               {"zZ", 36, 1295, 2, 0},
                                               {"102", 2, 2, 2, 0},
                                               {"-5", 10, 0, 0, 0},
                                               {"   ", 10, 0, 0, 0},
                                               {"", 0, 0, 0, 0},
                                               {"18446744073709551615", 10, UINT64_MAX, 20, 0},
                                               {"ffffffffffffffff", 16, UINT64_MAX, 16, 0},
                                               {"18446744073709551616", 10, UINT64_MAX, 20, 1},
                                               {"99999999999999999999999x", 10, UINT64_MAX, 23, 1},
                                               {"0x10000000000000000", 0, UINT64_MAX, 19, 1},
                                           });
}

TEST(token_number, strict_parse_takes_digits_only) {
  // Blanks and signs stop this form before the first digit, so the end stays at 0. "0x1F" reads as
  // the digit 0 and stops at the "x", even in base 16.
  expect_numbers(vorna_string_parse_ulong_strict, {
                                                      {"1F", 16, 31, 2, 0},
                                                      {"123abc", 10, 123, 3, 0},
                                                      {" 1", 10, 0, 0, 0},
                                                      {"+1", 10, 0, 0, 0},
                                                      {"0x1F", 16, 0, 1, 0},
                                                      {"18446744073709551616", 10, UINT64_MAX, 20, 1},
                                                  });
}

TEST(token_number, bad_base_or_text_is_refused) {
  // The strict form also refuses base 0, which the other form accepts as a request to go by the
  // prefix.
  struct bad {
    uint64_t (*parse)(const char*, const char**, int, uint32_t*);
    const char* text;
    int base;
  } cases[] = {{vorna_string_parse_ulong, "12", 1},        {vorna_string_parse_ulong, "12", 37},
               {vorna_string_parse_ulong, "12", -1},       {vorna_string_parse_ulong, nullptr, 10},
               {vorna_string_parse_ulong_strict, "12", 0}, {vorna_string_parse_ulong_strict, "12", 37}};
  for (const bad& c : cases) {
    // Starts at an unrelated text, so the refusal must set it back to the input, which is null in
    // the row with a null text. The overflow pointer passed below is null, so it is optional at
    // least on this path.
    const char* end = "x";
    vorna_error_set(0);
    EXPECT_EQ(c.parse(c.text, &end, c.base, nullptr), 0u) << c.base;
    EXPECT_EQ(end, c.text);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
}

// ---------------------------------------------------------------------------
// Scanners

using scanner = std::function<const char*(const char**, uint64_t*)>;

// A null result and an empty token are different answers. For two quotes in a row, the escaped
// form gives an empty token and moves past both, while the quoted form gives null and moves past
// the first quote only.
struct scan_case {
  const char* name;
  scanner scan;
  std::string text;
  std::optional<std::string> token;  // nullopt: a null result
  size_t cursor;                     // where the cursor is left
};

TEST(token_scan, tokens_and_cursor_moves) {
  // These lambdas fix the character set and so give scanners with different parameters one
  // signature for the table. They keep only the pointer to the set, which is fine for string
  // literals.
  auto until = [](const char* set) {
    return [set](const char** c, uint64_t* n) { return vorna_httptoken_until(c, n, set); };
  };
  auto quoted = [](const char* set) {
    return [set](const char** c, uint64_t* n) { return vorna_httptoken_quoted(c, n, set); };
  };
  // The arguments are the quotes, then the bytes that end an unquoted token, then the escape byte.
  auto escaped = [](const char** c, uint64_t* n) { return vorna_httptoken_quoted_escaped(c, n, "\"'", ";,", '\\'); };
  scanner word = [](const char** c, uint64_t* n) { return vorna_httptoken_word(c, n); };
  scanner dquoted = [](const char** c, uint64_t* n) { return vorna_httptoken_dquoted(c, n); };
  // The cursor rules differ. The until form stops on the separator, so "abc;def" leaves it at 3,
  // while the word form also steps over the blank, so "abc def" leaves it at 4. Leading blanks are
  // not skipped and give null. The escaped form keeps the escape byte in the token: the first such
  // row yields a, backslash, quote, b, and its cursor is at 6, just past the closing quote.
  const std::vector<scan_case> cases = {
      {"until", until(";"), "abc;def", "abc", 3},
      {"until", until(";"), ";def", std::nullopt, 0},
      {"until", until(";"), " abc", std::nullopt, 0},
      {"until", until(""), "a\x7f\x80\xff b", "a\x7f\x80\xff", 4},
      {"until", until(nullptr), "a\x01", "a", 1},
      {"word", word, "abc def", "abc", 4},
      {"word", word, "abc\tdef", "abc", 4},
      {"word", word, "abc", "abc", 3},
      {"word", word, "  abc", std::nullopt, 0},
      {"word", word, "", std::nullopt, 0},
      {"quoted", quoted("\""), "\"a b\" c", "a b", 5},
      {"quoted", quoted("\"'"), "'x'", "x", 3},
      {"quoted", quoted("\"'"), "\"a'b\"", "a'b", 5},  // only the same quote closes
      {"quoted", quoted("\""), "\"\" rest", std::nullopt, 1},
      {"quoted", quoted("\""), "\"abc", "abc", 4},
      {"quoted", quoted("\""), "\"", std::nullopt, 1},
      {"quoted", quoted("\""), "plain word", "plain", 6},
      {"quoted", quoted("\""), "", std::nullopt, 0},
      {"dquoted", dquoted, "\"v\";", "v", 3},
      {"escaped", escaped, "\"a\\\"b\" x", "a\\\"b", 6},
      {"escaped", escaped, "\"a'b\"", "a", 3},  // any quote of the set closes
      {"escaped", escaped, "\"\"", "", 2},
      {"escaped", escaped, "\"ab\\", "ab\\", 4},  // a final escape stops at the end
      {"escaped", escaped, "tok;rest", "tok", 3},
      {"escaped", escaped, ";rest", std::nullopt, 0},
      {"escaped", escaped, "", std::nullopt, 0},
  };
  for (const scan_case& c : cases) {
    const char* cursor = c.text.c_str();
    // A token is not NUL-terminated here, so this length is what bounds it. The 99 is longer than
    // any token in the table and shows up if the scanner does not write it.
    uint64_t length = 99;
    const char* token = c.scan(&cursor, &length);
    std::string what = c.name + (": " + testing::PrintToString(c.text));
    if (c.token) {
      // An ASSERT, because the next line would build a string from a null pointer.
      ASSERT_NE(token, nullptr) << what;
      EXPECT_EQ(std::string(token, length), *c.token) << what;
    } else {
      EXPECT_EQ(token, nullptr) << what;
    }
    // Checked for null results too, since a caller goes on from wherever the cursor was left.
    EXPECT_EQ(size_t(cursor - c.text.c_str()), c.cursor) << what;
  }
}

TEST(token_scan, skip_blanks_answers_the_byte_reached) {
  const char* text = " \t x";
  EXPECT_EQ(vorna_httptoken_skip_blanks(&text), 'x');
  EXPECT_STREQ(text, "x");
  const char* end = " \t";
  // Reaching the end of the text answers 0, the NUL byte itself, the same answer as for a null
  // cursor.
  EXPECT_EQ(vorna_httptoken_skip_blanks(&end), 0);
  // The cast settles the pointer type: the call is also used with a char** cursor, so a bare
  // nullptr would not say which is meant.
  EXPECT_EQ(vorna_httptoken_skip_blanks(static_cast<const char**>(nullptr)), 0);
}

TEST(token_scan, next_forms_cut_tokens_in_place) {
  // An array and not a pointer to a literal, because the next forms end each word by writing into
  // the line.
  char line[] = "GET /x HTTP/1.1";
  char* cursor = line;
  std::vector<std::string> words;
  while (char* word = vorna_httptoken_next_word(&cursor)) words.emplace_back(word);
  EXPECT_EQ(words, (std::vector<std::string>{"GET", "/x", "HTTP/1.1"}));

  char quoted[] = "\"a b\" c 'd'";
  // One cursor runs through calls of different kinds. After "a b" it stands behind the closing
  // quote, the blank is skipped to reach "c", the unquoted word is taken together with the blank
  // after it, and then 'd' is read as quoted. At the end of the line the answer is null.
  cursor = quoted;
  EXPECT_STREQ(vorna_httptoken_next_dquoted(&cursor), "a b");
  EXPECT_EQ(vorna_httptoken_skip_blanks(&cursor), 'c');
  EXPECT_STREQ(vorna_httptoken_next_quoted(&cursor, "'"), "c");
  EXPECT_STREQ(vorna_httptoken_next_quoted(&cursor, "'"), "d");
  EXPECT_EQ(vorna_httptoken_next_quoted(&cursor, "'"), nullptr);
}

// ---------------------------------------------------------------------------
// Header checks

TEST(token_check, names_are_tokens) {
  for (const char* good : {"Host", "X-Custom_1", "!#$%&'*+-.^_`|~", "a"}) {
    EXPECT_EQ(vorna_httptoken_is_token(good), 1) << good;
    EXPECT_EQ(vorna_httptoken_is_header_name(good), 1) << good;
    EXPECT_EQ(vorna_httptoken_is_valid_name(good), 1) << good;
  }
  // The two bytes after "caf" are above 127: they are refused in a name, although a value may hold
  // such bytes.
  std::vector<std::string> bad = {"", "a b", "a\tb", "a\"b", "\x7f", "caf\xc3\xa9", "a\x01"};
  // The separator stands between two valid letters, so it alone can be the cause of the refusal.
  for (char separator : std::string("(),/:;<=>?@[\\]{}")) bad.push_back("a"s + separator + "b");
  for (const std::string& text : bad) EXPECT_EQ(vorna_httptoken_is_token(text.c_str()), 0) << text;
  EXPECT_EQ(vorna_httptoken_is_token(nullptr), 0);
}

TEST(token_check, values_allow_tab_visible_and_high_bytes) {
  struct value_case {
    const char* text;
    int valid;
  } cases[] = {{"", 1},      {"text/html; q=0.5", 1},
               {"a\tb", 1},  {"\x80\xff", 1},
               {"a\rb", 0},  {"a\nb", 0},
               {"\x7f", 0},  {"\x01", 0},
               {" lead", 1}, {nullptr, 0}};
  // Carriage return and line feed are refused because they would end the header line inside a
  // value. An empty value is valid, a null one is not.
  for (const value_case& c : cases)
    EXPECT_EQ(vorna_httptoken_is_valid_value(c.text), c.valid) << testing::PrintToString(c.text);
}

// The value check is our own table; nghttp2's check (which the HTTP/2 side
// keeps using) must agree with it on every byte, wherever it stands, and on
// texts that mix them. The NUL byte ends a C text, so it is left out.
bool nghttp2_accepts(const std::string& value) {
  // nghttp2 takes unsigned bytes with a length and answers nonzero for a valid value.
  return nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size()) != 0;
}

std::vector<std::string> value_samples() {
  std::vector<std::string> samples = {"", " ", "\t", "a b", " lead", "trail ", "\t\t"};
  // Each byte value from 1 to 255 is tried alone, last, first, in the middle and doubled, so a
  // check that treats the first or last byte differently is caught. That makes 255 * 5 = 1275
  // samples.
  for (int c = 1; c < 256; ++c) {
    std::string byte(1, char(c));
    for (const std::string& sample : {byte, "x" + byte, byte + "x", "ab" + byte + "cd", byte + byte})
      samples.push_back(sample);
  }
  // The fixed seed repeats the same texts from run to run, so a failure can be reproduced. The
  // distributions are not fixed by the C++ standard, so another standard library may produce other
  // texts.
  std::mt19937 random(20261218);
  // `pick` gives 0 one time in ten, and then the character may be any byte from 1 to 255;
  // otherwise it is printable, 32 to 126. A text of 24 characters thus has two or three such free
  // bytes on average.
  std::uniform_int_distribution<int> length(0, 24), byte(1, 255), printable(32, 126), pick(0, 9);
  for (int n = 0; n < 20000; ++n) {
    std::string text(size_t(length(random)), ' ');
    // Mostly printable, as real values are, so that a refusal sits anywhere.
    for (char& c : text) c = char(pick(random) == 0 ? byte(random) : printable(random));
    samples.push_back(text);
  }
  return samples;
}

TEST(token_check, value_check_agrees_with_nghttp2) {
  for (const std::string& value : value_samples()) {
    bool expected = nghttp2_accepts(value);
    EXPECT_EQ(vorna_httptoken_is_valid_value(value.c_str()) == 1, expected) << testing::PrintToString(value);
    // The name is a valid one, so the value alone decides the answer.
    EXPECT_EQ(vorna_httptoken_fits_header("Name", value), expected) << testing::PrintToString(value);
  }
}

// The form with lengths refuses and accepts exactly what the C-text form
// does, for names as for values.
TEST(token_check, fits_header_agrees_with_check_header) {
  // The samples serve as names too, each paired with a valid "v" or "n" so that only one side can
  // be refused. They hold no NUL byte, so the C text and the text with a length cover the same
  // bytes.
  for (const std::string& text : value_samples()) {
    bool name_ok = vorna_httptoken_check_header(text.c_str(), "v") == 1;
    EXPECT_EQ(vorna_httptoken_fits_header(text, "v"), name_ok) << testing::PrintToString(text);
    bool value_ok = vorna_httptoken_check_header("n", text.c_str()) == 1;
    EXPECT_EQ(vorna_httptoken_fits_header("n", text), value_ok) << testing::PrintToString(text);
  }
}

TEST(token_check, check_header_checks_what_is_given) {
  // A null name or value counts as not given and is skipped, so two nulls pass. An empty name is
  // given and is refused. "Bad:" fails for its colon even though there is no value to check.
  struct header_case {
    const char* name;
    const char* value;
    int ok;
  } cases[] = {{"Host", "x", 1},     {nullptr, "x", 1},        {"Host", nullptr, 1}, {nullptr, nullptr, 1},
               {"Bad Name", "x", 0}, {"Host", "a\r\nb: c", 0}, {"", "x", 0},         {"Bad:", nullptr, 0}};
  for (const header_case& c : cases) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_httptoken_check_header(c.name, c.value), c.ok) << testing::PrintToString(c.name);
    // A refusal sets EINVAL, and a passing check leaves the error as it was.
    EXPECT_EQ(vorna_error_get(), c.ok ? 0u : uint32_t(EINVAL)) << testing::PrintToString(c.name);
  }
}

TEST(token_check, split_header_cuts_at_the_first_colon) {
  // Blanks after the colon are dropped: "Host:   example" gives "example", and a value of blanks
  // only becomes null, not an empty text. Blanks around the name stay, so " Name " comes back
  // whole and is not checked here. Later colons belong to the value.
  struct split_case {
    const char* line;
    int ok;
    const char* name;
    const char* value;
  } cases[] = {
      {"Host:   example", 1, "Host", "example"},
      {"X-Empty:", 1, "X-Empty", nullptr},
      {"X: \t ", 1, "X", nullptr},
      {" Name :v", 1, " Name ", "v"},
      {"a:b: c", 1, "a", "b: c"},
      {"no colon", 0, nullptr, nullptr},
  };
  for (const split_case& c : cases) {
    // The call takes a writable line, so each row gets a copy of its own.
    std::string line = c.line;
    // Both outs start non-null, so the nulls expected for "no colon" and for missing values must
    // have been written by the call.
    char* name = line.data();
    char* value = line.data();
    EXPECT_EQ(vorna_httptoken_split_header(line.data(), &name, &value), c.ok) << c.line;
    // Wrapped in optionals so that a null can be compared with a text without reading through it.
    EXPECT_EQ(name ? std::optional<std::string>(name) : std::nullopt,
              c.name ? std::optional<std::string>(c.name) : std::nullopt)
        << c.line;
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt,
              c.value ? std::optional<std::string>(c.value) : std::nullopt)
        << c.line;
  }
  char* name = nullptr;
  EXPECT_EQ(vorna_httptoken_split_header(nullptr, &name, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Line reader

std::vector<std::string> read_lines(const std::string& input, uint32_t count, int32_t size) {
  std::vector<std::string> lines;
  const char* cursor = input.data();
  uint32_t remaining = count;
  // The extra last byte lies outside the size given to the reader and must still be '?' at the
  // end, which shows a write past the buffer.
  std::vector<char> buffer(size_t(size) + 1, '?');
  while (vorna_string_read_line(&cursor, &remaining, buffer.data(), size) == 1) {
    lines.emplace_back(buffer.data());
    // Cursor and count must move together: bytes consumed plus bytes left always make the full
    // count.
    EXPECT_EQ(size_t(cursor - input.data()) + remaining, count) << input;
    // Each line uses up at least one byte, so there can be no more lines than input bytes; "\n"
    // gives one line for one byte. Beyond that the loop would never end.
    if (lines.size() > input.size() + 1) break;  // a reader that stopped consuming
  }
  EXPECT_EQ(remaining, 0u) << input;
  EXPECT_EQ(buffer[size], '?') << "written past the buffer for " << input;
  return lines;
}

TEST(token_read_line, lines_comments_and_long_lines) {
  struct line_case {
    std::string input;
    int32_t size;
    std::vector<std::string> lines;
  };
  // A carriage return and a line feed each end a line, so "\r\n" adds an empty one. A "#" starts a
  // comment at the start of a line or after a blank, and the blank before it stays: "x=1 # note"
  // gives "x=1 ". With size 4 a line keeps 3 characters and its NUL, and the rest is dropped, so
  // "abcdefg" gives "abc". Size 1 has room for the NUL only, so each line comes out empty.
  const std::vector<line_case> cases = {
      {"x=1 # note\r\ny", 64, {"x=1 ", "", "y"}},
      {"a#b", 64, {"a#b"}},
      {"#only\nz", 64, {"", "z"}},
      {"\t#tab\n", 64, {"\t"}},
      {"a#b # c", 64, {"a#b # c"}},  // only the first "#" is looked at
      {"", 64, {}},
      {"\n", 64, {""}},
      {"line\n", 64, {"line"}},
      {"a\r\r\nb", 64, {"a", "", "", "b"}},
      {"abcdefg\nxy", 4, {"abc", "xy"}},
      {"abc\ndef", 4, {"abc", "def"}},  // the line end of a full buffer is still consumed
      {"abcdefg", 4, {"abc"}},
      {"abc\r\ndef", 4, {"abc", "", "def"}},
      {"ab\ncd", 1, {"", ""}},
  };
  for (const line_case& c : cases)
    EXPECT_EQ(read_lines(c.input, uint32_t(c.input.size()), c.size), c.lines) << testing::PrintToString(c.input);
}

TEST(token_read_line, stops_at_the_remaining_count) {
  // The count bounds the input, not the NUL: 5 bytes are "abc", the line feed and "d", so "ef" is
  // never read.
  EXPECT_EQ(read_lines("abc\ndef", 5, 64), (std::vector<std::string>{"abc", "d"}));
}

TEST(token_read_line, refuses_unusable_buffers) {
  const char* cursor = "abc";
  uint32_t remaining = 3;
  char buffer[4];
  vorna_error_set(0);
  EXPECT_EQ(vorna_string_read_line(&cursor, &remaining, buffer, 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_read_line(&cursor, &remaining, nullptr, 4), 0);
  // Neither refusal may consume input, so the caller can try again with a usable buffer.
  EXPECT_EQ(remaining, 3u);
}

}  // namespace
