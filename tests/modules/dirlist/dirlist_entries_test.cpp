/*
 * Checks the steps that make listing data out of a folder: reading it through a filter, sorting
 * the entries and writing them as text for a script. The sorting and text tests use entries built
 * by hand, the filter test reads a scratch folder. names() puts a slash after folders, so
 * comparing one vector shows order and kind together.
 */
#include "modules/dirlist/dirlist_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "modules/scope/scope.h"
#include "runtime/array.h"
#include "runtime/scratch_folder.h"

namespace {

using array_ref = vorna::ref<vorna_array>;

// The caller has to keep the returned reference for as long as a filter uses the bare pointer
// taken from it.
array_ref list_of(const std::vector<std::string>& patterns) {
  array_ref list = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  for (const std::string& pattern : patterns) vorna_scope_add_pattern(pattern.c_str(), list.get());
  return list;
}

std::vector<std::string> names(const std::vector<vorna_dirlist_entry>& entries) {
  std::vector<std::string> out;
  for (const vorna_dirlist_entry& e : entries) out.push_back(e.name + (e.is_directory() ? "/" : ""));
  return out;
}

vorna_dirlist_entry entry(const std::string& name, bool folder) {
  vorna_dirlist_entry e{name, "", {}};
  if (folder) e.status.attributes = VORNA_STAT_DIRECTORY;
  return e;
}

// The way up comes first, then folders, then files, with dot names leading each group. The place
// of _under fits folding to lower case: '_' (95) is below 'a' (97) but above 'A' (65). "a b.txt"
// precedes "A.txt" because a space (32) is below a dot (46).
TEST(dirlist_sort, folders_then_dot_names_then_names_ignoring_case) {
  std::vector<vorna_dirlist_entry> entries = {
      entry("b.txt", false), entry("Z", true),       entry(".htaccess", false), entry("A.txt", false),
      entry("sub", true),    entry(".git", true),    entry("..", true),         entry("a b.txt", false),
      entry("a.TXT", false), entry("_under", false), entry(".a", true),
  };
  vorna_dirlist_sort(entries);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"../", ".a/", ".git/", "sub/", "Z/", ".htaccess", "_under",
                                                      "a b.txt", "A.txt", "a.TXT", "b.txt"}));
}

class dirlist_folder : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    // Parents stand before their children, since mkdir makes one level at a time.
    for (const char* folder : {"docs", "docs/sub", "docs/.git", "docs/private"}) mkdir(path(folder).c_str(), 0755);
    for (const char* file : {"docs/a.txt", "docs/.htaccess", "docs/a b.txt", "docs/B.TXT"}) put(file, "12345");
  }

  std::vector<std::string> listed(const std::string& script_path, const std::vector<std::string>& hidden,
                                  const std::vector<std::string>& deny = {}) {
    // These references must outlive the read, as the filter holds only bare pointers. Allowing "/"
    // covers the whole site, so what is missing from a result was hidden or denied.
    array_ref hide = list_of(hidden), denied = list_of(deny), allowed = list_of({"/"});
    vorna_dirlist_filter filter;
    filter.script_path = script_path;
    filter.hidden = hide.get();
    filter.deny = denied.get();
    filter.allow = allowed.get();
    std::vector<vorna_dirlist_entry> entries;
    // Dropping the leading slash makes the site path relative to the scratch folder: "/docs/"
    // reads docs/, and "/" reads the scratch folder itself.
    EXPECT_EQ(vorna_dirlist_read(path(script_path.substr(1)).c_str(), filter, entries), 1);
    return names(entries);
  }
};

// Patterns ignore case: .HT* hides .htaccess, and /docs/A* denies both a.txt and "a b.txt". Hidden
// patterns do not remove the way up, not even ".." or ".*"; a denied scope path does.
TEST_F(dirlist_folder, hidden_names_and_the_scope_leave_entries_out) {
  EXPECT_EQ(listed("/docs/", {}),
            (std::vector<std::string>{"../", ".git/", "private/", "sub/", ".htaccess", "a b.txt", "a.txt", "B.TXT"}));
  EXPECT_EQ(listed("/docs/", {".HT*", ".git", ".."}),
            (std::vector<std::string>{"../", "private/", "sub/", "a b.txt", "a.txt", "B.TXT"}));
  EXPECT_EQ(listed("/docs/", {".*"}, {"/docs/private", "/docs/A*"}),
            (std::vector<std::string>{"../", "sub/", "B.TXT"}));
  // The top of the site has no way up.
  EXPECT_EQ(listed("/", {}), (std::vector<std::string>{"docs/"}));
  // The way up is an entry like any other for the scope.
  EXPECT_EQ(listed("/docs/sub/", {}), (std::vector<std::string>{"../"}));
  EXPECT_EQ(listed("/docs/sub/", {}, {"/docs/sub/.."}), (std::vector<std::string>{}));

  array_ref none = list_of({});
  vorna_dirlist_filter filter;
  filter.hidden = none.get();
  filter.deny = none.get();
  filter.allow = none.get();
  std::vector<vorna_dirlist_entry> entries;
  // A folder that cannot be read gives 0, which sets it apart from an empty listing.
  EXPECT_EQ(vorna_dirlist_read(path("missing").c_str(), filter, entries), 0);
}

TEST_F(dirlist_folder, the_files_text_for_a_listing_script) {
  utimbuf times{1700000000, 1700000000};
  ASSERT_EQ(utime(path("docs/a b.txt").c_str(), &times), 0);
  ASSERT_EQ(utime(path("docs/sub").c_str(), &times), 0);
  std::vector<vorna_dirlist_entry> entries = {entry("sub", true), entry("a b.txt", false)};
  entries[0].status.modification_time = 1700000000;
  entries[1].status.modification_time = 1700000000;
  entries[1].status.size = 5;
  entries[1].media_type = "text/plain";
  // Tabs separate name, encoded name, size, time and media type; a newline stands between entries
  // but not after the last. A folder has size 0 and an empty type. The time is in UTC.
  EXPECT_EQ(vorna_dirlist_files_text(entries),
            "sub/\tsub/\t0\t2023-11-14 22:13:20\t\n"
            "a b.txt\ta%20b.txt\t5\t2023-11-14 22:13:20\ttext/plain");
  EXPECT_EQ(vorna_dirlist_files_text({}), "");
  EXPECT_EQ(vorna_dirlist_url_name("x<y>\"&?#%.txt"), "x%3Cy%3E%22%26%3F%23%25.txt");
}

}  // namespace
