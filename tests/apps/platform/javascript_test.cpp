/*
 * Checks that text put into a script stays one single-quoted literal, and that a call is built
 * from such literals.
 */
#include "apps/platform/javascript.h"

#include <gtest/gtest.h>

namespace {

struct literal_case {
  const char* text;
  const char* literal;
};

// Every character that could end the literal or its line is escaped;
// everything else, other non-ASCII text included, passes unchanged.
const literal_case literal_cases[] = {
    {"", "''"},
    {"orvane://open?id=4", "'orvane://open?id=4'"},
    {"it's", "'it\\'s'"},
    {"say \"hi\"", "'say \\\"hi\\\"'"},
    {"C:\\path\\", "'C:\\\\path\\\\'"},
    {"\\'", "'\\\\\\''"},
    {"line\nbreak\rreturn", "'line\\nbreak\\rreturn'"},
    {"a\u2028b\u2029c", "'a\\u2028b\\u2029c'"},
    {"caf\u00e9 \u20ac \u2027 \u202a", "'caf\u00e9 \u20ac \u2027 \u202a'"},
    {"');alert(1);('", "'\\');alert(1);(\\''"},
    {"\xE2\x80", "'\xE2\x80'"},
};

// The last case holds the first two of the three bytes of U+2028; cut short there, they pass
// unchanged.
TEST(javascript, string_literals_escape_what_ends_them) {
  for (const literal_case& c : literal_cases)
    EXPECT_EQ(orvane::javascript_string_literal(c.text), c.literal) << c.text;
}

TEST(javascript, calls_take_each_argument_as_one_literal) {
  // The comma, space and semicolon are added by the call; quotes inside an argument are escaped.
  EXPECT_EQ(orvane::javascript_call("application.setCurrentPageInfo", {"Bob's \"page\"", "http://x/?a='1'"}),
            "application.setCurrentPageInfo('Bob\\'s \\\"page\\\"', 'http://x/?a=\\'1\\'');");
  // No arguments leave the parentheses empty.
  EXPECT_EQ(orvane::javascript_call("f", {}), "f();");
}

}  // namespace
