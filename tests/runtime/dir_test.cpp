/*
 * Checks the folder iterator, changes of the current folder and the listing of file system roots
 * against real folders built in a scratch folder. Most tests make a small tree, open an iterator
 * on it and pass it to one walk, which gathers the entries into a map by name so that the order in
 * which the system lists them does not matter. A new iterator already stands on its first entry,
 * so the walk reads before it advances. Where a test checks the stored error number, it first sets
 * it to 0 so that an earlier failure cannot pass for the expected one.
 */
#include "runtime/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "tests/runtime/scratch_folder.h"

namespace {

using dir_test = vorna_test::scratch_folder_test;
using vorna_test::process_state_guard;

// The part of an entry's status that the tests compare; the defaulted comparison lets a whole
// entry be checked in one expectation.
struct seen_entry {
  uint32_t attributes;
  uint64_t size;
  int64_t modification_time;
  bool operator==(const seen_entry&) const = default;
};

// Walks the iterator to its end the way callers do: read, then advance.
std::map<std::string, seen_entry> walk(vorna_dir* iterator) {
  std::map<std::string, seen_entry> entries;
  // The body runs once before the first advance, so an iterator without a current entry reports a
  // failure here instead of quietly giving an empty map.
  do {
    auto name = vorna::ref<vorna_string>::adopt(vorna_dir_name(iterator));
    auto status = vorna::ref<vorna_stat>::adopt(vorna_dir_stat(iterator));
    if (!name || !status) {
      ADD_FAILURE() << "current entry without name or status";
      break;
    }
    const vorna_stat_record& record = status->record;
    // A name listed twice would overwrite its first entry, so it shows up only as a count that is
    // too low.
    entries[std::string(vorna_string_view(name.get()))] = {record.attributes, record.size, record.modification_time};
  } while (vorna_dir_next(iterator));
  return entries;
}

vorna::ref<vorna_dir> open_dir(const std::string& path) { return vorna::ref<vorna_dir>::adopt(vorna_dir_new(path.c_str())); }

// Past the end there is no current entry, and a further advance has to return 0 again instead of
// starting over.
void expect_ended(vorna_dir* iterator) {
  EXPECT_EQ(iterator->record.has_entry, 0u);
  EXPECT_EQ(vorna_dir_name(iterator), nullptr);
  EXPECT_EQ(vorna_dir_stat(iterator), nullptr);
  EXPECT_EQ(vorna_dir_next(iterator), 0u);
}

TEST_F(dir_test, EmptyFolderYieldsDotEntriesThenEnds) {
  auto iterator = open_dir(root_);
  ASSERT_TRUE(iterator);
  EXPECT_EQ(iterator->record.has_entry, 1u);
  auto entries = walk(iterator.get());
  // The count comes first because looking up an absent name in the map inserts a zeroed entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["."].attributes & VORNA_STAT_DIRECTORY, VORNA_STAT_DIRECTORY);
  EXPECT_EQ(entries[".."].attributes & VORNA_STAT_DIRECTORY, VORNA_STAT_DIRECTORY);
  expect_ended(iterator.get());
}

TEST_F(dir_test, EntriesCarryTheirStatusAndUnreadableOnesAreZero) {
  put("three", "abc");
  put("ten", "0123456789");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  // UTIME_OMIT leaves the access time alone; the modification time gets a fixed value that can be
  // compared later.
  const timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("ten").c_str(), times, 0), 0);
  ASSERT_EQ(symlink("nowhere", path("broken").c_str()), 0);
  ASSERT_EQ(symlink("ten", path("alias").c_str()), 0);

  auto iterator = open_dir(root_);
  ASSERT_TRUE(iterator);
  auto entries = walk(iterator.get());
  // Three files or links to them, one folder and one dangling link make five, and the two dot
  // entries bring it to seven.
  EXPECT_EQ(entries.size(), 7u);
  // The modification time of this file is whatever the clock gave, so it is compared with itself
  // and the line really checks attributes and size.
  EXPECT_EQ(entries["three"], (seen_entry{0, 3, entries["three"].modification_time}));
  EXPECT_EQ(entries["ten"], (seen_entry{0, 10, 1234567890}));
  // The status follows the link: size 10 and the fixed time belong to the target.
  EXPECT_EQ(entries["alias"], entries["ten"]);
  EXPECT_EQ(entries["sub"].attributes, uint32_t(VORNA_STAT_DIRECTORY));
  // A link that leads nowhere is still listed, with a status of zeros.
  EXPECT_EQ(entries["broken"], (seen_entry{0, 0, 0}));
  expect_ended(iterator.get());
}

TEST_F(dir_test, OnlyFoldersOpen) {
  put("file", "x");
  struct failing_case {
    const char* name;
    uint32_t error;
  };
  for (const failing_case& c : {failing_case{"file", ENOTDIR}, failing_case{"missing", ENOENT}}) {
    SCOPED_TRACE(c.name);
    vorna_error_set(0);
    EXPECT_FALSE(open_dir(path(c.name)));
    EXPECT_EQ(vorna_error_get(), c.error);
  }
}

TEST_F(dir_test, LongFolderPathsKeepCorrectEntryStatus) {
  // Deeper than the iterator's 2048-byte path field.
  std::string deep = root_;
  while (deep.size() <= VORNA_DIR_PATH_MAX + 100) deep += "/" + std::string(200, 'd');
  // Each round of the loop adds 201 bytes, so the path ends up longer than the limit plus 100
  // while each added name stays below the usual 255 bytes.
  std::filesystem::create_directories(deep);
  {
    vorna_file_record record;
    ASSERT_EQ(vorna_file_record_open(&record, (deep + "/seven").c_str(), VORNA_FILE_CREATE_NEW), 1);
    ASSERT_EQ(vorna_file_record_write(&record, "1234567", 7), 1);
    ASSERT_EQ(vorna_file_record_close(&record), 1);
  }
  // A file where the path cut at 2048 bytes leads: statuses read through a
  // cut path would all describe it.
  std::string cut = deep.substr(0, VORNA_DIR_PATH_MAX);
  // A cut at or right before a separator names a folder that exists, so no file can be made there.
  // Anywhere else it ends inside a run of d, giving a shorter name that is still free. The 3 bytes
  // written differ from the 7 of the real file, so a mix-up shows in the size.
  if (cut.back() != '/' && deep[VORNA_DIR_PATH_MAX] != '/') std::ofstream(cut) << "abc";

  auto iterator = open_dir(deep);
  ASSERT_TRUE(iterator);
  // The stored path really is cut, so the correct size below cannot have come from looking up
  // entries through it.
  EXPECT_EQ(std::strlen(iterator->record.path), VORNA_DIR_PATH_MAX);
  auto entries = walk(iterator.get());
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["seven"].size, 7u);
  EXPECT_EQ(entries["."].attributes, uint32_t(VORNA_STAT_DIRECTORY));
}

TEST_F(dir_test, RelativeIteratorSurvivesChangeOfCurrentFolder) {
  process_state_guard guard;
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  put("sub/five", "12345");
  ASSERT_EQ(vorna_dir_chdir(root_.c_str()), 1);
  auto iterator = open_dir("sub");
  ASSERT_TRUE(iterator);
  // From here the name "sub" no longer leads to the folder, so a status looked up through the
  // relative path would miss the file.
  ASSERT_EQ(vorna_dir_chdir("/"), 1);
  auto entries = walk(iterator.get());
  EXPECT_EQ(entries["five"].size, 5u);
}

TEST_F(dir_test, ChangeCurrentFolder) {
  process_state_guard guard;
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  // The current folder is reported with links resolved, so the expected path has to be resolved
  // too.
  std::string expected = std::filesystem::canonical(path("sub"));

  ASSERT_EQ(vorna_dir_chdir(root_.c_str()), 1);
  auto relative = vorna::ref<vorna_string>::adopt(vorna_string_new("sub"));
  ASSERT_EQ(vorna_dir_chdir_string(relative.get()), 1);
  EXPECT_EQ(std::filesystem::current_path().string(), expected);

  // Failed changes must leave the current folder as it was, which the last comparison confirms.
  EXPECT_EQ(vorna_dir_chdir("missing"), 0);
  EXPECT_EQ(vorna_dir_chdir(nullptr), 0);
  EXPECT_EQ(vorna_dir_chdir_string(nullptr), 0);
  EXPECT_EQ(std::filesystem::current_path().string(), expected);
}

TEST_F(dir_test, RootsAreAppendedAsOwnedStrings) {
  auto array = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, vorna_array_visit_object));
  ASSERT_TRUE(array);
  // An entry placed beforehand shows that the root is appended at index 1 and does not replace
  // what the array holds.
  ASSERT_EQ(vorna_array_push(array.get(), vorna_string_new("first")), 1);
  ASSERT_EQ(vorna_dir_list_roots(array.get()), 1);
  ASSERT_EQ(vorna_array_count(array.get()), 2u);
  auto* root = static_cast<vorna_string*>(vorna_array_get(array.get(), 1));
  EXPECT_EQ(vorna_string_view(root), "/");
  // The new string has to come from the same pool as the array that receives it.
  EXPECT_EQ(root->pool, array->pool);

  vorna_error_set(0);
  EXPECT_EQ(vorna_dir_list_roots(nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST_F(dir_test, NullIteratorFailsWithInvalidArgument) {
  vorna_error_set(0);
  EXPECT_EQ(vorna_dir_next(nullptr), 0u);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  EXPECT_EQ(vorna_dir_name(nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  EXPECT_EQ(vorna_dir_stat(nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  EXPECT_EQ(vorna_dir_new(nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
