// Process signals of the master and the server process: SIGTERM, SIGINT and
// SIGHUP ask for a stop, SIGUSR1 for a restart, SIGPIPE is ignored.
//
// The handlers only record the signal and wake a self-pipe; what a signal
// does runs later on an ordinary thread, in vorna_signal_dispatch: the stop
// and restart callbacks take locks, talk to the child and start processes,
// none of which is safe inside a handler. A process whose main thread is
// busy elsewhere starts the dispatcher thread; the master polls the pipe in
// its own loop.
#pragma once

#include <atomic>
#include <cstdint>

using vorna_signal_callback = void (*)(int signal);

// What each mode does with a stop or restart signal; null means the default
// action (a diagnostic line, then exit status 0 for a stop, 1 for a
// restart).
extern std::atomic<vorna_signal_callback> vorna_signal_stop_callback;
extern std::atomic<vorna_signal_callback> vorna_signal_restart_callback;

// Installs the handlers and the self-pipe (close-on-exec), for a process
// that dispatches from its own loop; SIGPIPE and SIGXFSZ are ignored. 1 or 0.
int vorna_master_install_signals();
// The same, and starts the dispatcher thread (the calling thread needs a
// runtime context). Later calls do nothing. 1 or 0.
int vorna_signal_install();
// Readable while a recorded signal waits for dispatching; -1 before the
// handlers are installed.
int vorna_signal_wait_fd();
// Waits up to the time-out for a recorded signal: 1 when one is waiting.
int vorna_signal_wait(uint32_t timeout_ms);
// Runs the action of every recorded signal once, on the calling thread, in
// the order SIGTERM, SIGINT, SIGHUP, SIGUSR1. Answers how many ran.
int vorna_signal_dispatch();
// Starts a thread that dispatches signals as they come. 1 or 0.
int vorna_signal_start_dispatcher();
// Ends the process at once with the status: routines registered with
// at_quick_exit run and the standard streams are flushed, but static
// objects are not destroyed, since other threads may still be using them.
[[noreturn]] void vorna_signal_quick_exit(int status);
// For a new child between fork and exec: the recorded signals go back to
// their default handling, so that nothing the child receives reaches the
// parent's self-pipe. SIGPIPE stays ignored.
void vorna_signal_reset_in_child();
