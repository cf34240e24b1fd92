#include "http/idle.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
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
// One shard per this many cores, and at most as many threads asleep on one
// shard (the others leave). Measured on 8 cores under load: with a shard
// per core and two sleepers each, a connection that became ready while its
// shard's sleepers were at work waited for a thread to come round, and the
// p99 of 64 kept connections rose from about 20 ms to 40-150 ms; two shards
// of four sleepers kept it at 26-31 ms.
constexpr uint32_t cores_per_shard = 4;
constexpr uint32_t sleepers_per_shard = 4;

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

// One epoll set with its own lock, its parked connections and the threads
// that sleep on it; there is one per few cores. A connection stays in the shard
// where it was first parked. A thread sleeps on one shard at a time, but
// while there is work it takes ready connections from every shard in turn:
// the threads share out all the work (no shard falls behind because the
// scheduler holds back some of the threads), while at any moment they
// mostly look at different shards, so each lock and each of the kernel's
// epoll structures sees a fraction of the traffic, and a thread stopped by
// the scheduler while it holds a lock holds up one shard alone.
struct vorna_idle_shard {
  vorna_idle_set* owner = nullptr;
  uint32_t index = 0;  // in the owner's list
  int poll = -1;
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

  ~vorna_idle_shard() {
    if (poll >= 0) close(poll);
  }
};

struct vorna_idle_set {
  std::atomic<uint32_t> references{1};
  int wake = -1;  // an eventfd, readable once the set is closed; in every shard's epoll set
  std::vector<std::unique_ptr<vorna_idle_shard>> shards;
  std::atomic<uint32_t> next_shard{0};

  ~vorna_idle_set() {
    if (wake >= 0) close(wake);
  }
};

namespace {

using shard = vorna_idle_shard;

// For the thread serving a connection of the set: the shard the connection
// came from, where it goes back when it is parked again.
thread_local vorna_idle_set* home_set = nullptr;
thread_local shard* home_shard = nullptr;

shard* home_of(vorna_idle_set* set) { return home_set == set ? home_shard : nullptr; }

void set_home(vorna_idle_set* set, shard* at) {
  home_set = set;
  home_shard = at;
}

// New connections are spread over the shards in turn.
shard* next_shard_of(vorna_idle_set* set) {
  uint32_t turn = set->next_shard.fetch_add(1, std::memory_order_relaxed);
  return set->shards[turn % set->shards.size()].get();
}

// Under the shard's lock.
uint64_t take_slot(shard* at, vorna_conn* conn, int64_t deadline) {
  uint32_t index;
  if (at->free_slots.empty()) {
    index = uint32_t(at->slots.size());
    at->slots.emplace_back();
  } else {
    index = at->free_slots.back();
    at->free_slots.pop_back();
  }
  parked_slot& slot = at->slots[index];
  slot.conn = conn;
  slot.deadline = deadline;
  ++at->parked;
  return key_of(index, slot.generation);
}

// Under the shard's lock.
void free_slot(shard* at, uint32_t index) {
  parked_slot& slot = at->slots[index];
  slot.conn = nullptr;
  ++slot.generation;
  at->free_slots.push_back(index);
  --at->parked;
}

// Under the shard's lock: the slot's connection when the key still names it.
vorna_conn* claim(shard* at, uint64_t key) {
  uint32_t index = uint32_t(key);
  if (index >= at->slots.size()) return nullptr;
  parked_slot& slot = at->slots[index];
  if (!slot.conn || slot.generation != uint32_t(key >> 32)) return nullptr;
  vorna_conn* conn = slot.conn;
  free_slot(at, index);
  return conn;
}

// `registered`: the connection was parked before, so its descriptor is in
// the shard's epoll set still, disarmed by its last event.
bool watch(shard* at, bool registered, int descriptor, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  int first = registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(at->poll, first, descriptor, &event) == 0) return true;
  if (errno != EEXIST && errno != ENOENT) return false;
  return epoll_ctl(at->poll, first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void release_parked(vorna_conn* conn, vorna_server* server) {
  vorna_object_release(conn);
  vorna_object_release(server);
}

// Moves the connections silent past their deadline to the expired list, at
// most once per interval.
void sweep(shard* at) {
  int64_t now = vorna_time_elapsed_ms();
  if (now < at->next_sweep.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(at->lock);
  if (now < at->next_sweep.load(std::memory_order_relaxed)) return;
  at->next_sweep.store(now + sweep_interval_ms, std::memory_order_relaxed);
  for (uint32_t i = 0; i < at->slots.size(); ++i) {
    parked_slot& slot = at->slots[i];
    if (!slot.conn || slot.deadline > now) continue;
    at->expired.push_back(slot.conn);
    free_slot(at, i);
  }
  at->has_expired.store(!at->expired.empty());
}

// An expired connection, cut so that its handler ends it without waiting.
vorna_conn* take_expired(shard* at) {
  if (!at->has_expired.load()) return nullptr;
  vorna_conn* conn;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    if (at->expired.empty()) return nullptr;
    conn = at->expired.back();
    at->expired.pop_back();
    at->has_expired.store(!at->expired.empty());
  }
  vorna_conn_abort(conn);
  return conn;
}

void serve_shard(shard* at);

void serve_routine(void* argument) {
  auto* at = static_cast<shard*>(argument);
  vorna_idle_set* set = at->owner;
  serve_shard(at);
  vorna_idle_set_release(set);
}

void start_server_thread(shard* at) {
  vorna_idle_set_retain(at->owner);
  vorna_thread* thread = vorna_thread_create(nullptr, serve_routine, at, 0);
  if (thread) vorna_object_release(thread);
  else vorna_idle_set_release(at->owner);
}

// 1: one event; 0: none; -1: the thread is to leave.
int take_event(shard* at, int wait_ms, uint64_t* key) {
  epoll_event event{};
  int n = epoll_wait(at->poll, &event, 1, wait_ms);
  if (n < 0) return errno == EINTR && !vorna_thread_cancel_requested() ? 0 : -1;
  if (n == 0) return 0;
  if (event.data.u64 == closed_key) return -1;
  *key = event.data.u64;
  return 1;
}

vorna_conn* claim_key(shard* at, uint64_t key) {
  std::lock_guard<std::mutex> hold(at->lock);
  return claim(at, key);
}

// Counts the caller among the sleepers unless enough sleep already.
bool start_sleeping(shard* at) {
  std::lock_guard<std::mutex> hold(at->lock);
  if (at->closed || at->sleeping >= sleepers_per_shard) return false;
  ++at->sleeping;
  return true;
}

// The sleepers left, with the caller's claim (when it has one) made under
// the same lock.
uint32_t stop_sleeping(shard* at, int taken, uint64_t key, vorna_conn** conn, bool* nothing_parked) {
  std::lock_guard<std::mutex> hold(at->lock);
  --at->sleeping;
  if (taken == 1) *conn = claim(at, key);
  *nothing_parked = at->parked == 0 && at->expired.empty();
  return at->sleeping;
}

// A connection of the shard that is ready now (or was cut for its
// silence), without waiting; -1 when the thread is to leave.
int take_ready(shard* at, vorna_conn** conn) {
  at->last_look.store(vorna_time_elapsed_ms(), std::memory_order_relaxed);
  sweep(at);
  if ((*conn = take_expired(at))) return 1;
  for (;;) {
    uint64_t key = 0;
    int taken = take_event(at, 0, &key);
    if (taken <= 0) return taken;
    if ((*conn = claim_key(at, key))) return 1;
  }
}

// The next connection to serve, or null when the thread is to leave;
// *from is the shard it comes from. The thread looks at every shard, from
// the one after the last it served, before it sleeps: connections stay in
// their shard, while the threads share out the work of all of them, so a
// shard whose threads the scheduler happens to hold back is not left
// behind. It sleeps on the shard of the connection it served last, where
// that connection was parked again, so that no parked connection is left
// in a shard nobody watches.
vorna_conn* next_conn(vorna_idle_set* set, uint32_t* turn, shard** from) {
  auto& shards = set->shards;
  for (;;) {
    if (vorna_thread_cancel_requested()) return nullptr;
    for (uint32_t i = 0; i < shards.size(); ++i) {
      shard* at = shards[(*turn + i) % shards.size()].get();
      vorna_conn* conn = nullptr;
      int taken = take_ready(at, &conn);
      if (taken < 0) return nullptr;
      if (taken == 1) {
        *turn += i + 1;
        *from = at;
        return conn;
      }
    }
    // Nothing is ready: sleep, unless enough threads sleep there already.
    shard* bed = *from;
    if (!start_sleeping(bed)) return nullptr;
    uint64_t key = 0;
    int taken = take_event(bed, sweep_interval_ms, &key);
    vorna_conn* conn = nullptr;
    bool nothing_parked = false;
    uint32_t still_sleeping = stop_sleeping(bed, taken, key, &conn, &nothing_parked);
    if (taken < 0) return nullptr;
    if (conn) {
      // The last sleeper goes to work: another one takes its place, so that
      // a long request never leaves the parked connections unwatched.
      if (still_sleeping == 0 && !nothing_parked) start_server_thread(bed);
      return conn;
    }
    if (taken == 0 && nothing_parked) return nullptr;
  }
}

void serve_shard(shard* first) {
  vorna_thread* self = vorna_thread_self();
  uint32_t turn = first->index;
  shard* from = first;
  while (vorna_conn* conn = next_conn(first->owner, &turn, &from)) {
    // The connection's handler may park it again: into its shard.
    set_home(first->owner, from);
    vorna_conn_resume(conn, self);
  }
  set_home(nullptr, nullptr);
  if (self) vorna_object_release(self);
}

bool add_shard(vorna_idle_set* set) {
  auto at = std::make_unique<vorna_idle_shard>();
  at->owner = set;
  at->index = uint32_t(set->shards.size());
  at->poll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = closed_key;
  if (at->poll < 0 || epoll_ctl(at->poll, EPOLL_CTL_ADD, set->wake, &event) != 0) return false;
  set->shards.push_back(std::move(at));
  return true;
}

// Parks the connection in the shard; see vorna_idle_park.
int park_in(shard* at, vorna_conn* conn, uint32_t timeout_ms) {
  int descriptor = vorna_socket_record_fd(&conn->socket->record);
  if (descriptor < 0) return vorna_fail(EBADF);
  vorna_server* server = conn->server;
  vorna_object_retain(conn);
  vorna_object_retain(server);
  uint64_t key;
  bool registered;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    if (at->closed) {
      release_parked(conn, server);
      return vorna_fail(ECANCELED);
    }
    // Whoever claims the connection next reads this after the lock.
    registered = std::exchange(conn->idle_watched, 1) != 0;
    key = take_slot(at, conn, vorna_time_elapsed_ms() + timeout_ms);
  }
  if (watch(at, registered, descriptor, key)) return 1;
  uint32_t error = uint32_t(errno);
  {
    std::lock_guard<std::mutex> hold(at->lock);
    // A sweep may have taken it meanwhile; then it is that thread's.
    if (!claim(at, key)) return 1;
  }
  release_parked(conn, server);
  return vorna_fail(error);
}

bool valid_for_parking(vorna_idle_set* set, vorna_conn* conn) {
  return set && conn && conn->server && conn->socket;
}

}  // namespace

vorna_idle_set* vorna_idle_set_create() {
  auto* set = new (std::nothrow) vorna_idle_set;
  if (!set) return vorna_fail(ENOMEM), nullptr;
  set->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint32_t count = std::max(1u, std::thread::hardware_concurrency() / cores_per_shard);
  bool made = set->wake >= 0;
  for (uint32_t i = 0; made && i < count; ++i) made = add_shard(set);
  if (!made) {
    vorna_error_set(uint32_t(errno));
    delete set;
    return nullptr;
  }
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
  for (auto& at : set->shards) {
    std::lock_guard<std::mutex> hold(at->lock);
    at->closed = true;
  }
  uint64_t one = 1;
  if (write(set->wake, &one, sizeof one) < 0) {
    // The counter is full, so the descriptor is readable already.
  }
}

int vorna_idle_park(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms) {
  if (!valid_for_parking(set, conn)) return vorna_fail(EINVAL);
  shard* at = home_of(set);
  bool own_thread = !at;
  if (own_thread) at = next_shard_of(set);
  if (!park_in(at, conn, timeout_ms)) return 0;
  // A connection's own thread serves the shard it parked in next.
  if (own_thread) set_home(set, at);
  return 1;
}

int vorna_idle_adopt(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms) {
  if (!valid_for_parking(set, conn)) return vorna_fail(EINVAL);
  shard* at = next_shard_of(set);
  if (!park_in(at, conn, timeout_ms)) return 0;
  bool watched;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    watched = at->sleeping != 0;
  }
  if (!watched) start_server_thread(at);
  return 1;
}

void vorna_idle_serve(vorna_idle_set* set) {
  if (!set) return;
  shard* at = home_of(set);
  serve_shard(at ? at : next_shard_of(set));
}

void vorna_idle_set_check(vorna_idle_set* set) {
  if (!set) return;
  int64_t now = vorna_time_elapsed_ms();
  for (auto& at : set->shards) {
    {
      std::lock_guard<std::mutex> hold(at->lock);
      if (at->closed || at->sleeping || (at->parked == 0 && at->expired.empty())) continue;
      if (now - at->last_look.load(std::memory_order_relaxed) < sweep_interval_ms) continue;
      at->last_look.store(now, std::memory_order_relaxed);
    }
    start_server_thread(at.get());
  }
}

uint32_t vorna_idle_parked_count(vorna_idle_set* set) {
  if (!set) return 0;
  uint32_t parked = 0;
  for (auto& at : set->shards) {
    std::lock_guard<std::mutex> hold(at->lock);
    parked += at->parked;
  }
  return parked;
}
