/*
 * Row tables run the console's path and name helpers on fixed input and compare the results. One
 * helper turns a name into a form that fits in a single path segment and another turns it back;
 * the splitter relies on that form when it cuts a path into names and arguments. The rest covers
 * the loopback check of a host header, the order of two configuration paths, and lists of host
 * names in ASCII. The tests share no state, and refs adopt the strings and arrays that the C-style
 * calls return.
 */
#include "console/conutil.h"

#include <gtest/gtest.h>

#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using vorna::console::escape_name;
using vorna::console::split_console_path;
using vorna::console::unescape_name;

// Escaping works on bytes, so a two-byte UTF-8 letter gives two "$" groups with lower-case hex
// digits. "_" is escaped too, since a bare one starts an argument in a console path.
TEST(conutil, escape_and_unescape_names) {
  struct row {
    const char* plain;
    const char* escaped;
  } rows[] = {
      {"host", "host"},
      {"/a", "$2fa"},
      {"a.b_c", "a$2eb$5fc"},
      {"$ '\"\\", "$24$20$27$22$5c"},
      {"\xc3\xa9", "$c3$a9"},
      {"\x7f", "$7f"},
      {"a%41#b?c", "a$2541$23b$3fc"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(escape_name(r.plain), r.escaped) << r.plain;
    EXPECT_EQ(unescape_name(r.escaped).value_or("<bad>"), r.plain) << r.escaped;
  }
  EXPECT_EQ(unescape_name("$2F").value_or("<bad>"), "/") << "either case";
  // A "$" needs two hex digits after it; too few, or a letter beyond f, fails the whole name.
  for (const char* bad : {"$", "$2", "$zz", "a$g1"}) EXPECT_FALSE(unescape_name(bad)) << bad;
}

// The name must match in full, in either case, and the port must equal the given one. Without a
// port the scheme's default counts: 80, or 443 with TLS. The 75535 row guards against 16-bit
// wrap-around, as 75535 - 65536 = 9999.
TEST(conutil, only_loopback_host_headers_reach_a_console_without_credentials) {
  struct row {
    const char* host;
    uint16_t port;
    bool tls;
    bool loopback;
  } rows[] = {
      {"127.0.0.1:9999", 9999, false, true},
      {"LocalHost:9999", 9999, false, true},
      {"[::1]:9999", 9999, false, true},
      {"localhost", 80, false, true},
      {"localhost", 443, true, true},
      {"attacker.example:9999", 9999, false, false},
      {"localhost.attacker.example:9999", 9999, false, false},
      {"127.0.0.2:9999", 9999, false, false},
      {"localhost:8080", 9999, false, false},
      {"localhost", 9999, false, false},
      {"localhost:", 9999, false, false},
      {"localhost:9999x", 9999, false, false},
      {"localhost:75535", 9999, false, false},
      {"[::1]", 9999, false, false},
      {"", 9999, false, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(vorna::console::host_names_loopback(r.host, r.port, r.tls), r.loopback) << r.host << " " << r.port;
}

// The leading slash gives a first pair with an empty name, and further empty segments are dropped.
// Names are unescaped after the split, so "$2fa" stays one segment named "/a". A bad escape leaves
// an empty name but keeps the arguments.
TEST(conutil, url_grammar) {
  struct row {
    const char* path;
    std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
  } rows[] = {
      {"/", {{"", {}}}},
      {"/console/language", {{"", {}}, {"console", {}}, {"language", {}}}},
      {"//hosts//host@2/", {{"", {}}, {"hosts", {}}, {"host@2", {}}}},
      {"/a_b_c", {{"", {}}, {"a", {"b", "c"}}}},
      {"/$2fa", {{"", {}}, {"/a", {}}}},
      {"/$zz_x", {{"", {}}, {"", {"x"}}}},
  };
  for (const row& r : rows) {
    auto pairs = split_console_path(r.path);
    // The loop indexes both lists by the same i, so unequal sizes must stop the test here.
    ASSERT_EQ(pairs.size(), r.pairs.size()) << r.path;
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].name, r.pairs[i].first) << r.path;
      EXPECT_EQ(pairs[i].arguments, r.pairs[i].second) << r.path;
    }
  }
}

// A positive result is the number of levels the second path lies below the first: "host@1/names"
// adds 2. The reverse gives -1, as do unrelated paths. A missing index equals @0, and case is
// ignored.
TEST(conutil, compare_paths) {
  struct row {
    const char* first;
    const char* second;
    int32_t result;
  } rows[] = {
      {"root/server", "root/server/host@1/names", 2},
      {"ROOT/Server", "root/server", 0},
      {"root/server/host@1", "root/server/host@2", -1},
      {"root/server/host", "root/server/host@0", 0},
      {"root/server/host@-", "root/server/host@0", -1},
      {"root/a/b", "root/a", -1},
      {"root/x", "root/y/z", -1},
  };
  for (const row& r : rows) EXPECT_EQ(vorna_conutil_compare_paths(r.first, r.second), r.result) << r.first << " " << r.second;
}

TEST(conutil, host_names_in_ascii) {
  // The literal is cut after \xbc because the next letter, c, would be read as another hex digit.
  // The double space must not produce an empty entry.
  vorna::ref<vorna_string> names = vorna::ref<vorna_string>::adopt(vorna_string_new("example.org  b\xc3\xbc" "cher.de"));
  vorna::ref<vorna_array> list = vorna::ref<vorna_array>::adopt(vorna_conutil_parse_host_names(names.get()));
  ASSERT_TRUE(list);
  ASSERT_EQ(vorna_array_count(list.get()), 2u);
  EXPECT_EQ(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(list.get(), 1))), "xn--bcher-kva.de");
  // One invalid byte rejects the whole list, even though "a" alone would be fine.
  vorna::ref<vorna_string> bad = vorna::ref<vorna_string>::adopt(vorna_string_new("a b\xff"));
  vorna::ref<vorna_array> none = vorna::ref<vorna_array>::adopt(vorna_conutil_parse_host_names(bad.get()));
  EXPECT_FALSE(none);
}

}  // namespace
