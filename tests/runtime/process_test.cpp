/*
 * Runs real programs as children and checks their streams, environment, signals, exit status and
 * collection. The usual path goes through spawn(): it turns a request into runtime lists, and a
 * fresh setup given for input or output comes back holding the parent's end of a pipe. A test then
 * writes and closes the input, reads the output to its end, and waits for the exit before it looks
 * at the status. The fixture starts the process registry before each test and ends it afterwards,
 * then requires that the test process has no child left. Waits are bounded, so a child that hangs
 * shows up as a failure.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "tests/runtime/scratch_folder.h"

namespace {

using process_ref = vorna::ref<vorna_process>;
using stdio_ref = vorna::ref<vorna_process_stdio>;

// Bounds every wait for a child; the children below end within a few
// seconds when the code under test is right.
constexpr int wait_limit_ms = 20000;

vorna::ref<vorna_array> argument_list(const std::vector<std::string>& texts) {
  auto list = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, vorna_array_visit_object));
  // Each new string's reference passes to the list, which was created with a release function for
  // its elements; that is why nothing is released here.
  for (const auto& text : texts) vorna_array_push(list.get(), vorna_string_new(text.c_str()));
  return list;
}

vorna::ref<vorna_nvlist> environment_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  // The order of the pairs is kept, since one test compares the child's environment as text, line
  // by line.
  for (const auto& [name, value] : pairs) vorna_nvlist_add(list.get(), name.c_str(), value.c_str());
  return list;
}

stdio_ref new_stdio() { return stdio_ref::adopt(vorna_process_stdio_new()); }

// The stream pointers are borrowed, so their setups must live at least until spawn() has returned.
// A null stream means that no setup is passed, which is not the same as a fresh one: for standard
// error, null keeps the inherited stream and a fresh setup closes it. A null directory leaves the
// child in the current one.
struct spawn_request {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment = {};
  const char* directory = nullptr;
  vorna_process_stdio* input = nullptr;
  vorna_process_stdio* output = nullptr;
  vorna_process_stdio* error_stream = nullptr;
};

// Returns an empty reference on failure, with the reason in error_text if the caller asked for it.
// The argument and environment lists end with this function while the child may still be running.
process_ref spawn(const spawn_request& request, std::string* error_text = nullptr) {
  auto arguments = argument_list(request.arguments);
  auto environment = environment_list(request.environment);
  auto error = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  auto process = process_ref::adopt(vorna_process_spawn(nullptr, 0, arguments.get(), environment.get(),
                                                        request.directory, request.input, request.output,
                                                        request.error_stream, error.get()));
  if (error_text) *error_text = vorna_string_text(error.get());
  return process;
}

// Everything readable from the descriptor until its end; each read waits a
// bounded time.
std::string read_to_end(int fd) {
  std::string text;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout and a failed poll both end here. The marker keeps the result from matching an
    // expected text, so a silent child fails the comparison and does not block the run. The limit
    // counts anew for each read, not for the whole text.
    if (poll(&entry, 1, wait_limit_ms) <= 0) return text + "<timed out>";
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // On a pipe the end comes once no process holds the write end any more, so a copy left open in
    // the parent would turn this into a timeout.
    if (n <= 0) return text;
    text.append(buffer, size_t(n));
  }
}

// Takes one byte at a time, so nothing after the newline is consumed. The newline itself is
// dropped, and at the end or after a timeout the text read so far is returned.
std::string read_line(int fd) {
  std::string text;
  char c = 0;
  pollfd entry{fd, POLLIN, 0};
  while (poll(&entry, 1, wait_limit_ms) > 0 && read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text;
}

size_t open_descriptor_count() {
  size_t n = 0;
  // F_GETFD fails with -1 on a number that is not open, so the comparison adds 1 for each open
  // descriptor below 1024.
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) >= 0;
  return n;
}

int parent_fd(vorna_process_stdio* stdio) { return vorna_process_stdio_fd(stdio); }

// Gives the child its end of input and lets the parent's end go.
void send_and_close(vorna_process_stdio* input, const std::string& text) {
  // A failed assertion leaves this helper only; the calling test goes on.
  ASSERT_EQ(vorna_process_stdio_kind(input), VORNA_PROCESS_STDIO_FILE);
  if (!text.empty()) {
    // The whole text is written before the caller reads any output, so it has to stay small. With
    // both pipes full, parent and child would each wait for the other.
    ASSERT_EQ(vorna_file_write(input->file, text.data(), text.size()), 1);
  }
  // Programs such as cat end when their input does, so without this step reading their output to
  // the end would time out.
  vorna_process_stdio_set_closed(input);
}

// Watches, a bounded time, for something the code under test does by itself.
bool eventually(const std::function<bool()>& condition) {
  for (int waited = 0; waited < wait_limit_ms; waited += 20) {
    if (condition()) return true;
    vorna_thread_sleep_ms(20);
  }
  return condition();
}

bool wait_for_exit(vorna_process* process) {
  // Polling is also what collects the child, so this leaves no zombie behind when it succeeds.
  return eventually([&] { return vorna_process_poll_exit(process) == 1; });
}

// Signal 0 delivers nothing and just asks whether the pid exists. A zombie still does, so ESRCH
// means that the child has been collected and not merely that it has ended.
bool gone_from_kernel(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Returns once the child's output has ended, which it does when the child
// ends.
process_ref spawn_until_output_ends(const std::vector<std::string>& arguments) {
  // The setup lives in this function alone, so the parent's end of the pipe is gone on return. The
  // child may not have become collectable yet at that moment, which is why callers still wait for
  // the exit.
  auto output = new_stdio();
  spawn_request request{arguments};
  request.output = output.get();
  process_ref process = spawn(request);
  if (process) {
    EXPECT_EQ(read_to_end(parent_fd(output.get())), "");
  }
  return process;
}

// A child that ignores SIGTERM, returned once the trap is in force.
process_ref spawn_term_ignoring() {
  auto output = new_stdio();
  // An ignored signal stays ignored across exec, and exec keeps the pid, so the sleep is the very
  // process that was spawned and it ignores SIGTERM as well. Without the "ready" line a test could
  // send its signal before the trap is set.
  spawn_request request{{"/bin/sh", "-c", "trap '' TERM; echo ready; exec /bin/sleep 60"}};
  request.output = output.get();
  process_ref process = spawn(request);
  if (process && read_line(parent_fd(output.get())) != "ready") ADD_FAILURE() << "the child did not get ready";
  return process;
}

class process_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    vorna_process_registry_init();
  }
  void TearDown() override {
    // Has to come before the check below: ending the registry kills and collects a child that is
    // still registered.
    vorna_process_registry_exit();
    // Every child was collected: nothing is left, not even a zombie.
    siginfo_t info{};
    errno = 0;
    // WNOWAIT looks without collecting. A result of 0 is a failure even when si_pid is 0, since
    // that is the answer for a child that is still running; -1 with ECHILD is the answer when
    // there are no children at all.
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "child " << info.si_pid << " left";
    EXPECT_EQ(errno, ECHILD);
    scratch_folder_test::TearDown();
  }
};

TEST_F(process_test, standard_streams_environment_and_directory_reach_the_child) {
  struct stream_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* directory;
    std::string input;
    std::string expected_output;
  };
  // In the row with printf, the shell takes the word after its script as $0 and the rest as "$@".
  // Each argument is printed with a bar after it, so "zero", "one two" and an empty one give
  // "zero|one two||", and a lost empty argument would cost the last bar.
  const std::vector<stream_case> cases = {
      {"input copied to output", {"/bin/cat"}, {}, nullptr, "hello\nworld", "hello\nworld"},
      {"exactly the given environment, in order",
       {"/usr/bin/env"},
       {{"ZETA", "1"}, {"ALPHA", "two words"}, {"EMPTY", ""}},
       nullptr,
       "",
       "ZETA=1\nALPHA=two words\nEMPTY=\n"},
      {"empty environment", {"/usr/bin/env"}, {}, nullptr, "", ""},
      {"arguments in order",
       {"/bin/sh", "-c", "printf '%s|' \"$0\" \"$@\"", "zero", "one two", ""},
       {},
       nullptr,
       "",
       "zero|one two||"},
      {"working directory", {"/bin/pwd"}, {}, "/tmp", "", "/tmp\n"},
      {"input read line by line", {"/bin/sh", "-c", "read a; read b; echo \"$b $a\""}, {}, nullptr, "x\ny\n", "y x\n"},
  };
  // Counted after the registry has started, so that what the registry may hold open is in both
  // counts. The setups are local to each round and have let go of their pipe ends by the time of
  // the second count.
  const size_t descriptors_before = open_descriptor_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = new_stdio();
    auto output = new_stdio();
    spawn_request request{c.arguments, c.environment, c.directory, input.get(), output.get()};
    process_ref process = spawn(request);
    ASSERT_TRUE(process);
    send_and_close(input.get(), c.input);
    ASSERT_EQ(vorna_process_stdio_kind(output.get()), VORNA_PROCESS_STDIO_FILE);
    EXPECT_EQ(read_to_end(parent_fd(output.get())), c.expected_output);
    ASSERT_TRUE(wait_for_exit(process.get()));
    // The exit code is valid only after the wait; for a child that still runs it reads -1.
    EXPECT_EQ(vorna_process_exit_code(process.get()), 0);
    EXPECT_EQ(vorna_process_exit_signal(process.get()), 0);
  }
  // Nothing of the children's pipes stays open in the server.
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

// Needs a path that starts with "/". It adds one "../" for each folder on the way down to the
// current directory: from "/home/x", "/bin/true" becomes "../../bin/true". The test for a
// following character keeps a current directory of "/" from counting as a step. If the directory
// cannot be read, the absolute path is returned.
std::string relative_path_to(const std::string& absolute) {
  char directory[PATH_MAX];
  if (!getcwd(directory, sizeof directory)) return absolute;
  std::string up;
  for (const char* p = directory; *p; ++p)
    if (*p == '/' && p[1]) up += "../";
  return up + absolute.substr(1);
}

TEST_F(process_test, exit_status_tells_how_the_child_ended) {
  // A child that could not start its program ends with 127, the same code a program may choose for
  // itself. The exec error tells the two apart: 0 for the program's own 127, ENOENT for a missing
  // program or folder. An end by signal gives code -1 and the signal's number.
  struct exit_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* directory;
    int32_t code;
    int32_t signal_number;
    int32_t exec_error;  // -1: any reason (root may run files others may not)
  };
  const std::vector<exit_case> cases = {
      {"own status", {"/bin/sh", "-c", "exit 3"}, nullptr, 3, 0, 0},
      {"the program's own 127", {"/bin/sh", "-c", "exit 127"}, nullptr, 127, 0, 0},
      {"program missing", {"/nonexistent/program"}, nullptr, 127, 0, ENOENT},
      {"not executable", {"/etc/hostname"}, nullptr, 127, 0, -1},
      {"working directory missing", {"/bin/true"}, "/nonexistent/folder", 127, 0, ENOENT},
      {"program relative to the current directory", {relative_path_to("/bin/true")}, nullptr, 0, 0, 0},
      {"ended by a signal", {"/bin/sh", "-c", "kill -KILL $$"}, nullptr, -1, SIGKILL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spawn_request request{c.arguments, {}, c.directory};
    process_ref process = spawn(request);
    // A program that cannot be run is not a failed spawn: a process object is still returned, and
    // it carries the reason.
    ASSERT_TRUE(process);
    if (c.exec_error < 0) {
      EXPECT_NE(vorna_process_exec_error(process.get()), 0);
    } else {
      // Read before the wait, so the reason must be known as soon as spawn returns.
      EXPECT_EQ(vorna_process_exec_error(process.get()), c.exec_error);
    }
    ASSERT_TRUE(wait_for_exit(process.get()));
    EXPECT_EQ(vorna_process_exit_code(process.get()), c.code);
    EXPECT_EQ(vorna_process_exit_signal(process.get()), c.signal_number);
    // Nobody asked for a stop, so even the child killed by a signal does not count as terminating.
    EXPECT_EQ(vorna_process_is_terminating(process.get()), 0);
  }
}

// What the server ignores or blocks must not reach the program.
TEST_F(process_test, child_starts_with_default_signal_dispositions_and_an_empty_mask) {
  struct sigaction ignore {}, saved_action{};
  // SIGTERM is set to be ignored, not caught, because exec resets caught signals by itself but
  // passes ignored ones on to the program.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &saved_action);
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // A child starts with the mask of the thread that forks it, so blocking SIGUSR1 here would reach
  // the program unless spawn clears it.
  pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);

  auto output = new_stdio();
  // In /proc/self the program reads its own status, so the masks shown are those grep was started
  // with.
  spawn_request request{{"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}};
  request.output = output.get();
  process_ref process = spawn(request);

  // Both settings are put back before the first assertion, since a failed one returns and would
  // leave them in force for the tests that follow.
  sigaction(SIGTERM, &saved_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(process);
  EXPECT_EQ(read_to_end(parent_fd(output.get())), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(wait_for_exit(process.get()));
}

TEST_F(process_test, standard_error_follows_its_setup) {
  char own_error[PATH_MAX] = "";
  // readlink adds no terminator. The array starts out zeroed and one byte is held back, so the
  // text is still terminated.
  ASSERT_GT(readlink("/proc/self/fd/2", own_error, sizeof own_error - 1), 0);
  const std::string error_path = path("errors");
  struct error_case {
    const char* name;
    std::function<void(vorna_process_stdio*)> prepare;  // null: no setup at all
    std::string expected;
  };
  const std::vector<error_case> cases = {
      {"none closes it", [](vorna_process_stdio*) {}, "closed\n"},
      {"closed keeps the inherited one", [](vorna_process_stdio* s) { vorna_process_stdio_set_closed(s); },
       std::string(own_error) + "\n"},
      {"no setup keeps the inherited one", nullptr, std::string(own_error) + "\n"},
      {"file",
       [&](vorna_process_stdio* s) {
         // The setup keeps a reference of its own, so the file stays open when this local one ends
         // with the lambda.
         auto file = vorna::ref<vorna_file>::adopt(vorna_file_open(error_path.c_str(), VORNA_FILE_CREATE_TRUNCATE, 0));
         vorna_process_stdio_set_file(s, file.get());
       },
       error_path + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = new_stdio();
    auto error_stream = new_stdio();
    if (c.prepare) c.prepare(error_stream.get());
    // The path names the shell by its pid, so the link read is the shell's standard error and not
    // that of the readlink program. If the shell has none, the link is missing and "closed" is
    // printed instead.
    spawn_request request{{"/bin/sh", "-c", "readlink /proc/$$/fd/2 || echo closed"}};
    request.output = output.get();
    // Passes null when there is nothing to prepare, which tests the missing setup and not an empty
    // one.
    request.error_stream = c.prepare ? error_stream.get() : nullptr;
    process_ref process = spawn(request);
    ASSERT_TRUE(process);
    EXPECT_EQ(read_to_end(parent_fd(output.get())), c.expected);
    ASSERT_TRUE(wait_for_exit(process.get()));
  }
}

TEST_F(process_test, files_and_descriptors_serve_as_streams) {
  put("in.txt", "from a file\n");
  auto in_file = vorna::ref<vorna_file>::adopt(vorna_file_open(path("in.txt").c_str(), VORNA_FILE_READ_ONLY, 0));
  auto out_file = vorna::ref<vorna_file>::adopt(vorna_file_open(path("out.txt").c_str(), VORNA_FILE_CREATE_TRUNCATE, 0));
  ASSERT_TRUE(in_file && out_file);
  auto input = new_stdio();
  auto output = new_stdio();
  vorna_process_stdio_set_file(input.get(), in_file.get());
  vorna_process_stdio_set_file(output.get(), out_file.get());
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting stray copies of the pipe; a stray write end
  // would delay the end of the text read below.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  auto error_stream = new_stdio();
  // The setup now owns the write end, so the test closes just the read end by hand.
  ASSERT_EQ(vorna_process_stdio_set_fd(error_stream.get(), pipe_fds[1]), 1);
  EXPECT_EQ(vorna_process_stdio_fd(error_stream.get()), pipe_fds[1]);

  spawn_request request{{"/bin/sh", "-c", "cat; echo to-error >&2"}};
  request.input = input.get();
  request.output = output.get();
  request.error_stream = error_stream.get();
  process_ref process = spawn(request);
  ASSERT_TRUE(process);
  error_stream.reset();  // the parent's copy of the write end goes with it
  EXPECT_EQ(read_to_end(pipe_fds[0]), "to-error\n");
  close(pipe_fds[0]);
  ASSERT_TRUE(wait_for_exit(process.get()));
  EXPECT_EQ(vorna_process_exit_code(process.get()), 0);
  // Read after the exit, when the child has finished writing to the file.
  EXPECT_EQ(content("out.txt"), "from a file\n");
}

// One socket as both standard input and output, as an application process
// gets its listening socket.
TEST_F(process_test, a_socket_serves_as_input_and_output_at_once) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto socket = vorna::ref<vorna_socket>::adopt(vorna_socket_create(nullptr, 0));
  ASSERT_TRUE(socket);
  // The descriptor is planted straight into the socket object, which is responsible for it from
  // here on; the test closes only the other end.
  socket->record.descriptor = ends[1];
  auto stream = new_stdio();
  ASSERT_EQ(vorna_process_stdio_set_socket(stream.get(), socket.get()), 1);
  EXPECT_EQ(vorna_process_stdio_kind(stream.get()), VORNA_PROCESS_STDIO_SOCKET);
  EXPECT_EQ(vorna_process_stdio_fd(stream.get()), ends[1]);

  spawn_request request{{"/bin/sh", "-c", "read line; echo \"got $line\""}};
  // The same setup fills both roles, so spawn must place one descriptor on two standard numbers.
  request.input = stream.get();
  request.output = stream.get();
  process_ref process = spawn(request);
  ASSERT_TRUE(process);
  // The parent's copy of the child's end goes, without shutting the
  // connection down under the child.
  vorna_socket_set_shutdown_on_close(socket.get(), 0);
  stream.reset();
  socket.reset();
  ASSERT_EQ(write(ends[0], "hi\n", 3), 3);
  EXPECT_EQ(read_to_end(ends[0]), "got hi\n");
  close(ends[0]);
  ASSERT_TRUE(wait_for_exit(process.get()));
  EXPECT_EQ(vorna_process_exit_code(process.get()), 0);
}

// Specifications whose descriptors sit on the standard numbers themselves,
// marked close-on-exec as every descriptor of the server is.
TEST_F(process_test, descriptors_on_standard_numbers_reach_the_right_streams) {
  // The numbers tell where the child's two ends sit in the parent before the spawn. Swapped, input
  // is on 1 and output on 0: copying 1 onto 0 at once would destroy the output before it was
  // moved. Already in place, a descriptor copied onto its own number stays marked close-on-exec,
  // and the program would start without it.
  struct placement {
    const char* name;
    int input_on;
    int output_on;
  };
  const std::vector<placement> cases = {
      {"swapped: each moved before the other lands", STDOUT_FILENO, STDIN_FILENO},
      {"already in place", STDIN_FILENO, STDOUT_FILENO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(saved_out, 0);
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    // From here until the two dup2 calls below, the test's own standard input and output are
    // replaced. No assertion may stand in between: its message would go into the pipe, and an
    // early return would leave the numbers changed.
    dup3(to_child[0], c.input_on, O_CLOEXEC);
    dup3(from_child[1], c.output_on, O_CLOEXEC);
    close(to_child[0]);
    close(from_child[1]);

    auto input = new_stdio();
    auto output = new_stdio();
    auto input_file = vorna::ref<vorna_file>::adopt(vorna_file_from_fd(nullptr, 0, c.input_on));
    vorna_process_stdio_set_file(input.get(), input_file.get());
    auto output_file = vorna::ref<vorna_file>::adopt(vorna_file_from_fd(nullptr, 0, c.output_on));
    vorna_process_stdio_set_file(output.get(), output_file.get());
    spawn_request request{{"/bin/sh", "-c", "read line; echo \"echo $line\""}};
    request.input = input.get();
    request.output = output.get();
    process_ref process = spawn(request);

    // The wrappers must not close the test's standard numbers; those are put
    // back before anything else is looked at.
    input_file->record.fd = -1;
    output_file->record.fd = -1;
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    ASSERT_TRUE(process);
    ASSERT_EQ(write(to_child[1], "ping\n", 5), 5);
    close(to_child[1]);
    EXPECT_EQ(read_line(from_child[0]), "echo ping");
    close(from_child[0]);
    ASSERT_TRUE(wait_for_exit(process.get()));
    EXPECT_EQ(vorna_process_exit_code(process.get()), 0);
  }
}

TEST_F(process_test, poll_exit_reports_without_waiting_and_sends_nothing) {
  process_ref ended = spawn_until_output_ends({"/bin/sh", "-c", "exit 5"});
  ASSERT_TRUE(ended);
  ASSERT_TRUE(wait_for_exit(ended.get()));
  EXPECT_EQ(vorna_process_exit_code(ended.get()), 5);
  EXPECT_EQ(vorna_process_exit_signal(ended.get()), 0);
  // A second poll still answers 1, although the child has already been collected and the kernel no
  // longer knows it.
  EXPECT_EQ(vorna_process_poll_exit(ended.get()), 1);

  process_ref running = spawn({{"/bin/sleep", "60"}});
  ASSERT_TRUE(running);
  EXPECT_EQ(vorna_process_poll_exit(running.get()), 0);
  // While the child runs, -1 stands for a code not known yet.
  EXPECT_EQ(vorna_process_exit_code(running.get()), -1);
  EXPECT_EQ(kill(running->pid, 0), 0);
  EXPECT_EQ(vorna_process_terminate(running.get(), 0), 1);
  // A kill without grace counts the child as ended at once, collected.
  EXPECT_EQ(running->exited, 1u);
  EXPECT_EQ(vorna_process_poll_exit(running.get()), 1);
  EXPECT_EQ(vorna_process_exit_signal(running.get()), SIGKILL);
  EXPECT_EQ(vorna_process_is_terminating(running.get()), 0);
  // The pid stays readable in the object after the end, so the check can still name the collected
  // child.
  EXPECT_TRUE(gone_from_kernel(running->pid));

  // Null counts as a process that has ended, so a loop waiting for the exit would stop. Asking to
  // terminate null is an error and sets EINVAL.
  EXPECT_EQ(vorna_process_poll_exit(nullptr), 1);
  EXPECT_EQ(vorna_process_is_terminating(nullptr), 1);
  EXPECT_EQ(vorna_process_terminate(nullptr, 3), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// The owner waits a bounded time for its child's end and learns of it as
// soon as it happens.
TEST_F(process_test, wait_exit_returns_at_the_end_or_after_the_time) {
  process_ref running = spawn({{"/bin/sleep", "60"}});
  ASSERT_TRUE(running);
  // Running out of time answers 0 and does the child no harm, as the probe after it shows.
  EXPECT_EQ(vorna_process_wait_exit(running.get(), 50), 0);
  EXPECT_EQ(kill(running->pid, 0), 0);
  // Sent directly and not through the runtime, so the wait has to notice an end it did not cause.
  ASSERT_EQ(kill(running->pid, SIGTERM), 0);
  // The 30000 ms are an upper bound; the call returns once the child has ended.
  EXPECT_EQ(vorna_process_wait_exit(running.get(), 30000), 1);
  EXPECT_EQ(vorna_process_exit_signal(running.get()), SIGTERM);
  EXPECT_TRUE(gone_from_kernel(running->pid));
  // With a time of 0 an ended child still gives 1, so the answer comes from the recorded end and
  // not from waiting.
  EXPECT_EQ(vorna_process_wait_exit(running.get(), 0), 1);
  EXPECT_EQ(vorna_process_wait_exit(nullptr, 0), 1);
}

// The watch is the caller's own: it tells the end without collecting the
// child, and outlives the child's collection.
TEST_F(process_test, exit_watch_turns_readable_at_the_end_only) {
  auto readable = [](int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout of 0 asks for the state at this moment, which lets the same check prove both that
    // the watch is quiet and that it has fired.
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
  };
  process_ref running = spawn({{"/bin/sleep", "60"}});
  ASSERT_TRUE(running);
  // The descriptor belongs to the caller, who closes it below.
  int watch = vorna_process_exit_watch(running.get());
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(readable(watch));
  // Without this flag a program spawned later would inherit the watch.
  EXPECT_EQ(fcntl(watch, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(kill(running->pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return readable(watch); }));
  // Nothing so far has polled the process itself, so it must still count as uncollected although
  // the watch has fired.
  EXPECT_EQ(running->exited, 0u);
  // One poll is enough here, because a readable watch means that the child has already ended.
  EXPECT_EQ(vorna_process_poll_exit(running.get()), 1);
  EXPECT_EQ(vorna_process_exit_signal(running.get()), SIGTERM);
  EXPECT_TRUE(readable(watch));
  EXPECT_EQ(close(watch), 0);

  // Once collected there is nothing left to watch.
  EXPECT_EQ(vorna_process_exit_watch(running.get()), -1);
  EXPECT_EQ(vorna_process_exit_watch(nullptr), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// A graceful stop: SIGTERM now, the reaper collecting the child without the
// owner looking, and SIGKILL from the reaper once the grace has passed.
TEST_F(process_test, graceful_stop_leaves_the_child_to_the_reaper) {
  struct stop_case {
    const char* name;
    // Kept as a function so that the child starts inside its own round and not while the table is
    // being built.
    std::function<process_ref()> start;
    uint32_t grace;
    int32_t ended_by;
  };
  const std::vector<stop_case> cases = {
      {"obeys SIGTERM: collected long before its deadline", [] { return spawn({{"/bin/sleep", "60"}}); }, 30,
       SIGTERM},
      {"ignores SIGTERM: killed after its grace", spawn_term_ignoring, 1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process_ref process = c.start();
    ASSERT_TRUE(process);
    // A deadline of -1 means that no stop is pending. Terminating with a grace sets it, and
    // collecting the child clears it again.
    EXPECT_EQ(process->kill_deadline, -1);
    ASSERT_EQ(vorna_process_terminate(process.get(), c.grace), 1);
    EXPECT_EQ(vorna_process_is_terminating(process.get()), 1);
    EXPECT_NE(process->kill_deadline, -1);
    pid_t pid = process->pid;
    // Asks the kernel and not vorna_process_poll_exit, because that call would collect the child
    // itself and hide whether the reaper had done so.
    EXPECT_TRUE(eventually([&] { return gone_from_kernel(pid); }));
    // Needs a wait of its own: the reaper works beside this thread, and the pid may vanish from
    // the kernel shortly before the result is recorded.
    EXPECT_TRUE(eventually([&] { return vorna_process_exit_signal(process.get()) == c.ended_by; }));
    // Collected: ended and no longer in the registry.
    EXPECT_EQ(process->exited, 1u);
    EXPECT_EQ(process->kill_deadline, -1);
  }
}

TEST_F(process_test, releasing_a_registered_process_kills_and_collects_it) {
  process_ref process = spawn_term_ignoring();
  ASSERT_TRUE(process);
  // The child ignores the SIGTERM and the grace is long, so neither should end it before the
  // registry is shut down below.
  ASSERT_EQ(vorna_process_terminate(process.get(), 60), 1);
  pid_t pid = process->pid;
  process.reset();  // the registry still holds it
  vorna_process_registry_exit();
  EXPECT_TRUE(gone_from_kernel(pid));
  // Started again so that the call in TearDown finds a registry to end.
  vorna_process_registry_init();
}

// The server's SIGCHLD handler collects every child; the runtime's children
// still learn how they ended when the handler goes through the table, and
// still count as ended when a handler collects them behind its back.
void table_handler(int) { vorna_process_reap_children(); }
void bare_handler(int) {
  // A handler can interrupt code between a system call and its look at errno, so the value is put
  // back before returning.
  int saved = errno;
  // Signals of one kind merge while pending, so a single delivery may stand for several ended
  // children. The loop takes all that have ended, and their status is thrown away.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

TEST_F(process_test, children_collected_by_a_sigchld_handler_still_report_their_end) {
  // The child exits with 7 in both rows. The handler that uses the table records this, while the
  // bare one discards it, so the process counts as ended with the code unknown, -1.
  struct handler_case {
    const char* name;
    void (*handler)(int);
    int32_t code;
  };
  const std::vector<handler_case> cases = {{"table handler", table_handler, 7}, {"bare handler", bare_handler, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction action {}, saved{};
    action.sa_handler = c.handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed before the spawn, so the handler is in place however soon the child ends.
    sigaction(SIGCHLD, &action, &saved);
    process_ref process = spawn_until_output_ends({"/bin/sh", "-c", "exit 7"});
    ASSERT_TRUE(process);
    // Bounded wait for the handler to have run: the child is gone from the
    // kernel's table once it did.
    pid_t pid = process->pid;
    EXPECT_TRUE(eventually([&] { return gone_from_kernel(pid); }));
    EXPECT_EQ(vorna_process_poll_exit(process.get()), 1);
    EXPECT_EQ(vorna_process_exit_code(process.get()), c.code);
    // A stop asked of a child that is gone signals nobody.
    EXPECT_EQ(vorna_process_terminate(process.get(), 0), 1);
    // Put back before the next round installs its own handler.
    sigaction(SIGCHLD, &saved, nullptr);
  }
}

TEST_F(process_test, spawn_failures_are_reported_through_the_error_text) {
  std::string error;
  // An empty argument list names no program, and the spawn is refused with EINVAL.
  EXPECT_FALSE(spawn({{}}, &error));
  EXPECT_EQ(error, "Child process creation failed - OS error " + std::to_string(EINVAL));

  // No descriptor left for a pipe.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, which is closed again at once and used below as the limit.
  int lowest_free = dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  auto output = new_stdio();
  spawn_request request{{"/bin/true"}};
  request.output = output.get();
  auto arguments = argument_list(request.arguments);
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If 0 to 4 are in use, the lowest free
  // number is 5, and a limit of 5 leaves no number for a new descriptor, so creating a pipe fails
  // with EMFILE.
  tight.rlim_cur = rlim_t(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Called directly, with the lists and the error text built beforehand, so the tight limit covers
  // little more than the spawn itself.
  vorna_process* process =
      vorna_process_spawn(nullptr, 0, arguments.get(), nullptr, nullptr, nullptr, output.get(), nullptr, text.get());
  // Raised again before the checks, which may need descriptors of their own.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(std::string(vorna_string_text(text.get())), "Pipe creation failed - OS error " + std::to_string(EMFILE));
  // A failed spawn must leave the setup as it was and not half turned into a pipe.
  EXPECT_EQ(vorna_process_stdio_kind(output.get()), VORNA_PROCESS_STDIO_NONE);
  // Runs only if a process came back against expectation: it is killed and its reference released.
  if (process) vorna_process_terminate(process, 0), vorna_object_release(process);
}

TEST(process_stdio, kind_and_descriptor_follow_the_last_setting) {
  auto stdio = new_stdio();
  EXPECT_EQ(vorna_process_stdio_kind(stdio.get()), VORNA_PROCESS_STDIO_NONE);
  EXPECT_EQ(vorna_process_stdio_fd(stdio.get()), -1);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto file = vorna::ref<vorna_file>::adopt(vorna_file_from_fd(nullptr, 0, fds[0]));
  ASSERT_EQ(vorna_process_stdio_set_file(stdio.get(), file.get()), 1);
  // One reference is the test's and one the setup's. Choosing another setting gives the second
  // back, which the count of 1 below confirms.
  EXPECT_EQ(file->reference_count, 2u);
  EXPECT_EQ(vorna_process_stdio_kind(stdio.get()), VORNA_PROCESS_STDIO_FILE);
  EXPECT_EQ(vorna_process_stdio_fd(stdio.get()), fds[0]);

  ASSERT_EQ(vorna_process_stdio_set_closed(stdio.get()), 1);
  EXPECT_EQ(file->reference_count, 1u);
  EXPECT_EQ(vorna_process_stdio_kind(stdio.get()), VORNA_PROCESS_STDIO_CLOSED);
  EXPECT_EQ(vorna_process_stdio_fd(stdio.get()), -1);

  // A bare descriptor is taken over: it goes with the setup's file.
  ASSERT_EQ(vorna_process_stdio_set_fd(stdio.get(), fds[1]), 1);
  EXPECT_EQ(vorna_process_stdio_kind(stdio.get()), VORNA_PROCESS_STDIO_FILE);
  EXPECT_EQ(vorna_process_stdio_fd(stdio.get()), fds[1]);
  // A descriptor of -1 selects the closed kind. The file wrapped around fds[1] was held by the
  // setup alone, so replacing it closes that descriptor, and the kernel confirms this with EBADF.
  ASSERT_EQ(vorna_process_stdio_set_fd(stdio.get(), -1), 1);
  EXPECT_EQ(vorna_process_stdio_kind(stdio.get()), VORNA_PROCESS_STDIO_CLOSED);
  errno = 0;
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // Null gives -1, which is kept apart from the kind of an empty setup, and sets EINVAL.
  EXPECT_EQ(vorna_process_stdio_kind(nullptr), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_process_stdio_fd(nullptr), -1);
  EXPECT_EQ(vorna_process_stdio_set_closed(nullptr), 0);
}

}  // namespace
