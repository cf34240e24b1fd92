// Threads of the server: every one is started here, detached, with a small
// stack and a context that shares its creator's shared pool and tracker.
// A thread whose routine returned waits a while for the next routine to
// start, which then runs as on a thread of its own (fresh context, the
// creator's signal mask); vorna_thread_exit ends the thread for good.
//
// Cancellation is cooperative: vorna_thread_cancel marks the thread and wakes
// it (an event wait or sleep it is in returns, a blocking system call fails
// with EINTR), and the thread ends at its next check of
// vorna_thread_cancel_requested. Nothing is torn down under a lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "runtime/object.h"

struct vorna_context;
struct vorna_mempool;
struct vorna_thread_control;

using vorna_thread_fn = void (*)(void* argument);
// Routine that interrupts a wait of the thread it was registered for.
using vorna_thread_wake_fn = void (*)(void* argument);

#ifdef VORNA_SANITIZER_BUILD
// Sanitizer instrumentation makes stack frames several times larger.
constexpr size_t VORNA_STACK_SCALE = 8;
#else
constexpr size_t VORNA_STACK_SCALE = 1;
#endif

constexpr size_t VORNA_THREAD_STACK_SIZE = 0x20000 * VORNA_STACK_SCALE;

struct vorna_thread : vorna_object {
  vorna_thread_fn routine;
  void* argument;
  vorna_context* creator_context;  // retained
  pthread_t thread_id;             // zero until the thread was started
  vorna_thread_control* control;   // shared with the running thread
};

// The caller owns the returned object and releases it; the thread keeps
// running on its own. Null when the calling thread has no context or
// nothing could be started.
vorna_thread* vorna_thread_create(vorna_mempool* pool, vorna_thread_fn routine, void* argument, uint32_t flags);
vorna_thread* vorna_thread_new(vorna_thread_fn routine, void* argument);
// A new object for the calling thread, through which others can cancel the
// routine it runs now; null (EINVAL) on a thread this file did not start.
vorna_thread* vorna_thread_self();
void vorna_thread_cancel(vorna_thread* thread);
// 1 when the calling thread was asked to end.
int vorna_thread_cancel_requested();
// 1 once the thread's routine has returned and its context is gone.
int vorna_thread_has_ended(vorna_thread* thread);
// 1 after the full time; 0 with ECANCELED when the calling thread's
// cancellation ended the sleep early.
int vorna_thread_sleep_ms(uint32_t milliseconds);
[[noreturn]] void vorna_thread_exit(uint32_t code);

// Registers the routine that interrupts the calling thread's current wait
// when the thread is cancelled; null clears it. For blocking primitives.
void vorna_thread_set_wake(vorna_thread_wake_fn wake, void* argument);
// Installs the SIGURG handler that only interrupts a blocked call (no
// SA_RESTART), so the woken thread sees EINTR and checks whether it was
// asked to stop. Every waker of threads relies on it. Each call installs it
// anew (the runtime's start-up does, whatever was set before); creating a
// thread installs it once per process.
void vorna_thread_install_wake_signal();

// At most `count` threads wait for a next routine; the surplus ends at once.
// Answers the previous limit.
uint32_t vorna_thread_set_idle_limit(uint32_t count);
// How many threads wait for a next routine now.
uint32_t vorna_thread_idle_count();

void vorna_thread_destroy(vorna_object* object);
uint32_t vorna_thread_visit(vorna_object* object, vorna_visitor* visitor, void* argument);
