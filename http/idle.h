// Keep-alive connections between two requests. With a thread blocked on each
// of them every request would cost one sleep and one wake-up of its thread;
// instead they wait in an epoll set, and the threads that serve the set take
// whichever connection speaks next. A thread that finished a request picks
// the next ready connection without sleeping as long as one is ready, so a
// busy server hands no request from thread to thread. The set is made of
// one such part per eight cores, each with its own epoll set, lock and
// sleeping threads; a connection keeps to the part it first went to.
//
// A parked connection has no thread: the set holds a reference to it and to
// its server until a thread claims it, because bytes or the end of the
// stream came, or because it stayed silent for the server's time-out. The
// claiming thread then serves it as the connection's own thread would have
// (vorna_conn_resume). The socket stays in the epoll set from the first park
// to the close, so that parking again costs no system call as a rule; a
// state per connection, changed under its part's lock, lets one thread
// serve it at a time.
#pragma once

#include <cstdint>

#include "runtime/ipaddr.h"

struct vorna_conn;
struct vorna_idle_set;

// One reference, the creator's; null when no epoll set could be made.
vorna_idle_set* vorna_idle_set_create();
void vorna_idle_set_retain(vorna_idle_set* set);
void vorna_idle_set_release(vorna_idle_set* set);
// For the server's end: nothing is parked any more, and the threads that
// wait on the set leave.
void vorna_idle_set_close(vorna_idle_set* set);

// Takes a reference to the connection and one to its server and watches the
// connection's socket; after timeout_ms of silence the connection is claimed
// as cut. 1 when parked (the caller must not touch the connection again);
// 0 when the set is closed or cannot watch the socket (nothing was taken).
// The socket stays watched between parks: only the thread that serves the
// connection parks it, and before its socket closes it calls
// vorna_idle_forget.
int vorna_idle_park(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms);
// The connection leaves the set for good (its socket is about to close);
// nothing when it was never parked.
void vorna_idle_forget(vorna_idle_set* set, vorna_conn* conn);

// For a connection that has no thread yet (just accepted): parks it like
// vorna_idle_park, and when no thread sleeps on the part of the set it went
// to, starts one to serve that part, so that its first bytes are taken up
// at once.
int vorna_idle_adopt(vorna_idle_set* set, vorna_conn* conn, uint32_t timeout_ms);

// The calling thread serves parked connections as they become ready, and
// returns once the set needs it no more: enough threads wait on it already,
// nothing is parked, the set was closed or the thread was cancelled. It
// sleeps on the part of the set where it parked a connection last.
void vorna_idle_serve(vorna_idle_set* set);

// The accept loop's regular look: when connections are parked while no
// thread has come for work for a second (all of them are held up in long
// requests), one more thread starts to serve the set.
void vorna_idle_set_check(vorna_idle_set* set);

// How strongly a connection asks to be closed when a new client needs its
// place: the weight first (the more connections its client address holds,
// the higher), then the longest wait (`since`, on vorna_time_coarse_ms).
struct vorna_idle_rank {
  uint32_t weight;
  int64_t since;
};
// True when a goes before b.
bool vorna_idle_rank_before(const vorna_idle_rank& a, const vorna_idle_rank& b);
using vorna_idle_weigh_fn = uint32_t (*)(void* argument, const vorna_conn* conn);

// Closes the parked connection that goes first, weighed by `weigh`, when it
// goes before `rival`: it leaves the set cut, at once no longer running, and
// a thread of the set ends it. 1 with its rank and client address; 0 when
// no parked connection goes before the rival.
int vorna_idle_evict(vorna_idle_set* set, vorna_idle_weigh_fn weigh, void* argument, const vorna_idle_rank& rival,
                     vorna_idle_rank* rank, vorna_ipaddr_value* address);

uint32_t vorna_idle_parked_count(vorna_idle_set* set);
// Threads asleep on the set, waiting for a connection to speak.
uint32_t vorna_idle_sleeping_count(vorna_idle_set* set);
