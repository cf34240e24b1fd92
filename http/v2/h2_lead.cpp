// Who leads an HTTP/2 session's loop, and how the lead moves.
//
// A session's streams no longer each get a thread. The thread that leads the
// loop (at first the connection's own) reads a batch of frames, then runs the
// pipeline of every stream whose request is complete itself, one after the
// other, and writes all their responses together: no thread hand-off for a
// request that does not wait. Streams whose request body is still coming get
// a thread of their own as before, for they would wait at once.
//
// A stream the leader runs must never hold back the others or the session's
// reading, so the lead moves to another thread (a stream thread waiting for
// work, or a new one) whenever that stream would wait:
// - at once, when it waits inside this engine: for the client's window or the
//   library to take its output, or for request body bytes;
// - after at most about two watch ticks (see below), when it waits anywhere
//   else (a script, an upstream, a throttle, a slow handler): one thread of
//   the process looks at every session each tick and gives the lead away
//   from a leader that has been running the same batch of streams for longer
//   than that.
// The thread left behind goes on with its stream as that stream's own thread;
// the new leader serves the rest of the batch and the socket. When that stream
// ends, a stream thread waits for its session's next stream or lead; the
// connection's thread instead asks for the lead back and gets it at the
// leader's next pass, so that the session ends on the thread it began on.
//
// What differs from a thread per stream: requests of one session that do not
// wait run one after the other on the leader (their hook lists run as
// before, but on the thread that read them), and a stream that waits outside
// this engine holds back the rest of its batch and the session's input for up
// to two watch ticks before the others go on.
#include <mutex>
#include <vector>

#include "http/v2/h2.h"
#include "http/v2/h2_session.h"
#include "runtime/clock.h"
#include "runtime/object.h"
#include "runtime/thread.h"

namespace {

constexpr uint32_t watch_tick_ms = 10;
// A leader's batch older than this gives up the lead.
constexpr int64_t lead_held_limit_ms = 10;

struct watch_list {
  std::mutex lock;
  std::vector<vorna_h2_session*> sessions;
  bool watching = false;
};

watch_list& watched() {
  static watch_list list;
  return list;
}

// Under the watch list's lock and the session's.
bool holds_lead_too_long(const vorna_h2_session* session, int64_t now_ms) {
  return session->leader_inline && !session->takeover_pending &&
         now_ms - session->inline_since_ms >= lead_held_limit_ms;
}

// Ends when no session is left to watch; the next session starts it again.
void watch(void*) {
  watch_list& list = watched();
  std::vector<vorna_h2_session*> to_summon;
  for (;;) {
    vorna_thread_sleep_ms(watch_tick_ms);
    to_summon.clear();
    {
      std::lock_guard<std::mutex> guard(list.lock);
      if (list.sessions.empty()) {
        list.watching = false;
        return;
      }
      int64_t now_ms = vorna_time_elapsed_ms();
      for (vorna_h2_session* session : list.sessions) {
        vorna_h2_lock lock(&session->lock);
        // The claim counts the new thread as the session's, so the session
        // stays until that thread is done with it.
        if (holds_lead_too_long(session, now_ms) && vorna_h2_claim_lead(session)) to_summon.push_back(session);
      }
    }
    for (vorna_h2_session* session : to_summon) vorna_h2_summon_leader(session);
  }
}

}  // namespace

bool vorna_h2_claim_lead(vorna_h2_session* session) {
  session->takeover_pending = 1;
  if (vorna_h2_session_give_lead_to_waiting(session, 1)) return false;
  ++session->workers;
  return true;
}

void vorna_h2_summon_leader(vorna_h2_session* session) {
  if (vorna_thread* thread = vorna_h2_start_lead_thread(session)) {
    vorna_object_release(thread);
    return;
  }
  // The leader keeps the lead; a later wait or tick tries again.
  vorna_h2_lock lock(&session->lock);
  --session->workers;
  session->takeover_pending = 0;
  vorna_h2_session_signal(session);
}

void vorna_h2_stream_will_wait(vorna_h2_stream* stream) {
  vorna_h2_session* session = stream->session;
  if (!session) return;
  bool start;
  {
    vorna_h2_lock lock(&session->lock);
    if (session->inline_stream != stream || !session->leader_inline || session->takeover_pending) return;
    start = vorna_h2_claim_lead(session);
  }
  if (start) vorna_h2_summon_leader(session);
}

bool vorna_h2_watch(vorna_h2_session* session) {
  watch_list& list = watched();
  {
    std::lock_guard<std::mutex> guard(list.lock);
    list.sessions.push_back(session);
    if (list.watching) return true;
    list.watching = true;
  }
  if (vorna_thread* thread = vorna_thread_create(nullptr, watch, nullptr, 0)) {
    vorna_object_release(thread);
    return true;
  }
  std::lock_guard<std::mutex> guard(list.lock);
  std::erase(list.sessions, session);
  list.watching = false;
  return false;
}

void vorna_h2_unwatch(vorna_h2_session* session) {
  watch_list& list = watched();
  std::lock_guard<std::mutex> guard(list.lock);
  std::erase(list.sessions, session);
}
