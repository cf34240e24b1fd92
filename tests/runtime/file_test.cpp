/*
 * Checks file objects, plain descriptor records, status reading, path helpers and the copy of the
 * environment against the real file system. Many tests are tables: a row gives the setup, the call
 * and the expected result, and a trace label names the row that fails. File and status objects are
 * held by owning references that release them, while a descriptor record has to be closed by hand.
 * Depending on the call, a failure is read from the stored error number or from errno.
 */
#include "runtime/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "tests/runtime/scratch_folder.h"

// The environment array of the process, which POSIX leaves to the program to declare. The
// environment tests point it at arrays of their own for a moment.
extern char** environ;

namespace {

using file_test = vorna_test::scratch_folder_test;
using vorna_test::process_state_guard;

// Takes over the reference that the open returns, so the file closes when the last copy of the
// reference goes. A failed open gives an empty reference, which callers check.
vorna::ref<vorna_file> open_file(const std::string& path, uint32_t flags, uint32_t object_flags = 0) {
  return vorna::ref<vorna_file>::adopt(vorna_file_open(path.c_str(), flags, object_flags));
}

int write_text(vorna_file* file, std::string_view text) { return vorna_file_write(file, text.data(), text.size()); }

// Reads in pieces of up to 64 bytes until a read gives 0 at the end or -1 on an error. Both stop
// the loop alike, so a failed read shows up as a text that is too short.
std::string read_all(vorna_file* file) {
  std::string text;
  char buffer[64];
  int64_t count;
  while ((count = vorna_file_read(file, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(count));
  return text;
}

// Expects an open descriptor: for a closed one fcntl gives -1, whose bits include the flag, and
// the answer would be true.
bool closes_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// When the status cannot be read the result has all bits set, which no real value can equal
// because those are limited to 07777.
mode_t permission_bits(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

// Copies the characters, so the result stays valid after the string object is released.
std::string text_of(const vorna_string* string) { return std::string(vorna_string_view(string)); }

// Writing "XY" right after the open makes the start position visible: over "abc" it gives "abcXY"
// from the end, and over "abcd" it gives "XYcd" from the start.
TEST_F(file_test, OpenFlagsDecideCreationTruncationAndStartPosition) {
  struct open_case {
    const char* label;
    const char* existing;  // null: the file is missing
    uint32_t flags;
    uint32_t error;          // 0: the open succeeds and "XY" is written
    const char* afterwards;  // null: the file still does not exist
  };
  const std::vector<open_case> cases = {
      {"log files append", "abc", VORNA_FILE_CREATE | VORNA_FILE_AT_END, 0, "abcXY"},
      {"create flag alone positions at the end", "abc", VORNA_FILE_CREATE, 0, "abcXY"},
      {"at-end flag alone", "abc", VORNA_FILE_AT_END, 0, "abcXY"},
      {"create or truncate empties", "abc", VORNA_FILE_CREATE_TRUNCATE, 0, "XY"},
      {"create or truncate makes", nullptr, VORNA_FILE_CREATE_TRUNCATE, 0, "XY"},
      {"truncate empties", "abc", VORNA_FILE_TRUNCATE, 0, "XY"},
      {"plain open writes from the start", "abcd", 0, 0, "XYcd"},
      {"create makes a missing file", nullptr, VORNA_FILE_CREATE, 0, "XY"},
      {"exclusive create makes", nullptr, VORNA_FILE_CREATE_NEW, 0, "XY"},
      {"exclusive create refuses an existing file", "abc", VORNA_FILE_CREATE_NEW, EEXIST, "abc"},
      {"missing file without create", nullptr, 0, ENOENT, nullptr},
      {"at-end does not create", nullptr, VORNA_FILE_AT_END, ENOENT, nullptr},
      {"truncate does not create", nullptr, VORNA_FILE_TRUNCATE, ENOENT, nullptr},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.label);
    // The loop variable refers to the element itself, so the subtraction gives the row's index and
    // with it a file name of its own, f0, f1 and so on. A copy of the row would break this.
    std::string name = std::string("f") + std::to_string(&c - cases.data());
    if (c.existing) put(name, c.existing);
    vorna_error_set(0);
    {
      // The surrounding block closes the file before its existence and content are checked.
      auto file = open_file(path(name), c.flags);
      if (c.error) {
        EXPECT_FALSE(file);
        EXPECT_EQ(vorna_error_get(), c.error);
      } else {
        ASSERT_TRUE(file);
        EXPECT_TRUE(closes_on_exec(file->record.fd));
        EXPECT_EQ(write_text(file.get(), "XY"), 1);
      }
    }
    // Checked for failed opens too: a refused exclusive create must leave "abc" in place, and a
    // failed open without a create flag must not leave a new file behind.
    EXPECT_EQ(exists(name), c.afterwards != nullptr);
    if (c.afterwards) {
      EXPECT_EQ(content(name), c.afterwards);
    }
  }
}

TEST_F(file_test, ReadOnlyFileReadsButRefusesWrites) {
  put("r", "hello");
  auto file = open_file(path("r"), VORNA_FILE_READ_ONLY | VORNA_FILE_READ);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(file.get()), "hello");
  char byte;
  // Reading again at the end gives 0, not the -1 that stands for an error.
  EXPECT_EQ(vorna_file_read(file.get(), &byte, 1), 0);

  // Nothing to write succeeds without touching the descriptor.
  EXPECT_EQ(vorna_file_write(file.get(), "", 0), 1);
  vorna_error_set(0);
  EXPECT_EQ(write_text(file.get(), "x"), 0);
  // EBADF is what the system reports for a write on a descriptor opened for reading only.
  EXPECT_EQ(vorna_error_get(), uint32_t(EBADF));
  EXPECT_EQ(content("r"), "hello");
}

TEST_F(file_test, ReadErrorStoresErrno) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  // A folder can be opened for reading but not read as bytes, which gives a dependable way to make
  // a read fail.
  auto folder = open_file(path("d"), VORNA_FILE_READ_ONLY);
  ASSERT_TRUE(folder);
  char buffer[8];
  vorna_error_set(0);
  EXPECT_EQ(vorna_file_read(folder.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EISDIR));
}

TEST_F(file_test, NewFilesAre0600LessTheCreationMask) {
  struct mode_case {
    mode_t mask;
    mode_t expected;
  };
  // The result is 0600 without the bits set in the mask. 022 and 077 touch only group and others
  // and change nothing, 0266 takes away the owner's write bit and leaves 0400, and 0600 leaves no
  // permission at all.
  const std::vector<mode_case> cases = {{022, 0600}, {077, 0600}, {0266, 0400}, {0600, 0}};
  process_state_guard guard;
  for (const mode_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask);
    umask(c.mask);
    // Each row needs a fresh name because permissions are set at creation and the exclusive create
    // refuses an existing file. The mask appears in decimal, so 022 gives "object18".
    std::string object_path = path("object" + std::to_string(c.mask));
    // The temporary reference closes the file at the end of this statement; the permissions are
    // then read by path.
    EXPECT_TRUE(open_file(object_path, VORNA_FILE_CREATE_NEW));
    EXPECT_EQ(permission_bits(object_path), c.expected);

    std::string record_path = path("record" + std::to_string(c.mask));
    vorna_file_record record;
    // Opening a record has to create files with the same permissions as opening a file object.
    ASSERT_EQ(vorna_file_record_open(&record, record_path.c_str(), VORNA_FILE_CREATE), 1);
    EXPECT_TRUE(closes_on_exec(record.fd));
    EXPECT_EQ(vorna_file_record_close(&record), 1);
    EXPECT_EQ(permission_bits(record_path), c.expected);
  }
}

TEST_F(file_test, WriteLongerThanOneSystemWriteGoesOutWhole) {
  // The kernel takes at most about 2 GiB per write; a longer write must be
  // split below that. /dev/null takes it without touching the disk.
  const uint64_t length = (2ull << 30) + (1ull << 20);
  // Reserves address space without backing memory: the test never touches the pages, so a region
  // of more than 2 GiB costs next to nothing.
  void* region = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  {
    auto sink = open_file("/dev/null", 0);
    ASSERT_TRUE(sink);
    // The result is a success flag, not a byte count, so 1 has to mean that all the pieces went
    // out.
    EXPECT_EQ(vorna_file_write(sink.get(), region, length), 1);
  }
  munmap(region, length);
}

TEST_F(file_test, SeekOriginsCountFromStartEndOrCurrentPosition) {
  // With ten digits and a start at 5, an offset of 2 from the current position reads '7' and -3
  // from the end also reads '7'. Origin 0 and the unknown origin 99 both count from the current
  // position, so -5 from there reads '0'.
  struct seek_case {
    int64_t offset;
    uint32_t origin;
    int expected;  // the byte read next; -1 at the end
  };
  // Every case starts at position 5.
  const std::vector<seek_case> cases = {
      {2, VORNA_FILE_SEEK_SET, '2'},      {-3, VORNA_FILE_SEEK_END, '7'}, {0, VORNA_FILE_SEEK_END, -1},
      {2, VORNA_FILE_SEEK_CURRENT, '7'},  {2, 0, '7'},                     {-5, 99, '0'},
  };
  put("digits", "0123456789");
  auto file = open_file(path("digits"), VORNA_FILE_READ_ONLY);
  ASSERT_TRUE(file);
  for (const seek_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from origin " << c.origin);
    // The read at the end of a row moves the position, so it is put back to 5 for the next one.
    ASSERT_EQ(vorna_file_seek(file.get(), 5, VORNA_FILE_SEEK_SET), 1);
    ASSERT_EQ(vorna_file_seek(file.get(), c.offset, c.origin), 1);
    char byte = 0;
    int64_t count = vorna_file_read(file.get(), &byte, 1);
    // No byte at the end of the file is mapped to -1, which no digit can equal.
    EXPECT_EQ(count == 1 ? int(byte) : -1, c.expected);
  }
  vorna_error_set(0);
  // A target before the start of the file is refused.
  EXPECT_EQ(vorna_file_seek(file.get(), -1, VORNA_FILE_SEEK_SET), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST_F(file_test, TruncateEmptiesTheFileAndRewinds) {
  put("log", "old lines\n");
  auto log = open_file(path("log"), VORNA_FILE_CREATE | VORNA_FILE_AT_END);
  ASSERT_TRUE(log);
  // The open left the position at 10, after the old text. Without the rewind, the write below
  // could land there and leave ten zero bytes in front of "new".
  ASSERT_EQ(vorna_file_truncate(log.get()), 1);
  EXPECT_EQ(content("log"), "");
  ASSERT_EQ(write_text(log.get(), "new"), 1);
  EXPECT_EQ(content("log"), "new");

  auto reader = open_file(path("log"), VORNA_FILE_READ_ONLY);
  ASSERT_TRUE(reader);
  vorna_error_set(0);
  EXPECT_EQ(vorna_file_truncate(reader.get()), 0);
  // Only a nonzero error is required, since POSIX lets a truncate on a read-only descriptor fail
  // with either EBADF or EINVAL.
  EXPECT_NE(vorna_error_get(), 0u);
  EXPECT_EQ(content("log"), "new");
}

TEST_F(file_test, DescriptorRecordLifecycle) {
  // Starts with a number that is not -1, to prove that the failed open below stores -1 itself.
  vorna_file_record record{123};
  errno = 0;
  EXPECT_EQ(vorna_file_record_open(&record, path("missing").c_str(), 0), 0);
  EXPECT_EQ(record.fd, -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(vorna_file_record_open(&record, path("r").c_str(), VORNA_FILE_CREATE_NEW), 1);
  EXPECT_EQ(vorna_file_record_write(&record, "abcdef", 6), 1);
  EXPECT_EQ(vorna_file_record_seek(&record, 2, VORNA_FILE_SEEK_SET), 1);
  char buffer[8] = {};
  // From offset 2 of six bytes, 4 remain although 8 were asked for. The zeroed buffer supplies the
  // terminator that the comparison needs.
  EXPECT_EQ(vorna_file_record_read(&record, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "cdef");
  EXPECT_EQ(vorna_file_record_read(&record, buffer, sizeof buffer), 0);
  EXPECT_EQ(vorna_file_record_truncate(&record), 1);
  EXPECT_EQ(content("r"), "");
  EXPECT_EQ(vorna_file_record_close(&record), 1);
  // A closed record never closes a descriptor number someone reused.
  EXPECT_EQ(vorna_file_record_close(&record), 0);
  // Writes and reads on a closed record fail with their own values, 0 for a write and -1 for a
  // read.
  EXPECT_EQ(vorna_file_record_write(&record, "x", 1), 0);
  EXPECT_EQ(vorna_file_record_read(&record, buffer, 1), -1);
}

// A read at an offset leaves the position where it was, so a shared
// descriptor can be read at several places.
TEST_F(file_test, DescriptorRecordReadsAtAnOffset) {
  vorna_file_record record{-1};
  ASSERT_EQ(vorna_file_record_open(&record, path("at").c_str(), VORNA_FILE_CREATE_NEW), 1);
  ASSERT_EQ(vorna_file_record_write(&record, "0123456789", 10), 1);
  // Moves the position to 1, a place that none of the offset reads below use, so that any change
  // to it would show.
  ASSERT_EQ(vorna_file_record_seek(&record, 1, VORNA_FILE_SEEK_SET), 1);
  char buffer[8] = {};
  EXPECT_EQ(vorna_file_record_read_at(&record, buffer, 4, 6), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Only 2 of the ten bytes lie past offset 8, so the read is short, and at offset 10 it gives 0
  // for the end.
  EXPECT_EQ(vorna_file_record_read_at(&record, buffer, 4, 8), 2);
  EXPECT_EQ(vorna_file_record_read_at(&record, buffer, 4, 10), 0);
  // The normal read still finds '1', so the offset reads did not move the position.
  EXPECT_EQ(vorna_file_record_read(&record, buffer, 1), 1);
  EXPECT_EQ(buffer[0], '1');
  errno = 0;
  // An offset of 2 to the power of 63 does not fit the signed offset type of the system and has to
  // be refused.
  EXPECT_EQ(vorna_file_record_read_at(&record, buffer, 1, uint64_t(1) << 63), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vorna_file_record_close(&record), 1);
  EXPECT_EQ(vorna_file_record_read_at(&record, buffer, 1, 0), -1);
  EXPECT_EQ(vorna_file_record_read_at(nullptr, buffer, 1, 0), -1);
}

TEST_F(file_test, WrappedDescriptorClosesAtLastRelease) {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The file object takes over the descriptor, so the test must not close it itself.
  auto file = vorna::ref<vorna_file>::adopt(vorna_file_from_fd(vorna_context_default_pool(), 0, fd));
  ASSERT_TRUE(file);
  EXPECT_EQ(write_text(file.get(), "x"), 1);
  vorna::ref<vorna_file> second = file;
  file.reset();
  // Asking for the descriptor's flags works only while it is open. Nothing may open another file
  // between here and the last check, or the same number could be in use again.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  second.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(file_test, LockedFileObjectsWork) {
  auto file = open_file(path("shared"), VORNA_FILE_CREATE, VORNA_OBJECT_LOCKED);
  ASSERT_TRUE(file);
  // The steps build on each other: the text read back depends on both the write and the seek
  // having worked.
  EXPECT_EQ(write_text(file.get(), "one"), 1);
  EXPECT_EQ(vorna_file_seek(file.get(), 0, VORNA_FILE_SEEK_SET), 1);
  EXPECT_EQ(read_all(file.get()), "one");
  EXPECT_EQ(vorna_file_truncate(file.get()), 1);
  EXPECT_EQ(content("shared"), "");
}

TEST_F(file_test, NullArgumentsFailWithInvalidArgument) {
  char buffer[4];
  // The calls signal failure in different ways, with 0, -1, a null pointer or all bits set, so
  // each is wrapped in a function that answers whether it failed as it should.
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"write", [] { return vorna_file_write(nullptr, "x", 1) == 0; }},
      {"read", [&] { return vorna_file_read(nullptr, buffer, 1) == -1; }},
      {"seek", [] { return vorna_file_seek(nullptr, 0, VORNA_FILE_SEEK_SET) == 0; }},
      {"truncate", [] { return vorna_file_truncate(nullptr) == 0; }},
      {"open", [] { return vorna_file_open(nullptr, VORNA_FILE_CREATE, 0) == nullptr; }},
      {"status from record", [] { return vorna_stat_create_from_record(nullptr, 0, nullptr) == nullptr; }},
      {"attributes", [] { return vorna_stat_attributes(nullptr) == 0xFFFFFFFFu; }},
      {"size", [] { return vorna_stat_size(nullptr) == -1; }},
      {"modification time", [] { return vorna_stat_mtime(nullptr) == nullptr; }},
      {"access time", [] { return vorna_stat_atime(nullptr) == nullptr; }},
      {"change time", [] { return vorna_stat_ctime(nullptr) == nullptr; }},
      {"mkdir", [] { return vorna_file_mkdir(nullptr) == 0; }},
  };
  for (const auto& [label, call] : cases) {
    SCOPED_TRACE(label);
    vorna_error_set(0);
    EXPECT_TRUE(call());
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
  // Writing nothing succeeds on an open file but fails here, since a null file is refused even for
  // an empty write. For this group just the result is checked, not the stored error number.
  EXPECT_EQ(vorna_file_write(nullptr, nullptr, 0), 0);
  EXPECT_EQ(vorna_file_unlink(nullptr), 0);
  EXPECT_EQ(vorna_file_rename(nullptr, "x"), 0);
  EXPECT_EQ(vorna_stat_new(nullptr), nullptr);
}

TEST_F(file_test, StatusAttributesFollowTypeAndOwnerPermissions) {
  struct attribute_case {
    const char* label;
    bool folder;
    mode_t mode;
    uint32_t expected;
  };
  // The read-only attribute is set when the owner may read but not write. So 0444 has it, while
  // 0244 does not because the owner can write, and 0044 does not because the owner cannot read
  // either.
  const std::vector<attribute_case> cases = {
      {"folder", true, 0700, VORNA_STAT_DIRECTORY},
      {"read-only folder", true, 0500, VORNA_STAT_DIRECTORY | VORNA_STAT_READ_ONLY},
      {"writable file", false, 0600, 0},
      {"owner read only", false, 0444, VORNA_STAT_READ_ONLY},
      {"owner write only", false, 0244, 0},
      {"no owner access", false, 0044, 0},
  };
  for (const attribute_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = std::string("e") + std::to_string(&c - cases.data());
    if (c.folder)
      ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
    else
      put(name, "x");
    // The mode is set in a separate step because the one given at creation is reduced by the
    // creation mask.
    ASSERT_EQ(chmod(path(name).c_str(), c.mode), 0);
    auto status = vorna::ref<vorna_stat>::adopt(vorna_stat_new(path(name).c_str()));
    ASSERT_TRUE(status);
    EXPECT_EQ(vorna_stat_attributes(status.get()), c.expected);
  }
}

TEST_F(file_test, StatusFollowsLinksAndGivesSizeAndTimes) {
  put("target", "12345");
  // Two different times, so that an access time and a modification time that were swapped would be
  // noticed.
  const timespec times[2] = {{1000000000, 0}, {1234567890, 0}};  // access, modification
  ASSERT_EQ(utimensat(AT_FDCWD, path("target").c_str(), times, 0), 0);
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  struct stat platform;
  ASSERT_EQ(stat(path("target").c_str(), &platform), 0);

  auto status = vorna::ref<vorna_stat>::adopt(vorna_stat_new(path("link").c_str()));
  ASSERT_TRUE(status);
  EXPECT_EQ(vorna_stat_size(status.get()), 5);
  // The change time is set by the system and cannot be chosen, so it is compared with what the
  // system's own call reports.
  EXPECT_EQ(status->record.change_time, platform.st_ctim.tv_sec);

  struct time_case {
    const char* label;
    vorna_datetime* (*read)(const vorna_stat*);
    std::vector<int32_t> fields;  // second, minute, hour, day, weekday, month (0-11), year
  };
  // Expected fields from `date -u -d @1234567890` and `date -u -d @1000000000`.
  const std::vector<time_case> cases = {
      {"modification", vorna_stat_mtime, {30, 31, 23, 13, 5, 1, 2009}},
      {"access", vorna_stat_atime, {40, 46, 1, 9, 0, 8, 2001}},
  };
  for (const time_case& c : cases) {
    SCOPED_TRACE(c.label);
    auto datetime = vorna::ref<vorna_datetime>::adopt(c.read(status.get()));
    ASSERT_TRUE(datetime);
    // The date object has to come from the same pool as the status it was read from.
    EXPECT_EQ(datetime->pool, status->pool);
    EXPECT_EQ(datetime->tracker, nullptr);
    std::vector<int32_t> fields;
    // Index 0 is the second and index 6 the year. 1234567890 is Friday 13 February 2009, 23:31:30
    // UTC, which gives 30, 31, 23, 13, 5, 1, 2009.
    for (int index = 0; index <= 6; ++index) fields.push_back(vorna_datetime_field(datetime.get(), index));
    EXPECT_EQ(fields, c.fields);
  }
  auto changed = vorna::ref<vorna_datetime>::adopt(vorna_stat_ctime(status.get()));
  ASSERT_TRUE(changed);
  int64_t seconds = 0;
  // Turning the date back into seconds has to give the value it was made from.
  ASSERT_EQ(vorna_datetime_record_to_time(&changed->record, &seconds), 1);
  EXPECT_EQ(seconds, platform.st_ctim.tv_sec);
}

TEST_F(file_test, StatusOfMissingPathIsNullWithErrnoLeft) {
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  put("file", "x");
  // Three ways to have no status: no such name, a link whose target is absent, and a path that
  // goes through a plain file. The last gives ENOTDIR, the others ENOENT.
  for (const char* name : {"missing", "dangling", "file/below"}) {
    SCOPED_TRACE(name);
    vorna_error_set(0);
    EXPECT_EQ(vorna_stat_new(path(name).c_str()), nullptr);
    EXPECT_EQ(vorna_file_errno(), std::string_view(name) == "file/below" ? ENOTDIR : ENOENT);
    // The stored error number stays 0 here, so callers have to take the reason from errno.
    EXPECT_EQ(vorna_error_get(), 0u);
  }
}

// Opening for the status must agree with a status read by path in every
// case, and leave open only what can be read as a plain file: a FIFO must
// neither block nor stay open, a file without read rights still has a status.
TEST_F(file_test, StatusByOpeningAgreesWithStatusByPathAndKeepsOnlyPlainFiles) {
  put("plain", "12345");
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  put("unreadable", "abc");
  // The owner may write but not read, so opening for reading fails for an ordinary user while the
  // status can still be read by path.
  ASSERT_EQ(chmod(path("unreadable").c_str(), 0200), 0);
  ASSERT_EQ(symlink(path("plain").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  struct open_case {
    const char* name;
    int found;
    bool kept_open;
    int error;  // errno when not found
  };
  const open_case cases[] = {
      {"plain", 1, true, 0},       {"link", 1, true, 0},          {"folder", 1, false, 0},
      {"fifo", 1, false, 0},       {"missing", 0, false, ENOENT}, {"dangling", 0, false, ENOENT},
      {"plain/below", 0, false, ENOTDIR},
      // Root reads through any permission.
      {"unreadable", 1, geteuid() == 0, 0},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records start zeroed because they are compared byte for byte further down.
    vorna_stat_record by_path{}, by_open{};
    // An unlikely starting number shows that the call stores -1 itself when it keeps nothing open.
    int32_t fd = 1234;
    errno = 0;
    ASSERT_EQ(vorna_stat_record_open(path(c.name).c_str(), &by_open, &fd), c.found);
    if (!c.found) {
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(fd, -1);
      continue;
    }
    ASSERT_EQ(vorna_stat_record_fill(path(c.name).c_str(), &by_path), 1);
    EXPECT_EQ(std::memcmp(&by_open, &by_path, sizeof by_path), 0);
    EXPECT_EQ(fd >= 0, c.kept_open);
    if (fd < 0) continue;
    EXPECT_TRUE(closes_on_exec(fd));
    char bytes[8] = {};
    // Getting the full size in one read shows that the descriptor still stands at the start of the
    // file. From here on it belongs to the caller, who has to close it.
    EXPECT_EQ(read(fd, bytes, sizeof bytes), ssize_t(by_path.size));
    close(fd);
  }
}

// The descriptor names the file whose status was read, even when another
// file takes its name before it is read.
TEST_F(file_test, StatusByOpeningReadsTheFileItDescribes) {
  put("page", "first");
  vorna_stat_record status{};
  int32_t fd = -1;
  ASSERT_EQ(vorna_stat_record_open(path("page").c_str(), &status, &fd), 1);
  ASSERT_GE(fd, 0);
  put("replacement", "second version");
  // The rename gives the name to another file, but the open descriptor still leads to the old one.
  // Reading gives 5 bytes, not the 14 of the replacement.
  ASSERT_EQ(rename(path("replacement").c_str(), path("page").c_str()), 0);
  char bytes[32] = {};
  EXPECT_EQ(read(fd, bytes, sizeof bytes), ssize_t(status.size));
  EXPECT_EQ(std::string(bytes), "first");
  close(fd);
}

TEST_F(file_test, StatusCopiedFromRecord) {
  // A size of 2 to the power of 40 does not fit into 32 bits, so any narrowing on the way would
  // show. The three times differ, which would reveal a mixed-up order.
  const vorna_stat_record record = {VORNA_STAT_READ_ONLY, 1ull << 40, 1, 2, 3};
  auto status = vorna::ref<vorna_stat>::adopt(vorna_stat_create_from_record(vorna_context_default_pool(), 0, &record));
  ASSERT_TRUE(status);
  EXPECT_EQ(vorna_stat_attributes(status.get()), VORNA_STAT_READ_ONLY);
  EXPECT_EQ(vorna_stat_size(status.get()), int64_t(1) << 40);
  EXPECT_EQ(status->record.change_time, 3);
}

TEST_F(file_test, MakeFolderUnlinkAndRename) {
  process_state_guard guard;
  // A fixed mask makes the permissions below predictable; 022 removes nothing from 0700.
  umask(022);
  ASSERT_EQ(vorna_file_mkdir(path("made").c_str()), 1);
  EXPECT_EQ(permission_bits(path("made")), 0700);

  struct failing_mkdir {
    const char* name;
    uint32_t error;
  };
  // A folder that already exists is an error, and parents that are absent are not created.
  for (const failing_mkdir& c : {failing_mkdir{"made", EEXIST}, failing_mkdir{"no/such", ENOENT}}) {
    SCOPED_TRACE(c.name);
    vorna_error_set(0);
    EXPECT_EQ(vorna_file_mkdir(path(c.name).c_str()), 0);
    EXPECT_EQ(vorna_error_get(), c.error);
  }

  put("a", "content");
  EXPECT_EQ(vorna_file_rename(path("a").c_str(), path("b").c_str()), 1);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(content("b"), "content");
  // The source was renamed away just before, so this one has to fail.
  EXPECT_EQ(vorna_file_record_rename(path("a").c_str(), path("c").c_str()), 0);
  EXPECT_EQ(vorna_file_unlink(path("b").c_str()), 1);
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(vorna_file_unlink(path("b").c_str()), 0);
  EXPECT_EQ(vorna_file_errno(), ENOENT);
}

TEST_F(file_test, AbsolutePathsAreAppendedAsGivenOthersAfterTheCurrentFolder) {
  process_state_guard guard;
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char current[4096];
  // Read back from the system because the scratch path may go through links, which the reported
  // current folder does not.
  ASSERT_NE(getcwd(current, sizeof current), nullptr);
  struct absolute_case {
    const char* path;
    std::string expected;
  };
  // An empty path still gets the separator, so the result is the current folder followed by "/".
  // The "pre:" at the front shows that existing text is kept.
  const std::vector<absolute_case> cases = {
      {"/etc/hosts", "pre:/etc/hosts"},
      {"sub/file", std::string("pre:") + current + "/sub/file"},
      {"", std::string("pre:") + current + "/"},
  };
  for (const absolute_case& c : cases) {
    SCOPED_TRACE(c.path);
    auto string = vorna::ref<vorna_string>::adopt(vorna_string_new("pre:"));
    ASSERT_EQ(vorna_path_append_absolute(c.path, string.get()), 1);
    EXPECT_EQ(text_of(string.get()), c.expected);
  }
  auto string = vorna::ref<vorna_string>::adopt(vorna_string_new("pre:"));
  EXPECT_EQ(vorna_path_append_absolute(nullptr, string.get()), 0);
  EXPECT_EQ(vorna_path_append_absolute("x", nullptr), 0);
  // Failed calls must leave the string as it was.
  EXPECT_EQ(text_of(string.get()), "pre:");
}

TEST_F(file_test, EnvironmentCopyKeepsFirstPositionAndLastValue) {
  // These entries cover the odd forms: no equals sign gives an empty value, an empty name is left
  // out, and the split is at the first equals sign, so "VT_B=x=y" has the value "x=y".
  char a1[] = "VT_A=1", bare[] = "VT_BARE", unnamed[] = "=hidden", b[] = "VT_B=x=y", a2[] = "VT_A=2", c[] = "VT_C=";
  char* custom[] = {a1, bare, unnamed, b, a2, c, nullptr};
  char** saved = std::exchange(environ, custom);
  auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  int result = list ? vorna_runtime_copy_environment(list.get()) : 0;
  // Put back before any assertion can leave the test, because the array it pointed to lives only
  // in this function.
  environ = saved;
  ASSERT_EQ(result, 1);

  // VT_A appears twice: it keeps its place at the front but takes the later value, 2.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"VT_A", "2"}, {"VT_BARE", ""}, {"VT_B", "x=y"}, {"VT_C", ""}};
  std::vector<std::pair<std::string, std::string>> copied;
  for (uint32_t i = 0; i < vorna_nvlist_count(list.get()); ++i) {
    auto name = vorna::ref<vorna_string>::adopt(vorna_nvlist_name_at(list.get(), i));
    auto value = vorna::ref<vorna_string>::adopt(vorna_nvlist_value_at(list.get(), i));
    copied.emplace_back(text_of(name.get()), text_of(value.get()));
  }
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(vorna_runtime_copy_environment(nullptr), 0);
}

// The environment is split once and kept; each case brings an environment
// of its own, which has to be seen at once, and the kept split must give
// what a fresh one would under either case rule and over a list's entries.
TEST_F(file_test, EnvironmentCopyFollowsTheEnvironmentAndTheList) {
  using pairs = std::vector<std::pair<std::string, std::string>>;
  struct copy_case {
    const char* label;
    std::vector<std::string> environment;
    uint32_t case_sensitive;
    pairs before;
    pairs expected;
  };
  // When case is ignored, a later "VT_A=3" changes the value of "Vt_A" but not its spelling or
  // place. Entries already in the list are treated alike: the old VT_A stays first and becomes 1,
  // and an empty environment leaves it untouched.
  const std::vector<copy_case> cases = {
      {"distinct", {"VT_A=1", "VT_B=2"}, 0, {}, {{"VT_A", "1"}, {"VT_B", "2"}}},
      {"alike ignoring case", {"Vt_A=1", "VT_B=2", "VT_A=3"}, 0, {}, {{"Vt_A", "3"}, {"VT_B", "2"}}},
      {"alike, case kept", {"Vt_A=1", "VT_B=2", "VT_A=3"}, 1, {}, {{"Vt_A", "1"}, {"VT_B", "2"}, {"VT_A", "3"}}},
      {"over entries", {"VT_B=2", "VT_A=1"}, 0, {{"VT_A", "old"}}, {{"VT_A", "1"}, {"VT_B", "2"}}},
      {"emptied", {}, 0, {{"VT_A", "old"}}, {{"VT_A", "old"}}},
  };
  // Every case's texts and array stay until the end: no case may find its
  // environment at the addresses of an earlier one's.
  std::deque<std::string> texts;
  // Adding at the end of a deque does not move its elements, so the pointers into earlier texts
  // and arrays stay valid.
  std::deque<std::vector<char*>> arrays;
  char** saved = environ;
  for (const copy_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<char*>& custom = arrays.emplace_back();
    for (const std::string& text : c.environment) custom.push_back(texts.emplace_back(text).data());
    // The environment array has no length, so readers find its end by this null pointer.
    custom.push_back(nullptr);
    auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(c.case_sensitive));
    for (const auto& [name, value] : c.before) vorna_nvlist_add(list.get(), name.c_str(), value.c_str());
    // The swap covers just the copy itself and is undone before the assertion, which may leave the
    // test early.
    environ = custom.data();
    int result = vorna_runtime_copy_environment(list.get());
    environ = saved;
    ASSERT_EQ(result, 1);
    pairs copied;
    for (uint32_t i = 0; i < vorna_nvlist_count(list.get()); ++i) {
      auto name = vorna::ref<vorna_string>::adopt(vorna_nvlist_name_at(list.get(), i));
      auto value = vorna::ref<vorna_string>::adopt(vorna_nvlist_value_at(list.get(), i));
      copied.emplace_back(text_of(name.get()), text_of(value.get()));
    }
    EXPECT_EQ(copied, c.expected);
  }
}

TEST_F(file_test, GetenvFallsBackToTheDefault) {
  struct getenv_case {
    const char* label;
    const char* value;  // null: unset
    const char* fallback;
    const char* expected;  // null: no string
  };
  // A variable set to an empty text counts as set and hides the default. Without a variable or a
  // default there is no string at all.
  const std::vector<getenv_case> cases = {
      {"set", "value", "x", "value"},
      {"set empty", "", "x", ""},
      {"unset with default", nullptr, "x", "x"},
      {"unset without default", nullptr, nullptr, nullptr},
  };
  for (const getenv_case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value)
      setenv("VORNA_TEST_VARIABLE", c.value, 1);
    else
      unsetenv("VORNA_TEST_VARIABLE");
    auto string = vorna::ref<vorna_string>::adopt(
        vorna_runtime_getenv("VORNA_TEST_VARIABLE", vorna_context_default_pool(), 0, c.fallback));
    EXPECT_EQ(bool(string), c.expected != nullptr);
    if (string && c.expected) {
      EXPECT_EQ(text_of(string.get()), c.expected);
    }
  }
  // The environment is shared by the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("VORNA_TEST_VARIABLE");
}

}  // namespace
