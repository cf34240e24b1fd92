/*
 * Wraps pthread mutexes in three forms: raw recursive mutexes, mutex objects that use the lock
 * built into every locked object, and events that threads wait on. An event is a flag guarded by
 * its own mutex, with a condition to announce changes. Once set, it lets waiters through until it
 * is reset. A waiting thread registers a wake function, so that its cancellation can end the wait.
 * Raw calls report failure by 0, while most failures on an event's mutex or condition end the
 * process.
 */
#include "runtime/mutex.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/thread.h"

namespace {

// A broken event mutex or condition leaves its waiters in an unknown state;
// going on would hang or corrupt the hand-offs built on it.
[[noreturn]] void event_failure(const char* operation, int code) {
  char text[160];
  int n = snprintf(text, sizeof text, "llevent: %s failed: %s\n", operation, strerrordesc_np(code));
  // snprintf returns the length the full text would have had, so a cut message is written as the
  // 159 bytes that fit, without the NUL.
  if (n > 0) (void)!write(STDERR_FILENO, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
  abort();
}

// pthread calls return their error code rather than setting errno, so the result itself is what
// gets reported.
void check(int result, const char* operation) {
  if (result != 0) event_failure(operation, result);
}

// Holds the event's mutex for a scope; any failure is fatal.
class event_guard {
 public:
  event_guard(vorna_llevent* event, const char* operation) : event_(event), operation_(operation) {
    check(pthread_mutex_lock(&event_->mutex), operation_);
  }
  ~event_guard() { check(pthread_mutex_unlock(&event_->mutex), operation_); }
  event_guard(const event_guard&) = delete;
  event_guard& operator=(const event_guard&) = delete;

 private:
  vorna_llevent* event_;
  const char* operation_;
};

// A waiter holds the mutex from its cancellation check until the condition wait releases it.
// Taking the mutex here keeps the broadcast out of that gap, where it would be lost.
void wake_waiters(void* argument) {
  auto* event = static_cast<vorna_llevent*>(argument);
  event_guard guard(event, "vorna_llevent_cancel");
  check(pthread_cond_broadcast(&event->cond), "vorna_llevent_cancel");
}

// While a thread waits on an event, a cancellation of that thread broadcasts
// the event's condition so the wait sees the request.
class cancellable_wait {
 public:
  explicit cancellable_wait(vorna_llevent* event) { vorna_thread_set_wake(wake_waiters, event); }
  ~cancellable_wait() { vorna_thread_set_wake(nullptr, nullptr); }
  cancellable_wait(const cancellable_wait&) = delete;
  cancellable_wait& operator=(const cancellable_wait&) = delete;
};

int cancelled() {
  vorna_error_set(ECANCELED);
  return 0;
}

}  // namespace

// Recursive, so the owning thread may lock again and must unlock as often. An answer of 0 leaves
// no initialised mutex behind: if the attributes cannot be destroyed, the mutex is undone.
int vorna_mutex_raw_init(pthread_mutex_t* mutex) {
  if (!mutex) return 0;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return 0;
  bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(mutex, &attributes) == 0;
  bool attributes_gone = pthread_mutexattr_destroy(&attributes) == 0;
  if (ok && !attributes_gone) pthread_mutex_destroy(mutex);
  return ok && attributes_gone ? 1 : 0;
}

int vorna_mutex_raw_lock(pthread_mutex_t* mutex) { return mutex && pthread_mutex_lock(mutex) == 0 ? 1 : 0; }

int vorna_mutex_raw_unlock(pthread_mutex_t* mutex) { return mutex && pthread_mutex_unlock(mutex) == 0 ? 1 : 0; }

// A mutex held by another thread and a real failure both give 0.
int vorna_mutex_raw_trylock(pthread_mutex_t* mutex) { return mutex && pthread_mutex_trylock(mutex) == 0 ? 1 : 0; }

void vorna_mutex_raw_destroy(pthread_mutex_t* mutex) {
  if (mutex) pthread_mutex_destroy(mutex);
}

vorna_mutex* vorna_mutex_create(vorna_mempool* pool) {
  return vorna_object_create_as<vorna_mutex>(pool, VORNA_OBJECT_LOCKED);
}

vorna_mutex* vorna_mutex_new() { return vorna_mutex_create(vorna_context_default_pool()); }

int vorna_mutex_lock(vorna_mutex* mutex) { return vorna_object_lock(mutex); }

int vorna_mutex_unlock(vorna_mutex* mutex) { return vorna_object_unlock(mutex); }

int vorna_mutex_trylock(vorna_mutex* mutex) { return vorna_object_trylock(mutex); }

int vorna_llevent_init(vorna_llevent* event) {
  if (!event) {
    vorna_error_set(EINVAL);
    return 0;
  }
  event->signalled = 0;
  int result = pthread_mutex_init(&event->mutex, nullptr);
  if (result != 0) {
    vorna_error_set(uint32_t(result));
    return 0;
  }
  pthread_condattr_t attributes;
  result = pthread_condattr_init(&attributes);
  if (result == 0) {
    // Timed waits measure their absolute deadline on this clock, so changing the wall clock does
    // not stretch or cut a timeout. The deadline must be taken from the same clock.
    result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (result == 0) result = pthread_cond_init(&event->cond, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (result != 0) {
    pthread_mutex_destroy(&event->mutex);
    vorna_error_set(uint32_t(result));
    return 0;
  }
  return 1;
}

int vorna_llevent_wait(vorna_llevent* event) {
  // Declared before the guard and so destroyed after it: the wake function is set and cleared
  // without holding the event's mutex, which wake_waiters itself needs.
  cancellable_wait registration(event);
  event_guard guard(event, "vorna_llevent_wait");
  // Wakeups can be spurious or come from a cancellation, so the flag is tested again each time. An
  // event already set answers 1 even if a cancellation is pending.
  while (!event->signalled) {
    if (vorna_thread_cancel_requested()) return cancelled();
    check(pthread_cond_wait(&event->cond, &event->mutex), "vorna_llevent_wait");
  }
  return 1;
}

int vorna_llevent_timed_wait(vorna_llevent* event, uint32_t timeout_ms, uint32_t* timed_out) {
  if (timed_out) *timed_out = 0;
  // Fixed once, before the loop: if a 250 ms wait wakes early after 100 ms, 150 ms remain, not
  // another 250.
  timespec deadline = vorna_time_deadline_from_now(timeout_ms);
  cancellable_wait registration(event);
  event_guard guard(event, "vorna_llevent_timed_wait");
  while (!event->signalled) {
    if (vorna_thread_cancel_requested()) return cancelled();
    int result = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    // Running out of time also answers 1; timed_out tells it from a set event, so a caller passing
    // null cannot distinguish them.
    if (result == ETIMEDOUT) {
      if (timed_out) *timed_out = 1;
      return 1;
    }
    if (result != 0) {
      vorna_error_set(uint32_t(result));
      return 0;
    }
  }
  return 1;
}

void vorna_llevent_set(vorna_llevent* event) {
  event_guard guard(event, "vorna_llevent_set");
  event->signalled = 1;
  check(pthread_cond_broadcast(&event->cond), "vorna_llevent_set");
}

// A waiter that regains the mutex only after this finds the flag at 0 and goes on waiting.
void vorna_llevent_reset(vorna_llevent* event) {
  event_guard guard(event, "vorna_llevent_reset");
  event->signalled = 0;
}

// No thread may still be waiting on the event or holding its mutex.
void vorna_llevent_destroy(vorna_llevent* event) {
  if (!event) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
}
