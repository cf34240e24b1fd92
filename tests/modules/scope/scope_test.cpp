/*
 * Checks how scope patterns match paths, how the order settles overlaps between the deny and allow
 * lists, and how a scope is read from configuration. The first two tests call the matching
 * routines directly with objects made by matches and list_of. The scope_reading fixture loads XML,
 * puts the cursor on the module's element and keeps the lists, the order and the cursor's final
 * path for the assertions.
 */
#include "modules/scope/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/conf_fixture.h"
#include "runtime/array.h"
#include "runtime/string.h"

namespace {

using array_ref = vorna::ref<vorna_array>;
using string_ref = vorna::ref<vorna_string>;

array_ref new_list() { return array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr)); }

array_ref list_of(const std::vector<std::string>& patterns) {
  array_ref list = new_list();
  for (const std::string& pattern : patterns) vorna_scope_add_pattern(pattern.c_str(), list.get());
  return list;
}

// The pattern goes to the matcher as written, without passing through vorna_scope_add_pattern, so
// a trailing slash is tested as it stands.
bool matches(const char* pattern, const char* path) {
  string_ref p = string_ref::adopt(vorna_string_new(pattern)), q = string_ref::adopt(vorna_string_new(path));
  return vorna_scope_path_matches(p.get(), q.get());
}

TEST(scope_patterns, prefixes_and_wildcards_ignore_case) {
  // A pattern covers its own path and what lies below it, but ends at a slash: "/docs" takes
  // "/docs/" and not "/docsx". The empty pattern matches the empty path and not "/x".
  struct row {
    const char* pattern;
    const char* path;
    bool match;
  } rows[] = {
      {"/docs", "/docs", true},         {"/docs", "/DOCS/a", true},      {"/docs", "/docs/", true},
      {"/docs", "/docsx", false},       {"/docs/*.TXT", "/docs/a.txt", true}, {"/docs/*.txt", "/docs/a.html", false},
      {"/", "/anything/at/all", true},  {"", "", true},                  {"", "/x", false},
      {"/a/", "/a/b", true},            {"/a/", "/ab", false},
  };
  for (const row& r : rows) EXPECT_EQ(matches(r.pattern, r.path), r.match) << r.pattern << " ~ " << r.path;
}

TEST(scope_patterns, order_decides_what_empty_and_overlapping_lists_admit) {
  // The list named last in the order wins, and a path in neither list gets the opposite of the
  // first. "/a/private/x" is in both lists and is refused under allow-deny; "/a/open" is in both
  // and is admitted under deny-allow.
  struct row {
    std::vector<std::string> deny, allow;
    uint32_t order;
    const char* path;
    int inside;
  } rows[] = {
      {{}, {}, VORNA_SCOPE_ALLOW_DENY, "/a", 0},
      {{}, {}, VORNA_SCOPE_DENY_ALLOW, "/a", 1},
      {{"/a/private"}, {"/a"}, VORNA_SCOPE_ALLOW_DENY, "/a/private/x", 0},
      {{"/a/private"}, {"/a"}, VORNA_SCOPE_ALLOW_DENY, "/a/public", 1},
      {{"/a"}, {"/a/open"}, VORNA_SCOPE_DENY_ALLOW, "/a/open", 1},
      {{"/a"}, {"/a/open"}, VORNA_SCOPE_DENY_ALLOW, "/a/shut", 0},
      {{"/a"}, {}, VORNA_SCOPE_DENY_ALLOW, "/b", 1},
  };
  for (const row& r : rows) {
    array_ref deny = list_of(r.deny), allow = list_of(r.allow);
    string_ref path = string_ref::adopt(vorna_string_new(r.path));
    EXPECT_EQ(vorna_scope_allows(path.get(), deny.get(), allow.get(), r.order), r.inside) << r.path;
  }
}

class scope_reading : public vorna_test::conf_test {
 protected:
  // Reads the scope of <m>...</m>; the lists as read and the order.
  int read(const std::string& inside_module) {
    load("<root><m>" + inside_module + "</m></root>");
    vorna_conf_enter_path(&cursor, "root/m", 0);
    // A mark that shows whether the reader wrote the order or left it alone.
    order = 7;
    int result = vorna_scope_read(&cursor, deny.get(), allow.get(), &order);
    // Taken on failure too, to show that the cursor is back on the module's element.
    after = current_path();
    return result;
  }
  static std::vector<std::string> texts(vorna_array* list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < vorna_array_count(list); ++i)
      out.push_back(vorna_test::text_of(static_cast<vorna_string*>(vorna_array_get(list, i))));
    return out;
  }
  // Made once per test, so a second read in the same test adds to the lists of the first.
  array_ref deny = new_list(), allow = new_list();
  uint32_t order = 0;
  std::string after;
};

TEST_F(scope_reading, reads_both_lists_and_the_order_and_leaves_the_element) {
  ASSERT_EQ(read("<scope><allow><path>/docs/</path><path>/pub</path></allow>"
                 "<deny><path>/docs/secret</path></deny><order>da</order></scope>"),
            1);
  // The trailing slash of "/docs/" is dropped on reading, and the paths keep their order.
  EXPECT_EQ(texts(allow.get()), (std::vector<std::string>{"/docs", "/pub"}));
  EXPECT_EQ(texts(deny.get()), (std::vector<std::string>{"/docs/secret"}));
  EXPECT_EQ(order, VORNA_SCOPE_DENY_ALLOW);
  EXPECT_EQ(after, "root/m");
}

TEST_F(scope_reading, a_missing_scope_changes_nothing_and_a_bad_order_fails) {
  ASSERT_EQ(read("<other/>"), 1);
  EXPECT_EQ(order, 7u);
  ASSERT_EQ(read("<scope><order>xy</order></scope>"), 0);
  EXPECT_EQ(order, 7u);
  EXPECT_EQ(after, "root/m");
  // Exactly one error after both reads means that the missing scope recorded none.
  ASSERT_EQ(vorna_test::recorded_errors().size(), 1u);
  EXPECT_NE(vorna_test::recorded_errors()[0].find("Bad value"), std::string::npos);
}

}  // namespace
