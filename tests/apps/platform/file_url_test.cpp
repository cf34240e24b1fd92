/*
 * Checks the conversion between paths and file URLs in both directions: escaped paths come back
 * unchanged, and a URL with another scheme, another host or a broken escape gives no path.
 */
#include "apps/platform/file_url.h"

#include <gtest/gtest.h>

namespace {

TEST(file_url, paths_become_urls_and_back) {
  const char* paths[] = {"/Applications/Orvane.app/Contents/Resources/startup.html", "/tmp/with space/it's #1%.html",
                         "/tmp/caf\u00e9?.html"};
  for (const char* path : paths) {
    std::string url = orvane::file_url_for_path(path);
    EXPECT_EQ(url.find_first_of(" #?'", 7), std::string::npos) << url;
    EXPECT_EQ(orvane::path_for_file_url(url), path) << url;
  }
  EXPECT_EQ(orvane::file_url_for_path("/a b/c#d"), "file:///a%20b/c%23d");
}

struct file_url_case {
  const char* url;
  const char* path;  // null: no path
};

const file_url_case file_url_cases[] = {
    {"file:///a/b.html", "/a/b.html"},
    {"FILE:///a/b.html?x=1#top", "/a/b.html"},
    {"file://localhost/a%20b", "/a b"},
    {"file://elsewhere/a", nullptr},
    {"http://127.0.0.1/a", nullptr},
    {"file:///a%2", nullptr},
    {"file:///a%zz", nullptr},
};

TEST(file_url, only_local_file_urls_name_paths) {
  for (const file_url_case& c : file_url_cases) {
    std::optional<std::string> path = orvane::path_for_file_url(c.url);
    // A null must not reach the comparison, which would read it as a string.
    if (c.path)
      EXPECT_EQ(path, c.path) << c.url;
    else
      EXPECT_FALSE(path) << c.url;
  }
}

}  // namespace
