/*
 * Checks how a request URI becomes a file path, in two stages. The path normaliser is first run
 * alone over a table of raw paths, rewriting each string in place or refusing it with an error
 * code. Internal requests are then mapped on a host whose document root and alias point at real
 * temporary files, and the file path, PATH_INFO, status and error they leave behind are compared.
 * The last tests put hooks on the mapping list, or call the alias hook directly, to tell its
 * possible answers apart.
 */
#include "http/mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/hook.h"
#include "http/pipeline.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

struct normalize_case {
  const char* name;
  // A std::string, not a C string, so that the NUL case can carry its byte in the middle with an
  // explicit length of 4.
  std::string path;
  const char* expected;  // null: refused
  uint32_t error;
};

// Dot segments are judged before trailing blanks and dots are trimmed: in "/a/.. /b" the middle
// segment is not taken for "..", then trims to nothing, giving "/a/b" and not "/b". Likewise
// "/a/..." keeps its slash as "/a/", while "/a/." becomes "/a".
TEST(normalize_path, segments) {
  const std::vector<normalize_case> cases = {
      {"dot, double slash and dotdot", "/a/./b//c/../d", "/a/b/d", 0},
      {"dotdot to the root", "/a/..", "/", 0},
      {"trailing slash stays", "/dir/", "/dir/", 0},
      {"root alone", "/", "/", 0},
      {"slashes only", "///", "/", 0},
      {"segment loses its trailing dot", "/a/b.", "/a/b", 0},
      {"trailing blanks, dots and colons", "/a /b.: /c", "/a/b/c", 0},
      {"a segment of dots only goes", "/a/.../b", "/a/b", 0},
      {"dots only as last segment leave the slash", "/a/...", "/a/", 0},
      {"dot at the end", "/a/.", "/a", 0},
      {"dotdot with a blank is no dotdot", "/a/.. /b", "/a/b", 0},
      {"dotdot above the root", "/..", nullptr, ENOTDIR},
      {"dotdot above the root later", "/../x", nullptr, ENOTDIR},
      {"climbing out after a descent", "/a/b/../../..", nullptr, ENOTDIR},
      {"relative", "a/b", nullptr, ENOTDIR},
      {"empty", "", nullptr, ENOTDIR},
      {"not UTF-8", "/a\xff", nullptr, ERANGE},
      {"NUL byte", std::string("/a\0b", 4), nullptr, ERANGE},
      {"already clean", "/dir/sub/file.txt", "/dir/sub/file.txt", 0},
      {"already clean with a dot inside names", "/a.b/.c/d..e", "/a.b/.c/d..e", 0},
      {"already clean UTF-8", "/caf\xC3\xA9/x", "/caf\xC3\xA9/x", 0},
      {"dot segment before a slash", "/a/./", "/a/", 0},
      {"double slash at the end", "/a//", "/a/", 0},
      {"colon at the end of a segment", "/a:/b", "/a/b", 0},
      {"blank at the end of the path", "/a/b ", "/a/b", 0},
      {"not UTF-8 after ASCII", "/dir/file\xC3", nullptr, ERANGE},
      {"encoded surrogate after ASCII", "/dir/\xED\xA0\x80", nullptr, ERANGE},
  };
  for (const normalize_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    // Appended by length, since a copy that stops at the first NUL would turn the "/a\0b" case
    // into a plain "/a".
    ASSERT_EQ(vorna_string_append_bytes(path.get(), c.path.data(), c.path.size()), 1);
    // Cleared for each case, so that a code left by an earlier refusal cannot satisfy the error
    // check below.
    vorna_error_set(0);
    int result = vorna_http_normalize_path(path.get());
    if (c.expected) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(std::string(vorna_string_view(path.get())), c.expected);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(vorna_error_get(), c.error);
    }
  }
}

// Both answers make the mapping return 0; only the abort is expected to leave EINTR as the error.
uint32_t abort_mapping(vorna_trans*, void*) { return VORNA_HOOK_ABORT; }
uint32_t finish_mapping(vorna_trans*, void*) { return VORNA_HOOK_FINISH; }

// A host over a document root of its own, and internal requests to it.
class map_url_test : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vorna-map-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    for (const char* folder : {"/docs/s", "/docs/dir", "/elsewhere/deep"})
      std::filesystem::create_directories(root_ + folder);
    std::ofstream(root_ + "/docs/s/run.cgi") << "x";
    std::ofstream(root_ + "/docs/page.html") << "x";
    std::ofstream(root_ + "/elsewhere/deep/file.txt") << "x";
    host_ = vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, (root_ + "/docs").c_str());
    ASSERT_TRUE(host_);
    // The alias target lies beside the document root, not below it, so a result under /elsewhere
    // can only have come through the alias.
    ASSERT_EQ(vorna_vhost_set_alias(host_, "/alias", (root_ + "/elsewhere").c_str()), 1);
    ASSERT_EQ(vorna_http_register_core_routines(host_, 0), 1);
  }
  void TearDown() override {
    vorna_object_release(host_);
    std::filesystem::remove_all(root_);
  }

  vorna::ref<vorna_trans> request(const char* uri) {
    return vorna::ref<vorna_trans>::adopt(vorna_trans_create_internal(nullptr, 0, "GET", uri, nullptr, 0, host_, nullptr));
  }

  std::string root_;
  vorna_vhost* host_ = nullptr;
};

// path_info is compared only when the mapping succeeds, status only when it fails.
struct map_case {
  const char* name;
  const char* uri;
  const char* file;  // below the temporary root; null: the mapping fails
  const char* path_info;
  uint32_t status;
};

TEST_F(map_url_test, files_aliases_and_path_info) {
  const std::vector<map_case> cases = {
      {"file below the document root", "/page.html", "/docs/page.html", "", 0},
      {"backslashes read as slashes", "/s\\run.cgi", "/docs/s/run.cgi", "", 0},
      {"PATH_INFO behind an existing file", "/s/run.cgi/more/info", "/docs/s/run.cgi", "/more/info", 0},
      {"missing file keeps its whole path", "/s/none/x", "/docs/s/none/x", "", 0},
      {"alias before the document root", "/alias/deep/file.txt", "/elsewhere/deep/file.txt", "", 0},
      {"alias prefix ends at a slash", "/aliasx/y", "/docs/aliasx/y", "", 0},
      {"normalised before mapping", "/dir/../page.html", "/docs/page.html", "", 0},
      {"climbing above the root", "/a/../../etc/passwd", nullptr, "", 400},
  };
  for (const map_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trans = request(c.uri);
    ASSERT_TRUE(trans);
    int mapped = vorna_trans_map_url(trans.get());
    if (!c.file) {
      EXPECT_EQ(mapped, 0);
      EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_BAD_URI));
      EXPECT_EQ(trans->status, c.status);
      // The checks below must not run here, as adding a null c.file to root_ is undefined
      // behaviour.
      continue;
    }
    ASSERT_EQ(mapped, 1);
    EXPECT_EQ(std::string(vorna_string_view(trans->file_path)), root_ + c.file);
    EXPECT_EQ(std::string(vorna_string_view(trans->path_info)), c.path_info);
  }
}

TEST_F(map_url_test, what_the_mapping_list_answers) {
  auto bare = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, ""));
  ASSERT_TRUE(bare);
  auto trans = vorna::ref<vorna_trans>::adopt(
      vorna_trans_create_internal(nullptr, 0, "GET", "/page.html", nullptr, 0, bare.get(), nullptr));
  EXPECT_EQ(vorna_trans_map_url(trans.get()), 0);
  EXPECT_EQ(trans->status, 404u) << "a host without document root maps nothing";

  ASSERT_EQ(vorna_vhost_add_hook(bare.get(), VORNA_HOST_HOOK_MAP, VORNA_HOOK_PRIORITY_FIRST, abort_mapping), 1);
  // A fresh request, since the first one already carries the 404 of its failed mapping.
  trans = vorna::ref<vorna_trans>::adopt(
      vorna_trans_create_internal(nullptr, 0, "GET", "/page.html", nullptr, 0, bare.get(), nullptr));
  EXPECT_EQ(vorna_trans_map_url(trans.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINTR)) << "an abort drops the request";

  // A second host, because the abort hook stays on the first; this one has a document root, so a
  // missing root cannot explain the failure.
  auto other = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
  ASSERT_EQ(vorna_vhost_add_hook(other.get(), VORNA_HOST_HOOK_MAP, VORNA_HOOK_PRIORITY_FIRST, finish_mapping), 1);
  trans = vorna::ref<vorna_trans>::adopt(
      vorna_trans_create_internal(nullptr, 0, "GET", "/page.html", nullptr, 0, other.get(), nullptr));
  EXPECT_EQ(vorna_trans_map_url(trans.get()), 0);
  // The abort above left EINTR as the error, so this also needs that value to have been replaced
  // since.
  EXPECT_NE(vorna_error_get(), uint32_t(EINTR)) << "finish only fails the mapping";
}

TEST_F(map_url_test, map_url_hook_maps_through_the_aliases) {
  auto trans = request("/alias/deep/file.txt");
  // The hook is called directly here, outside the full mapping, so the path is cleaned by hand
  // first.
  ASSERT_TRUE(vorna_http_clean_path(trans.get()));
  EXPECT_EQ(vorna_http_map_url_hook(trans.get(), nullptr), VORNA_HOOK_HANDLED);
  EXPECT_EQ(std::string(vorna_string_view(trans->file_path)), root_ + "/elsewhere/deep/file.txt");
  trans = request("/page.html");
  // The file exists below the document root, yet no alias matches, so the hook passes the request
  // on instead of handling it.
  EXPECT_EQ(vorna_http_map_url_hook(trans.get(), nullptr), VORNA_HOOK_CONTINUE);
}

}  // namespace
