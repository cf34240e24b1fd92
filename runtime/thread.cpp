#include "runtime/thread.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

// What a thread and the holders of its object share. The thread object may
// go before the thread ends and the thread may end before its object goes,
// so the record lives until both have let go.
struct vorna_thread_control {
  std::atomic<uint32_t> references{1};
  std::atomic<bool> cancel_requested{false};
  pthread_mutex_t lock;  // guards the fields below
  bool running = false;
  bool ended = false;
  pthread_t id{};
  vorna_thread_wake_fn wake = nullptr;
  void* wake_argument = nullptr;
  vorna_llevent sleeper;  // never set: sleeps wait on it until their deadline or a cancellation
  sigset_t start_mask;    // the creator's signal mask, which the routine starts with
};

namespace {

thread_local vorna_thread_control* own_control = nullptr;
pthread_once_t wake_signal_once = PTHREAD_ONCE_INIT;

// SIGURG only has to interrupt a blocking call. Without SA_RESTART the call
// fails with EINTR and its caller checks for the cancellation.
void ignore_wake(int) {}

void install_wake_signal() {
  struct sigaction action {};
  action.sa_handler = ignore_wake;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGURG, &action, nullptr);
}

vorna_thread_control* control_create() {
  auto* control = new (std::nothrow) vorna_thread_control;
  if (!control) return nullptr;
  if (pthread_mutex_init(&control->lock, nullptr) != 0) {
    delete control;
    return nullptr;
  }
  if (!vorna_llevent_init(&control->sleeper)) {
    pthread_mutex_destroy(&control->lock);
    delete control;
    return nullptr;
  }
  return control;
}

void control_drop(vorna_thread_control* control) {
  if (!control || control->references.fetch_sub(1) != 1) return;
  vorna_llevent_destroy(&control->sleeper);
  pthread_mutex_destroy(&control->lock);
  delete control;
}

// Holds a control record's lock for a scope.
class control_lock {
 public:
  explicit control_lock(vorna_thread_control* control) : control_(control) { pthread_mutex_lock(&control_->lock); }
  ~control_lock() { pthread_mutex_unlock(&control_->lock); }
  control_lock(const control_lock&) = delete;
  control_lock& operator=(const control_lock&) = delete;

 private:
  vorna_thread_control* control_;
};

void control_cancel(vorna_thread_control* control) {
  control->cancel_requested.store(true);
  control_lock lock(control);
  // Only a running thread may be signalled: the id of one that ended may
  // already name another thread.
  if (!control->running) return;
  if (control->wake) control->wake(control->wake_argument);
  pthread_kill(control->id, SIGURG);
}

// The running thread's side of its life: marks it running, and at its end
// (a return of the routine or vorna_thread_exit) gives up its context and
// the control record.
class thread_life {
 public:
  explicit thread_life(vorna_thread_control* control) : control_(control) {
    own_control = control;
    control_lock lock(control_);
    control_->id = pthread_self();
    control_->running = true;
  }
  ~thread_life() {
    vorna_context_detach();
    {
      control_lock lock(control_);
      control_->running = false;
      control_->ended = true;
      control_->wake = nullptr;
    }
    own_control = nullptr;
    control_drop(control_);
  }
  thread_life(const thread_life&) = delete;
  thread_life& operator=(const thread_life&) = delete;

 private:
  vorna_thread_control* control_;
};

// Runs one routine as a thread of its own would: the creator's signal mask
// with the wake signal open, a fresh context sharing the creator's shared
// pool and tracker, and at the end nothing of it left on the thread.
void run_routine(vorna_thread* thread) {
  vorna_thread_fn routine = thread->routine;
  void* argument = thread->argument;
  vorna_context* creator = thread->creator_context;
  thread_life life(thread->control);
  // A wake meant for the routine this thread ran before lands on the return
  // from this call at the latest, so the new routine never sees it.
  pthread_sigmask(SIG_SETMASK, &thread->control->start_mask, nullptr);
  errno = 0;
  vorna_context_attach();
  // The current pool and tracker stay null: the thread allocates from the
  // heap until it pushes a pool of its own.
  vorna_context_set_pool(creator->shared_pool, VORNA_CONTEXT_SHARED);
  vorna_context_set_tracker(creator->shared_tracker, VORNA_CONTEXT_SHARED);
  // The start reference. From here on the routine must not rely on its own
  // thread object; whoever may cancel it keeps a reference of their own.
  vorna_object_release(thread);
  routine(argument);
}

// ---- Threads waiting for their next routine ----------------------------------
//
// Starting a thread costs more than serving a small request, and a server
// starts one per connection. A thread whose routine returned therefore waits
// a while for the next routine instead of ending; vorna_thread_exit still
// ends it for good.

constexpr uint32_t idle_wait_ms = 30000;
constexpr uint32_t default_idle_limit = 256;

// A waiting thread, on its own stack. It is in the idle list only while it
// waits; whoever takes it out sets its routine (none: it is to end) and
// posts `ready`, so that the woken thread needs no lock to go on.
struct pool_worker {
  pool_worker* next = nullptr;
  pthread_t id{};
  sem_t ready;
  vorna_thread* job = nullptr;
};

struct thread_pool {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pool_worker* idle = nullptr;  // the most recently finished first: its stack is still warm
  uint32_t idle_count = 0;
  uint32_t idle_limit = default_idle_limit;
};

thread_pool pool;

class pool_lock {
 public:
  pool_lock() { pthread_mutex_lock(&pool.lock); }
  ~pool_lock() { pthread_mutex_unlock(&pool.lock); }
  pool_lock(const pool_lock&) = delete;
  pool_lock& operator=(const pool_lock&) = delete;
};

// Under the pool lock.
pool_worker* take_idle() {
  pool_worker* worker = pool.idle;
  if (!worker) return nullptr;
  pool.idle = worker->next;
  worker->next = nullptr;
  --pool.idle_count;
  return worker;
}

// Under the pool lock: a worker whose wait ran out takes itself out; false
// when someone took it out first.
bool unlink_idle(pool_worker* worker) {
  for (pool_worker** link = &pool.idle; *link; link = &(*link)->next) {
    if (*link != worker) continue;
    *link = worker->next;
    --pool.idle_count;
    return true;
  }
  return false;
}

// Once the worker is out of the idle list (by take_idle, under the pool
// lock). It cannot end before it took the post, so its semaphore is still
// there.
void hand_over(pool_worker* worker, vorna_thread* thread) {
  worker->job = thread;
  sem_post(&worker->ready);
}

// Under the pool lock: the surplus over the limit leaves.
void send_surplus_away() {
  while (pool.idle_count > pool.idle_limit) hand_over(take_idle(), nullptr);
}

void take_post(pool_worker& self) {
  while (sem_wait(&self.ready) != 0) {
  }
}

// The next routine, or null when the thread is to end.
vorna_thread* wait_for_routine(pool_worker& self) {
  {
    pool_lock lock;
    if (pool.idle_count >= pool.idle_limit) return nullptr;
    self.job = nullptr;
    self.next = pool.idle;
    pool.idle = &self;
    ++pool.idle_count;
  }
  timespec deadline = vorna_time_deadline_from_now(idle_wait_ms);
  while (sem_clockwait(&self.ready, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == EINTR) continue;
    pool_lock lock;
    if (unlink_idle(&self)) return nullptr;
    // Taken out just as the wait ran out: the post is on its way.
    take_post(self);
    break;
  }
  return self.job;
}

void* worker_main(void* first) {
  pool_worker self;
  self.id = pthread_self();
  bool can_wait = sem_init(&self.ready, 0, 0) == 0;
  for (auto* thread = static_cast<vorna_thread*>(first); thread;) {
    run_routine(thread);
    thread = can_wait ? wait_for_routine(self) : nullptr;
  }
  if (can_wait) sem_destroy(&self.ready);
  return nullptr;
}

// Hands the thread to a waiting worker; false when none waits.
bool hand_to_idle(vorna_thread* thread) {
  pool_worker* worker;
  {
    pool_lock lock;
    worker = take_idle();
  }
  if (!worker) return false;
  // Out of the idle list the worker waits for this post whatever its clock
  // says, so posting needs no lock; holding it would make every other
  // start and every finishing worker wait for the woken thread's wake-up.
  thread->thread_id = worker->id;
  hand_over(worker, thread);
  return true;
}

int start_worker(vorna_thread* thread) {
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result != 0) return result;
  result = pthread_attr_setstacksize(&attributes, VORNA_THREAD_STACK_SIZE);
  if (result == 0) result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (result == 0) result = pthread_create(&thread->thread_id, &attributes, worker_main, thread);
  if (result != 0) thread->thread_id = pthread_t{};
  pthread_attr_destroy(&attributes);
  return result;
}

int start_thread(vorna_thread* thread) {
  sigset_t* mask = &thread->control->start_mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, mask) != 0) sigemptyset(mask);
  sigdelset(mask, SIGURG);
  // The thread's release of its start reference waits for this lock, so
  // the id is stored before anyone else can see the object.
  vorna::object_lock lock(thread);
  vorna_object_retain(thread);
  thread->control->references.fetch_add(1);
  if (hand_to_idle(thread)) return 0;
  int result = start_worker(thread);
  if (result != 0) {
    thread->control->references.fetch_sub(1);
    vorna_object_release(thread);
  }
  return result;
}

vorna_thread* fail_release(vorna_thread* thread, uint32_t code) {
  vorna_object_release(thread);
  vorna_error_set(code);
  return nullptr;
}

// An object with its destructor and no thread or context yet.
vorna_thread* empty_thread_object(vorna_mempool* pool, vorna_thread_fn routine, void* argument) {
  auto* thread = vorna_object_create_as<vorna_thread>(pool, VORNA_OBJECT_LOCKED);
  if (!thread) return nullptr;
  thread->routine = routine;
  thread->argument = argument;
  thread->creator_context = nullptr;
  thread->thread_id = pthread_t{};
  thread->control = nullptr;
  if (!vorna_object_set_destructor(thread, vorna_thread_destroy, vorna_thread_visit))
    return fail_release(thread, vorna_error_get());
  return thread;
}

}  // namespace

vorna_thread* vorna_thread_create(vorna_mempool* pool, vorna_thread_fn routine, void* argument, uint32_t) {
  if (!routine) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  vorna_thread* thread = empty_thread_object(pool, routine, argument);
  if (!thread) return nullptr;
  vorna_context* creator = vorna_context_get();
  if (!creator || !vorna_object_retain(creator)) return fail_release(thread, EINVAL);
  thread->creator_context = creator;
  thread->control = control_create();
  if (!thread->control) return fail_release(thread, ENOMEM);
  pthread_once(&wake_signal_once, install_wake_signal);
  if (int result = start_thread(thread)) return fail_release(thread, uint32_t(result));
  return thread;
}

vorna_thread* vorna_thread_new(vorna_thread_fn routine, void* argument) {
  return vorna_thread_create(vorna_context_default_pool(), routine, argument, 0);
}

vorna_thread* vorna_thread_self() {
  vorna_thread_control* control = own_control;
  if (!control) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  vorna_thread* thread = empty_thread_object(nullptr, nullptr, nullptr);
  if (!thread) return nullptr;
  thread->thread_id = pthread_self();
  control->references.fetch_add(1);
  thread->control = control;
  return thread;
}

void vorna_thread_cancel(vorna_thread* thread) {
  if (!thread) return;
  vorna::object_lock lock(thread);
  if (pthread_equal(thread->thread_id, pthread_t{}) || !thread->control) return;
  control_cancel(thread->control);
}

int vorna_thread_cancel_requested() {
  vorna_thread_control* control = own_control;
  return control && control->cancel_requested.load() ? 1 : 0;
}

int vorna_thread_has_ended(vorna_thread* thread) {
  if (!thread || !thread->control) return 0;
  control_lock lock(thread->control);
  return thread->control->ended ? 1 : 0;
}

int vorna_thread_sleep_ms(uint32_t milliseconds) {
  if (vorna_thread_control* control = own_control) {
    uint32_t timed_out = 0;
    return vorna_llevent_timed_wait(&control->sleeper, milliseconds, &timed_out);
  }
  timespec deadline = vorna_time_deadline_from_now(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return 1;
}

void vorna_thread_exit(uint32_t code) { pthread_exit(reinterpret_cast<void*>(uintptr_t(code))); }

void vorna_thread_set_wake(vorna_thread_wake_fn wake, void* argument) {
  vorna_thread_control* control = own_control;
  if (!control) return;
  control_lock lock(control);
  control->wake = wake;
  control->wake_argument = argument;
}

void vorna_thread_destroy(vorna_object* object) {
  auto* thread = static_cast<vorna_thread*>(object);
  if (vorna_context* creator = std::exchange(thread->creator_context, nullptr)) vorna_object_release(creator);
  control_drop(std::exchange(thread->control, nullptr));
}

uint32_t vorna_thread_visit(vorna_object* object, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_thread*>(object)->creator_context, visitor, argument);
}

void vorna_thread_install_wake_signal() { install_wake_signal(); }

uint32_t vorna_thread_set_idle_limit(uint32_t count) {
  pool_lock lock;
  uint32_t previous = std::exchange(pool.idle_limit, count);
  send_surplus_away();
  return previous;
}

uint32_t vorna_thread_idle_count() {
  pool_lock lock;
  return pool.idle_count;
}
