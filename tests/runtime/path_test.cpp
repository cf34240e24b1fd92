/*
 * Checks how the runtime takes paths apart, normalises them, makes them absolute and reads the
 * "name@index" form. The tests are tables of inputs with expected texts, run through fresh runtime
 * strings in each round. Splitting replaces what its outputs held, while normalising and making
 * absolute append to it, and the starting texts of the outputs are chosen to show this. Several
 * tables hold the same rule from different sides: a ".." is used up at the root or at the start of
 * a relative path and never leads above it. The fixture at the middle of the tests is for the
 * cases that need a real folder or file.
 */
#include "runtime/path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/url.h"
#include "runtime/wildcard.h"
#include "scratch_folder.h"
#include "text_util.h"

namespace {

TEST(path_split, root_directory_name_extension) {
  struct split_case {
    const char* path;
    // When false, null is passed for the root, and the leading separator that is left over stays
    // in the directory: "//a/b" then gives "/a" where asking for the root gives "a".
    bool ask_root;
    const char* root;
    const char* directory;
    const char* name;
    const char* extension;
  } cases[] = {
      {"/usr/lib/libx.so.1", true, "/", "usr/lib", "libx.so.1", "1"},
      {"a.b/c", true, "", "a.b", "c", ""},
      {"/x", true, "/", "", "x", ""},
      {"x", true, "", "", "x", ""},
      {"dir/", true, "", "dir", "", ""},
      {".hidden", true, "", "", ".hidden", "hidden"},
      {"a/b.", true, "", "a", "b.", ""},
      {"", true, "", "", "", ""},
      {"a\\b.c", true, "", "", "a\\b.c", "c"},  // only "/" separates
      {"//a/b", true, "/", "a", "b", ""},
      {"/\\a/b", true, "/", "a", "b", ""},
      {"//a/b", false, "", "/a", "b", ""},  // leading separators stay without a root out
  };
  for (const split_case& c : cases) {
    auto path = make_string(c.path);
    // The outputs start with text in them, so a piece that is empty must clear its string and not
    // just leave it alone.
    auto root = make_string("old");
    auto directory = make_string("old");
    auto name = make_string("old");
    auto extension = make_string("old");
    ASSERT_EQ(
        vorna_path_split(path.get(), c.ask_root ? root.get() : nullptr, directory.get(), name.get(), extension.get()),
        1)
        << c.path;
    if (c.ask_root) {
      EXPECT_EQ(content(root), c.root) << c.path;
      // The views name the same pieces as the strings do.
      vorna_path_parts parts = vorna_path_parts_of(c.path);
      EXPECT_EQ(parts.root, c.root) << c.path;
      EXPECT_EQ(parts.directory, c.directory) << c.path;
      EXPECT_EQ(parts.name, c.name) << c.path;
      EXPECT_EQ(parts.extension, c.extension) << c.path;
    }
    EXPECT_EQ(content(directory), c.directory) << c.path;
    EXPECT_EQ(content(name), c.name) << c.path;
    EXPECT_EQ(content(extension), c.extension) << c.path;
  }
}

TEST(path_split, out_may_be_the_path) {
  auto path = make_string("/srv/www/index.html");
  // The path is overwritten with its own last piece, so the pieces have to be taken before the
  // source text is lost. The null outputs are simply not asked for.
  ASSERT_EQ(vorna_path_split(path.get(), nullptr, nullptr, path.get(), nullptr), 1);
  EXPECT_EQ(content(path), "index.html");
}

TEST(path_split, any_out_may_be_the_path) {
  struct alias_case {
    int out;  // 0 root, 1 directory, 2 name, 3 extension
    const char* expected;
  } cases[] = {{0, "/"}, {1, "srv/www"}, {2, "index.html"}, {3, "html"}};
  for (const alias_case& c : cases) {
    auto path = make_string("/srv/www/index.html");
    // One string stands in for the three outputs that are not under test. It is written several
    // times in a call, and its final text is not looked at.
    auto others = make_string("");
    vorna_string* outs[4] = {others.get(), others.get(), others.get(), others.get()};
    outs[c.out] = path.get();
    ASSERT_EQ(vorna_path_split(path.get(), outs[0], outs[1], outs[2], outs[3]), 1) << c.out;
    EXPECT_EQ(content(path), c.expected) << c.out;
  }
}

// Both slashes are read as separators in the input, and the separator given here is the one
// written: "/a/b/" with a backslash becomes "\a\b\".
struct normalize_case {
  const char* path;
  char separator;
  const char* expected;
};

TEST(path_normalize, dots_empty_pieces_and_separators) {
  const std::vector<normalize_case> cases = {
      {"\\a\\.\\b", '/', "/a/b"},
      {"/a/b/../c/./d", '/', "/a/c/d"},
      {"/x//y/", '/', "/x/y/"},
      {"/a/./b/.", '/', "/a/b"},
      {"a//b", '/', "a/b"},
      {"a/b/..", '/', "a"},
      {"./a", '/', "a"},
      {"/...", '/', "/..."},
      {"/a/b/", '\\', "\\a\\b\\"},
      {"/", '/', "/"},
      {"", '/', ""},
      {"/a/..", '/', "/"},  // the root stays, even when everything below it went
      {"/a/../", '/', "/"},
      {"a/../", '/', ""},
  };
  for (const normalize_case& c : cases) {
    auto path = make_string(c.path);
    // Normalising appends, so the prefix must survive. The row "a/../" leaves exactly "x:", which
    // shows that going back over a piece stops where the appended text began.
    auto out = make_string("x:");
    ASSERT_EQ(vorna_path_normalize(out.get(), path.get(), c.separator), 1) << c.path;
    EXPECT_EQ(content(out), std::string("x:") + c.expected) << c.path;
  }
}

// A ".." never takes a path above where it started, wherever it stands.
TEST(path_normalize, dot_dot_never_climbs_above_the_root) {
  // Surplus ".." pieces are dropped, not kept. In "/a/b/../../../../etc/passwd" the first two
  // remove b and a, the next two find nothing left to remove, and "/etc/passwd" remains. Relative
  // paths follow the same rule, so "../x" becomes "x".
  const std::vector<normalize_case> cases = {
      {"/../x", '/', "/x"},
      {"/a/../../x", '/', "/x"},
      {"/../../..", '/', "/"},
      {"/a/b/../../../../etc/passwd", '/', "/etc/passwd"},
      {"\\..\\..\\etc", '/', "/etc"},
      {"/a/..\\..\\x", '/', "/x"},
      {"../x", '/', "x"},
      {"a/../../x", '/', "x"},
      {"..", '/', ""},
  };
  for (const normalize_case& c : cases) {
    auto path = make_string(c.path);
    auto out = make_string("");
    ASSERT_EQ(vorna_path_normalize(out.get(), path.get(), c.separator), 1) << c.path;
    EXPECT_EQ(content(out), c.expected) << c.path;
  }
}

TEST(path_canonical, root_then_normalised_rest) {
  // Here no separator is passed, and the results come out with "/" even for input written with
  // backslashes. Repeated leading separators shrink to a single root, as in "//..//x", which gives
  // "/x".
  struct canonical_case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"/b", "/b"}, {"b", "b"},     {"/x//y/", "/x/y/"}, {"/../x", "/x"},
      {"/a/../../x", "/x"},        {"/..", "/"}, {"/a/..", "/"}, {"//..//x", "/x"},   {"a/../../b", "b"},
      {"/a\\..\\..\\x", "/x"},     {"", ""},
  };
  for (const canonical_case& c : cases) {
    auto path = make_string(c.path);
    auto out = make_string("");
    ASSERT_EQ(vorna_path_canonical(out.get(), path.get()), 1) << c.path;
    EXPECT_EQ(content(out), c.expected) << c.path;
  }
}

// Dot pieces spelled with escapes are dots once the request URI is decoded,
// and normalising the decoded path must still keep them below the root.
TEST(path_canonical, escaped_dot_dot_stays_below_the_root) {
  // The last two spell the separators as escapes too: %2F is "/" and %5C is a backslash.
  // "/..%5C..%5Csecret" therefore decodes to "/..\..\secret", and its dots become whole pieces
  // only after decoding.
  for (const char* uri : {"/%2e%2e/secret", "/a/%2E%2E/%2e%2e/secret", "/..%2F..%2Fsecret", "/..%5C..%5Csecret"}) {
    auto request = make_string(uri);
    auto path = make_string("");
    auto query = make_string("");
    // Decoding has to come before canonicalising; in the raw URI "%2e%2e" is an ordinary name and
    // would pass through unchanged.
    ASSERT_EQ(vorna_url_parse_query(request.get(), path.get(), query.get()), 1) << uri;
    auto out = make_string("");
    ASSERT_EQ(vorna_path_canonical(out.get(), path.get()), 1) << uri;
    EXPECT_EQ(content(out), "/secret") << uri;
  }
}

class path_file_test : public vorna_test::scratch_folder_test {};

TEST_F(path_file_test, absolute_is_canonical_under_the_current_directory) {
  // Has to stand before chdir, which moves the whole process and not just this test.
  vorna_test::process_state_guard guard;
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char current[4096];
  // The expected texts are built from what the kernel reports and not from root_, because getcwd
  // answers with symbolic links resolved and the two may differ.
  ASSERT_NE(getcwd(current, sizeof current), nullptr);
  struct absolute_case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"a/../b", std::string(current) + "/b"},
      {"./x//y/", std::string(current) + "/x/y/"},
      {"/x/./y/../z", "/x/z"},
      {"/../../etc", "/etc"},
      // Already clean, and nearly so: each piece that normalising changes.
      {"/srv/www/page.php", "/srv/www/page.php"},
      {"/srv/www/", "/srv/www/"},
      {"/", "/"},
      {"/a.b/..c/c../...", "/a.b/..c/c../..."},
      {"//srv", "/srv"},
      {"/srv//www", "/srv/www"},
      {"/srv/.", "/srv"},
      {"/srv/..", "/"},
      {"/srv/./x", "/srv/x"},
      {"/srv\\..\\x", "/x"},
  };
  for (const absolute_case& c : cases) {
    auto out = make_string("pre:");
    ASSERT_EQ(vorna_path_absolute(c.path, out.get()), 1) << c.path;
    // The leading colons pick the helper that reads a runtime string; the fixture's own content,
    // which takes a file name, would hide it here.
    EXPECT_EQ(::content(out), "pre:" + c.expected) << c.path;
  }
  auto out = make_string("");
  EXPECT_EQ(vorna_path_absolute(nullptr, out.get()), 0);
}

TEST_F(path_file_test, identity_follows_the_file_status) {
  put("f", "one");
  std::string file = path("f");
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The identity is the hash of the path text mixed by exclusive or with the size and the three
  // times, each cut to its low 32 bits.
  uint32_t expected = vorna_string_hash(file.c_str()) ^ uint32_t(status.st_size) ^ uint32_t(status.st_atime) ^
                      uint32_t(status.st_mtime) ^ uint32_t(status.st_ctime);
  // A file its owner may read but not write has one more bit flipped.
  if ((status.st_mode & S_IRUSR) && !(status.st_mode & S_IWUSR)) expected ^= 2;
  uint32_t before = vorna_path_file_identity(file.c_str());
  EXPECT_EQ(before, expected);
  put("f", "one more");
  // The size goes from 3 to 8 bytes, so the value changes even if both writes fall into the same
  // second and the times, taken in whole seconds, stay equal.
  EXPECT_NE(vorna_path_file_identity(file.c_str()), before);
  EXPECT_EQ(vorna_path_file_identity(path("missing").c_str()), 0u);
  EXPECT_EQ(vorna_path_file_identity(nullptr), 0u);
}

TEST(path_at, name_and_index_of_elements) {
  // The name ends at the first "@" and the index starts after the last one, so "a@b@12" gives "a"
  // and 12. A minus gives -1 whatever digits follow. A number above INT32_MAX is held at that
  // limit and reported with ERANGE, while 2147483647 itself still passes without an error.
  struct at_case {
    const char* element;
    const char* name;
    int32_t index;
    uint32_t error;
  } cases[] = {
      {"host@3", "host", 3, 0},
      {"host@-", "host", -1, 0},
      {"host@-5", "host", -1, 0},
      {"host", "host", 0, 0},
      {"a@b@12", "a", 12, 0},
      {"@5", "", 5, 0},
      {"host@", "host", 0, 0},
      {"host@ +7x", "host", 7, 0},
      {"host@2147483647", "host", INT32_MAX, 0},
      {"host@2147483648", "host", INT32_MAX, ERANGE},
      {"host@99999999999999999999", "host", INT32_MAX, ERANGE},
  };
  for (const at_case& c : cases) {
    auto element = make_string(c.element);
    auto name = vorna::ref<vorna_string>::adopt(vorna_path_at_name(element.get()));
    ASSERT_TRUE(name) << c.element;
    EXPECT_EQ(content(name), c.name) << c.element;
    // Rows that expect 0 prove that a successful read leaves the error alone, which needs a known
    // value beforehand.
    vorna_error_set(0);
    EXPECT_EQ(vorna_path_at_index(element.get()), c.index) << c.element;
    EXPECT_EQ(vorna_error_get(), c.error) << c.element;
  }
}

TEST(path_at, element_without_at_is_handed_back) {
  auto element = make_string("host");
  vorna_string* name = vorna_path_at_name(element.get());
  // With nothing to cut off, the same object comes back with one more reference: one belongs to
  // element and one to name. The caller therefore releases the result in both cases, whether it is
  // a new string or the old one.
  EXPECT_EQ(name, element.get());
  EXPECT_EQ(element->reference_count, 2u);
  vorna_object_release(name);
  vorna_error_set(0);
  EXPECT_EQ(vorna_path_at_name(nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
