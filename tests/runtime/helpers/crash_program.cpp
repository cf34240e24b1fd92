// Installs the crash handler, then faults the way its second argument says:
//   crash_program <report path> segv|bus
// The crash tests read the report it leaves and the status it ends with.
#include <signal.h>

#include <cstring>

#include "runtime/crash.h"

// The sanitizers must leave the fatal signals to the crash handler.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1";
}

extern "C" __attribute__((noinline)) void fault_here(volatile int* target) { *target = 1; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!vorna_crash_handler_install(0, argv[1], "mini.dump", "test-tag")) return 3;
  if (std::strcmp(argv[2], "segv") == 0) fault_here(reinterpret_cast<volatile int*>(0x10));
  if (std::strcmp(argv[2], "bus") == 0) raise(SIGBUS);
  return 4;
}
