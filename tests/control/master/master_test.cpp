#include "control/master/master.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A PID file may outlive its server; only a process running this program
// may be signalled through it.
TEST(MasterInstance, OnlyAProcessOfThisProgramCounts) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child counts as this program until its exec is through.
  for (int i = 0; i < 500 && vorna_master_is_instance(other); ++i) usleep(10000);
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);

  struct row {
    int32_t pid;
    int expected;
  } rows[] = {{getpid(), 1}, {other, 0}, {gone, 0}, {0, 0}, {-1, 0}};
  for (const row& r : rows) EXPECT_EQ(vorna_master_is_instance(r.pid), r.expected) << r.pid;
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
