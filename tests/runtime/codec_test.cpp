/*
 * Pins the exact bytes, result codes and error numbers of the text codecs: Base64, percent and
 * form encoding, HTML escaping and the UTF conversions. Most tests walk a table of rows, building
 * fresh strings for a row so that no result leaks into the next. Appending codecs start from a
 * destination that already holds text, which shows both that they append and that a failure leaves
 * the old content alone. The cursor converters work on raw ranges instead, so a small harness
 * records how far they moved through source and target.
 */
#include "runtime/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

using namespace std::string_literals;

// The 16-bit units stored in a byte range, read without assuming alignment.
std::vector<uint16_t> units_of(std::string_view bytes) {
  // The division drops a trailing odd byte, and the copy then takes whole units only.
  std::vector<uint16_t> units(bytes.size() / 2);
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

// The units go out in the machine's own byte order, the same order units_of reads back.
std::string bytes_of(const std::vector<uint16_t>& units) {
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

// One text in, what an appending codec adds for it.
struct text_case {
  std::string text;
  std::string expected;
};

// Checks an appending codec against a table. The "old:" already in the destination must survive in
// front of the new text, so a codec that overwrites fails here. The assertion on the result ends
// this helper at the first failing row.
void expect_appends(int (*append)(vorna_string*, const vorna_string*), const std::vector<text_case>& cases) {
  for (const text_case& c : cases) {
    auto source = make_string(c.text);
    auto destination = make_string("old:");
    ASSERT_EQ(append(destination.get(), source.get()), 1) << testing::PrintToString(c.text);
    EXPECT_EQ(content(destination), "old:" + c.expected) << testing::PrintToString(c.text);
  }
}

// Runs a call that must fail and checks the error it leaves.
void expect_failure(const char* what, const std::function<int()>& call, uint32_t error) {
  // Cleared first, so the error read afterwards must come from this call and not from an earlier
  // one.
  vorna_error_set(0);
  EXPECT_EQ(call(), 0) << what;
  EXPECT_EQ(vorna_error_get(), error) << what;
}

// ---------------------------------------------------------------------------
// Base64 (expected texts from python3's base64 module and base64(1))

TEST(codec_base64, append_forms) {
  // Bytes are kept as std::string because some rows hold NULs; their s suffix keeps the full
  // length where a plain literal would stop at the first NUL. As an example of the bit split, "Ma"
  // is 010011 010110 0001, filled up with two zero bits to the values 19, 22 and 4, which are T, W
  // and E. The bytes FB FF give 62, 63 and 60, so they reach the two characters in which the
  // alphabets differ.
  struct row {
    std::string bytes;
    int pad;
    int url_safe;
    const char* expected;
  } rows[] = {
      {"Man", 1, 0, "TWFu"},
      {"Ma", 1, 0, "TWE="},
      {"Ma", 0, 0, "TWE"},
      {"M", 1, 0, "TQ=="},
      {"M", 0, 0, "TQ"},
      {"\xFB\xFF", 1, 0, "+/8="},
      {"\xFB\xFF", 0, 1, "-_8"},
      {"\xFB\xFF", 1, 1, "-_8="},
      {"any carnal pleasure.", 1, 0, "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
      {"\x00\x01\x02\xFD\xFE\xFF\x00"s, 1, 1, "AAEC_f7_AA=="},
      {"\x00\x01\x02\xFD\xFE\xFF\x00"s, 0, 0, "AAEC/f7/AA"},
  };
  for (const row& r : rows) {
    // The last argument must make no difference to the text for these inputs, so a row is run with
    // both values.
    for (int whole_groups : {0, 1}) {
      auto destination = make_string("x:");
      ASSERT_EQ(vorna_codec_base64_append(destination.get(), r.bytes.data(), r.bytes.size(), r.pad, r.url_safe,
                                          whole_groups),
                1);
      EXPECT_EQ(content(destination), "x:"s + r.expected) << r.expected << " whole groups " << whole_groups;
    }
  }
}

TEST(codec_base64, encode_and_decode_all_byte_values) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // 40 bytes are 13 groups of three and one byte over, hence the "==" at the end.
  auto source = make_string(all.substr(0, 40));
  auto encoded = make_string("");
  ASSERT_EQ(vorna_codec_base64_encode(encoded.get(), source.get()), 1);
  EXPECT_EQ(content(encoded), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==");

  // Three sizes in a row cover the three possible remainders: 254 leaves two bytes over, 255 none
  // and 256 one.
  for (size_t size : {254u, 255u, 256u}) {
    auto original = make_string(all.substr(0, size));
    auto text = make_string("");
    auto decoded = make_string("");
    ASSERT_EQ(vorna_codec_base64_encode(text.get(), original.get()), 1);
    // Padded output rounds up to whole groups of four: 254 and 255 bytes both give 340 characters,
    // 256 bytes give 344.
    EXPECT_EQ(vorna_string_length(text.get()), (size + 2) / 3 * 4);
    ASSERT_EQ(vorna_codec_base64_decode(decoded.get(), text.get()), 1);
    EXPECT_EQ(content(decoded), all.substr(0, size)) << size;
  }
}

TEST(codec_base64, decode_skips_what_is_not_in_the_alphabet) {
  // Characters outside the alphabet, "=" included, are passed over and the rest is read as one run
  // of 6-bit values. So "TQ==TWFu" decodes as TQTWFu: 36 bits make the four bytes 4D 04 D6 16, and
  // the last four bits are dropped. In "-_8" just the 8 remains, and its six bits do not fill a
  // byte.
  expect_appends(vorna_codec_base64_decode, {
      {"TW Fu\n", "Man"},
      {"TQ==", "M"},
      {"TWE", "Ma"},
      {"-_8", ""},  // the URL-safe characters are not decoded; one left-over character gives nothing
      {"TWFu\tTWE=\r\n", "ManMa"},
      {"TQ==TWFu", "M\x04\xD6\x16"},  // padding does not restart the groups
      {"\xFFTW\x80" "Fu", "Man"},
      {"TWFu\0TWFu"s, "Man"},  // stops at the first NUL
      {"====", ""},
  });
}

TEST(codec_base64, empty_sources_and_bad_destinations) {
  auto destination = make_string("keep");
  auto empty = make_string("");
  // Nothing to encode counts as success. A zero length, a null pointer even with length 5, a null
  // source string and an empty one must all return 1 and leave the destination as it is.
  EXPECT_EQ(vorna_codec_base64_append(destination.get(), "abc", 0, 1, 0, 0), 1);
  EXPECT_EQ(vorna_codec_base64_append(destination.get(), nullptr, 5, 1, 0, 0), 1);
  EXPECT_EQ(vorna_codec_base64_encode(destination.get(), nullptr), 1);
  EXPECT_EQ(vorna_codec_base64_encode(destination.get(), empty.get()), 1);
  EXPECT_EQ(vorna_codec_base64_decode(destination.get(), nullptr), 1);
  EXPECT_EQ(content(destination), "keep");

  // From here on the calls are refused with EINVAL: a null destination, or a source that shares
  // its bytes with the destination.
  expect_failure("append to null", [] { return vorna_codec_base64_append(nullptr, "a", 1, 1, 0, 0); }, EINVAL);
  expect_failure("encode into itself", [&] { return vorna_codec_base64_encode(destination.get(), destination.get()); },
                 EINVAL);
  expect_failure("decode into itself", [&] { return vorna_codec_base64_decode(destination.get(), destination.get()); },
                 EINVAL);
  // The destination's own bytes would move while it grows.
  expect_failure("append own bytes",
                 [&] { return vorna_codec_base64_append(destination.get(), destination->data, 4, 1, 0, 0); }, EINVAL);
  // Neither the empty sources nor the refused calls have touched the text.
  EXPECT_EQ(content(destination), "keep");
}

// ---------------------------------------------------------------------------
// Percent forms (expected encodings from python3's urllib.parse.quote with
// the same set of kept characters)

TEST(codec_percent, encode) {
  // Holds the ASCII characters from 1 to 127, so the expected text shows exactly which ones are
  // kept. Besides letters and digits these are ! ' ( ) * - . / _ and ~.
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii += char(c);
  // Bytes from 0x80 up are escaped one by one, whatever character they belong to, and the hex
  // digits come out in upper case.
  expect_appends(vorna_codec_percent_encode, {
      {"a b/\xC3\xA9", "a%20b/%C3%A9"},
      {"\x80\xFF\x7F ", "%80%FF%7F%20"},
      {ascii,
       "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F%20!%22%23%24%25%"
       "26'()*%2B%2C-./0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvw"
       "xyz%7B%7C%7D~%7F"},
  });
  // The lambda makes its own string and passes it as both source and destination, which must be
  // refused.
  expect_failure("into itself", [] {
    auto s = make_string("a");
    return vorna_codec_percent_encode(s.get(), s.get());
  }, EINVAL);
}

TEST(codec_percent, decode) {
  // Decoding works in place and is all or nothing. In "ab%4g" the text before the bad escape is
  // sound, yet the string must come back unchanged. Hex digits are accepted in either case, and
  // "+" turns into a space in the form variant alone.
  struct row {
    std::string text;
    bool form;  // "+" as a space
    int result;
    std::string expected;  // the text itself after a failure
  } rows[] = {
      {"a+b%2B", true, 1, "a b+"},
      {"a+b%2B", false, 1, "a+b+"},
      {"a%20b/%C3%A9", false, 1, "a b/\xC3\xA9"},
      {"%c3%a9%C3%A9", false, 1, "\xC3\xA9\xC3\xA9"},
      {"%25%32%35", false, 1, "%25"},  // decoded once, not again
      {"", true, 1, ""},
      {"100%", false, 0, "100%"},
      {"%4", true, 0, "%4"},
      {"%zz", false, 0, "%zz"},
      {"ab%4g", false, 0, "ab%4g"},
      {"%%41", false, 0, "%%41"},
      {"x+%00", true, 0, "x+%00"},  // an escaped NUL would cut the text
      {"/dir/a+b.txt", false, 1, "/dir/a+b.txt"},  // nothing to decode
      {"/dir/a+b.txt", true, 1, "/dir/a b.txt"},
  };
  for (const row& r : rows) {
    auto string = make_string(r.text);
    // Reset per row, so a success can be checked to leave the error at 0.
    vorna_error_set(0);
    int result = r.form ? vorna_codec_form_decode(string.get()) : vorna_codec_percent_decode(string.get());
    EXPECT_EQ(result, r.result) << r.text;
    EXPECT_EQ(content(string), r.expected) << r.text;
    // Decoding shortens the text, so the terminator must move with it: "a+b%2B" shrinks from six
    // characters to four, and index 4 must then hold the NUL.
    EXPECT_EQ(vorna_string_text(string.get())[vorna_string_length(string.get())], 0);
    EXPECT_EQ(vorna_error_get(), r.result ? 0u : uint32_t(ERANGE)) << r.text;
  }
  // A string made from a null pointer and a null string have nothing to decode, which counts as
  // success.
  auto without_buffer = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  EXPECT_EQ(vorna_codec_percent_decode(without_buffer.get()), 1);
  EXPECT_EQ(vorna_codec_form_decode(nullptr), 1);
}

TEST(codec_percent, encoding_then_decoding_gives_every_byte_back) {
  std::string bytes;
  // Starts at 1 because the decoder refuses %00, so a NUL could not make the round trip.
  for (int c = 1; c < 256; ++c) bytes += char(c);
  auto source = make_string(bytes);
  auto encoded = make_string("");
  ASSERT_EQ(vorna_codec_percent_encode(encoded.get(), source.get()), 1);
  ASSERT_EQ(vorna_codec_percent_decode(encoded.get()), 1);
  EXPECT_EQ(content(encoded), bytes);
}

// ---------------------------------------------------------------------------
// HTML escaping

TEST(codec_html, escape) {
  // The escaper does not look for entities that are already there: the "&" of "&amp;" is escaped
  // again. Backslashes and bytes outside ASCII pass through unchanged.
  expect_appends(vorna_codec_html_escape, {
      {"x<y&z", "x&lt;y&amp;z"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
      {"\\<b>\\", "\\&lt;b&gt;\\"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  });
  expect_failure("null destination", [] {
    auto s = make_string("<");
    return vorna_codec_html_escape(nullptr, s.get());
  }, EINVAL);
}

// ---------------------------------------------------------------------------
// UTF-8 validity and counting (the lenient answers agree with python3's
// decoder except for encoded surrogates, which only the strict check bars)

TEST(codec_utf, validity_and_character_count) {
  // What the character count returns for invalid text, since 0 is already the right answer for an
  // empty string.
  constexpr uint32_t invalid = VORNA_UTF_INVALID_COUNT;
  // The lenient code is 1 for valid text, 2 when the text ends inside a sequence and 3 for bytes
  // that can't be UTF-8. Strict mode also rejects encoded surrogates and characters above U+FFFF,
  // which is why some rows have code 1 but are not strictly valid.
  struct row {
    std::string bytes;
    int code;       // of the lenient check
    bool strict_valid;
    uint32_t counted;  // characters counted up to the failure
  } rows[] = {
      {"h\xC3\xA9llo", 1, true, 5},
      {"", 1, true, 0},
      {"a\0b"s, 1, true, 3},
      {"\xC2\x80", 1, true, 1},
      {"\xE0\xA0\x80", 1, true, 1},
      {"\xEF\xBF\xBF", 1, true, 1},
      {"\xED\x9F\xBF", 1, true, 1},
      {"\xED\xA0\x80", 1, false, 1},        // encoded surrogate
      {"\xF0\x90\x80\x80", 1, false, 1},    // above U+FFFF
      {"\xF4\x8F\xBF\xBF", 1, false, 1},
      {"ab\xC3", 2, false, 2},
      {"\xE2\x82", 2, false, 0},
      {"\xF8\x88\x80\x80\x80", 3, false, 0},
      {"\xC0\x80", 3, false, 0},
      {"\xC1\xBF", 3, false, 0},
      {"\xE0\x80\x80", 3, false, 0},
      {"\xF4\x90\x80\x80", 3, false, 0},
      {"\xF5\x80\x80\x80", 3, false, 0},
      {"a\x80", 3, false, 1},
      {"\xF4" "A\x80\x80", 3, false, 0},  // an ASCII byte is no continuation byte, after 0xF4 too
  };
  for (const row& r : rows) {
    auto string = make_string(r.bytes);
    // The low-level functions take a begin and an end pointer, so NULs inside the text are
    // ordinary characters to them: "a\0b" counts as three.
    auto* begin = reinterpret_cast<const uint8_t*>(r.bytes.data());
    auto* end = begin + r.bytes.size();
    EXPECT_EQ(vorna_utf8_validate(begin, end, 0), r.code) << testing::PrintToString(r.bytes);
    EXPECT_EQ(vorna_utf_is_valid(string.get(), 0), r.code == 1) << testing::PrintToString(r.bytes);
    EXPECT_EQ(vorna_utf_is_valid(string.get(), VORNA_UTF_STRICT), r.strict_valid) << testing::PrintToString(r.bytes);
    // A start value that no row expects, so a count left unwritten shows up, also where the right
    // count is 0.
    uint32_t counted = 12345;
    EXPECT_EQ(vorna_utf8_count(begin, end, &counted), r.code) << testing::PrintToString(r.bytes);
    EXPECT_EQ(counted, r.counted) << testing::PrintToString(r.bytes);
    // The string form gives no partial count. For "ab\xC3" the cursor form reports 2 with code 2,
    // while this one returns the invalid marker.
    EXPECT_EQ(vorna_utf_char_count(string.get()), r.code == 1 ? r.counted : invalid) << testing::PrintToString(r.bytes);
  }
  // A null string behaves like an empty one: valid, with no characters.
  EXPECT_EQ(vorna_utf_is_valid(nullptr, VORNA_UTF_STRICT), 1);
  EXPECT_EQ(vorna_utf_char_count(nullptr), 0u);
}

TEST(codec_utf, legality_of_one_sequence) {
  const uint8_t e_acute[] = {0xC3, 0xA9};
  // This form takes the length from the lead byte, 0xC3 meaning two bytes, and checks that they
  // fit before the end pointer.
  EXPECT_EQ(vorna_utf8_is_legal_at(e_acute, e_acute + 2), 1);
  EXPECT_EQ(vorna_utf8_is_legal_at(e_acute, e_acute + 1), 0);  // would pass the end
  EXPECT_EQ(vorna_utf8_is_legal_at(e_acute, e_acute), 0);
  // Here the caller states the length. 0 and 5 are turned down, as a UTF-8 sequence has one to
  // four bytes.
  EXPECT_EQ(vorna_utf8_is_legal(e_acute, 2), 1);
  EXPECT_EQ(vorna_utf8_is_legal(e_acute, 5), 0);
  EXPECT_EQ(vorna_utf8_is_legal(e_acute, 0), 0);
}

// ---------------------------------------------------------------------------
// Appending conversions

TEST(codec_utf, to_latin1) {
  // A character fits Latin-1 up to U+00FF: C3 A9 is U+00E9 and becomes the byte E9, while E2 82 AC
  // is U+20AC and needs the replacement. A replacement of 0 means there is none, so such a
  // character makes the call fail. Malformed input fails even with a replacement, and the valid
  // "a" before it is not appended either.
  struct row {
    std::string utf8;
    uint8_t replacement;
    int result;
    std::string expected;  // appended after "old:"
  } rows[] = {
      {"\xC3\xA9\xE2\x82\xAC", '?', 1, "\xE9?"},  // python3: encode('latin-1', errors='replace')
      {"a\xC3\xA9", '?', 1, "a\xE9"},
      {"\xC3\xBF\xC2\x80", '?', 1, "\xFF\x80"},
      {"a\0\0"s, '?', 1, "a"},       // NUL bytes that end the output are dropped
      {"\0a"s, '?', 1, "\0a"s},
      {"\xED\xA0\x80", '?', 1, "?"},
      {"\xE2\x82\xAC", 0, 0, ""},    // no replacement: unrepresentable
      {"a\xC3", '?', 0, ""},
      {"a\x80", '?', 0, ""},
  };
  for (const row& r : rows) {
    auto destination = make_string("old:");
    vorna_error_set(0);
    EXPECT_EQ(vorna_utf_append_latin1(destination.get(), r.utf8.data(), r.utf8.size(), 0, r.replacement), r.result)
        << testing::PrintToString(r.utf8);
    EXPECT_EQ(content(destination), "old:" + r.expected) << testing::PrintToString(r.utf8);
    // Must hold after a failure too, when whatever the call did to the buffer has to be undone.
    EXPECT_EQ(vorna_string_text(destination.get())[vorna_string_length(destination.get())], 0);
    EXPECT_EQ(vorna_error_get(), r.result ? 0u : uint32_t(ERANGE));
  }
}

TEST(codec_utf, from_latin1) {
  auto destination = make_string("");
  // Bytes from 0x80 up become two each, so these four bytes grow to seven: E9 turns into C3 A9, FF
  // into C3 BF and 80 into C2 80.
  ASSERT_EQ(vorna_utf_append_from_latin1(destination.get(), "A\xE9\xFF\x80", 4), 1);
  EXPECT_EQ(content(destination), "A\xC3\xA9\xC3\xBF\xC2\x80");  // python3: decode('latin-1').encode()
  EXPECT_EQ(vorna_utf_is_valid(destination.get(), VORNA_UTF_STRICT), 1);
  expect_failure("null destination", [] { return vorna_utf_append_from_latin1(nullptr, "A", 1); }, EINVAL);
}

TEST(codec_utf, utf16_from_utf8) {
  // The output ends with a zero unit that belongs to the string's content, so "A" and the euro
  // sign give three units, six bytes. Zero units inside the text are kept. Strict mode turns the
  // replaced or passed-through characters of lenient mode into failures.
  struct row {
    std::string utf8;
    uint32_t flags;
    uint32_t error;  // 0: success
    std::vector<uint16_t> units;
  } rows[] = {
      {"A\xE2\x82\xAC", 0, 0, {0x41, 0x20AC, 0}},
      {"a\0b"s, 0, 0, {0x61, 0, 0x62, 0}},
      {"\xF0\x9D\x84\x9E", 0, 0, {0x20, 0}},  // outside the BMP: a space
      {"\xF0\x9D\x84\x9E", VORNA_UTF_STRICT, ERANGE, {}},
      {"\xED\xA0\x80", 0, 0, {0xD800, 0}},
      {"\xED\xA0\x80", VORNA_UTF_STRICT, ERANGE, {}},
      // The terminating NUL is read as part of an unfinished sequence, which
      // makes it illegal rather than incomplete...
      {"a\xC3", 0, ERANGE, {}},
      // ...unless the lead byte announces more bytes than even the NUL gives.
      {"\xF8\x88", 0, ENOENT, {}},
  };
  for (const row& r : rows) {
    // The odd prefix puts the units at an odd offset of the buffer.
    auto destination = make_string("x");
    vorna_error_set(0);
    int result = vorna_utf_append_utf16_from_utf8(destination.get(), r.utf8.data(), r.utf8.size(), r.flags);
    EXPECT_EQ(result, r.error ? 0 : 1) << testing::PrintToString(r.utf8);
    EXPECT_EQ(vorna_error_get(), r.error) << testing::PrintToString(r.utf8);
    // After a failure the expected units are empty, so just the "x" may remain.
    EXPECT_EQ(content(destination), "x" + bytes_of(r.units)) << testing::PrintToString(r.utf8);
    // The byte terminator comes on top of the zero unit and is not part of the length.
    EXPECT_EQ(vorna_string_text(destination.get())[vorna_string_length(destination.get())], 0);
  }

  auto source = make_string("\xC3\xA9t\xC3\xA9");
  auto destination = make_string("");
  ASSERT_EQ(vorna_utf_string_to_utf16(destination.get(), source.get(), 0), 1);
  // Compared as units, so the result does not depend on the machine's byte order.
  EXPECT_EQ(units_of(vorna_string_view(destination.get())), (std::vector<uint16_t>{0xE9, 0x74, 0xE9, 0}));
  expect_failure("into itself", [&] { return vorna_utf_string_to_utf16(source.get(), source.get(), 0); }, EINVAL);
}

TEST(codec_utf, utf8_from_utf16) {
  // D834 DD1E joins to 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E, which takes four bytes in UTF-8.
  // 7FF and 800 sit on either side of the step from two bytes to three. A surrogate without its
  // partner is encoded by itself in lenient mode and makes strict mode fail, apart from a high one
  // at the very end.
  struct row {
    std::vector<uint16_t> units;
    uint32_t flags;
    int result;
    std::string expected;
  } rows[] = {
      {{0x41, 0xD834, 0xDD1E}, VORNA_UTF_STRICT, 1, "A\xF0\x9D\x84\x9E"},
      {{0x7FF, 0x800, 0xFFFF}, 0, 1, "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {{0x41, 0x20AC, 0, 0}, 0, 1, "A\xE2\x82\xAC"},  // trailing zero units are dropped
      {{0xDC00}, 0, 1, "\xED\xB0\x80"},
      {{0xDC00}, VORNA_UTF_STRICT, 0, ""},
      {{0xD834, 0x41}, 0, 1, "\xED\xA0\xB4" "A"},
      {{0xD834, 0x41}, VORNA_UTF_STRICT, 0, ""},
      {{0x41, 0xD834}, VORNA_UTF_STRICT, 1, "A\xED\xA0\xB4"},  // a high surrogate in the last unit stays
  };
  for (const row& r : rows) {
    std::string data = "?" + bytes_of(r.units);  // units at an odd address
    auto destination = make_string("old:");
    vorna_error_set(0);
    // The length is given in bytes, not in units; the leading "?" is skipped and not counted.
    EXPECT_EQ(vorna_utf_append_utf8_from_utf16(destination.get(), data.data() + 1, data.size() - 1, r.flags), r.result)
        << r.expected;
    EXPECT_EQ(content(destination), "old:" + r.expected);
    EXPECT_EQ(vorna_error_get(), r.result ? 0u : uint32_t(ERANGE));
  }
  auto destination = make_string("");
  // Three bytes: one whole unit and half of another.
  std::string odd = bytes_of({0x41}) + "\x42";
  ASSERT_EQ(vorna_utf_append_utf8_from_utf16(destination.get(), odd.data(), odd.size(), 0), 1);
  EXPECT_EQ(content(destination), "A");  // a trailing odd byte is no unit
}

// ---------------------------------------------------------------------------
// Cursor converters

// What one converter call did: its code, the source units it took, and what
// it wrote.
struct cursor_outcome {
  // The three results are compared together, so a right code with a wrong stopping place still
  // fails. Written units are widened to 32 bits, which lets one type serve targets of 8, 16 and 32
  // bits.
  int code;
  size_t consumed;
  std::vector<uint32_t> written;
  bool operator==(const cursor_outcome&) const = default;
};

// GoogleTest finds this function by the argument's type and uses it in failure messages, where it
// would otherwise print the raw bytes of the struct.
void PrintTo(const cursor_outcome& o, std::ostream* out) {
  *out << "code " << o.code << ", consumed " << o.consumed << ", wrote " << testing::PrintToString(o.written);
}

// Calls a converter once on a source and a target with the given room. Source and Target have to
// be named by the caller; the rest is deduced. The extra arguments carry the replacement byte that
// the Latin-1 converter takes after the strict flag.
template <class Source, class Target, class Converter, class... Extra>
cursor_outcome run_cursor(Converter converter, std::vector<Source> source, size_t room, int strict, Extra... extra) {
  // One element more than the converter is told about, filled with a marker. A write past the end
  // changes the marker and is caught below instead of damaging other memory.
  std::vector<Target> target(room + 1, Target(0x5A));
  // The converter moves both pointers forward, and their distance from the start is what was
  // consumed and written.
  const Source* from = source.data();
  Target* to = target.data();
  int code = converter(&from, source.data() + source.size(), &to, target.data() + room, strict, extra...);
  EXPECT_EQ(target[room], Target(0x5A)) << "wrote past the target's end";
  return {code, size_t(from - source.data()), std::vector<uint32_t>(target.data(), to)};
}

// Drops the literal's terminating NUL, which a converter would otherwise take for one more
// character.
std::vector<uint8_t> utf8(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(codec_utf, cursor_converters) {
  // When a converter stops early, what it wrote before stays and the source points at the sequence
  // that failed, so a caller can go on from there. With room for three bytes, 0x41 is written, but
  // 0x20AC needs three more and is left whole: one unit consumed, one byte written. The
  // unrepresentable case differs: the source is already past the character, 1 + 3 = 4 bytes in.
  struct row {
    const char* what;
    // Wrapped in a function because the rows call differently typed instances of run_cursor.
    std::function<cursor_outcome()> run;
    cursor_outcome expected;
  } rows[] = {
      {"utf8 to utf16, target full: source at the sequence",
       [] { return run_cursor<uint8_t, uint16_t>(vorna_utf8_to_utf16, utf8("a\xE2\x82\xAC"), 1, 0); },
       {VORNA_UTF_TARGET_EXHAUSTED, 1, {'a'}}},
      {"utf8 to utf16, incomplete",
       [] { return run_cursor<uint8_t, uint16_t>(vorna_utf8_to_utf16, utf8("a\xE2\x82"), 4, 0); },
       {VORNA_UTF_SOURCE_EXHAUSTED, 1, {'a'}}},
      {"utf8 to utf16, illegal",
       [] { return run_cursor<uint8_t, uint16_t>(vorna_utf8_to_utf16, utf8("a\x80" "b"), 4, 0); },
       {VORNA_UTF_SOURCE_ILLEGAL, 1, {'a'}}},
      {"utf8 to utf16, strict outside the BMP",
       [] { return run_cursor<uint8_t, uint16_t>(vorna_utf8_to_utf16, utf8("a\xF0\x9D\x84\x9E"), 4, 1); },
       {VORNA_UTF_SOURCE_ILLEGAL, 1, {'a'}}},
      {"utf8 to utf32 checks no surrogates even when strict",
       [] {
         // Seven bytes in, two values out: a three-byte surrogate and a four-byte character, both
         // accepted although strict is set.
         return run_cursor<uint8_t, uint32_t>(vorna_utf8_to_utf32, utf8("\xED\xA0\x80\xF0\x9D\x84\x9E"), 4, 1);
       },
       {VORNA_UTF_OK, 7, {0xD800, 0x1D11E}}},
      {"utf8 to utf32, target full",
       [] { return run_cursor<uint8_t, uint32_t>(vorna_utf8_to_utf32, utf8("ab"), 1, 0); },
       {VORNA_UTF_TARGET_EXHAUSTED, 1, {'a'}}},
      {"utf8 to latin1 without replacement: source after the character",
       [] { return run_cursor<uint8_t, uint8_t>(vorna_utf8_to_latin1, utf8("a\xE2\x82\xAC" "b"), 4, 0, uint8_t(0)); },
       {VORNA_UTF_UNREPRESENTABLE, 4, {'a'}}},
      {"utf8 to latin1 with replacement",
       [] { return run_cursor<uint8_t, uint8_t>(vorna_utf8_to_latin1, utf8("\xC3\xA9\xE2\x82\xAC"), 4, 0, uint8_t('#')); },
       {VORNA_UTF_OK, 5, {0xE9, '#'}}},
      {"utf16 to utf8, target too small for the whole sequence",
       [] { return run_cursor<uint16_t, uint8_t>(vorna_utf16_to_utf8, {0x41, 0x20AC}, 3, 0); },
       {VORNA_UTF_TARGET_EXHAUSTED, 1, {0x41}}},
      {"utf16 to utf32 joins a pair",
       [] { return run_cursor<uint16_t, uint32_t>(vorna_utf16_to_utf32, {0xD834, 0xDD1E, 0x41}, 4, 1); },
       {VORNA_UTF_OK, 3, {0x1D11E, 0x41}}},
      {"utf16 to utf32, strict lone low surrogate",
       [] { return run_cursor<uint16_t, uint32_t>(vorna_utf16_to_utf32, {0x41, 0xDC00}, 4, 1); },
       {VORNA_UTF_SOURCE_ILLEGAL, 1, {0x41}}},
      {"utf16 to utf32, lenient lone surrogates",
       [] { return run_cursor<uint16_t, uint32_t>(vorna_utf16_to_utf32, {0xDC00, 0xD834, 0x41}, 4, 0); },
       {VORNA_UTF_OK, 3, {0xDC00, 0xD834, 0x41}}},
      {"utf32 to utf16 outside the BMP: a space",
       [] { return run_cursor<uint32_t, uint16_t>(vorna_utf32_to_utf16, {0x41, 0x10000}, 4, 0); },
       {VORNA_UTF_OK, 2, {0x41, 0x20}}},
      {"utf32 to utf16, strict",
       [] { return run_cursor<uint32_t, uint16_t>(vorna_utf32_to_utf16, {0x41, 0x10000}, 4, 1); },
       {VORNA_UTF_SOURCE_ILLEGAL, 1, {0x41}}},
      {"utf32 to utf16, strict surrogate",
       [] { return run_cursor<uint32_t, uint16_t>(vorna_utf32_to_utf16, {0xDFFF}, 4, 1); },
       {VORNA_UTF_SOURCE_ILLEGAL, 0, {}}},
      {"utf32 to utf8 lengths (python3's encoder), too large a value as a space",
       [] {
         // The values need 1, 2, 3, 4 and 4 bytes, and the last becomes a one-byte space: 15
         // bytes, well within the 32 allowed.
         return run_cursor<uint32_t, uint8_t>(vorna_utf32_to_utf8, {0x41, 0x7FF, 0xFFFF, 0x1F600, 0x10FFFF, 0x200000},
                                              32, 0);
       },
       {VORNA_UTF_OK, 6, {0x41, 0xDF, 0xBF, 0xEF, 0xBF, 0xBF, 0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF, 0x20}}},
      {"utf32 to utf8, lenient surrogate",
       [] { return run_cursor<uint32_t, uint8_t>(vorna_utf32_to_utf8, {0xD800}, 4, 0); },
       {VORNA_UTF_OK, 1, {0xED, 0xA0, 0x80}}},
      {"utf32 to utf8, strict surrogate",
       [] { return run_cursor<uint32_t, uint8_t>(vorna_utf32_to_utf8, {0x41, 0xD800}, 4, 1); },
       {VORNA_UTF_SOURCE_ILLEGAL, 1, {0x41}}},
  };
  for (const row& r : rows) EXPECT_EQ(r.run(), r.expected) << r.what;
}

}  // namespace
