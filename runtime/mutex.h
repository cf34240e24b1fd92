// Locks and events: the platform recursive mutex embedded in records, the
// mutex object (whose lock is a locked object's own), and the manual-reset
// event.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/object.h"

struct vorna_mempool;

// Raw recursive mutexes. Each answers 1 on success and 0 on failure and
// stores no last error: they sit below the error machinery.
int vorna_mutex_raw_init(pthread_mutex_t* mutex);
int vorna_mutex_raw_lock(pthread_mutex_t* mutex);
int vorna_mutex_raw_unlock(pthread_mutex_t* mutex);
// 0 when another thread holds the mutex.
int vorna_mutex_raw_trylock(pthread_mutex_t* mutex);
void vorna_mutex_raw_destroy(pthread_mutex_t* mutex);

// A locked object with an empty payload; its lock is the object's own
// recursive mutex. Freed by vorna_object_release.
struct vorna_mutex : vorna_object {};

vorna_mutex* vorna_mutex_create(vorna_mempool* pool);
vorna_mutex* vorna_mutex_new();
int vorna_mutex_lock(vorna_mutex* mutex);
int vorna_mutex_unlock(vorna_mutex* mutex);
int vorna_mutex_trylock(vorna_mutex* mutex);

// Manual-reset event: a set wakes every waiter and the event stays set until
// it is reset; a wait never clears it. Embedded, never copied.
struct vorna_llevent {
  pthread_mutex_t mutex;  // plain, not recursive; guards signalled
  pthread_cond_t cond;    // measures deadlines on the monotonic clock
  int32_t signalled;
};

int vorna_llevent_init(vorna_llevent* event);
// 1 once the event is seen set; 0 with ECANCELED when the calling thread's
// cancellation was requested (vorna_thread_cancel) before that.
int vorna_llevent_wait(vorna_llevent* event);
// As vorna_llevent_wait, but gives up at the deadline: then 1 with
// *timed_out 1. 0 when the wait failed otherwise or was cancelled.
int vorna_llevent_timed_wait(vorna_llevent* event, uint32_t timeout_ms, uint32_t* timed_out);
void vorna_llevent_set(vorna_llevent* event);
void vorna_llevent_reset(vorna_llevent* event);
void vorna_llevent_destroy(vorna_llevent* event);
