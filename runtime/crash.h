// The crash handler: on a fatal signal the server process appends a report
// (cause, fault address and the symbolised call stack) to its report file and
// ends. Everything that runs in the signal handler is async-signal-safe as
// far as the platform allows: fixed buffers, write(2), backtrace_symbols_fd.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

constexpr int VORNA_CRASH_FRAME_CAPACITY = 128;
constexpr size_t VORNA_CRASH_REPORT_BUFFER = 10240;
// Slots of a collected stack that belong to the handler itself; the slot
// after them holds the interrupted instruction.
constexpr int VORNA_CRASH_HANDLER_FRAMES = 4;

// Keeps the three texts as given (not copied; they must outlive the
// process's faults) and installs vorna_crash_signal_handler for SIGSEGV,
// SIGILL, SIGFPE and SIGBUS. The dump path is kept only; no dump is written.
int vorna_crash_handler_install(uint32_t unused, const char* report_path, const char* dump_path,
                                const char* extra_info);
[[noreturn]] void vorna_crash_signal_handler(int signal_number, siginfo_t* information, void* machine_context);
// Collects the call stack into frames; when skip + VORNA_CRASH_HANDLER_FRAMES
// is below the capacity, that slot holds the interrupted instruction of the
// machine context and the slots after it its callers. Answers the count.
int vorna_crash_backtrace(void** frames, int capacity, void* machine_context, int skip);
// Appends one report to the file at report_path; does nothing when any of
// the first four is missing, count is below 1 or the file cannot be opened.
// A null banner is the built-in one.
void vorna_thread_fault_handler(const siginfo_t* information, void* const* frames, int count, const char* report_path,
                                const char* banner);
const char* vorna_crash_signal_text(const siginfo_t* information);
// Formats into buffer (VORNA_CRASH_REPORT_BUFFER bytes; longer results are
// cut) and writes a non-empty result to the descriptor. Understands %s, %d,
// %u, %x, %p and %%, nothing that needs the heap or the locale. 1 when all
// of it was written.
int vorna_crash_write(int descriptor, char* buffer, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since 1970,
// computed without the C library's time-zone machinery, which takes locks.
void vorna_crash_format_date(int64_t seconds, char* buffer, size_t size);
