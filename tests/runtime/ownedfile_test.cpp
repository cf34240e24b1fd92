/*
 * Checks which user and group end up owning the files and folders made by an owned open, and what
 * happens when the open or the owner change fails. The owner ids are set once for the whole
 * process and used by later opens, so each test stores them first and TearDown puts the neutral
 * value back. Giving files away takes root, so the tests are skipped without it, and the one about
 * lacking the right drops privileges in a child process.
 */
#include "runtime/ownedfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/error.h"
#include "runtime/file.h"
#include "tests/runtime/scratch_folder.h"

namespace {

constexpr uint32_t nobody = 65534;
constexpr uint32_t keep = VORNA_OWNER_KEEP;

class owned_file : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    scratch_folder_test::SetUp();
  }
  void TearDown() override {
    // The ids outlast a test, so without this the next one would start with a leftover owner.
    vorna_file_set_owner_ids(keep, keep);
    scratch_folder_test::TearDown();
  }
  // A failed stat is recorded without ending the test, and the caller then gets an all-zero
  // status.
  struct stat status_of(const std::string& name) {
    struct stat status {};
    EXPECT_EQ(stat(path(name).c_str(), &status), 0) << name;
    return status;
  }
};

TEST_F(owned_file, new_files_go_to_the_stored_owner) {
  struct owner_case {
    const char* name;
    uint32_t user;
    uint32_t group;
    bool exists_before;
    uint32_t expected_user;  // keep: the creating process's
    uint32_t expected_group;
  };
  const owner_case cases[] = {
      {"no owner stored", keep, keep, false, keep, keep},
      {"user and group", nobody, nobody, false, nobody, nobody},
      {"group only", keep, nobody, false, keep, nobody},
      {"user only", nobody, keep, false, nobody, keep},
      {"existing file keeps its owner", nobody, nobody, true, keep, keep},
  };
  for (const owner_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the ids are stored and by ordinary means, so it belongs to the creating process.
    // Opening it must not hand it over.
    if (c.exists_before) put(c.name, "before");
    vorna_file_set_owner_ids(c.user, c.group);
    vorna_file* file = vorna_file_open_owned(nullptr, path(c.name).c_str(), VORNA_FILE_CREATE, 0);
    ASSERT_NE(file, nullptr);
    vorna_object_release(file);
    struct stat status = status_of(c.name);
    // For a side that was kept, the process's effective id is expected: "group only" gives root as
    // the user and 65534 as the group.
    EXPECT_EQ(status.st_uid, c.expected_user == keep ? geteuid() : c.expected_user);
    EXPECT_EQ(status.st_gid, c.expected_group == keep ? getegid() : c.expected_group);
  }
}

TEST_F(owned_file, open_failure_is_passed_on) {
  vorna_file_set_owner_ids(nobody, nobody);
  put("plain", "a file, not a folder");
  // The second case asks for creation, but the missing-folder step cannot help there, since
  // "plain" exists as a file.
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t error;
  } cases[] = {
      {"missing/file", VORNA_FILE_READ_ONLY, ENOENT},
      {"plain/file", VORNA_FILE_CREATE, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorna_error_set(0);
    EXPECT_EQ(vorna_file_open_owned(nullptr, path(c.name).c_str(), c.flags, 0), nullptr);
    EXPECT_EQ(vorna_error_get(), c.error);
  }
  // Reading never makes folders.
  EXPECT_NE(access(path("missing").c_str(), F_OK), 0);
}

// The PID file and the logs of a fresh installation lie in a folder nobody
// has made yet.
TEST_F(owned_file, creating_makes_the_missing_folders) {
  ASSERT_EQ(mkdir(path("there").c_str(), 0755), 0);
  vorna_file_set_owner_ids(nobody, nobody);
  // The doubled slash has to count as one separator, so exactly two folders are made below
  // "there".
  vorna_file* file = vorna_file_open_owned(nullptr, path("there/log//deep/vornaws.pid").c_str(),
                                           VORNA_FILE_CREATE_TRUNCATE, 0);
  ASSERT_NE(file, nullptr);
  vorna_object_release(file);
  // A folder that was already there keeps its mode and owner; the new ones get 0700 and the stored
  // owner.
  struct stat existing = status_of("there");
  EXPECT_EQ(existing.st_mode & 07777, 0755u);
  EXPECT_EQ(existing.st_uid, geteuid());
  for (const char* made : {"there/log", "there/log/deep"}) {
    SCOPED_TRACE(made);
    struct stat status = status_of(made);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nobody);
  }
  EXPECT_EQ(status_of("there/log/deep/vornaws.pid").st_uid, nobody);
}

// Giving a file away takes root; an unprivileged process cannot, and the
// open fails unless told to ignore that.
TEST_F(owned_file, failed_owner_change) {
  // Lets the unprivileged child create files in the scratch folder, so that the owner change is
  // the step that fails.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  // Privileges are dropped in a child so that the test process stays root. The child leaves
  // through _exit, which skips the parent's test cleanup, and its code from 1 to 5 names the check
  // that failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (seteuid(nobody) != 0) _exit(1);
    // These ids must differ from the child's own user: handing a file to its present owner need
    // not be refused.
    vorna_file_set_owner_ids(12345, 12345);
    vorna_error_set(0);
    if (vorna_file_open_owned(nullptr, path("refused").c_str(), VORNA_FILE_CREATE, 0) != nullptr) _exit(2);
    if (vorna_error_get() != uint32_t(EPERM)) _exit(3);
    // The last argument tells the open to ignore a failed owner change, so the file stays with the
    // child's user.
    vorna_file* kept = vorna_file_open_owned_ex(nullptr, path("kept").c_str(), VORNA_FILE_CREATE, 0, 1);
    if (!kept) _exit(4);
    vorna_object_release(kept);
    struct stat status {};
    if (stat(path("kept").c_str(), &status) != 0 || status.st_uid != nobody) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

}  // namespace
