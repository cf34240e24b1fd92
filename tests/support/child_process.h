// Runs a piece of a test in a forked child, for state that stays for the
// rest of a process once set (stop requests, resource limits). The child's
// answer comes back as its exit status; a child that hangs is killed after a
// bounded wait instead of hanging the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace vorna_test {

struct child_result {
  bool exited = false;  // false: killed by a signal or by the bounded wait
  int code = -1;
};

template <class Body>
child_result run_in_child(Body body, uint32_t wait_ms = 30000) {
  child_result result;
  pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) _exit(body());
  int status = 0;
  for (uint32_t waited = 0; waitpid(child, &status, WNOHANG) == 0; waited += 10) {
    if (waited >= wait_ms) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return result;
    }
    usleep(10000);
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.code = WEXITSTATUS(status);
  return result;
}

}  // namespace vorna_test
