/*
 * Checks the conversions that text passes through on its way to and from scripts: base64 encoding,
 * the test for well-formed UTF-8 and the trimming of white space. Each is a plain function of its
 * input, so tables of samples suffice.
 */
#include "apps/helper/text_codecs.h"

#include <gtest/gtest.h>

#include "apps/platform/utf8.h"

namespace {

TEST(text_codecs_test, base64_follows_the_standard_alphabet_and_padding) {
  // The last sample gives its length because it holds a zero byte, at which a bare literal would
  // end.
  struct encoding {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"Zo\xc3\xab \"q\"\n", "Wm/DqyAicSIK"},
      {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const encoding& c : cases) EXPECT_EQ(orvane::base64_encoded(c.bytes), c.text) << c.text;
}

TEST(text_codecs_test, only_well_formed_utf8_counts_as_text) {
  struct sample {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // a continuation byte alone
      {"\xff", false},
  };
  // Printed in escaped form, since a failing sample may not be readable text.
  for (const sample& c : cases) EXPECT_EQ(orvane::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(text_codecs_test, trimming_removes_white_space_and_line_ends_at_both_ends_only) {
  // Spaces inside the path must survive.
  EXPECT_EQ(orvane::trimmed("/a path/with spaces.sh\n"), "/a path/with spaces.sh");
  EXPECT_EQ(orvane::trimmed(" \t\r\n/x y\r\n\n"), "/x y");
  EXPECT_EQ(orvane::trimmed("\n\n"), "");
}

}  // namespace
