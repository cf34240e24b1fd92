#include "modules/log/logfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

// The clocks rotation reads, set by each test.
time_t fake_now = 0;
uint32_t fake_elapsed = 1000;
time_t read_now() { return fake_now; }
uint32_t read_elapsed() { return fake_elapsed; }

struct tm at(int year, int month, int day, int hour, int weekday) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_wday = weekday;
  return t;
}

TEST(logfile_periods, each_period_ends_with_its_own_field) {
  constexpr int64_t day = 86400;
  struct row {
    uint32_t kind;
    struct tm now, reference;
    int64_t seconds;
    bool ended;
  } rows[] = {
      {VORNA_LOGFILE_ROTATE_HOURLY, at(2026, 5, 3, 10, 3), at(2026, 5, 3, 9, 3), 60, true},
      {VORNA_LOGFILE_ROTATE_HOURLY, at(2026, 5, 3, 10, 3), at(2026, 5, 3, 10, 3), 3000, false},
      {VORNA_LOGFILE_ROTATE_DAILY, at(2026, 5, 4, 0, 4), at(2026, 5, 3, 23, 3), 60, true},
      {VORNA_LOGFILE_ROTATE_DAILY, at(2026, 5, 3, 23, 3), at(2026, 5, 3, 0, 3), 80000, false},
      {VORNA_LOGFILE_ROTATE_MONTHLY, at(2026, 6, 1, 0, 3), at(2026, 5, 30, 0, 2), day, true},
      {VORNA_LOGFILE_ROTATE_MONTHLY, at(2027, 5, 3, 0, 1), at(2026, 5, 3, 0, 0), 365 * day, true},
      {VORNA_LOGFILE_ROTATE_YEARLY, at(2026, 11, 31, 0, 4), at(2026, 0, 1, 0, 4), 364 * day, false},
      {VORNA_LOGFILE_ROTATE_YEARLY, at(2027, 0, 1, 0, 5), at(2026, 11, 31, 0, 4), day, true},
      // Weekly: a Wednesday's file goes on the following Sunday, today's
      // stays, a Sunday's only after a whole week, and eight days stopped
      // rotate whatever the weekday.
      {VORNA_LOGFILE_ROTATE_WEEKLY, at(2026, 5, 7, 0, 0), at(2026, 5, 3, 12, 3), 4 * day, true},
      {VORNA_LOGFILE_ROTATE_WEEKLY, at(2026, 5, 6, 0, 6), at(2026, 5, 3, 12, 3), 3 * day, false},
      {VORNA_LOGFILE_ROTATE_WEEKLY, at(2026, 5, 3, 20, 3), at(2026, 5, 3, 12, 3), 8 * 3600, false},
      {VORNA_LOGFILE_ROTATE_WEEKLY, at(2026, 5, 14, 0, 0), at(2026, 5, 7, 1, 0), 7 * day - 3600, false},
      {VORNA_LOGFILE_ROTATE_WEEKLY, at(2026, 5, 14, 2, 0), at(2026, 5, 7, 1, 0), 7 * day + 3600, true},
      {VORNA_LOGFILE_ROTATE_WEEKLY, at(2026, 5, 11, 12, 4), at(2026, 5, 3, 12, 3), 8 * day, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(vorna_logfile_period_ended(r.kind, r.now, r.reference, r.seconds), r.ended)
        << r.kind << " " << r.seconds;
}

TEST(logfile_numbers, archive_numbers_are_as_wide_as_the_highest) {
  struct row {
    uint32_t count, i;
    const char* text;
  } rows[] = {{100, 0, "00"}, {100, 99, "99"}, {11, 0, "0"},  {11, 10, "10"},
              {101, 7, "07"}, {101, 100, "100"}, {2, 1, "1"}, {1, 0, ""}, {0, 0, ""}};
  for (const row& r : rows) EXPECT_EQ(vorna_logfile_archive_number(r.count, r.i), r.text) << r.count << " " << r.i;
}

std::string read_whole(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class logfile_rotation : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    fake_now = time(nullptr);
    fake_elapsed = 1000;
    vorna_logfile_clock clock{read_now, read_elapsed};
    vorna_logfile_set_clock(&clock);
  }
  void TearDown() override {
    vorna_logfile_set_clock(nullptr);
    for (vorna_logfile* handle : {&a_, &b_}) vorna_logfile_clear(handle);
    scratch_folder_test::TearDown();
  }

  bool set_up(vorna_logfile& handle, const std::string& name, uint32_t kind, uint64_t max_size, uint32_t count,
              const char* header = nullptr) {
    std::string prefix = path("arch-");
    if (!vorna_logfile_setup(nullptr, &handle, path(name).c_str(), kind, prefix.c_str(), max_size, count, 0))
      return false;
    return !header || vorna_logfile_set_header(&handle, header);
  }

  void write(vorna_logfile& handle, const std::string& line) {
    ASSERT_EQ(vorna_logfile_write(&handle, line.data(), line.size()), 1);
  }

  vorna_logfile a_{}, b_{};
};

// A 200-byte line that would take a 900-byte file past 1000 bytes empties
// it first; the header opens the new file.
TEST_F(logfile_rotation, size_rotation_shifts_numbered_archives) {
  ASSERT_TRUE(set_up(a_, "size.log", VORNA_LOGFILE_ROTATE_SIZE, 1000, 3, "#H\n"));
  for (char c : std::string("abcdefghijklmnopqrst")) write(a_, std::string(197, c) + "\n");
  // Each file holds the header and five lines (3 + 5 x 198 = 993 bytes).
  EXPECT_EQ(content("size.log").substr(0, 4), "#H\np");
  EXPECT_EQ(content("size.log").size(), 993u);
  EXPECT_EQ(content("arch-0").substr(0, 4), "#H\nk");
  EXPECT_EQ(content("arch-1").substr(0, 4), "#H\nf");
  EXPECT_EQ(content("arch-2").substr(0, 4), "#H\na");
  EXPECT_FALSE(exists("arch-3"));
  // All numbers taken: the oldest goes, the next older takes its place.
  write(a_, std::string(197, 'u') + "\n");
  EXPECT_EQ(content("arch-2").substr(0, 4), "#H\nf");
  EXPECT_EQ(content("arch-1").substr(0, 4), "#H\nk");
  EXPECT_EQ(content("arch-0").substr(0, 4), "#H\np");
  EXPECT_EQ(content("size.log"), "#H\n" + std::string(197, 'u') + "\n");
}

// A line longer than the limit in an empty file makes no archive.
TEST_F(logfile_rotation, a_long_line_in_an_empty_file_is_written_without_an_archive) {
  ASSERT_TRUE(set_up(a_, "long.log", VORNA_LOGFILE_ROTATE_SIZE, 100, 100));
  write(a_, std::string(300, 'x'));
  EXPECT_EQ(content("long.log").size(), 300u);
  EXPECT_FALSE(exists("arch-00"));
}

// With one archive every rotation adds to it: nothing of an earlier
// rotation is lost.
TEST_F(logfile_rotation, a_single_archive_is_appended_to) {
  ASSERT_TRUE(set_up(a_, "one.log", VORNA_LOGFILE_ROTATE_SIZE, 10, 1));
  for (const char* line : {"first\n", "second\n", "third\n"}) write(a_, line);
  EXPECT_EQ(content("arch-"), "first\nsecond\n");
  EXPECT_EQ(content("one.log"), "third\n");
}

// The day of the file's reference time names the archive; a clock still in
// that day leaves the file alone.
TEST_F(logfile_rotation, daily_rotation_names_the_day_that_ended) {
  ASSERT_TRUE(set_up(a_, "day.log", VORNA_LOGFILE_ROTATE_DAILY, 0, 0));
  write(a_, "today\n");
  struct tm today {};
  time_t real_now = time(nullptr);
  gmtime_r(&real_now, &today);
  char name[32];
  strftime(name, sizeof name, "arch-%Y_%m_%d", &today);
  fake_now = real_now + 60;
  write(a_, "still today\n");
  if (today.tm_mday == [&] {
        struct tm later {};
        gmtime_r(&fake_now, &later);
        return later.tm_mday;
      }()) {
    EXPECT_FALSE(exists(name));
  }
  fake_now = real_now + 86400;
  ASSERT_EQ(vorna_logfile_lock(&a_), 1);
  vorna_logfile_check_rotation(&a_, 0);
  ASSERT_EQ(vorna_logfile_unlock(&a_), 1);
  EXPECT_EQ(content(name).substr(0, 6), "today\n");
  EXPECT_EQ(content("day.log"), "");
  write(a_, "tomorrow\n");
  EXPECT_EQ(content("day.log"), "tomorrow\n");
}

// A rotation that fails (no archive folder) keeps the lines in the live
// file and is not tried again for 300 seconds.
TEST_F(logfile_rotation, a_failed_rotation_waits_before_it_is_tried_again) {
  std::string prefix = path("missing/arch-");
  ASSERT_EQ(vorna_logfile_setup(nullptr, &a_, path("fail.log").c_str(), VORNA_LOGFILE_ROTATE_SIZE, prefix.c_str(), 10,
                                2, 0),
            1);
  ASSERT_EQ(mkdir(path("missing").c_str(), 0700), 0);
  ASSERT_EQ(rmdir(path("missing").c_str()), 0);
  write(a_, "0123456789\n");
  write(a_, "second\n");
  ASSERT_EQ(mkdir(path("missing").c_str(), 0700), 0);
  fake_elapsed += 299;
  write(a_, "third\n");
  EXPECT_EQ(content("fail.log"), "0123456789\nsecond\nthird\n");
  fake_elapsed += 2;
  write(a_, "fourth\n");
  EXPECT_EQ(content("missing/arch-0"), "0123456789\nsecond\nthird\n");
  EXPECT_EQ(content("fail.log"), "fourth\n");
}

// The same file by a relative and an absolute path shares one entry; names
// that differ in case are different files here.
TEST_F(logfile_rotation, paths_share_an_entry_exactly_when_they_name_one_file) {
  vorna_test::process_state_guard guard;
  ASSERT_EQ(chdir(root_.c_str()), 0);
  ASSERT_TRUE(set_up(a_, "Shared.log", VORNA_LOGFILE_ROTATE_NONE, 0, 0));
  ASSERT_EQ(vorna_logfile_setup(nullptr, &b_, "./sub/../Shared.log", VORNA_LOGFILE_ROTATE_NONE, nullptr, 0, 0, 0), 1);
  EXPECT_EQ(a_.file_index, b_.file_index);
  vorna_logfile other{};
  ASSERT_EQ(vorna_logfile_setup(nullptr, &other, "shared.log", VORNA_LOGFILE_ROTATE_NONE, nullptr, 0, 0, 0), 1);
  EXPECT_NE(other.file_index, a_.file_index);
  write(a_, "from a\n");
  write(b_, "from b\n");
  ASSERT_EQ(vorna_logfile_write(&other, "other\n", 6), 1);
  EXPECT_EQ(content("Shared.log"), "from a\nfrom b\n");
  EXPECT_EQ(content("shared.log"), "other\n");
  vorna_logfile_clear(&other);
}

// Two spellings of one existing file (a link, a doubled slash) share its
// entry, so their lines go through one descriptor and none overwrites
// another.
TEST_F(logfile_rotation, spellings_of_one_file_share_its_entry) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_TRUE(set_up(a_, "dir/real.log", VORNA_LOGFILE_ROTATE_NONE, 0, 0));
  ASSERT_EQ(symlink(path("dir/real.log").c_str(), path("link.log").c_str()), 0);
  for (const std::string& other : {path("link.log"), root_ + "/dir//real.log"}) {
    vorna_logfile_clear(&b_);
    ASSERT_EQ(vorna_logfile_setup(nullptr, &b_, other.c_str(), VORNA_LOGFILE_ROTATE_NONE, nullptr, 0, 0, 0), 1);
    EXPECT_EQ(b_.file_index, a_.file_index) << other;
  }
  write(a_, "from a\n");
  write(b_, "from b\n");
  EXPECT_EQ(content("dir/real.log"), "from a\nfrom b\n");
}

// An archive folder on another file system cannot be renamed into: the
// live file is copied there and emptied, rotation after rotation.
TEST_F(logfile_rotation, archives_on_another_file_system_are_copied) {
  std::string elsewhere = "/dev/shm/vorna-test-XXXXXX";
  ASSERT_NE(mkdtemp(elsewhere.data()), nullptr);
  struct stat here {}, there {};
  ASSERT_EQ(stat(root_.c_str(), &here), 0);
  ASSERT_EQ(stat(elsewhere.c_str(), &there), 0);
  if (here.st_dev == there.st_dev) {
    std::filesystem::remove_all(elsewhere);
    GTEST_SKIP() << "the scratch folder is on /dev/shm's file system";
  }
  std::string prefix = elsewhere + "/arch-";
  ASSERT_EQ(vorna_logfile_setup(nullptr, &a_, path("far.log").c_str(), VORNA_LOGFILE_ROTATE_SIZE, prefix.c_str(), 10,
                                3, 0),
            1);
  for (const char* line : {"0123456789\n", "second\n", "third\n", "fourth\n"}) write(a_, line);
  auto archive = [&](const char* number) { return read_whole(prefix + number); };
  EXPECT_EQ(archive("0"), "third\n");
  EXPECT_EQ(archive("1"), "second\n");
  EXPECT_EQ(archive("2"), "0123456789\n");
  EXPECT_EQ(content("far.log"), "fourth\n");
  std::filesystem::remove_all(elsewhere);
}

// Threads whose lines rotate the file again and again into one archive:
// every line ends in the live file or the archive, none overwritten.
TEST_F(logfile_rotation, concurrent_rotations_into_one_archive_lose_no_line) {
  ASSERT_TRUE(set_up(a_, "busy.log", VORNA_LOGFILE_ROTATE_SIZE, 1024, 1));
  constexpr int threads = 16, lines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([this, t] {
      for (int n = 0; n < lines; ++n) {
        std::string line = "line " + std::to_string(t) + " " + std::to_string(n) + " " + std::string(40, 'x') + "\n";
        vorna_logfile_write(&a_, line.data(), line.size());
      }
    });
  for (std::thread& writer : writers) writer.join();
  std::set<std::string> seen;
  for (const std::string& text : {content("busy.log"), content("arch-")})
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      seen.insert(text.substr(at, end - at));
  EXPECT_EQ(seen.size(), size_t(threads * lines));
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

}  // namespace
