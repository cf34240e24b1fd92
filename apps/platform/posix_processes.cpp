#include "apps/platform/posix_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace orvane {

namespace {

// The argument vector is built before fork: the child may not allocate.
struct argument_vector {
  std::vector<std::string> words;
  std::vector<char*> pointers;

  argument_vector(const std::string& path, const std::vector<std::string>& arguments) : words{path} {
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
  }
};

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// In the child: run the program, or tell the parent through the report
// pipe why it could not be run. The program starts with the signals as a
// program started from a shell has them, whatever the application ignored
// or blocked for itself.
[[noreturn]] void exec_or_report(argument_vector& argv, int report) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(argv.pointers[0], argv.pointers.data());
  int error = errno;
  [[maybe_unused]] ssize_t written = write(report, &error, sizeof error);
  _exit(127);
}

// Waits until the child ran its program (the report pipe closes on exec)
// or reported that it could not.
bool program_started(int report) {
  int error = 0;
  ssize_t got;
  do got = read(report, &error, sizeof error);
  while (got < 0 && errno == EINTR);
  return got == 0;
}

void wait_for(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Reads both pipes to their end without letting either fill up.
void drain(int output, int error_output, finished_process& result) {
  pollfd fds[2] = {{output, POLLIN, 0}, {error_output, POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.error_output};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Reads the pipe to its end on a thread of its own, so that the child
// neither blocks on a full pipe nor gets SIGPIPE, and the application
// never waits for it.
void discard_in_background(int fd) {
  std::thread([fd] {
    char buffer[16384];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(fd);
  }).detach();
}

}  // namespace

bool posix_processes::launch(const std::string& path, const std::vector<std::string>& arguments,
                             child_output output) {
  int read_end = -1;
  if (!start_detached(path, arguments, output == child_output::pipe_discarded ? &read_end : nullptr)) return false;
  if (read_end >= 0) discard_in_background(read_end);
  return true;
}

bool posix_processes::start_detached(const std::string& path, const std::vector<std::string>& arguments,
                                     int* output_read_end) {
  argument_vector argv(path, arguments);
  int report[2], pipe_ends[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  if (output_read_end && pipe2(pipe_ends, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  pid_t middle = fork();
  if (middle == 0) {
    pid_t child = fork();
    if (child < 0) {
      int error = errno;
      [[maybe_unused]] ssize_t written = write(report[1], &error, sizeof error);
      _exit(1);
    }
    if (child > 0) _exit(0);
    if (pipe_ends[1] >= 0 && dup2(pipe_ends[1], STDOUT_FILENO) < 0) _exit(127);
    exec_or_report(argv, report[1]);
  }
  close(report[1]);
  close_if_open(pipe_ends[1]);
  bool started = false;
  if (middle > 0) {
    started = program_started(report[0]);
    wait_for(middle, nullptr);
  }
  close(report[0]);
  if (started && output_read_end)
    *output_read_end = pipe_ends[0];
  else
    close_if_open(pipe_ends[0]);
  return started;
}

std::optional<std::string> posix_processes::read_output(const std::string& path,
                                                        const std::vector<std::string>& arguments) {
  int read_end = -1;
  if (!start_detached(path, arguments, &read_end)) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(read_end, buffer, sizeof buffer);
    if (n > 0)
      output.append(buffer, size_t(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(read_end);
  return output;
}

std::optional<finished_process> posix_processes::run(const std::string& path,
                                                     const std::vector<std::string>& arguments) {
  argument_vector argv(path, arguments);
  int report[2], output[2], error_output[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return std::nullopt;
  }
  if (pipe2(error_output, O_CLOEXEC) != 0) {
    for (int fd : {report[0], report[1], output[0], output[1]}) close(fd);
    return std::nullopt;
  }
  pid_t child = fork();
  if (child == 0) {
    if (dup2(output[1], STDOUT_FILENO) < 0 || dup2(error_output[1], STDERR_FILENO) < 0) _exit(127);
    exec_or_report(argv, report[1]);
  }
  for (int fd : {report[1], output[1], error_output[1]}) close(fd);
  std::optional<finished_process> result;
  if (child > 0 && program_started(report[0])) {
    result.emplace();
    drain(output[0], error_output[0], *result);
  }
  int status = 0;
  if (child > 0) wait_for(child, &status);
  if (result) result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (int fd : {report[0], output[0], error_output[0]}) close(fd);
  return result;
}

}  // namespace orvane
