#include "runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

// ---------------------------------------------------------------------------
// The table of children. Whoever collects a child (its object, the reaper, or
// the SIGCHLD handler through vorna_process_reap_children) records the
// outcome here, so an exit status is never lost to another collector. Each
// entry also holds a pidfd: signals and waits go through it and so can never
// reach a process that was given a finished child's id. The entries are
// lock-free atomics because the signal handler uses them.

enum slot_state : uint32_t {
  slot_free,
  slot_claimed,    // held by one party that is setting it up or tearing it down
  slot_running,    // the owning object's child; not collected yet
  slot_ended,      // collected by someone else; the outcome waits for the owner
  slot_abandoned,  // the object is gone before its child was collected
};

constexpr int32_t outcome_unknown = INT32_MIN;
// Children alive or uncollected at the same time.
constexpr uint32_t table_size = 4096;

struct child_slot {
  std::atomic<uint64_t> word{0};  // state in the low half, outcome in the high half
  std::atomic<int32_t> pid{0};
  std::atomic<int32_t> pidfd{-1};
};

child_slot children[table_size];
std::atomic<uint32_t> slots_bound{0};     // no entry at or above this index was ever used
std::atomic<uint32_t> handler_passes{0};  // collections by vorna_process_reap_children under way

constexpr uint64_t make_word(slot_state state, int32_t outcome = 0) {
  return (uint64_t(uint32_t(outcome)) << 32) | state;
}
slot_state state_of(uint64_t word) { return slot_state(uint32_t(word)); }
int32_t outcome_of(uint64_t word) { return int32_t(uint32_t(word >> 32)); }

bool move_slot(child_slot& slot, slot_state from, uint64_t to) {
  uint64_t expected = make_word(from);
  return slot.word.compare_exchange_strong(expected, to);
}

int32_t outcome_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return outcome_unknown;
}

int32_t outcome_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return outcome_unknown;
}

// The caller holds the slot (claimed) alone.
void free_slot(child_slot& slot) {
  int fd = slot.pidfd.exchange(-1);
  if (fd >= 0) close(fd);
  slot.pid.store(0);
  slot.word.store(make_word(slot_free));
}

int32_t claim_slot() {
  for (uint32_t i = 0; i < table_size; ++i) {
    if (!move_slot(children[i], slot_free, make_word(slot_claimed))) continue;
    uint32_t bound = slots_bound.load();
    while (bound <= i && !slots_bound.compare_exchange_weak(bound, i + 1)) {
    }
    return int32_t(i);
  }
  return -1;
}

// Someone collected the child with this id: its owner learns the outcome,
// an abandoned entry is simply let go. Async-signal-safe. The entry at
// `except` is left alone.
void note_collected(pid_t pid, int32_t outcome, int64_t except = -1) {
  uint32_t bound = slots_bound.load();
  for (uint32_t i = 0; i < bound; ++i) {
    if (int64_t(i) == except) continue;
    child_slot& slot = children[i];
    if (slot.pid.load() != pid) continue;
    if (move_slot(slot, slot_running, make_word(slot_ended, outcome))) continue;
    if (move_slot(slot, slot_abandoned, make_word(slot_claimed))) free_slot(slot);
  }
}

// One look at the child without blocking: 1 collected now (outcome set),
// 0 still running, -1 collected by somebody else.
int wait_child(int pidfd, int32_t* outcome) {
  siginfo_t info{};
  int result;
  do {
    info.si_pid = 0;
    result = waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return -1;
  if (info.si_pid == 0) return 0;
  *outcome = outcome_from_info(info);
  return 1;
}

// Waits at most the time for the child's end to become visible. Without a
// pidfd the child was collected before one could be opened.
void await_end(int pidfd, int milliseconds) {
  if (pidfd < 0) return;
  pollfd entry{pidfd, POLLIN, 0};
  while (poll(&entry, 1, milliseconds) < 0 && errno == EINTR) {
  }
}

// The owner's look at its child; when it has ended, its outcome is taken and
// the entry given up.
bool collect_slot(int32_t index, int32_t* outcome, int wait_ms) {
  child_slot& slot = children[index];
  int32_t reaped = outcome_unknown;
  int look = 0;
  if (state_of(slot.word.load()) == slot_running) {
    if (wait_ms > 0) await_end(slot.pidfd.load(), wait_ms);
    look = wait_child(slot.pidfd.load(), &reaped);
    if (look == 0) return false;
    // Collected elsewhere: a handler pass on another thread may be between
    // its wait and its note.
    if (look < 0)
      while (handler_passes.load() != 0) sched_yield();
  }
  uint64_t word = slot.word.exchange(make_word(slot_claimed));
  *outcome = look <= 0 && state_of(word) == slot_ended ? outcome_of(word) : reaped;
  free_slot(slot);
  return true;
}

// The object goes; its child, not collected yet, is left to later passes.
void abandon_slot(int32_t index) {
  child_slot& slot = children[index];
  if (move_slot(slot, slot_running, make_word(slot_abandoned))) return;
  slot.word.store(make_word(slot_claimed));
  free_slot(slot);
}

void collect_abandoned() {
  uint32_t bound = slots_bound.load();
  for (uint32_t i = 0; i < bound; ++i) {
    child_slot& slot = children[i];
    if (!move_slot(slot, slot_abandoned, make_word(slot_claimed))) continue;
    int32_t outcome = 0;
    if (wait_child(slot.pidfd.load(), &outcome) == 0)
      slot.word.store(make_word(slot_abandoned));
    else
      free_slot(slot);
  }
}

int signal_slot(int32_t index, int signal_number) {
  return syscall(SYS_pidfd_send_signal, children[index].pidfd.load(), signal_number, nullptr, 0) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Registry and reaper. One recursive lock guards the registry, the reaper's
// state and every process object's fields: the owner and the reaper may look
// at the same process at once.

pthread_mutex_t process_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
vorna_array* registry = nullptr;
vorna_thread* reaper = nullptr;
uint32_t quiet_until = 0;

constexpr uint32_t reaper_tick_ms = 500;
constexpr uint32_t quiet_after_kill_s = 30;
// A child sent SIGKILL ends at once unless stuck in the kernel; that long
// is waited for it before it is left to later passes.
constexpr int kill_wait_ms = 2000;
constexpr uint32_t reaper_stop_wait_ms = 5000;

class process_guard {
 public:
  process_guard() : locked_(pthread_mutex_lock(&process_lock) == 0) {}
  ~process_guard() {
    if (locked_) pthread_mutex_unlock(&process_lock);
  }
  process_guard(const process_guard&) = delete;
  process_guard& operator=(const process_guard&) = delete;
  bool ok() const { return locked_; }

 private:
  bool locked_;
};

int32_t deadline_after(uint32_t seconds) {
  uint64_t deadline = uint64_t(vorna_time_elapsed_s()) + seconds;
  return deadline > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(deadline);
}

int send_signal(vorna_process* process, int signal_number) {
  return process->child_slot >= 0 ? signal_slot(process->child_slot, signal_number) : 0;
}

bool collect(vorna_process* process, int wait_ms) {
  if (process->child_slot < 0) return true;
  int32_t outcome = outcome_unknown;
  if (!collect_slot(process->child_slot, &outcome, wait_ms)) return false;
  process->child_slot = -1;
  process->outcome = outcome;
  return true;
}

// SIGKILL and collection. Leaving the registry comes last: it may drop the
// last reference to the process.
void kill_now(vorna_process* process) {
  send_signal(process, SIGKILL);
  collect(process, kill_wait_ms);
  process->terminating = 0;
  process->exited = 1;
  vorna_process_unregister(process);
}

void reaper_pass(uint32_t now) {
  for (uint32_t i = vorna_array_count(registry); i-- > 0;) {
    auto* process = static_cast<vorna_process*>(vorna_array_get(registry, i));
    // A child that already ended is collected rather than left a zombie
    // until its deadline.
    if (!process || vorna_process_poll_exit(process)) continue;
    if (int64_t(process->kill_deadline) >= int64_t(now)) continue;
    if (process->terminating) {
      kill_now(process);
      quiet_until = now + quiet_after_kill_s;
    } else {
      vorna_process_terminate(process, process->grace);
    }
  }
}

// One round; false when the reaper is to end.
bool reaper_round() {
  process_guard guard;
  if (!guard.ok()) return true;
  if (!registry) return false;
  uint32_t now = vorna_time_elapsed_s();
  if (vorna_array_count(registry) == 0 && now > quiet_until) {
    if (vorna_thread* thread = std::exchange(reaper, nullptr)) vorna_object_release(thread);
    return false;
  }
  reaper_pass(now);
  return true;
}

void reaper_main(void*) {
  while (reaper_round()) {
    collect_abandoned();
    // Cancelled: the registry is being shut down.
    if (!vorna_thread_sleep_ms(reaper_tick_ms)) return;
  }
}

void stop_reaper(vorna_thread* thread) {
  if (!thread) return;
  vorna_thread_cancel(thread);
  for (uint32_t waited = 0; !vorna_thread_has_ended(thread) && waited < reaper_stop_wait_ms; waited += 10)
    vorna_thread_sleep_ms(10);
  vorna_object_release(thread);
}

// ---------------------------------------------------------------------------
// Spawning.

// A descriptor closed when its holder goes, unless given away.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() { reset(); }
  owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct pipe_ends {
  owned_fd read_end;
  owned_fd write_end;
};

bool make_pipe(pipe_ends& ends) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  ends.read_end = owned_fd(fds[0]);
  ends.write_end = owned_fd(fds[1]);
  return true;
}

// Everything the child needs, made before the fork: between fork and exec
// the child may only make async-signal-safe calls.
struct child_plan {
  std::vector<std::string> argument_texts;
  std::vector<std::string> environment_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* directory = nullptr;
  int sources[3] = {-1, -1, -1};  // what goes onto descriptors 0, 1, 2; -1 keeps the inherited one
  bool close_error = false;
  // The child shares the parent's memory until it starts the program (the
  // parent waits meanwhile): it puts its id into its entry of the table of
  // children before the program can end, and why it could not start the
  // program into exec_error.
  std::atomic<int32_t>* pid_out = nullptr;
  int exec_error = 0;
};

// Signals 1 to 31 but SIGKILL and SIGSTOP: an ignored disposition of the
// server would otherwise survive the exec.
constexpr int reset_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,  SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN,   SIGTTOU, SIGURG,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
    SIGWINCH, SIGIO,  SIGPWR,  SIGSYS,
};

bool put_stream(int source, int target) {
  // dup2 leaves the copy inheritable; a descriptor already in place has to
  // be made so by hand.
  if (source == target) return fcntl(target, F_SETFD, 0) == 0;
  return dup2(source, target) == target;
}

[[noreturn]] void fail_child(child_plan& plan) {
  plan.exec_error = errno;
  _exit(127);
}

// The child of vfork: only system calls, on memory it shares with the
// parent until the program starts.
[[noreturn]] void run_child(child_plan& plan) {
  plan.pid_out->store(int32_t(getpid()));
  int sources[3] = {plan.sources[0], plan.sources[1], plan.sources[2]};
  // A source sitting on another stream's number would be overwritten before
  // its own turn.
  for (int stream = 0; stream < 3; ++stream) {
    if (sources[stream] < 0 || sources[stream] > 2 || sources[stream] == stream) continue;
    sources[stream] = fcntl(sources[stream], F_DUPFD_CLOEXEC, 3);
    if (sources[stream] < 0) fail_child(plan);
  }
  if (plan.close_error) close(STDERR_FILENO);
  for (int stream : {STDERR_FILENO, STDIN_FILENO, STDOUT_FILENO})
    if (sources[stream] >= 0 && !put_stream(sources[stream], stream)) fail_child(plan);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number : reset_signals) sigaction(signal_number, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.directory && plan.directory[0] && chdir(plan.directory) != 0) fail_child(plan);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  fail_child(plan);
}

const char* text_of(vorna_string* string) { return string ? vorna_string_text(string) : ""; }

bool prepare_vectors(child_plan& plan, vorna_array* arguments, vorna_nvlist* environment) {
  auto program = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  if (!program || !vorna_path_append_absolute(text_of(static_cast<vorna_string*>(vorna_array_get(arguments, 0))),
                                              program.get()))
    return false;
  plan.argument_texts.emplace_back(vorna_string_text(program.get()));
  for (uint32_t i = 1; i < vorna_array_count(arguments); ++i)
    plan.argument_texts.emplace_back(text_of(static_cast<vorna_string*>(vorna_array_get(arguments, i))));
  for (uint32_t i = 0; environment && i < vorna_nvlist_count(environment); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(environment->entries, i);
    plan.environment_texts.push_back(std::string(vorna_string_view(entry->name)) + "=" +
                                     std::string(vorna_string_view(entry->value)));
  }
  for (auto& text : plan.argument_texts) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  for (auto& text : plan.environment_texts) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  return true;
}

vorna_process* spawn_failure(vorna_string* error, const char* what, int code) {
  if (error) {
    char text[96];
    snprintf(text, sizeof text, "%s creation failed - OS error %u", what, unsigned(code));
    vorna_string_assign_text(error, text);
  }
  return nullptr;
}

bool is_none(vorna_process_stdio* stdio) {
  return stdio && vorna_process_stdio_kind(stdio) == VORNA_PROCESS_STDIO_NONE;
}

// The child's descriptor for standard input (parent writes) or output
// (parent reads): a new pipe for the none kind, else the setup's own.
bool plan_stream(child_plan& plan, int stream, vorna_process_stdio* stdio, pipe_ends& pipe) {
  if (!is_none(stdio)) {
    plan.sources[stream] = stdio ? vorna_process_stdio_fd(stdio) : -1;
    return true;
  }
  if (!make_pipe(pipe)) return false;
  plan.sources[stream] = stream == STDIN_FILENO ? pipe.read_end.get() : pipe.write_end.get();
  return true;
}

void plan_error_stream(child_plan& plan, vorna_process_stdio* stdio) {
  if (!stdio) return;
  plan.close_error = is_none(stdio);
  if (!plan.close_error) plan.sources[STDERR_FILENO] = vorna_process_stdio_fd(stdio);
}

// vfork: the server's memory is not copied (a copy costs a page table walk
// and, with threads on other processors, a TLB flush on each of them), and
// the parent goes on once the child has started the program or given up.
pid_t vfork_with_signals_blocked(child_plan& plan) {
  // No server handler may run in the child before the dispositions are reset.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = vfork();
  if (pid == 0) run_child(plan);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = fork_errno;
  return pid;
}

// The program runs already; nothing of it may be left.
void abort_child(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Gives the parent's end of a new pipe to the stream setup.
bool hand_over(vorna_process_stdio* stdio, owned_fd& end) {
  return end.get() < 0 || vorna_process_stdio_set_fd(stdio, end.release()) == 1;
}

vorna_process* new_process(vorna_mempool* pool, uint32_t flags) {
  auto* process = vorna_object_create_as<vorna_process>(pool, flags);
  if (!process) return nullptr;
  process->pid = 0;
  process->kill_deadline = -1;
  process->terminating = 0;
  process->exited = 0;
  process->grace = VORNA_PROCESS_DEFAULT_GRACE;
  process->child_slot = -1;
  process->outcome = outcome_unknown;
  process->exec_error = 0;
  if (!vorna_object_set_destructor(process, vorna_process_destroy, nullptr)) {
    vorna_object_release(process);
    return nullptr;
  }
  return process;
}

void forget(vorna_process_stdio* stdio) {
  if (vorna_socket* socket = std::exchange(stdio->socket, nullptr)) vorna_object_release(socket);
  if (vorna_file* file = std::exchange(stdio->file, nullptr)) vorna_object_release(file);
  stdio->closed = 0;
}

int invalid() {
  vorna_error_set(EINVAL);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard-stream setups.

vorna_process_stdio* vorna_process_stdio_create(vorna_mempool* pool, uint32_t flags) {
  auto* stdio = vorna_object_create_as<vorna_process_stdio>(pool, flags);
  if (!stdio) return nullptr;
  stdio->socket = nullptr;
  stdio->file = nullptr;
  stdio->closed = 0;
  if (!vorna_object_set_destructor(stdio, vorna_process_stdio_clear, vorna_process_stdio_visit)) {
    vorna_object_release(stdio);
    return nullptr;
  }
  return stdio;
}

vorna_process_stdio* vorna_process_stdio_new() { return vorna_process_stdio_create(vorna_context_default_pool(), 0); }

int vorna_process_stdio_set_file(vorna_process_stdio* stdio, vorna_file* file) {
  if (!stdio) return invalid();
  if (file) vorna_object_retain(file);
  forget(stdio);
  stdio->file = file;
  return 1;
}

int vorna_process_stdio_set_socket(vorna_process_stdio* stdio, vorna_socket* socket) {
  if (!stdio) return invalid();
  if (socket) vorna_object_retain(socket);
  forget(stdio);
  stdio->socket = socket;
  return 1;
}

int vorna_process_stdio_set_closed(vorna_process_stdio* stdio) {
  if (!stdio) return invalid();
  forget(stdio);
  stdio->closed = 1;
  return 1;
}

int vorna_process_stdio_set_fd(vorna_process_stdio* stdio, int32_t fd) {
  if (!stdio) {
    if (fd >= 0) close(fd);
    return invalid();
  }
  if (fd < 0) return vorna_process_stdio_set_closed(stdio);
  vorna_file* file = vorna_file_from_fd(stdio->pool, VORNA_OBJECT_UNTRACKED, fd);
  if (!file) return 0;
  vorna_process_stdio_set_file(stdio, file);
  vorna_object_release(file);
  return 1;
}

int32_t vorna_process_stdio_kind(const vorna_process_stdio* stdio) {
  if (!stdio) {
    vorna_error_set(EINVAL);
    return -1;
  }
  if (stdio->closed) return VORNA_PROCESS_STDIO_CLOSED;
  if (stdio->file) return VORNA_PROCESS_STDIO_FILE;
  if (stdio->socket) return VORNA_PROCESS_STDIO_SOCKET;
  return VORNA_PROCESS_STDIO_NONE;
}

int32_t vorna_process_stdio_fd(const vorna_process_stdio* stdio) {
  if (!stdio) return -1;
  if (stdio->file) return stdio->file->record.fd;
  if (stdio->socket) return vorna_socket_record_fd(&stdio->socket->record);
  return -1;
}

void vorna_process_stdio_clear(vorna_object* object) { forget(static_cast<vorna_process_stdio*>(object)); }

uint32_t vorna_process_stdio_visit(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* stdio = static_cast<vorna_process_stdio*>(object);
  return vorna_object_visit(stdio->file, visitor, argument) && vorna_object_visit(stdio->socket, visitor, argument);
}

// ---------------------------------------------------------------------------
// Processes.

vorna_process* vorna_process_spawn(vorna_mempool* pool, uint32_t flags, vorna_array* arguments,
                                   vorna_nvlist* environment, const char* working_directory,
                                   vorna_process_stdio* input, vorna_process_stdio* output,
                                   vorna_process_stdio* error_stream, vorna_string* error) {
  child_plan plan;
  if (vorna_array_count(arguments) == 0) return spawn_failure(error, "Child process", EINVAL);
  if (!prepare_vectors(plan, arguments, environment)) return spawn_failure(error, "Child process", errno);
  plan.directory = working_directory;
  auto process = vorna::ref<vorna_process>::adopt(new_process(pool, flags));
  if (!process) return spawn_failure(error, "Child process", ENOMEM);

  pipe_ends input_pipe, output_pipe;
  if (!plan_stream(plan, STDIN_FILENO, input, input_pipe) || !plan_stream(plan, STDOUT_FILENO, output, output_pipe))
    return spawn_failure(error, "Pipe", errno);
  plan_error_stream(plan, error_stream);

  int32_t index = claim_slot();
  if (index < 0) {
    collect_abandoned();
    index = claim_slot();
  }
  if (index < 0) return spawn_failure(error, "Child process", EAGAIN);
  child_slot& slot = children[index];
  // Running before the child exists: whoever collects the child from the
  // moment it has put its id here records the outcome in this entry.
  slot.pid.store(0);
  slot.word.store(make_word(slot_running));
  plan.pid_out = &slot.pid;

  pid_t pid = vfork_with_signals_blocked(plan);
  if (pid < 0) {
    int code = errno;
    slot.word.store(make_word(slot_claimed));
    free_slot(slot);
    return spawn_failure(error, "Child process", code);
  }
  input_pipe.read_end.reset();
  output_pipe.write_end.reset();
  // The kernel handed this id out again, so whatever other entry still names
  // it belongs to a child that somebody collected without telling the table.
  note_collected(pid, outcome_unknown, index);
  slot.pid.store(pid);
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH: the child has ended and been collected already; its entry holds
  // (or is about to hold) the outcome.
  if (pidfd < 0 && errno != ESRCH) {
    int code = errno;
    abort_child(pid);
    slot.word.store(make_word(slot_claimed));
    free_slot(slot);
    return spawn_failure(error, "Child process", code);
  }
  slot.pidfd.store(pidfd);
  process->pid = pid;
  process->child_slot = index;
  process->exec_error = plan.exec_error;
  if (!hand_over(input, input_pipe.write_end) || !hand_over(output, output_pipe.read_end)) {
    signal_slot(index, SIGKILL);
    collect(process.get(), kill_wait_ms);
    return spawn_failure(error, "Pipe", ENOMEM);
  }
  return process.release();
}

int vorna_process_poll_exit(vorna_process* process) {
  if (!process) return 1;
  process_guard guard;
  if (process->exited) return 1;
  if (!collect(process, 0)) return 0;
  process->exited = 1;
  vorna_process_unregister(process);
  return 1;
}

int vorna_process_wait_exit(vorna_process* process, uint32_t timeout_ms) {
  if (!process) return 1;
  int watch = vorna_process_exit_watch(process);
  if (watch >= 0) {
    await_end(watch, timeout_ms > INT_MAX ? INT_MAX : int(timeout_ms));
    close(watch);
  }
  return vorna_process_poll_exit(process);
}

int vorna_process_exit_watch(vorna_process* process) {
  if (!process) return vorna_fail(EINVAL), -1;
  process_guard guard;
  if (process->exited || process->child_slot < 0) return -1;
  int table_own = children[process->child_slot].pidfd.load();
  // A copy: whoever collects the child meanwhile closes the table's own.
  return table_own >= 0 ? fcntl(table_own, F_DUPFD_CLOEXEC, 0) : -1;
}

int32_t vorna_process_exec_error(vorna_process* process) {
  if (!process) return invalid();
  return process->exec_error;
}

int vorna_process_terminate(vorna_process* process, uint32_t grace_seconds) {
  if (!process) return invalid();
  process_guard guard;
  if (grace_seconds == 0) {
    kill_now(process);
    return 1;
  }
  process->terminating = 1;
  vorna_process_register(process, grace_seconds);
  send_signal(process, SIGTERM);
  return 1;
}

int vorna_process_is_terminating(vorna_process* process) {
  if (!process) return 1;
  process_guard guard;
  return process->terminating ? 1 : 0;
}

int32_t vorna_process_exit_code(vorna_process* process) {
  if (!process) {
    vorna_error_set(EINVAL);
    return -1;
  }
  process_guard guard;
  return process->child_slot < 0 && process->outcome >= 0 ? process->outcome : -1;
}

int32_t vorna_process_exit_signal(vorna_process* process) {
  if (!process) return invalid();
  process_guard guard;
  bool signalled = process->child_slot < 0 && process->outcome < 0 && process->outcome != outcome_unknown;
  return signalled ? -process->outcome : 0;
}

void vorna_process_destroy(vorna_object* object) {
  auto* process = static_cast<vorna_process*>(object);
  process_guard guard;
  if (process->kill_deadline != -1) kill_now(process);
  if (process->child_slot >= 0 && !collect(process, 0)) abandon_slot(std::exchange(process->child_slot, -1));
}

int vorna_process_register(vorna_process* process, uint32_t seconds) {
  if (!process) return invalid();
  process_guard guard;
  if (!guard.ok()) return 0;
  if (!registry) return invalid();
  // Registering again only moves the deadline.
  if (vorna_array_find(registry, nullptr, process, nullptr) < 0) {
    vorna_object_retain(process);
    if (!vorna_array_push(registry, process)) {
      vorna_object_release(process);
      return 0;
    }
  }
  process->kill_deadline = deadline_after(seconds);
  if (!reaper) reaper = vorna_thread_create(vorna_context_pool(VORNA_CONTEXT_SHARED), reaper_main, nullptr, 0);
  if (!reaper) {
    vorna_process_unregister(process);
    return 0;
  }
  return 1;
}

int vorna_process_unregister(vorna_process* process) {
  if (!process) return invalid();
  process_guard guard;
  if (!guard.ok()) return 0;
  process->kill_deadline = -1;
  if (!registry) return 1;
  int64_t index = vorna_array_find(registry, nullptr, process, nullptr);
  if (index >= 0) vorna_array_remove(registry, uint32_t(index));
  return 1;
}

void vorna_process_registry_init() {
  process_guard guard;
  if (registry) return;
  registry = vorna_array_create(vorna_context_pool(VORNA_CONTEXT_SHARED), VORNA_OBJECT_LOCKED | VORNA_OBJECT_UNTRACKED,
                                vorna_array_release_object, vorna_array_visit_object);
  quiet_until = 0;
}

void vorna_process_registry_exit() {
  vorna_thread* thread;
  vorna_array* array;
  {
    // The reaper reads the registry only under the lock, so once it is
    // taken out here the reaper cannot reach it any more.
    process_guard guard;
    thread = std::exchange(reaper, nullptr);
    array = std::exchange(registry, nullptr);
  }
  stop_reaper(thread);
  // Children still waiting for their deadline are killed with their objects.
  if (array) vorna_object_release(array);
}

void vorna_process_reap_children() {
  int saved_errno = errno;
  handler_passes.fetch_add(1);
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      note_collected(pid, outcome_from_status(status));
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    break;
  }
  handler_passes.fetch_sub(1);
  errno = saved_errno;
}
