// The bytes a dropped text is stored as: Mac OS Roman when it holds every
// character, UTF-16 with a byte-order mark otherwise.
#include "apps/shell/text_encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct encoding_case {
  const char* name;
  std::string utf8;
  std::string stored;
};

const encoding_case encoding_cases[] = {
    {"ASCII stays as it is", "plain text\r\nline 2", "plain text\r\nline 2"},
    {"the empty text", "", ""},
    {"accents of the upper half", "\xC3\x84\xC3\xA9\xC3\xBF", "\x80\x8E\xD8"},
    {"typographic marks", "\xE2\x80\x9C" "q" "\xE2\x80\x9D \xE2\x80\xA6 \xE2\x82\xAC", "\xD2q\xD3 \xC9 \xDB"},
    {"the last byte of the table", "\xCB\x87", "\xFF"},
    {"a character without a Roman byte", "a\xE6\x97\xA5", std::string("\xFF\xFE" "a\0\xE5\x65", 6)},
    {"Latin-1 that Roman lacks (the broken bar)", "\xC2\xA6", std::string("\xFF\xFE\xA6\x00", 4)},
    {"outside the basic plane: a surrogate pair", "\xF0\x9F\x98\x80", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)},
    {"a stray continuation byte", "a\x80" "b", std::string("\xFF\xFE" "a\0\xFD\xFF" "b\0", 8)},
    {"an overlong slash", "\xC0\xAF", std::string("\xFF\xFE\xFD\xFF\xFD\xFF", 6)},
    {"an encoded surrogate", "\xED\xA0\x80", std::string("\xFF\xFE\xFD\xFF\xFD\xFF\xFD\xFF", 8)},
    {"a sequence cut short at the end", "ok\xE2\x82", std::string("\xFF\xFEo\0k\0\xFD\xFF\xFD\xFF", 10)},
};

TEST(text_encoding, a_text_is_stored_in_the_narrowest_form_that_holds_it) {
  for (const encoding_case& c : encoding_cases) EXPECT_EQ(orvane::stored_text_bytes(c.utf8), c.stored) << c.name;
}

std::string utf8_of(char32_t point) {
  if (point < 0x80) return std::string(1, char(point));
  if (point < 0x800) return {char(0xC0 | point >> 6), char(0x80 | (point & 0x3F))};
  return {char(0xE0 | point >> 12), char(0x80 | (point >> 6 & 0x3F)), char(0x80 | (point & 0x3F))};
}

// The table of the upper half: 128 characters of the basic plane, each
// given its own byte.
TEST(text_encoding, each_roman_byte_stands_for_exactly_one_character) {
  std::set<unsigned char> bytes;
  size_t characters = 0;
  for (char32_t point = 0x80; point < 0x10000; ++point) {
    if (point >= 0xD800 && point <= 0xDFFF) continue;
    std::optional<std::string> roman = orvane::mac_roman_from_utf8(utf8_of(point));
    if (!roman) continue;
    ++characters;
    ASSERT_EQ(roman->size(), 1u) << std::hex << uint32_t(point);
    EXPECT_GE(static_cast<unsigned char>((*roman)[0]), 0x80) << std::hex << uint32_t(point);
    bytes.insert(static_cast<unsigned char>((*roman)[0]));
  }
  EXPECT_EQ(characters, 128u);
  EXPECT_EQ(bytes.size(), 128u);
  EXPECT_EQ(orvane::mac_roman_from_utf8("\xE2\x84\xA2\xEF\xA3\xBF\xCB\x98").value_or("none"), "\xAA\xF0\xF9");
}

}  // namespace
