/*
 * Checks dropping from root to the real user and raising again. User ids belong to the whole
 * process, so the steps run in a forked child and the test process keeps its own; the child's exit
 * status carries the result back.
 */
#include "runtime/privileges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/error.h"

namespace {

constexpr uid_t nobody = 65534;

// Runs the steps in a child whose user ids they may change; a step answers
// false on failure, and the child's exit status names the first that did.
template <class... Steps>
void run_in_child(Steps... steps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user ids";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int number = 1;
    // The braces run all the steps from left to right before the loop looks at the first answer. A
    // failed step does not stop the later ones, but the first failure still gives the number.
    for (bool ok : {steps()...}) {
      // _exit leaves without running the exit handlers and buffered output copied from the parent.
      if (!ok) _exit(number);
      ++number;
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed";
}

bool effective_is(uid_t user) { return geteuid() == user; }

TEST(privileges, drop_to_the_real_user_and_raise_again) {
  // Setting the real id also sets the saved id to the new effective one, 0, which is what lets the
  // later raise succeed.
  run_in_child([] { return setreuid(nobody, 0) == 0 && effective_is(0); },
               [] { return vorna_runtime_drop_privileges() == 1 && effective_is(nobody) && getuid() == nobody; },
               [] { return vorna_runtime_drop_privileges() == 1 && effective_is(nobody); },
               [] { return vorna_runtime_raise_privileges() == 1 && effective_is(0) && getuid() == nobody; },
               [] { return vorna_runtime_drop_privileges() == 1 && effective_is(nobody); });
}

TEST(privileges, raise_fails_without_a_root_id_to_return_to) {
  // Real, effective and saved id all change, so no root id is left to go back to.
  run_in_child([] { return setresuid(nobody, nobody, nobody) == 0; },
               [] {
                 vorna_error_set(0);
                 return vorna_runtime_raise_privileges() == 0 && vorna_error_get() == uint32_t(EPERM);
               },
               [] { return effective_is(nobody); });
}

}  // namespace
