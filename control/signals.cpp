/*
 * Turns asynchronous process signals into work done on an ordinary thread. The handler sets a flag
 * in pending and writes a byte to a non-blocking pipe; vorna_signal_wait sleeps on that pipe, and
 * vorna_signal_dispatch takes the flags and runs the actions. The flags are the truth and the pipe
 * only wakes, so a lost or surplus byte does no harm. The pipe has to exist before the handlers
 * are installed, and both before the dispatcher thread starts.
 */
#include "control/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/thread.h"

std::atomic<vorna_signal_callback> vorna_signal_stop_callback{nullptr};
std::atomic<vorna_signal_callback> vorna_signal_restart_callback{nullptr};

namespace {

enum class signal_kind { stop, restart };

struct recorded_signal {
  int number;
  signal_kind kind;
};

// The row index is also the index into pending, and the row order is the order of dispatch.
constexpr recorded_signal recorded_signals[] = {
    {SIGTERM, signal_kind::stop},
    {SIGINT, signal_kind::stop},
    {SIGHUP, signal_kind::stop},
    {SIGUSR1, signal_kind::restart},
};
constexpr int recorded_count = int(sizeof(recorded_signals) / sizeof(recorded_signals[0]));

std::atomic<int> pending[recorded_count];
// [0] is read by the dispatchers, [1] written by the handler.
std::atomic<int> self_pipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free, "the handler touches these atomics");

void record_signal(int number) {
  // The handler can interrupt code between a failed call and its look at errno, and write may
  // change errno.
  int saved_errno = errno;
  for (int i = 0; i < recorded_count; ++i)
    if (recorded_signals[i].number == number) pending[i].store(1);
  char byte = 1;
  int fd = self_pipe[1].load();
  // A full pipe already wakes the dispatcher; the byte is not needed then.
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
  }
  errno = saved_errno;
}

void drain_pipe() {
  char bytes[64];
  int fd = self_pipe[0].load();
  if (fd < 0) return;
  // Both ends are non-blocking, so the loop ends once the pipe is empty: 100 queued bytes read as
  // 64, then 36, then -1.
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

void run_action(const recorded_signal& row) {
  bool stop = row.kind == signal_kind::stop;
  vorna_signal_callback callback = (stop ? vorna_signal_stop_callback : vorna_signal_restart_callback).load();
  if (callback) {
    callback(row.number);
    return;
  }
  vorna_debuglog_printf(stop ? "Signal #%d recieved. Exiting..." : "Signal #%d recieved. Restarting...", row.number);
  vorna_signal_quick_exit(stop ? 0 : 1);
}

int make_self_pipe() {
  if (self_pipe[0].load() >= 0) return 1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    vorna_error_set(VORNA_ERROR_OS);
    return 0;
  }
  self_pipe[0].store(fds[0]);
  self_pipe[1].store(fds[1]);
  return 1;
}

int set_handler(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets interrupted calls such as read resume by themselves; poll still returns early.
  action.sa_flags = handler == SIG_IGN || handler == SIG_DFL ? 0 : SA_RESTART;
  return sigaction(number, &action, nullptr) == 0;
}

void dispatcher_routine(void*) {
  // The time-out bounds how long an idle thread takes to notice a cancel request, about one
  // second.
  while (!vorna_thread_cancel_requested())
    if (vorna_signal_wait(1000)) vorna_signal_dispatch();
}

}  // namespace

int vorna_master_install_signals() {
  if (!make_self_pipe()) return 0;
  // For good: the sockets then skip holding it back around every file they send.
  int ok = vorna_socket_ignore_sigpipe();
  // A file grown to the process's size limit then fails its write (EFBIG),
  // handled like a full disk, instead of ending the process.
  ok &= set_handler(SIGXFSZ, SIG_IGN);
  for (const recorded_signal& row : recorded_signals) ok &= set_handler(row.number, record_signal);
  if (!ok) vorna_error_set(VORNA_ERROR_OS);
  return ok;
}

int vorna_signal_install() {
  static std::once_flag once;
  static int installed = 0;
  // The first result is kept, so after a failure later calls answer 0 without trying again.
  std::call_once(once, [] { installed = vorna_master_install_signals() && vorna_signal_start_dispatcher(); });
  return installed;
}

int vorna_signal_wait_fd() { return self_pipe[0].load(); }

int vorna_signal_wait(uint32_t timeout_ms) {
  for (int i = 0; i < recorded_count; ++i)
    if (pending[i].load()) return 1;
  pollfd waiter{vorna_signal_wait_fd(), POLLIN, 0};
  if (waiter.fd < 0) return 0;
  // An interrupted poll is how a signal usually shows first; the pending
  // flags decide.
  poll(&waiter, 1, int(timeout_ms));
  for (int i = 0; i < recorded_count; ++i)
    if (pending[i].load()) return 1;
  return 0;
}

int vorna_signal_dispatch() {
  // Drained before the flags are taken: a signal arriving in between leaves its byte, which costs
  // at most one empty wake-up. The other order could swallow the byte of a flag still set.
  drain_pipe();
  int ran = 0;
  for (int i = 0; i < recorded_count; ++i) {
    // Repeats merge: three SIGHUPs before a dispatch run one action.
    if (!pending[i].exchange(0)) continue;
    ++ran;
    run_action(recorded_signals[i]);
  }
  return ran;
}

int vorna_signal_start_dispatcher() {
  vorna_thread* thread = vorna_thread_new(dispatcher_routine, nullptr);
  if (!thread) return 0;
  vorna_object_release(thread);
  return 1;
}

void vorna_signal_reset_in_child() {
  // SIGXFSZ is not in the table, so it stays ignored, also across exec.
  for (const recorded_signal& row : recorded_signals) set_handler(row.number, SIG_DFL);
}

void vorna_signal_quick_exit(int status) {
  fflush(nullptr);
  std::quick_exit(status);
}
