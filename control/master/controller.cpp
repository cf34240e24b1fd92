/*
 * Starts the server as a child process, exchanges commands and replies with it over two pipes, and
 * decides whether to start it again after it ends. vorna_control_spawn sets up the lock and the
 * pipes, vorna_control_send runs one exchange, and a failed exchange leads to vorna_control_reap,
 * which waits for the child and may schedule a restart. vorna_control_restart_due carries that
 * restart out once its time has come. A child_pid below 0 means that no child runs, and all
 * exchanges share one reply buffer.
 */
#include "control/master/controller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "control/signals.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace {

int64_t now_ms() {
  // A monotonic clock, so that setting the system time neither shortens nor stretches a restart
  // delay.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Holds the controller's lock for a scope; a controller without a lock
// (nothing was spawned yet) has nothing to guard.
class exchange_lock {
 public:
  // Callers nest: vorna_control_query_host locks, then vorna_control_send, then perhaps
  // vorna_control_reap, all on one thread, so the mutex has to be recursive.
  explicit exchange_lock(vorna_controller* c) : mutex_(c->lock) {
    if (mutex_) vorna_mutex_lock(mutex_);
  }
  ~exchange_lock() {
    if (mutex_) vorna_mutex_unlock(mutex_);
  }
  exchange_lock(const exchange_lock&) = delete;
  exchange_lock& operator=(const exchange_lock&) = delete;

 private:
  vorna_mutex* mutex_;
};

void close_fd(int32_t* fd) {
  // The -1 set below makes a second call do nothing; a number closed twice could by then belong to
  // another file.
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The file to run for argv[0]: the path it names, or this program's own
// file when it is a bare name that was found through PATH.
std::string program_file(const char* argv0) {
  if (strchr(argv0, '/')) return argv0;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return argv0;
  return std::string(self, size_t(n));
}

[[noreturn]] void run_child(const std::string& program, char** argv, const int* child_ends, int32_t error_fd,
                            const sigset_t* mask, const char* failure) {
  vorna_signal_reset_in_child();
  // Copies above 2 first, so that placing one never overwrites another; the
  // placed descriptors lose close-on-exec, the copies keep it.
  int input = child_ends ? fcntl(child_ends[0], F_DUPFD_CLOEXEC, 3) : -1;
  int output = child_ends ? fcntl(child_ends[1], F_DUPFD_CLOEXEC, 3) : -1;
  int error = error_fd >= 0 ? fcntl(error_fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (input >= 0) dup2(input, 0);
  if (output >= 0) dup2(output, 1);
  if (error >= 0) dup2(error, 2);
  // The mask survives execv, so it must be put back here or the program would start with its
  // signals blocked.
  pthread_sigmask(SIG_SETMASK, mask, nullptr);
  execv(program.c_str(), argv);
  // Reached only when execv failed. The text was built before the fork, so nothing is allocated
  // here, and _exit skips the exit handlers and stream buffers copied from the parent.
  [[maybe_unused]] ssize_t written = write(2, failure, strlen(failure));
  _exit(1);
}

void clear_status(vorna_controller* c) {
  c->instance = c->conf_created = c->field3 = c->console_tls = 0;
  c->console_port = c->hosts_problem = c->idle_time = c->console_listen_failed = 0;
}

void force_next_display(vorna_controller* c) {
  c->previous_console_port = c->previous_console_tls = c->previous_hosts_problem = -1;
  c->previous_conf_created = c->previous_instance = -1;
}

}  // namespace

uint32_t vorna_restart_delay(vorna_restart_pacing* pacing, int64_t ran_ms) {
  if (ran_ms >= VORNA_RESTART_QUICK_MS) {
    pacing->quick_ends = 0;
    return 0;
  }
  uint32_t ends = ++pacing->quick_ends;
  if (ends <= 1) return 0;
  // The first quick end restarts at once, the second waits the first delay, the third twice that,
  // and so on up to the maximum. Keeping the shift below 16 and widening to 64 bits first prevent
  // an overflow.
  uint32_t doublings = ends - 2;
  uint64_t delay = doublings >= 16 ? VORNA_RESTART_MAX_DELAY_MS : uint64_t(VORNA_RESTART_FIRST_DELAY_MS) << doublings;
  return uint32_t(delay < VORNA_RESTART_MAX_DELAY_MS ? delay : VORNA_RESTART_MAX_DELAY_MS);
}

vorna_restart_kind vorna_control_restart_kind(int32_t exit_status, int32_t console_port, uint32_t auto_restart) {
  if (!auto_restart) return VORNA_RESTART_NONE;
  if (exit_status == 1) return VORNA_RESTART_REQUESTED;
  // vorna_master_wait gives -1 for a death by signal, which counts as a crash here. While
  // console_port is 0, such an end brings no restart.
  if (exit_status != 0 && console_port != 0) return VORNA_RESTART_CRASHED;
  return VORNA_RESTART_NONE;
}

int32_t vorna_master_spawn(char** argv, int without_pipes, int32_t* write_fd, int32_t* read_fd, int32_t error_fd) {
  if (!argv || !argv[0]) {
    vorna_error_set(EINVAL);
    return -1;
  }
  std::string program = program_file(argv[0]);
  std::string failure = "Cannot run the server program " + program + "\n";
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (!without_pipes && (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)) {
    vorna_error_set(VORNA_ERROR_OS);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      if (fd >= 0) close(fd);
    return -1;
  }
  // No handler of this process may run in the child before its exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    int child_ends[2] = {to_child[0], from_child[1]};
    run_child(program, argv, without_pipes ? nullptr : child_ends, error_fd, &old, failure.c_str());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!without_pipes) {
    close(to_child[0]);
    // With this copy of the child's write end left open, reading would never see the end of input
    // after the child dies.
    close(from_child[1]);
  }
  if (pid < 0) {
    vorna_error_set(VORNA_ERROR_OS);
    if (!without_pipes) {
      close(to_child[1]);
      close(from_child[0]);
    }
    return -1;
  }
  if (write_fd) *write_fd = without_pipes ? -1 : to_child[1];
  if (read_fd) *read_fd = without_pipes ? -1 : from_child[0];
  return pid;
}

int32_t vorna_master_wait(int32_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int vorna_control_init(vorna_controller* c, char** argv) {
  memset(static_cast<void*>(c), 0, sizeof *c);
  c->argv = argv;
  c->child_pid = -1;
  // 0 is a valid descriptor, so with the zeroed fields vorna_control_free would close standard
  // input.
  c->write_fd = c->read_fd = -1;
  c->auto_restart = 1;
  force_next_display(c);
  return 1;
}

// The child is not waited for here: its pipes close and child_pid keeps its value.
void vorna_control_free(vorna_controller* c) {
  close_fd(&c->write_fd);
  close_fd(&c->read_fd);
  if (c->lock) vorna_object_release(std::exchange(c->lock, nullptr));
}

void vorna_control_notify(vorna_controller* c, uint32_t level, const char* format, ...) {
  if (!c->message) return;
  char text[VORNA_CONTROL_REPLY_SIZE + 256];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  c->message(level, c->message_argument, text);
}

int vorna_control_spawn(vorna_controller* c) {
  c->reply[0] = '\0';
  // The lock is made before the guard, which would otherwise hold nothing, and is kept for later
  // children.
  if (!c->lock && !(c->lock = vorna_mutex_new())) return 0;
  exchange_lock guard(c);
  std::vector<char*> argv;
  argv.push_back(c->argv[0]);
  argv.push_back(const_cast<char*>("--slave"));
  argv.push_back(const_cast<char*>("--interactive"));
  // The user's arguments follow the two added ones: "vornaws -c a.conf" runs as "vornaws --slave
  // --interactive -c a.conf".
  for (char** a = c->argv + 1; *a; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  int32_t pid = vorna_master_spawn(argv.data(), 0, &c->write_fd, &c->read_fd, -1);
  if (pid < 0) return 0;
  c->child_pid = pid;
  c->child_started_ms = now_ms();
  c->restart_pending = 0;
  return 1;
}

int vorna_control_send(vorna_controller* c, const char* text) {
  if (c->child_pid < 0) return 0;
  exchange_lock guard(c);
  std::string line = std::string(text) + "\n";
  // Writing and reading stay under one lock, so that no other exchange can take this command's
  // reply.
  int ok = vorna_control_write_all(c->write_fd, line.data(), line.size()) &&
           vorna_control_read_line(c->read_fd, c->reply, sizeof c->reply);
  if (!ok) {
    c->reply[0] = '\0';
    vorna_control_reap(c);
  }
  return ok;
}

int vorna_control_command(vorna_controller* c, const char* text) {
  int ok = vorna_control_send(c, text);
  // Also runs after a failure: the child is then reaped and the status is cleared, which must not
  // come sooner because reaping judges a crash by console_port.
  vorna_control_parse_status(c);
  return ok;
}

void vorna_control_parse_status(vorna_controller* c) {
  if (c->child_pid < 0) {
    clear_status(c);
    return;
  }
  vorna_control_status s{};
  const char* text = nullptr;
  // A reply that does not start with eight numbers leaves the last status in place.
  if (!vorna_control_decode_status(c->reply, &s, &text)) return;
  c->instance = int32_t(s.instance);
  c->conf_created = s.conf_created;
  c->field3 = s.field3;
  c->console_tls = s.console_tls;
  c->console_port = s.console_port;
  c->hosts_problem = s.hosts_problem;
  c->idle_time = int32_t(s.idle_ms);
  c->console_listen_failed = s.console_listen_failed;
  // error_text holds at most its size less one, so only that much is compared; a longer message
  // would otherwise look new every time. An empty text is stored too, so an error that returns
  // later is reported again.
  if (strncmp(text, c->error_text, sizeof c->error_text - 1) == 0) return;
  snprintf(c->error_text, sizeof c->error_text, "%s", text);
  if (c->error_text[0]) vorna_control_notify(c, VORNA_MESSAGE_ERROR, "%s", c->error_text);
}

int vorna_control_query_host(vorna_controller* c, int32_t order, vorna_control_host_reply* host) {
  char command[32];
  snprintf(command, sizeof command, "HOST %d", order);
  // Held over the decoding too, since host->text points into c->reply and stays valid only until
  // the next command.
  exchange_lock guard(c);
  return vorna_control_send(c, command) && vorna_control_decode_host(c->reply, host);
}

int vorna_control_query_error(vorna_controller* c, int32_t index, vorna_control_error_answer* answer) {
  char command[32];
  snprintf(command, sizeof command, "GETERROR %d", index);
  exchange_lock guard(c);
  if (!vorna_control_send(c, command)) return 0;
  vorna_control_error_reply numbers{};
  // Without the numbers line no further lines are coming.
  if (!vorna_control_decode_error_numbers(c->reply, &numbers)) return 0;
  char* lines[3] = {answer->message, answer->key, answer->file};
  // The three text lines are read even for scope -1; left in the pipe, they would be taken for the
  // reply to the next command.
  for (char* line : lines)
    if (!vorna_control_read_line(c->read_fd, line, VORNA_CONTROL_REPLY_SIZE)) {
      vorna_control_reap(c);
      return 0;
    }
  if (numbers.scope == -1) return 0;
  answer->record = numbers;
  answer->record.message = answer->message[0] ? answer->message : nullptr;
  answer->record.key = answer->key[0] ? answer->key : nullptr;
  answer->record.file = answer->file[0] ? answer->file : nullptr;
  return 1;
}

int vorna_control_query_version(vorna_controller* c, char* long_version, size_t size, int32_t* year) {
  exchange_lock guard(c);
  if (!vorna_control_send(c, "LONGVERSION")) return 0;
  // Copied before YEAR is sent, whose reply overwrites this one.
  snprintf(long_version, size, "%s", c->reply);
  return vorna_control_send(c, "YEAR") && sscanf(c->reply, "%d", year) == 1;
}

void vorna_control_reap(vorna_controller* c) {
  exchange_lock guard(c);
  if (c->child_pid < 0) return;
  // The pipes close before the wait: a child still reading commands then sees the end of input,
  // instead of both sides waiting for each other.
  close_fd(&c->write_fd);
  close_fd(&c->read_fd);
  int32_t status = vorna_master_wait(c->child_pid);
  c->child_pid = -1;
  force_next_display(c);
  vorna_restart_kind kind = vorna_control_restart_kind(status, c->console_port, c->auto_restart);
  if (kind == VORNA_RESTART_NONE) {
    c->console_port = c->console_tls = c->hosts_problem = c->console_listen_failed = 0;
    return;
  }
  if (kind == VORNA_RESTART_CRASHED)
    vorna_control_notify(c, VORNA_MESSAGE_CRITICAL,
                         "The server died unexpectedly (code=0x%X), it is being restarted automatically.",
                         uint32_t(status));
  int64_t now = now_ms();
  c->restart_pending = 1;
  c->restart_due_ms = now + vorna_restart_delay(&c->pacing, now - c->child_started_ms);
}

int vorna_control_restart_due(vorna_controller* c) {
  if (c->child_pid >= 0 || !c->restart_pending || vorna_control_restart_wait_ms(c) > 0) return c->child_pid >= 0;
  // Cleared before the spawn, so a launch that fails is not tried again on the next call.
  c->restart_pending = 0;
  if (!vorna_control_spawn(c)) {
    vorna_control_notify(c, VORNA_MESSAGE_INFO, "Cannot launch the server process.");
    return 0;
  }
  // A START that fails reaps the child, which schedules the next attempt.
  vorna_control_command(c, "START");
  return c->child_pid >= 0;
}

uint32_t vorna_control_restart_wait_ms(vorna_controller* c) {
  // 0 is answered both when no restart is planned and when one is already due; restart_pending
  // tells them apart.
  if (!c->restart_pending) return 0;
  int64_t left = c->restart_due_ms - now_ms();
  return left > 0 ? uint32_t(left) : 0;
}
