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
// The event that sends a sleeper to the shard's handed connections.
constexpr uint64_t nudge_key = UINT64_MAX - 1;
// The most reports a thread at work takes with one look at a shard no
// thread sleeps on; the first it serves, the others it hands to the next
// threads that come for work.
constexpr int batch_events = 8;
// One shard per this many cores, and at most as many threads asleep on one
// shard (the others leave). Measured on 8 cores under load: with a shard
// per core and two sleepers each, a connection that became ready while its
// shard's sleepers were at work waited for a thread to come round, and the
// p99 of 64 kept connections rose from about 20 ms to 40-150 ms; two shards
// of four sleepers kept it at 26-31 ms. One shard of four does as well, and
// a thread then finds all ready connections with the one wait it sleeps
// in, where with two it first looked at the other shard (nearly always
// empty when the next request is still on its way), and reports gather
// for four sleepers instead of eight: per 1 MiB keep-alive response one
// epoll_wait instead of 1.5 to 1.7, and fewer wake-ups.
constexpr uint32_t cores_per_shard = 8;
constexpr uint32_t sleepers_per_shard = 4;
// Threads at work on the set, per core, below which a part where
// connections wait and nobody sleeps always gets a thread started; beyond
// them only when no thread came back from a request for longer than
// held_after_ms. Under load the threads at work come back within a request's
// time and take what waits, and more of them only share the processors:
// 5,000 kept connections piled up 120 to 270 threads, each started for a
// part left without a sleeper while a hundred others were about to come
// back. Threads held up in long requests (a script, an upstream, a slow
// client) stop coming back, and then a thread starts as before; two per
// core leave room for requests that wait a little (32 clients of PHP
// pages keep 12 to 16 of them with php-cgi at a time).
constexpr uint32_t threads_at_work_per_core = 2;
constexpr int64_t held_after_ms = 5;

// A connection's socket stays in its part's epoll set from its first park
// to its close, watched edge-triggered: the kernel reports bytes that come
// after the last report, and parking needs no system call. So that one
// thread serves a connection at a time, its slot says who has it:
// - parked: nobody; the next report claims it (the claimer turns it busy).
// - busy: a thread serves it. A report that comes meanwhile turns it
//   disarmed and stops the watch, so that a connection whose handler reads
//   on and on (a long body) wakes no thread for every segment.
// - disarmed: as busy, with the watch stopped.
// Parking turns busy or disarmed into parked under the part's lock, after
// rearming the watch when it was stopped or when the socket may hold bytes
// the handler did not read: rearming reports bytes already there as well.
// A report that comes after the handler's last receive, and before the
// slot says parked, is seen by its thread either as busy (the watch is
// then stopped, so parking rearms it and the kernel reports the bytes
// again) or, after the lock, as parked (and claims it). Nothing that came
// after the handler's last receive is thus ever left unreported.
enum class slot_state : uint8_t { parked, busy, disarmed };

// The key handed to epoll carries the slot's generation, so that an event
// that was on its way when the connection left never claims the slot's
// next connection.
struct watch_slot {
  vorna_conn* conn = nullptr;  // null while free
  int64_t deadline = 0;        // vorna_time_coarse_ms(), while parked
  // Since when the connection has waited without a request in progress
  // (for a head still incomplete, since its first byte), on the same clock.
  int64_t since = 0;
  uint32_t generation = 0;
  int descriptor = -1;
  slot_state state = slot_state::busy;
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
  int nudge = -1;  // an eventfd in the epoll set: each write wakes one sleeper
  std::mutex lock;  // guards the fields below
  std::vector<watch_slot> slots;
  std::vector<uint32_t> free_slots;
  std::vector<vorna_conn*> expired;  // taken out by a sweep, waiting for a thread
  std::vector<vorna_conn*> handed;   // claimed with another one's report, waiting likewise
  uint32_t parked = 0;  // slots in the parked state
  bool closed = false;
  // Read without the lock on every look for work.
  std::atomic<int64_t> next_sweep{0};
  std::atomic<bool> has_expired{false};
  std::atomic<bool> has_handed{false};
  std::atomic<int64_t> last_look{0};
  // Threads asleep in epoll_wait: counted without the lock on the way to
  // sleep, taken off under it with the sleeper's claim.
  std::atomic<uint32_t> sleeping{0};
  std::atomic<bool> closing{false};  // `closed`, for the sleepers

  ~vorna_idle_shard() {
    if (poll >= 0) close(poll);
    if (nudge >= 0) close(nudge);
  }
};

struct vorna_idle_set {
  std::atomic<uint32_t> references{1};
  int wake = -1;  // an eventfd, readable once the set is closed; in every shard's epoll set
  std::vector<std::unique_ptr<vorna_idle_shard>> shards;
  std::atomic<uint32_t> next_shard{0};
  uint32_t most_at_work = 0;  // threads at work beyond which a start needs held threads
  std::atomic<uint32_t> threads{0};  // serving the set (at work, looking or asleep) or on their way
  std::atomic<int64_t> last_return{0};  // vorna_time_coarse_ms(), when a thread last came back from a request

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

// Under the shard's lock: a busy slot for the connection.
uint32_t take_slot(shard* at, vorna_conn* conn, int descriptor) {
  uint32_t index;
  if (at->free_slots.empty()) {
    index = uint32_t(at->slots.size());
    at->slots.emplace_back();
  } else {
    index = at->free_slots.back();
    at->free_slots.pop_back();
  }
  watch_slot& slot = at->slots[index];
  slot.conn = conn;
  slot.descriptor = descriptor;
  slot.state = slot_state::busy;
  return index;
}

// Under the shard's lock, for a slot that is not parked.
void free_slot(shard* at, uint32_t index) {
  watch_slot& slot = at->slots[index];
  slot.conn = nullptr;
  slot.descriptor = -1;
  ++slot.generation;
  at->free_slots.push_back(index);
}

// Under the shard's lock: a parked slot's connection turns busy.
vorna_conn* take_parked(shard* at, watch_slot& slot) {
  slot.state = slot_state::busy;
  --at->parked;
  return slot.conn;
}

// (Re)starts the watch; `added`: the descriptor is in the epoll set already.
// Either way the kernel looks at the socket at once and reports what it
// holds now.
bool watch(shard* at, bool added, int descriptor, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  int first = added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(at->poll, first, descriptor, &event) == 0) return true;
  if (errno != EEXIST && errno != ENOENT) return false;
  return epoll_ctl(at->poll, first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event) == 0;
}

// Stops reporting bytes (a hang-up may still come once).
void unwatch(shard* at, int descriptor, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLET | EPOLLONESHOT;
  event.data.u64 = key;
  epoll_ctl(at->poll, EPOLL_CTL_MOD, descriptor, &event);
}

// Under the shard's lock: the slot's connection when the key still names
// it and it was parked; a report for a busy connection stops its watch.
vorna_conn* claim(shard* at, uint64_t key) {
  uint32_t index = uint32_t(key);
  if (index >= at->slots.size()) return nullptr;
  watch_slot& slot = at->slots[index];
  if (!slot.conn || slot.generation != uint32_t(key >> 32)) return nullptr;
  if (slot.state == slot_state::parked) return take_parked(at, slot);
  if (slot.state == slot_state::busy) {
    unwatch(at, slot.descriptor, key);
    slot.state = slot_state::disarmed;
  }
  return nullptr;
}

void release_parked(vorna_conn* conn, vorna_server* server) {
  vorna_object_release(conn);
  vorna_object_release(server);
}

// Moves the connections silent past their deadline to the expired list, at
// most once per interval.
void sweep(shard* at, int64_t now) {
  if (now < at->next_sweep.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(at->lock);
  if (now < at->next_sweep.load(std::memory_order_relaxed)) return;
  at->next_sweep.store(now + sweep_interval_ms, std::memory_order_relaxed);
  for (watch_slot& slot : at->slots) {
    if (!slot.conn || slot.state != slot_state::parked || slot.deadline > now) continue;
    at->expired.push_back(take_parked(at, slot));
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

// The thread counts among the set's own from here on, before it runs, so
// that the starts that follow while it is on its way see it.
void start_server_thread(shard* at) {
  vorna_idle_set_retain(at->owner);
  at->owner->threads.fetch_add(1);
  vorna_thread* thread = vorna_thread_create(nullptr, serve_routine, at, 0);
  if (thread) {
    vorna_object_release(thread);
    return;
  }
  at->owner->threads.fetch_sub(1);
  vorna_idle_set_release(at->owner);
}

// Whether a part where connections wait and nobody sleeps is worth one
// more thread; see threads_at_work_per_core.
bool worth_a_thread(vorna_idle_set* set) {
  uint32_t sleeping = 0;
  for (auto& at : set->shards) sleeping += at->sleeping.load(std::memory_order_relaxed);
  if (set->threads.load(std::memory_order_relaxed) < sleeping + set->most_at_work) return true;
  return vorna_time_coarse_ms() - set->last_return.load(std::memory_order_relaxed) > held_after_ms;
}

// A thread that comes back from a request says so, for worth_a_thread; the
// clock moves by ticks, so most returns find the stamp current and leave
// its cache line alone.
void note_return(vorna_idle_set* set, int64_t now) {
  if (set->last_return.load(std::memory_order_relaxed) != now) set->last_return.store(now, std::memory_order_relaxed);
}

// The connections' keys of up to `most` reports (a nudge gives none), or
// -1 when the thread is to leave.
int take_events(shard* at, int wait_ms, uint64_t* keys, int most) {
  epoll_event events[batch_events];
  int n = epoll_wait(at->poll, events, std::min(most, batch_events), wait_ms);
  if (n < 0) return errno == EINTR && !vorna_thread_cancel_requested() ? 0 : -1;
  int taken = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == closed_key) return -1;
    if (key != nudge_key) keys[taken++] = key;
  }
  return taken;
}

// What a look did with the connections it claimed beyond its first.
enum class handing { none, fresh, behind };

// Under the shard's lock: the first connection the keys claim; the others
// claimed are handed on. `behind` when the handed list still held earlier
// ones: nobody came for those since.
handing claim_keys(shard* at, const uint64_t* keys, int count, vorna_conn** first) {
  bool handed = false;
  bool waiting_before = !at->handed.empty();
  for (int i = 0; i < count; ++i) {
    vorna_conn* conn = claim(at, keys[i]);
    if (!conn) continue;
    if (!*first) {
      *first = conn;
      continue;
    }
    at->handed.push_back(conn);
    handed = true;
  }
  if (!handed) return handing::none;
  at->has_handed.store(true);
  return waiting_before ? handing::behind : handing::fresh;
}

// Wakes one thread asleep on the shard.
void nudge_sleeper(shard* at) {
  uint64_t one = 1;
  if (write(at->nudge, &one, sizeof one) < 0) {
    // The counter is full: a report is pending anyway.
  }
}

// A thread that went to sleep after it last looked at the handed list is
// woken to take them (it counted itself a sleeper before that look). With
// none asleep, the busy threads take them as they finish; only when earlier
// handed ones still wait does one more thread come: every other thread may
// be held up in a long request (a FastCGI application's answer), while idle
// threads stand by. A thread started for every handing would pile up far
// more threads than processors under short requests.
void wake_for_handed(shard* at, handing how) {
  if (how == handing::none) return;
  if (at->sleeping.load() == 0) {
    if (how == handing::behind && worth_a_thread(at->owner)) start_server_thread(at);
    return;
  }
  nudge_sleeper(at);
}

vorna_conn* claim_events(shard* at, const uint64_t* keys, int count) {
  vorna_conn* first = nullptr;
  handing handed;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    handed = claim_keys(at, keys, count, &first);
  }
  wake_for_handed(at, handed);
  return first;
}

// While more wait, the next sleeper is woken for them: the thread that
// handed them on may be held up in a long request. With none asleep they
// count as waiting behind earlier ones: one part takes every report of a
// sleeper's batch, and the threads that took the first may all be held.
vorna_conn* take_handed(shard* at) {
  if (!at->has_handed.load()) return nullptr;
  vorna_conn* conn;
  bool more;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    if (at->handed.empty()) return nullptr;
    conn = at->handed.back();
    at->handed.pop_back();
    more = !at->handed.empty();
    at->has_handed.store(more);
  }
  if (more) wake_for_handed(at, handing::behind);
  return conn;
}

// Under the shard's lock.
bool nothing_parked_in(const shard* at) { return at->parked == 0 && at->expired.empty() && at->handed.empty(); }

// Counts the caller among the sleepers unless enough sleep already;
// *alone: no other thread was counted.
bool start_sleeping(shard* at, bool* alone) {
  if (at->closing.load(std::memory_order_relaxed)) return false;
  uint32_t before = at->sleeping.fetch_add(1);
  *alone = before == 0;
  if (before < sleepers_per_shard) return true;
  at->sleeping.fetch_sub(1);
  return false;
}

// The sleepers left, with the caller's claims (when it has reports) made
// under the same lock: the first connection is the caller's, the others
// are handed on.
uint32_t stop_sleeping(shard* at, const uint64_t* keys, int taken, vorna_conn** conn, bool* nothing_parked) {
  handing handed = handing::none;
  uint32_t still;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    still = at->sleeping.fetch_sub(1) - 1;
    if (taken > 0) handed = claim_keys(at, keys, taken, conn);
    *nothing_parked = nothing_parked_in(at);
  }
  wake_for_handed(at, handed);
  return still;
}

// A connection of the shard that was cut for its silence, or handed on;
// `now` is the clock as the look for work began (one reading serves every
// shard the look visits).
vorna_conn* take_waiting(shard* at, int64_t now) {
  at->last_look.store(now, std::memory_order_relaxed);
  sweep(at, now);
  if (vorna_conn* conn = take_expired(at)) return conn;
  return take_handed(at);
}

// A connection of the shard that is ready now (or was cut for its
// silence), without waiting; -1 when the thread is to leave.
// Several reports are taken at once only where no thread sleeps: a
// sleeper would be woken for each of them and find it taken.
int take_ready(shard* at, int64_t now, vorna_conn** conn) {
  if ((*conn = take_waiting(at, now))) return 1;
  for (;;) {
    uint64_t keys[batch_events];
    int taken = take_events(at, 0, keys, at->sleeping.load(std::memory_order_relaxed) ? 1 : batch_events);
    if (taken < 0) return taken;
    // The look may have taken a nudge meant for a sleeper.
    if (taken == 0) return (*conn = take_handed(at)) ? 1 : 0;
    if ((*conn = claim_events(at, keys, taken))) return 1;
  }
}

// A ready connection of a shard other than `bed`, from the one after the
// last served on; -1 when the thread is to leave.
int take_ready_elsewhere(vorna_idle_set* set, shard* bed, int64_t now, uint32_t* turn, shard** from,
                         vorna_conn** conn) {
  auto& shards = set->shards;
  for (uint32_t i = 0; i < shards.size(); ++i) {
    shard* at = shards[(*turn + i) % shards.size()].get();
    if (at == bed) continue;
    int taken = take_ready(at, now, conn);
    if (taken == 0) continue;
    if (taken == 1) {
      *turn += i + 1;
      *from = at;
    }
    return taken;
  }
  return 0;
}

// The next connection to serve, or null when the thread is to leave;
// *from is the shard it comes from. The thread looks at every other shard,
// from the one after the last it served, before its own: connections stay
// in their shard, while the threads share out the work of all of them, so
// a shard whose threads the scheduler happens to hold back is not left
// behind. Its own shard is the one of the connection it served last, where
// that connection was parked again; the thread sleeps there, so that no
// parked connection is left in a shard nobody watches. The wait it sleeps
// in returns at once when a connection is ready already, so a busy thread
// looks at its own shard with that one call.
vorna_conn* next_conn(vorna_idle_set* set, uint32_t* turn, shard** from, bool back) {
  for (;; back = false) {
    if (vorna_thread_cancel_requested()) return nullptr;
    shard* bed = *from;
    vorna_conn* conn = nullptr;
    int64_t now = vorna_time_coarse_ms();
    if (back) note_return(set, now);
    int elsewhere = take_ready_elsewhere(set, bed, now, turn, from, &conn);
    if (elsewhere != 0) return conn;
    if ((conn = take_waiting(bed, now))) return conn;
    // Enough threads sleep there already: this one leaves, once it has
    // seen that nothing is ready.
    bool alone = false;
    if (!start_sleeping(bed, &alone)) return take_ready(bed, now, &conn) == 1 ? conn : nullptr;
    uint64_t keys[batch_events];
    // Connections handed on after the look above: the thread that handed
    // them saw no sleeper, so this one must not sleep past them. A thread
    // that sleeps alone takes several reports, as a look where nobody
    // sleeps does: no other sleeper is woken for them.
    int taken = bed->has_handed.load() ? 0 : take_events(bed, sweep_interval_ms, keys, alone ? batch_events : 1);
    bool nothing_parked = false;
    uint32_t still_sleeping = stop_sleeping(bed, keys, taken, &conn, &nothing_parked);
    if (taken < 0) return nullptr;
    if (conn) {
      // The last sleeper goes to work: another one takes its place, so that
      // a long request never leaves the parked connections unwatched (unless
      // enough threads are at work and coming back).
      if (still_sleeping == 0 && !nothing_parked && worth_a_thread(set)) start_server_thread(bed);
      return conn;
    }
    if (taken == 0 && nothing_parked) return nullptr;
  }
}

void serve_shard(shard* first) {
  vorna_idle_set* set = first->owner;
  vorna_thread* self = vorna_thread_self();
  uint32_t turn = first->index;
  shard* from = first;
  for (bool back = false; vorna_conn* conn = next_conn(set, &turn, &from, back); back = true) {
    // The connection's handler may park it again: into its shard.
    set_home(set, from);
    vorna_conn_resume(conn, self);
  }
  set->threads.fetch_sub(1);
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
  at->nudge = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = nudge_key;
  if (at->nudge < 0 || epoll_ctl(at->poll, EPOLL_CTL_ADD, at->nudge, &event) != 0) return false;
  set->shards.push_back(std::move(at));
  return true;
}

// Under the shard's lock: the connection's slot, watched so that no byte
// that the handler did not read goes unreported; null when the socket
// cannot be watched. A connection parked for the first time gets its slot.
watch_slot* settle(shard* at, vorna_conn* conn, int descriptor) {
  bool added = conn->idle_part != 0;
  uint32_t index = added ? conn->idle_slot : take_slot(at, conn, descriptor);
  watch_slot& slot = at->slots[index];
  bool look = !added || slot.state == slot_state::disarmed || !conn->input_drained;
  if (look && !watch(at, added, descriptor, key_of(index, slot.generation))) {
    if (!added) free_slot(at, index);
    return nullptr;
  }
  conn->idle_part = at->index + 1;
  conn->idle_slot = index;
  return &slot;
}

// A head's rest may wait only for what is left of the time-out since its
// first byte: the wait began that much earlier.
int64_t waiting_since(const vorna_conn* conn, int64_t now, uint32_t timeout_ms) {
  uint32_t full = conn->server->timeout;
  if (full == VORNA_SOCKET_NO_TIMEOUT || timeout_ms >= full) return now;
  return now - int64_t(full - timeout_ms);
}

// Parks the connection in the shard; see vorna_idle_park.
int park_in(shard* at, vorna_conn* conn, uint32_t timeout_ms) {
  int descriptor = vorna_socket_record_fd(&conn->socket->record);
  if (descriptor < 0) return vorna_fail(EBADF);
  vorna_server* server = conn->server;
  vorna_object_retain(conn);
  vorna_object_retain(server);
  uint32_t error = ECANCELED;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    watch_slot* slot = at->closed ? nullptr : settle(at, conn, descriptor);
    if (slot) {
      // From here on the connection is the claimer's: a report may be
      // waiting for this lock already.
      int64_t now = vorna_time_coarse_ms();
      slot->deadline = now + timeout_ms;
      slot->since = waiting_since(conn, now, timeout_ms);
      slot->state = slot_state::parked;
      ++at->parked;
      return 1;
    }
    if (!at->closed) error = uint32_t(errno);
  }
  release_parked(conn, server);
  return vorna_fail(error);
}

shard* part_of(vorna_idle_set* set, const vorna_conn* conn) {
  return conn->idle_part ? set->shards[conn->idle_part - 1].get() : nullptr;
}

// Tries of an eviction whose chosen connection was claimed before it could
// be taken.
constexpr int eviction_attempts = 4;

struct eviction_choice {
  vorna_idle_rank rank;
  shard* at = nullptr;
  uint32_t index = 0;
  uint32_t generation = 0;
};

void choose_in(shard* at, vorna_idle_weigh_fn weigh, void* argument, eviction_choice* choice) {
  std::lock_guard<std::mutex> hold(at->lock);
  if (at->closed) return;
  for (uint32_t i = 0; i < at->slots.size(); ++i) {
    const watch_slot& slot = at->slots[i];
    if (!slot.conn || slot.state != slot_state::parked) continue;
    vorna_idle_rank rank{weigh(argument, slot.conn), slot.since};
    if (!vorna_idle_rank_before(rank, choice->rank)) continue;
    *choice = eviction_choice{rank, at, i, slot.generation};
  }
}

// The chosen connection, no longer parked; null when a report or a sweep
// took it first.
vorna_conn* take_chosen(const eviction_choice& choice) {
  std::lock_guard<std::mutex> hold(choice.at->lock);
  watch_slot& slot = choice.at->slots[choice.index];
  if (!slot.conn || slot.generation != choice.generation || slot.state != slot_state::parked) return nullptr;
  return take_parked(choice.at, slot);
}

// Cut at once, so that it no longer counts as running; the set's references
// go with it to the next thread that looks for work, which closes it.
void hand_to_expired(shard* at, vorna_conn* conn) {
  vorna_conn_abort(conn);
  {
    std::lock_guard<std::mutex> hold(at->lock);
    at->expired.push_back(conn);
    at->has_expired.store(true);
  }
  if (at->sleeping.load() == 0) {
    if (worth_a_thread(at->owner)) start_server_thread(at);
    return;
  }
  nudge_sleeper(at);
}

bool valid_for_parking(vorna_idle_set* set, vorna_conn* conn) {
  return set && conn && conn->server && conn->socket;
}

}  // namespace

vorna_idle_set* vorna_idle_set_create() {
  auto* set = new (std::nothrow) vorna_idle_set;
  if (!set) return vorna_fail(ENOMEM), nullptr;
  set->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  uint32_t count = std::max(1u, cores / cores_per_shard);
  set->most_at_work = cores * threads_at_work_per_core;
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
    at->closing.store(true);
  }
  uint64_t one = 1;
  if (write(set->wake, &one, sizeof one) < 0) {
    // The counter is full, so the descriptor is readable already.
  }
}

int vorna_idle_park(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms) {
  if (!valid_for_parking(set, conn)) return vorna_fail(EINVAL);
  shard* home = home_of(set);
  shard* at = part_of(set, conn);
  if (!at) at = home ? home : next_shard_of(set);
  if (!park_in(at, conn, timeout_ms)) return 0;
  // A connection's own thread serves the shard it parked in next.
  if (!home) set_home(set, at);
  return 1;
}

int vorna_idle_adopt(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms) {
  if (!valid_for_parking(set, conn)) return vorna_fail(EINVAL);
  shard* at = part_of(set, conn);
  if (!at) at = next_shard_of(set);
  if (!park_in(at, conn, timeout_ms)) return 0;
  // A sleeper that leaves for want of parked connections took itself off
  // under the lock, before the park or else seeing it.
  if (at->sleeping.load() == 0 && worth_a_thread(set)) start_server_thread(at);
  return 1;
}

void vorna_idle_serve(vorna_idle_set* set) {
  if (!set) return;
  set->threads.fetch_add(1);
  shard* at = home_of(set);
  serve_shard(at ? at : next_shard_of(set));
}

void vorna_idle_set_check(vorna_idle_set* set) {
  if (!set) return;
  int64_t now = vorna_time_coarse_ms();
  for (auto& at : set->shards) {
    {
      std::lock_guard<std::mutex> hold(at->lock);
      if (at->closed || at->sleeping || nothing_parked_in(at.get())) continue;
      if (now - at->last_look.load(std::memory_order_relaxed) < sweep_interval_ms) continue;
      at->last_look.store(now, std::memory_order_relaxed);
    }
    start_server_thread(at.get());
  }
}

bool vorna_idle_rank_before(const vorna_idle_rank& a, const vorna_idle_rank& b) {
  return a.weight != b.weight ? a.weight > b.weight : a.since < b.since;
}

int vorna_idle_evict(vorna_idle_set* set, vorna_idle_weigh_fn weigh, void* argument, const vorna_idle_rank& rival,
                     vorna_idle_rank* rank, vorna_ipaddr_value* address) {
  if (!set || !weigh) return 0;
  // The choice is made shard by shard; a connection claimed meanwhile is
  // looked for again.
  for (int attempt = 0; attempt < eviction_attempts; ++attempt) {
    eviction_choice choice{rival};
    for (auto& at : set->shards) choose_in(at.get(), weigh, argument, &choice);
    if (!choice.at) return 0;
    vorna_conn* conn = take_chosen(choice);
    if (!conn) continue;
    if (rank) *rank = choice.rank;
    if (address) *address = conn->remote_address;
    hand_to_expired(choice.at, conn);
    return 1;
  }
  return 0;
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

uint32_t vorna_idle_sleeping_count(vorna_idle_set* set) {
  if (!set) return 0;
  uint32_t sleeping = 0;
  for (auto& at : set->shards) sleeping += at->sleeping.load();
  return sleeping;
}

void vorna_idle_forget(vorna_idle_set* set, vorna_conn* conn) {
  if (!set || !conn) return;
  shard* at = part_of(set, conn);
  if (!at) return;
  {
    std::lock_guard<std::mutex> hold(at->lock);
    if (at->slots[conn->idle_slot].conn == conn) free_slot(at, conn->idle_slot);
  }
  conn->idle_part = 0;
}
