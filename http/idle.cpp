#include "http/idle.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/server.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/thread.h"

namespace {

// How often silent connections are looked for, and how long a thread that
// found no work sleeps before it looks again.
constexpr int sweep_interval_ms = 1000;
// The event that says the set was closed.
constexpr uint64_t closed_key = UINT64_MAX;

// A parked connection's place. The key handed to epoll carries the slot's
// generation, so that an event that was on its way when the connection was
// claimed otherwise never claims the slot's next connection.
struct parked_slot {
  vorna_conn* conn = nullptr;  // null while free
  int64_t deadline = 0;        // elapsed-clock milliseconds
  uint32_t generation = 0;
};

uint64_t key_of(uint32_t index, uint32_t generation) { return uint64_t(generation) << 32 | index; }

}  // namespace

struct vorna_idle_set {
  std::atomic<uint32_t> references{1};
  int poll = -1;
  int wake = -1;  // an eventfd, readable once the set is closed
  uint32_t sleeper_limit = 2;
  std::mutex lock;  // guards the fields below
  std::vector<parked_slot> slots;
  std::vector<uint32_t> free_slots;
  std::vector<vorna_conn*> expired;  // taken out by a sweep, waiting for a thread
  uint32_t parked = 0;
  uint32_t sleeping = 0;  // threads asleep in epoll_wait
  bool closed = false;
  // Read without the lock on every look for work.
  std::atomic<int64_t> next_sweep{0};
  std::atomic<bool> has_expired{false};
  std::atomic<int64_t> last_look{0};

  ~vorna_idle_set() {
    if (poll >= 0) close(poll);
    if (wake >= 0) close(wake);
  }
};

namespace {

// Under the set's lock.
uint64_t take_slot(vorna_idle_set* set, vorna_conn* conn, int64_t deadline) {
  uint32_t index;
  if (set->free_slots.empty()) {
    index = uint32_t(set->slots.size());
    set->slots.emplace_back();
  } else {
    index = set->free_slots.back();
    set->free_slots.pop_back();
  }
  parked_slot& slot = set->slots[index];
  slot.conn = conn;
  slot.deadline = deadline;
  ++set->parked;
  return key_of(index, slot.generation);
}

// Under the set's lock.
void free_slot(vorna_idle_set* set, uint32_t index) {
  parked_slot& slot = set->slots[index];
  slot.conn = nullptr;
  ++slot.generation;
  set->free_slots.push_back(index);
  --set->parked;
}

// Under the set's lock: the slot's connection when the key still names it.
vorna_conn* claim(vorna_idle_set* set, uint64_t key) {
  uint32_t index = uint32_t(key);
  if (index >= set->slots.size()) return nullptr;
  parked_slot& slot = set->slots[index];
  if (!slot.conn || slot.generation != uint32_t(key >> 32)) return nullptr;
  vorna_conn* conn = slot.conn;
  free_slot(set, index);
  return conn;
}

// `registered`: the connection was parked before, so its descriptor is in
// the epoll set still, disarmed by its last event.
bool watch(vorna_idle_set* set, bool registered, int descriptor, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  int first = registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(set->poll, first, descriptor, &event) == 0) return true;
  if (errno != EEXIST && errno != ENOENT) return false;
  return epoll_ctl(set->poll, first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void release_parked(vorna_conn* conn, vorna_server* server) {
  vorna_object_release(conn);
  vorna_object_release(server);
}

// Moves the connections silent past their deadline to the expired list, at
// most once per interval.
void sweep(vorna_idle_set* set) {
  int64_t now = vorna_time_elapsed_ms();
  if (now < set->next_sweep.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(set->lock);
  if (now < set->next_sweep.load(std::memory_order_relaxed)) return;
  set->next_sweep.store(now + sweep_interval_ms, std::memory_order_relaxed);
  for (uint32_t i = 0; i < set->slots.size(); ++i) {
    parked_slot& slot = set->slots[i];
    if (!slot.conn || slot.deadline > now) continue;
    set->expired.push_back(slot.conn);
    free_slot(set, i);
  }
  set->has_expired.store(!set->expired.empty());
}

// An expired connection, cut so that its handler ends it without waiting.
vorna_conn* take_expired(vorna_idle_set* set) {
  if (!set->has_expired.load()) return nullptr;
  vorna_conn* conn;
  {
    std::lock_guard<std::mutex> hold(set->lock);
    if (set->expired.empty()) return nullptr;
    conn = set->expired.back();
    set->expired.pop_back();
    set->has_expired.store(!set->expired.empty());
  }
  vorna_conn_abort(conn);
  return conn;
}

void serve_routine(void* argument) {
  auto* set = static_cast<vorna_idle_set*>(argument);
  vorna_idle_serve(set);
  vorna_idle_set_release(set);
}

void start_server_thread(vorna_idle_set* set) {
  vorna_idle_set_retain(set);
  vorna_thread* thread = vorna_thread_create(nullptr, serve_routine, set, 0);
  if (thread) vorna_object_release(thread);
  else vorna_idle_set_release(set);
}

// 1: one event; 0: none; -1: the thread is to leave.
int take_event(vorna_idle_set* set, int wait_ms, uint64_t* key) {
  epoll_event event{};
  int n = epoll_wait(set->poll, &event, 1, wait_ms);
  if (n < 0) return errno == EINTR && !vorna_thread_cancel_requested() ? 0 : -1;
  if (n == 0) return 0;
  if (event.data.u64 == closed_key) return -1;
  *key = event.data.u64;
  return 1;
}

vorna_conn* claim_key(vorna_idle_set* set, uint64_t key) {
  std::lock_guard<std::mutex> hold(set->lock);
  return claim(set, key);
}

// Counts the caller among the sleepers unless enough sleep already.
bool start_sleeping(vorna_idle_set* set) {
  std::lock_guard<std::mutex> hold(set->lock);
  if (set->closed || set->sleeping >= set->sleeper_limit) return false;
  ++set->sleeping;
  return true;
}

// The sleepers left, with the caller's claim (when it has one) made under
// the same lock.
uint32_t stop_sleeping(vorna_idle_set* set, int taken, uint64_t key, vorna_conn** conn, bool* nothing_parked) {
  std::lock_guard<std::mutex> hold(set->lock);
  --set->sleeping;
  if (taken == 1) *conn = claim(set, key);
  *nothing_parked = set->parked == 0 && set->expired.empty();
  return set->sleeping;
}

// The next connection to serve, or null when the thread is to leave.
vorna_conn* next_conn(vorna_idle_set* set) {
  for (;;) {
    if (vorna_thread_cancel_requested()) return nullptr;
    set->last_look.store(vorna_time_elapsed_ms(), std::memory_order_relaxed);
    sweep(set);
    if (vorna_conn* expired = take_expired(set)) return expired;
    uint64_t key = 0;
    int taken = take_event(set, 0, &key);
    if (taken < 0) return nullptr;
    if (taken == 1) {
      if (vorna_conn* conn = claim_key(set, key)) return conn;
      continue;
    }
    // Nothing is ready: sleep, unless enough threads sleep already.
    if (!start_sleeping(set)) return nullptr;
    taken = take_event(set, sweep_interval_ms, &key);
    vorna_conn* conn = nullptr;
    bool nothing_parked = false;
    uint32_t still_sleeping = stop_sleeping(set, taken, key, &conn, &nothing_parked);
    if (taken < 0) return nullptr;
    if (conn) {
      // The last sleeper goes to work: another one takes its place, so that
      // a long request never leaves the parked connections unwatched.
      if (still_sleeping == 0 && !nothing_parked) start_server_thread(set);
      return conn;
    }
    if (taken == 0 && nothing_parked) return nullptr;
  }
}

}  // namespace

vorna_idle_set* vorna_idle_set_create() {
  auto* set = new (std::nothrow) vorna_idle_set;
  if (!set) return vorna_fail(ENOMEM), nullptr;
  set->poll = epoll_create1(EPOLL_CLOEXEC);
  set->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = closed_key;
  if (set->poll < 0 || set->wake < 0 || epoll_ctl(set->poll, EPOLL_CTL_ADD, set->wake, &event) != 0) {
    vorna_error_set(uint32_t(errno));
    delete set;
    return nullptr;
  }
  set->sleeper_limit = std::max(2u, std::thread::hardware_concurrency());
  return set;
}

void vorna_idle_set_retain(vorna_idle_set* set) {
  if (set) set->references.fetch_add(1);
}

void vorna_idle_set_release(vorna_idle_set* set) {
  if (set && set->references.fetch_sub(1) == 1) delete set;
}

void vorna_idle_set_close(vorna_idle_set* set) {
  if (!set) return;
  {
    std::lock_guard<std::mutex> hold(set->lock);
    set->closed = true;
  }
  uint64_t one = 1;
  if (write(set->wake, &one, sizeof one) < 0) {
    // The counter is full, so the descriptor is readable already.
  }
}

int vorna_idle_park(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms) {
  if (!set || !conn || !conn->server || !conn->socket) return vorna_fail(EINVAL);
  int descriptor = vorna_socket_record_fd(&conn->socket->record);
  if (descriptor < 0) return vorna_fail(EBADF);
  vorna_server* server = conn->server;
  vorna_object_retain(conn);
  vorna_object_retain(server);
  uint64_t key;
  bool registered;
  {
    std::lock_guard<std::mutex> hold(set->lock);
    if (set->closed) {
      release_parked(conn, server);
      return vorna_fail(ECANCELED);
    }
    // Whoever claims the connection next reads this after the lock.
    registered = std::exchange(conn->idle_watched, 1) != 0;
    key = take_slot(set, conn, vorna_time_elapsed_ms() + timeout_ms);
  }
  if (watch(set, registered, descriptor, key)) return 1;
  uint32_t error = uint32_t(errno);
  {
    std::lock_guard<std::mutex> hold(set->lock);
    // A sweep may have taken it meanwhile; then it is that thread's.
    if (!claim(set, key)) return 1;
  }
  release_parked(conn, server);
  return vorna_fail(error);
}

void vorna_idle_serve(vorna_idle_set* set) {
  if (!set) return;
  vorna_thread* self = vorna_thread_self();
  while (vorna_conn* conn = next_conn(set)) vorna_conn_resume(conn, self);
  if (self) vorna_object_release(self);
}

void vorna_idle_set_check(vorna_idle_set* set) {
  if (!set) return;
  int64_t now = vorna_time_elapsed_ms();
  {
    std::lock_guard<std::mutex> hold(set->lock);
    if (set->closed || set->sleeping || (set->parked == 0 && set->expired.empty())) return;
    if (now - set->last_look.load(std::memory_order_relaxed) < sweep_interval_ms) return;
    set->last_look.store(now, std::memory_order_relaxed);
  }
  start_server_thread(set);
}

uint32_t vorna_idle_parked_count(vorna_idle_set* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> hold(set->lock);
  return set->parked;
}
