/*
 * Runs the comparison callbacks the way the runtime's arrays use them, as the match function of
 * vorna_array_find. A test fills an array that owns its elements, then searches it with a path or
 * an address and expects the index of the first fitting element, or -1. The first string test
 * calls the comparison directly, to pin its result before the searches build on it.
 */
#include "runtime/callbacks.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/array.h"
#include "runtime/ipaddr.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

// The callbacks take their flags in the pointer-sized context argument; widening to uintptr_t
// first makes the cast one between equal sizes.
void* flags_of(uint32_t flags) { return reinterpret_cast<void*>(uintptr_t(flags)); }

// The array releases its elements, so the tests push new strings and ranges and keep no reference.
vorna::ref<vorna_array> owned_array() {
  return vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
}

TEST(string_less, compares_under_the_flags_given) {
  struct less_case {
    const char* a;
    const char* b;
    uint32_t flags;
    int result;
  };
  const less_case cases[] = {
      {"a", "b", 0, 1},
      {"b", "a", 0, 0},
      {"a", "a", 0, 0},
      {"A", "a", 0, 1},
      {"A", "a", VORNA_STRING_NOCASE, 0},
  };
  for (const less_case& c : cases) {
    auto a = make_string(c.a), b = make_string(c.b);
    EXPECT_EQ(vorna_string_less(a.get(), b.get(), flags_of(c.flags)), c.result) << c.a << " " << c.b;
  }
}

// How the rule lists search their path patterns.
TEST(string_less, finds_the_rule_covering_a_path) {
  auto rules = owned_array();
  for (const char* pattern : {"/private", "*.cgi", "/docs/"})
    ASSERT_EQ(vorna_array_push(rules.get(), vorna_string_new(pattern)), 1);
  struct find_case {
    const char* path;
    int64_t index;
  };
  // A prefix must end at a path component: "/private" covers "/private/notes.txt" but not
  // "/privateer".
  const find_case cases[] = {
      {"/private", 0}, {"/private/notes.txt", 0}, {"/PRIVATE/x", 0}, {"/privateer", -1},
      {"/bin/run.CGI", 1}, {"/docs/a.html", 2}, {"/docs", -1}, {"/other", -1},
  };
  const uint32_t path_rules = VORNA_STRING_FILENAME | VORNA_STRING_PREFIX | VORNA_STRING_WILDCARD;
  ASSERT_EQ(path_rules, 28u);
  for (const find_case& c : cases) {
    auto path = make_string(c.path);
    EXPECT_EQ(vorna_array_find(rules.get(), vorna_string_less, path.get(), flags_of(path_rules)), c.index) << c.path;
  }
}

TEST(iprange_mismatch, finds_the_range_holding_an_address) {
  auto ranges = owned_array();
  for (const char* range : {"10.0.0.0/8", "192.0.2.10-192.0.2.20", "2001:db8::/32"})
    ASSERT_EQ(vorna_array_push(ranges.get(), vorna_iprange_new(range)), 1) << range;
  struct find_case {
    const char* address;
    int64_t index;
  };
  const find_case cases[] = {
      {"10.1.2.3", 0}, {"192.0.2.15", 1}, {"192.0.2.21", -1}, {"2001:db8::1", 2}, {"11.0.0.1", -1},
  };
  for (const find_case& c : cases) {
    auto address = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_new());
    ASSERT_EQ(vorna_ipaddr_parse(address.get(), c.address), 1) << c.address;
    EXPECT_EQ(vorna_array_find(ranges.get(), vorna_iprange_mismatch, address.get(), nullptr), c.index) << c.address;
  }
}

}  // namespace
