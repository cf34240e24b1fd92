/*
 * Feeds text to read_json and checks the tree of values that comes back, or that nothing comes
 * back. The accepted documents cover the kinds of value, the escapes and the lookup of members by
 * name. The refused ones show that the reader takes strict JSON only, with the whole text being a
 * single value.
 */
#include "apps/helper/json_reader.h"

#include <gtest/gtest.h>

namespace {

using orvane::read_json;
using kind = orvane::script_value::kind;

TEST(json_reader_test, reads_the_values_of_a_document) {
  std::optional<orvane::script_value> v =
      read_json(" {\"a\": [1, -2.5e1, true, false, null], \"b\": {\"c\": \"x\\\"y\\\\z\\/\\n\\u00e9\\ud83d\\ude00\"},"
                " \"a2\": []}\n");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->type, kind::dictionary);
  const orvane::script_value* a = v->member("a");
  ASSERT_TRUE(a && a->type == kind::array && a->items.size() == 5);
  EXPECT_EQ(a->items[0].number, 1);
  EXPECT_EQ(a->items[1].number, -25);
  EXPECT_TRUE(a->items[2].boolean);
  EXPECT_EQ(a->items[3].type, kind::boolean);
  EXPECT_EQ(a->items[4].type, kind::null);
  ASSERT_TRUE(v->member("b") && v->member("b")->member_text("c"));
  EXPECT_EQ(*v->member("b")->member_text("c"), "x\"y\\z/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->member("a2")->type, kind::array);
}

TEST(json_reader_test, a_member_keeps_its_name_past_nested_members) {
  std::optional<orvane::script_value> v = read_json(R"({"outer": {"inner": 1}, "next": 2})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->member("outer") && v->member("outer")->member("inner"));
  EXPECT_TRUE(v->member("next"));
  EXPECT_FALSE(v->member("inner"));
}

TEST(json_reader_test, refuses_what_is_not_exactly_one_json_value) {
  const char* refused[] = {
      "",
      "   ",
      "[1, 2",
      "[1 2]",
      "[\"a\" \"b\"]",
      "{\"a\" 1}",
      "{\"a\": 1 \"b\": 2}",
      "{\"a\"}",
      "{\"a\":}",
      "{1: 2}",
      "[1,]",
      "[,1]",
      "[1,,2]",
      "{\"a\": 1,}",
      "[] []",
      "[]x",
      "[tru]",
      "[nul]",
      "[01]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[+1]",
      "[\"\\x\"]",
      "[\"\\ud83d\"]",
      "[\"\\ude00\"]",
      "[\"tab\there\"]",
      "[1]\n]",
      "\"unterminated",
  };
  for (const char* text : refused) EXPECT_FALSE(read_json(text)) << text;
  // The length of 7 keeps the zero byte and what follows it. Without it the string would end after
  // "[1]" and be accepted.
  EXPECT_FALSE(read_json(std::string("[1]\0[2]", 7)));
}

TEST(json_reader_test, deep_nesting_is_refused_not_followed) {
  // Following 100000 levels by recursion could exhaust the stack, so the reader needs a depth
  // limit. It must lie somewhere from 100 up, as the second text is accepted.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(read_json(deep));
  std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(read_json(shallow));
}

}  // namespace
