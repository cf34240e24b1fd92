/*
 * Checks how form text is split into the entries of a vorna_nvlist, with and without decoding.
 * Each table case parses into a fresh list, which contents() reads back as ordered pairs, so order
 * and duplicates count as well as values. The error code is cleared before each table parse, so a
 * leftover value cannot pass for the expected one.
 */
#include "runtime/form.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

using namespace std::string_literals;
using pairs = std::vector<std::pair<std::string, std::string>>;

pairs contents(vorna_nvlist* list) {
  pairs out;
  for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
    // adopt() takes over the returned name reference, while the value is only peeked at; both end
    // up as strings in the pair.
    auto name = vorna::ref<vorna_string>::adopt(vorna_nvlist_name_at(list, i));
    out.emplace_back(content(name), vorna_string_view(vorna_nvlist_peek_value_at(list, i)));
  }
  return out;
}

struct form_case {
  std::string text;
  int decode;
  int result;
  pairs entries;
};

TEST(form, pieces_become_entries) {
  // A piece splits at its first '=', so "d=x=y" gives "d" and "x=y". Pieces without a name, such
  // as "=skip", add nothing.
  const std::vector<form_case> cases = {
      {"a=1&b=two+words&&c&=skip&d=x=y", 0, 1, {{"a", "1"}, {"b", "two+words"}, {"c", ""}, {"d", "x=y"}}},
      {"a=%41&b=two+words&n%20m=v%2B&e=", 1, 1, {{"a", "A"}, {"b", "two words"}, {"n m", "v+"}, {"e", ""}}},
      {"&&&", 1, 1, {}},
      {"", 1, 1, {}},
      {"k=%C3%A9&raw=%FF", 1, 1, {{"k", "\xc3\xa9"}, {"raw", "\xff"}}},
      // A piece that does not decode is left out; the others still count.
      {"a=1&b=%G0&c=3", 1, 0, {{"a", "1"}, {"c", "3"}}},
      {"x=%00&y=%", 1, 0, {}},
      {"%zz=1", 0, 1, {{"%zz", "1"}}},
  };
  for (const form_case& c : cases) {
    auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    auto text = make_string(c.text);
    vorna_error_set(0);
    EXPECT_EQ(vorna_http_parse_form(list.get(), text.get(), c.decode), c.result) << c.text;
    EXPECT_EQ(contents(list.get()), c.entries) << c.text;
    // A failed parse reports ERANGE even when other pieces were added.
    EXPECT_EQ(vorna_error_get(), c.result ? 0u : uint32_t(ERANGE)) << c.text;
  }
}

TEST(form, appends_to_what_the_list_holds) {
  auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  vorna_nvlist_add(list.get(), "a", "old");
  auto text = make_string("a=new+one");
  EXPECT_EQ(vorna_http_parse_form_decoded(list.get(), text.get()), 1);
  EXPECT_EQ(contents(list.get()), (pairs{{"a", "old"}, {"a", "new one"}}));
  // Null text counts as nothing to add: the call succeeds and both entries stay.
  EXPECT_EQ(vorna_http_parse_form(list.get(), nullptr, 1), 1);
  EXPECT_EQ(vorna_nvlist_count(list.get()), 2u);
}

TEST(form, null_list_is_refused) {
  auto text = make_string("a=1");
  vorna_error_set(0);
  EXPECT_EQ(vorna_http_parse_form(nullptr, text.get(), 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
