/*
 * Raises signals in child processes and checks that they are only recorded at first, and acted on
 * later by a dispatch call or by the dispatcher thread. The callbacks count into shared atomics,
 * and each child reports through its exit code, with a different number for each failed step.
 */
#include "control/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "support/child_process.h"

namespace {

// Atomic because the last test changes them on the dispatcher thread while the main thread polls.
std::atomic<int> stops{0}, restarts{0}, last_signal{0};

void count_stop(int number) {
  ++stops;
  last_signal = number;
}
void count_restart(int number) {
  ++restarts;
  last_signal = number;
}

// Signal state stays for the process, so each case runs in a child and
// answers with its exit status.
TEST(MasterSignals, RecordedSignalsRunTheirCallbacksOnlyWhenDispatched) {
  struct row {
    int number;
    int stops, restarts;
  } rows[] = {{SIGTERM, 1, 0}, {SIGINT, 1, 0}, {SIGHUP, 1, 0}, {SIGUSR1, 0, 1}};
  for (const row& r : rows) {
    auto result = vorna_test::run_in_child([&] {
      // Must come before raise, as the default action of these signals would end the child.
      if (!vorna_master_install_signals()) return 10;
      vorna_signal_stop_callback = count_stop;
      vorna_signal_restart_callback = count_restart;
      raise(r.number);
      // Nothing ran inside the handler.
      if (stops != 0 || restarts != 0) return 11;
      if (!vorna_signal_wait(5000)) return 12;
      // Returns how many signals it handled: 1 here, 0 on the repeat below.
      if (vorna_signal_dispatch() != 1) return 13;
      if (stops != r.stops || restarts != r.restarts || last_signal != r.number) return 14;
      // Once dispatched, a signal does not run again.
      if (vorna_signal_wait(0) || vorna_signal_dispatch() != 0) return 15;
      return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0) << "signal " << r.number;
  }
}

TEST(MasterSignals, WithoutCallbacksAStopExitsWith0AndARestartWith1) {
  struct row {
    int number;
    int code;
  } rows[] = {{SIGTERM, 0}, {SIGHUP, 0}, {SIGUSR1, 1}};
  for (const row& r : rows) {
    auto result = vorna_test::run_in_child([&] {
      if (!vorna_master_install_signals()) return 10;
      raise(r.number);
      vorna_signal_wait(5000);
      vorna_signal_dispatch();
      // Reached only if dispatch returned instead of ending the process, so it differs from both
      // expected codes.
      return 20;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, r.code) << "signal " << r.number;
  }
}

TEST(MasterSignals, SigpipeIsIgnoredAndThePipeClosesOnExec) {
  auto result = vorna_test::run_in_child([] {
    if (!vorna_master_install_signals()) return 10;
    int fds[2];
    if (pipe(fds) != 0) return 11;
    close(fds[0]);
    // With the read end closed, this write raises SIGPIPE; only when that is ignored does it
    // return -1 with EPIPE.
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 12;
    int fd = vorna_signal_wait_fd();
    if (fd < 0 || !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) return 13;
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

TEST(MasterSignals, TheDispatcherThreadRunsCallbacksOffTheMainThread) {
  auto result = vorna_test::run_in_child([] {
    vorna_signal_restart_callback = count_restart;
    // A second install starts no second dispatcher.
    if (!vorna_signal_install() || !vorna_signal_install()) return 11;
    raise(SIGUSR1);
    // Polls every 10 ms, at most 500 times, so it gives up after about five seconds.
    for (int i = 0; i < 500 && restarts == 0; ++i) usleep(10000);
    return restarts == 1 ? 0 : 12;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

}  // namespace
