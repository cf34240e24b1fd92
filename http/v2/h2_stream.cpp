// The stream side of an HTTP/2 session: stream records, the stream thread,
// the response head and body hand-off to the library, and the request body
// hand-off from it.
#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "http/conn.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "http/v2/h2_session.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

// Queues of streams linked through start_next, oldest first; under the
// session lock.
void append_queued(vorna_h2_stream** head, vorna_h2_stream** tail, vorna_h2_stream* stream) {
  stream->start_next = nullptr;
  if (*tail) (*tail)->start_next = stream;
  else *head = stream;
  *tail = stream;
}

vorna_h2_stream* pop_queued(vorna_h2_stream** head, vorna_h2_stream** tail) {
  vorna_h2_stream* stream = *head;
  if (!stream) return nullptr;
  *head = std::exchange(stream->start_next, nullptr);
  if (!*head) *tail = nullptr;
  return stream;
}

bool remove_queued(vorna_h2_stream** head, vorna_h2_stream** tail, vorna_h2_stream* stream) {
  vorna_h2_stream* before = nullptr;
  for (vorna_h2_stream** link = head; *link; before = *link, link = &(*link)->start_next) {
    if (*link != stream) continue;
    *link = stream->start_next;
    if (*tail == stream) *tail = before;
    return true;
  }
  return false;
}

// The stream runs on the thread from here on.
void give_thread(vorna_h2_stream* stream, vorna_thread* thread) {
  vorna_object_retain(thread);
  {
    vorna_h2_lock list(&stream->session->list_lock);
    stream->thread = thread;
  }
  stream->thread_stored = 1;
}

int64_t fail_count(uint32_t code) {
  vorna_error_set(code);
  return -1;
}

vorna_llevent vorna_h2_stream::*const stream_events[] = {
    &vorna_h2_stream::body_available,
    &vorna_h2_stream::body_consumed,
    &vorna_h2_stream::output_taken,
};

bool init_events(vorna_h2_stream* stream) {
  size_t made = 0;
  for (auto event : stream_events) {
    if (!vorna_llevent_init(&(stream->*event))) break;
    ++made;
  }
  if (made == std::size(stream_events)) return true;
  while (made-- > 0) vorna_llevent_destroy(&(stream->*stream_events[made]));
  return false;
}

// What the stream owns, after it left the session (or never joined it).
void free_stream(vorna_h2_stream* stream) {
  if (stream->trans) vorna_object_release(std::exchange(stream->trans, nullptr));
  if (stream->thread) vorna_object_release(std::exchange(stream->thread, nullptr));
  for (auto event : stream_events) vorna_llevent_destroy(&(stream->*event));
  if (stream->tracker) {
    vorna_object_tracker_check(stream->tracker);
    vorna_object_release(stream->tracker);
  }
  if (stream->pool) vorna_object_release(stream->pool);
  std::free(stream->body);
  std::free(stream);
}

void link_stream(vorna_h2_session* session, vorna_h2_stream* stream) {
  vorna_h2_lock list(&session->list_lock);
  stream->next = session->streams;
  if (session->streams) session->streams->previous = stream;
  session->streams = stream;
}

void unlink_stream(vorna_h2_session* session, vorna_h2_stream* stream) {
  vorna_h2_lock list(&session->list_lock);
  if (stream->previous) stream->previous->next = stream->next;
  else session->streams = stream->next;
  if (stream->next) stream->next->previous = stream->previous;
  stream->previous = stream->next = nullptr;
}

vorna_trans* make_transaction(vorna_h2_stream* stream, vorna_conn* conn) {
  vorna_trans* trans = vorna_trans_create(stream->pool, VORNA_OBJECT_UNTRACKED, conn, 0);
  if (!trans) return nullptr;
  trans->major_version = 2;
  trans->minor_version = 0;
  trans->h2_stream = stream;
  return trans;
}

// Under the session lock: leaves the library and the list. The session
// thread is told, for it may wait for the last stream to go.
void detach(vorna_h2_stream* stream) {
  vorna_h2_session* session = stream->session;
  vorna_h2_lock lock(&session->lock);
  if (!stream->closed && !stream->response_done && !stream->reset_submitted)
    vorna_h2_stream_reset(stream, VORNA_H2_CANCEL);
  if (session->library) nghttp2_session_set_stream_user_data(session->library, int32_t(stream->stream_id), nullptr);
  if (session->paused == stream) session->paused = nullptr;
  unlink_stream(session, stream);
  stream->session = nullptr;
  vorna_h2_session_signal(session);
}

// ---- Request body ------------------------------------------------------------------

// Copies what fits behind the held bytes; the count taken.
uint32_t append_body(vorna_h2_stream* stream, const uint8_t* bytes, uint32_t count) {
  if (stream->body_offset && stream->body_held)
    std::memmove(stream->body, stream->body + stream->body_offset, stream->body_held);
  stream->body_offset = 0;
  uint32_t taken = std::min(count, stream->body_capacity - stream->body_held);
  if (taken) std::memcpy(stream->body + stream->body_held, bytes, taken);
  stream->body_held += taken;
  if (taken) vorna_llevent_set(&stream->body_available);
  return taken;
}

// Under the session lock: at most count held bytes; 0 when none are held
// yet; -1 with EPIPE on a closed stream or a body that ended and is used up.
int64_t read_body(vorna_h2_stream* stream, void* buffer, uint32_t count) {
  if (stream->closed) return fail_count(EPIPE);
  if (stream->body_held == 0) return stream->request_ended ? fail_count(EPIPE) : 0;
  uint32_t n = std::min(count, stream->body_held);
  std::memcpy(buffer, stream->body + stream->body_offset, n);
  stream->body_offset += n;
  stream->body_held -= n;
  if (stream->body_held == 0) stream->body_offset = 0;
  vorna_llevent_set(&stream->body_consumed);
  // The session holds back its input while this stream's body has no room.
  if (stream->body_pending_count) vorna_h2_session_signal(stream->session);
  return n;
}

// ---- Response ----------------------------------------------------------------------

// Fields that only mean something to one HTTP/1.x connection; a client
// must refuse an HTTP/2 response that carries one.
constexpr std::string_view connection_fields[] = {"connection", "keep-alive", "proxy-connection",
                                                  "transfer-encoding", "upgrade"};

bool names_one_of(const vorna_string* name, const std::string_view* names, size_t count) {
  std::string_view text = vorna_string_view(name);
  for (size_t i = 0; i < count; ++i) {
    if (text.size() == names[i].size() && strncasecmp(text.data(), names[i].data(), text.size()) == 0) return true;
  }
  return false;
}

// Blanks around a value are no part of it in HTTP/1.x; in HTTP/2 a client
// refuses the whole response for them.
std::string_view without_blanks(std::string_view value) {
  size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return value.substr(0, 0);
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

constexpr std::string_view always_kept_fields[] = {"set-cookie", "set-cookie2"};
constexpr std::string_view length_field = "content-length";

// The status as ":status" carries it, into 16 bytes; its length.
size_t format_status(char* text, int status) {
  if (status < 100 || status > 999) return size_t(std::snprintf(text, 16, "%3d", status));
  text[0] = char('0' + status / 100);
  text[1] = char('0' + status / 10 % 10);
  text[2] = char('0' + status % 10);
  text[3] = 0;
  return 3;
}

// The head's fields: ":status", every named response header, then the kept
// headers the response list does not override (cookies always).
class head_fields {
 public:
  head_fields(vorna_trans* trans, vorna_mempool* pool) : trans_(trans), pool_(pool) {}

  bool build() {
    uint32_t most = 1 + vorna_nvlist_count(trans_->response_headers) + vorna_nvlist_count(trans_->kept_headers);
    fields_ = static_cast<nghttp2_nv*>(vorna_mempool_alloc(pool_, uint64_t(most) * sizeof(nghttp2_nv)));
    char* status = static_cast<char*>(vorna_mempool_alloc(pool_, 16));
    if (!fields_ || !status) return false;
    add(":status", 7, status, format_status(status, int(trans_->status)));
    add_list(trans_->response_headers, nullptr);
    add_list(trans_->kept_headers, trans_->response_headers);
    return true;
  }
  const nghttp2_nv* fields() const { return fields_; }
  size_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  // The body's length as the head declares it; UINT64_MAX when it does not.
  uint64_t declared_length() const { return declared_length_; }

 private:
  void add(const char* name, size_t name_length, const char* value, size_t value_length) {
    nghttp2_nv& field = fields_[count_++];
    field.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
    field.namelen = name_length;
    field.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value));
    field.valuelen = value_length;
    field.flags = NGHTTP2_NV_FLAG_NONE;
    bytes_ += name_length + value_length;
  }

  void add_list(vorna_nvlist* list, vorna_nvlist* overriding) {
    for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(list->entries, i);
      if (!vorna_string_length(entry->name) ||
          names_one_of(entry->name, connection_fields, std::size(connection_fields)))
        continue;
      if (overriding && vorna_nvlist_peek(overriding, vorna_string_text(entry->name)) &&
          !names_one_of(entry->name, always_kept_fields, std::size(always_kept_fields)))
        continue;
      std::string_view value = without_blanks(vorna_string_view(entry->value));
      add(vorna_string_text(entry->name), vorna_string_length(entry->name), value.data(), value.size());
      if (names_one_of(entry->name, &length_field, 1)) declared_length_ = std::strtoull(value.data(), nullptr, 10);
    }
  }

  vorna_trans* trans_;
  vorna_mempool* pool_;
  nghttp2_nv* fields_ = nullptr;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t declared_length_ = UINT64_MAX;
};

// Copies are made in multiples of this.
constexpr uint32_t copy_granule = 4096;

bool output_waiting(const vorna_h2_stream* stream) { return stream->output_count || stream->output_end; }

void clear_output(vorna_h2_stream* stream) {
  stream->output = nullptr;
  stream->output_count = 0;
  stream->output_end = 0;
}

enum class placement { busy, placed, copied };

// Under the session lock: the stream's copy of small output, made on first
// use as large as that output, rounded up; null when these bytes do not fit.
uint8_t* copy_buffer(vorna_h2_stream* stream, uint32_t count) {
  if (!stream->copy && count <= VORNA_H2_COPY_LIMIT) {
    uint32_t size = (count + copy_granule - 1) / copy_granule * copy_granule;
    stream->copy = static_cast<uint8_t*>(vorna_mempool_alloc(stream->pool, size));
    stream->copy_capacity = stream->copy ? size : 0;
  }
  return count <= stream->copy_capacity ? stream->copy : nullptr;
}

// Under the session lock: hands the bytes, or the end of the body, to the
// library unless older output still waits. Small bytes are copied, so that
// their writer need not wait for the library; the end may join copied
// bytes that still wait, and then goes out in the same DATA frame.
placement place_output(vorna_h2_stream* stream, const void* bytes, uint32_t count) {
  vorna_h2_session* session = stream->session;
  bool end = !bytes && !count;
  // Bytes still waiting when their writer calls again were copied: a writer
  // of its own bytes waits until they are taken or cleared.
  bool joins_copy = end && stream->output_count && !stream->output_end;
  if (output_waiting(stream) && !joins_copy) return placement::busy;
  placement result = placement::placed;
  if (joins_copy) {
    stream->output_end = 1;
  } else {
    vorna_llevent_reset(&stream->output_taken);
    stream->output = static_cast<const uint8_t*>(bytes);
    stream->output_count = count;
    stream->output_end = end;
    if (uint8_t* copy = end ? nullptr : copy_buffer(stream, count)) {
      std::memcpy(copy, bytes, count);
      stream->output = copy;
      result = placement::copied;
    }
  }
  session->want_write = 1;
  nghttp2_session_resume_data(session->library, int32_t(stream->stream_id));
  vorna_h2_session_signal(session);
  return result;
}

enum class wait_result { taken, closed, stalled };

// Waits for the library to take the output, window after window while it
// keeps taking some; a window without progress is a stall.
wait_result wait_taken(vorna_h2_stream* stream) {
  vorna_h2_session* session = stream->session;
  for (;;) {
    uint64_t progress;
    {
      vorna_h2_lock lock(&session->lock);
      if (stream->closed) return wait_result::closed;
      if (!output_waiting(stream)) return wait_result::taken;
      progress = stream->output_progress;
    }
    // Only the leader hands the output to the library.
    vorna_h2_stream_will_wait(stream);
    uint32_t timed_out = 0;
    if (!vorna_llevent_timed_wait(&stream->output_taken, session->timeout_ms, &timed_out))
      return wait_result::closed;
    if (timed_out) {
      vorna_h2_lock lock(&session->lock);
      if (stream->output_progress == progress && output_waiting(stream)) return wait_result::stalled;
    }
  }
}

int64_t end_write(vorna_h2_stream* stream, wait_result result) {
  vorna_h2_lock lock(&stream->session->lock);
  // The bytes are the writer's; once it returns the library must not see them.
  clear_output(stream);
  if (result == wait_result::stalled && !stream->closed) {
    vorna_h2_stream_reset(stream, VORNA_H2_CANCEL);
    vorna_h2_stream_abort(stream);
  }
  return fail_count(result == wait_result::stalled ? uint32_t(VORNA_ERROR_TIMEOUT) : uint32_t(EPIPE));
}

// ---- Stream thread -----------------------------------------------------------------

// Under the session lock: the end of the body is queued and the stream left
// to the session, which frees it once the library closed it; the thread
// need not wait for the library. False when the stream is closed or its
// end is already out; its thread frees it then.
bool leave_with_end(vorna_h2_stream* stream) {
  if (stream->closed || stream->response_done || !stream->head_submitted) return false;
  if (!stream->output_end && place_output(stream, nullptr, 0) == placement::busy) return false;
  stream->left_by_thread = 1;
  stream->left_progress = stream->output_progress;
  stream->left_progress_ms = vorna_time_elapsed_ms();
  return true;
}

// After the pipeline: the end of the body, or a reset when there is no
// response to end. True when the stream was left to the session.
bool finish_stream(vorna_h2_stream* stream, uint32_t reset) {
  vorna_h2_lock lock(&stream->session->lock);
  if (!reset && stream->head_submitted) return leave_with_end(stream);
  if (!stream->closed)
    vorna_h2_stream_reset(stream, reset == VORNA_STREAM_RESET_HTTP1 ? VORNA_H2_HTTP_1_1_REQUIRED : VORNA_H2_INTERNAL_ERROR);
  return false;
}

// One stream, from its pipeline to its end. The thread's own object, taken
// from the first stream it serves, is kept in *self for the streams after
// it; a leader serving the stream inline has its own (self null).
void serve_stream(vorna_h2_stream* stream, vorna_thread** self) {
  uint32_t reset = 0;
  {
    vorna::borrowed_scope scope(stream->pool, stream->tracker);
    vorna_h2_process_request(stream->trans, &reset);
    // The stream, and with it the thread object, must not go before the
    // starter stored that object. Rarely waited for: every response with a
    // head waits for the session thread, which stores first.
    while (!std::atomic_ref<uint32_t>(stream->thread_stored).load(std::memory_order_acquire)) sched_yield();
    if (self && !*self)
      *self = static_cast<vorna_thread*>(vorna_object_retain(stream->thread) ? stream->thread : nullptr);
    // The transaction goes while the session still waits for this stream.
    vorna_trans* trans;
    {
      vorna_h2_lock list(&stream->session->list_lock);
      trans = std::exchange(stream->trans, nullptr);
    }
    vorna_object_release(trans);
  }
  // From here on a stream left to the session is no longer this thread's.
  if (finish_stream(stream, reset)) return;
  detach(stream);
  free_stream(stream);
}

// ---- Stream threads waiting for the next stream --------------------------------------
//
// A thread whose stream ended waits a while for the next stream of its
// session, which it then serves as a thread of its own: starting threads
// goes through the whole process's thread pool, and with many connections
// that costs more than a small response.

// How long a stream thread waits for its session's next stream.
constexpr uint32_t worker_linger_ms = 1000;

// Under the session lock: false when someone took the worker out first.
bool unlink_worker(vorna_h2_session* session, vorna_h2_worker* worker) {
  for (vorna_h2_worker** link = &session->idle_workers; *link; link = &(*link)->next) {
    if (*link != worker) continue;
    *link = worker->next;
    return true;
  }
  return false;
}

void take_post(sem_t* ready) {
  while (sem_wait(ready) != 0) {
  }
}

// What a waiting thread was given: a stream, the lead, or neither (it leaves).
struct assignment {
  vorna_h2_stream* stream;
  bool lead;
};

// The session's next stream for this thread, or the lead.
assignment wait_for_stream(vorna_h2_session* session, vorna_thread* self) {
  vorna_h2_worker me{};
  me.thread = self;
  if (!self || sem_init(&me.ready, 0, 0) != 0) return {};
  {
    vorna_h2_lock lock(&session->lock);
    if (session->ending || vorna_thread_cancel_requested()) {
      sem_destroy(&me.ready);
      return {};
    }
    if (vorna_h2_stream* deferred = pop_queued(&session->deferred, &session->deferred_tail)) {
      sem_destroy(&me.ready);
      give_thread(deferred, self);
      return {deferred, false};
    }
    me.next = session->idle_workers;
    session->idle_workers = &me;
  }
  timespec deadline = vorna_time_deadline_from_now(worker_linger_ms);
  while (sem_clockwait(&me.ready, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == EINTR && !vorna_thread_cancel_requested()) continue;
    vorna_h2_lock lock(&session->lock);
    if (unlink_worker(session, &me)) break;
    // Taken out just as the wait ended: the post is on its way.
    take_post(&me.ready);
    break;
  }
  sem_destroy(&me.ready);
  return {me.stream, me.lead != 0};
}

// Gives a waiting thread the stream.
void hand_to_worker(vorna_h2_stream* stream, vorna_h2_worker* worker) {
  give_thread(stream, worker->thread);
  worker->stream = stream;
  sem_post(&worker->ready);
}

// Where a stream that needs a thread goes.
enum class thread_for { waiting, started, deferred };

// Under the session lock: a waiting thread (taken out of the idle list into
// *worker), a new one (counted already), or a place among the deferred.
thread_for find_thread(vorna_h2_stream* stream, vorna_h2_worker** worker) {
  vorna_h2_session* session = stream->session;
  if ((*worker = session->idle_workers)) {
    session->idle_workers = (*worker)->next;
    return thread_for::waiting;
  }
  // The stream whose body holds up the session's input gets a thread past
  // the bound: its reader is what lets the input, and every other stream
  // waiting for it, go on.
  if (session->workers >= VORNA_H2_SESSION_THREADS && session->paused != stream) {
    append_queued(&session->deferred, &session->deferred_tail, stream);
    return thread_for::deferred;
  }
  ++session->workers;
  return thread_for::started;
}

// A stream thread, or one started to take the lead: after its stream or
// its time as leader it waits for the session's next stream or lead.
void serve_session(vorna_h2_session* session, assignment next, vorna_thread* self) {
  while (next.stream || next.lead) {
    if (next.stream) serve_stream(next.stream, &self);
    else vorna_h2_session_take_lead(session, self);
    next = wait_for_stream(session, self);
  }
  if (self) vorna_object_release(self);
  // The last touch of the session, which may be waiting for this thread.
  vorna_h2_lock lock(&session->lock);
  --session->workers;
  vorna_h2_session_signal(session);
}

void stream_thread(void* argument) {
  auto* stream = static_cast<vorna_h2_stream*>(argument);
  serve_session(stream->session, {stream, false}, nullptr);
}

void lead_thread(void* argument) {
  // Its own object: the starter's may be gone already.
  serve_session(static_cast<vorna_h2_session*>(argument), {nullptr, true}, vorna_thread_self());
}

}  // namespace

// ---- Records -----------------------------------------------------------------------

vorna_h2_stream* vorna_h2_stream_create(vorna_h2_session* session, uint32_t stream_id) {
  auto* stream = static_cast<vorna_h2_stream*>(std::calloc(1, sizeof(vorna_h2_stream)));
  if (!stream) return vorna_fail(ENOMEM), nullptr;
  if (!init_events(stream)) {
    std::free(stream);
    return vorna_fail(ENOMEM), nullptr;
  }
  stream->stream_id = stream_id;
  // Unlocked, like an HTTP/1.x request's pool: the session thread takes from
  // it only while it reads the head, before the stream runs; from then on
  // only the thread running the stream does (the request body, which the
  // session thread places while the stream runs, has a buffer of its own).
  // The stream releases it itself; tracked, it would join the tracker that
  // every thread of the process shares, searched under its lock at every join.
  stream->pool = vorna_mempool_create(nullptr, 0, VORNA_OBJECT_UNTRACKED);
  stream->tracker = stream->pool ? vorna_object_tracker_create(stream->pool) : nullptr;
  stream->trans = stream->tracker ? make_transaction(stream, session->conn) : nullptr;
  if (!stream->trans) {
    free_stream(stream);
    return nullptr;
  }
  stream->session = session;
  link_stream(session, stream);
  return stream;
}

void vorna_h2_stream_abort(vorna_h2_stream* stream) {
  stream->closed = 1;
  for (auto event : stream_events) vorna_llevent_set(&(stream->*event));
}

void vorna_h2_stream_reset(vorna_h2_stream* stream, uint32_t error_code) {
  vorna_h2_session* session = stream->session;
  stream->reset_submitted = 1;
  nghttp2_submit_rst_stream(session->library, NGHTTP2_FLAG_NONE, int32_t(stream->stream_id), error_code);
  session->want_write = 1;
  vorna_h2_session_signal(session);
}

int vorna_h2_stream_threadless(const vorna_h2_stream* stream) {
  return !stream->thread || stream->left_by_thread ? 1 : 0;
}

void vorna_h2_stream_check_left(vorna_h2_stream* stream, int64_t now_ms) {
  if (stream->closed) return;
  if (stream->output_progress != stream->left_progress) {
    stream->left_progress = stream->output_progress;
    stream->left_progress_ms = now_ms;
  } else if (now_ms - stream->left_progress_ms > int64_t(stream->session->timeout_ms)) {
    vorna_h2_stream_reset(stream, VORNA_H2_CANCEL);
    vorna_h2_stream_abort(stream);
  }
}

void vorna_h2_stream_discard(vorna_h2_stream* stream) {
  vorna_h2_session* session = stream->session;
  remove_queued(&session->starting, &session->starting_tail, stream);
  remove_queued(&session->deferred, &session->deferred_tail, stream);
  nghttp2_session_set_stream_user_data(session->library, int32_t(stream->stream_id), nullptr);
  if (session->paused == stream) session->paused = nullptr;
  unlink_stream(session, stream);
  // Freed once the lock is released: a stream's pool and tracker may hold
  // much, and the stream threads wait for the lock meanwhile.
  stream->start_next = session->discarded;
  session->discarded = stream;
}

void vorna_h2_stream_free_discarded(vorna_h2_stream* stream) {
  while (stream) free_stream(std::exchange(stream, stream->start_next));
}

bool vorna_h2_session_give_lead_to_waiting(vorna_h2_session* session, uint32_t lead) {
  vorna_h2_worker* worker = session->idle_workers;
  if (!worker) return false;
  session->idle_workers = worker->next;
  worker->stream = nullptr;
  worker->lead = lead;
  sem_post(&worker->ready);
  return true;
}

void vorna_h2_session_dismiss_workers(vorna_h2_session* session) {
  session->ending = 1;
  while (vorna_h2_session_give_lead_to_waiting(session, 0)) {
  }
}

void vorna_h2_stream_queue_start(vorna_h2_stream* stream) {
  if (stream->start_queued) return;
  stream->start_queued = 1;
  // Served in the order they came.
  append_queued(&stream->session->starting, &stream->session->starting_tail, stream);
}

vorna_h2_stream* vorna_h2_stream_next_start(vorna_h2_session* session) {
  return pop_queued(&session->starting, &session->starting_tail);
}

void vorna_h2_stream_serve_inline(vorna_h2_stream* stream) {
  stream->thread_stored = 1;
  serve_stream(stream, nullptr);
}

vorna_thread* vorna_h2_start_lead_thread(vorna_h2_session* session) {
  return vorna_thread_create(nullptr, lead_thread, session, 0);
}

void vorna_h2_stream_start_thread(vorna_h2_stream* stream) {
  vorna_h2_session* session = stream->session;
  vorna_h2_worker* worker = nullptr;
  thread_for way;
  {
    vorna_h2_lock lock(&session->lock);
    way = find_thread(stream, &worker);
  }
  if (way == thread_for::deferred) return;
  if (way == thread_for::waiting) {
    hand_to_worker(stream, worker);
    return;
  }
  // No lock is held while the thread starts: that may wait for every other
  // connection's starts and ends. The thread object is the thread's, not
  // the stream's: it serves the streams after this one too.
  vorna_thread* thread = vorna_thread_create(nullptr, stream_thread, stream, 0);
  {
    vorna_h2_lock list(&session->list_lock);
    stream->thread = thread;
  }
  if (thread) {
    // The last touch of a stream whose thread may already be on its way out.
    std::atomic_ref<uint32_t>(stream->thread_stored).store(1, std::memory_order_release);
    return;
  }
  vorna_h2_lock lock(&session->lock);
  --session->workers;
  vorna_h2_stream_reset(stream, VORNA_H2_REFUSED_STREAM);
  vorna_h2_stream_abort(stream);
}

// ---- Request body ------------------------------------------------------------------

int vorna_h2_stream_put_body(vorna_h2_stream* stream, const uint8_t* bytes, uint32_t count) {
  if (stream->closed || stream->request_ended) return vorna_fail(EPIPE);
  if (!stream->body) {
    // Not from the stream's pool, which its running thread uses unlocked.
    stream->body = static_cast<uint8_t*>(std::malloc(VORNA_H2_BUFFER_SIZE));
    if (!stream->body) return 0;
    stream->body_capacity = VORNA_H2_BUFFER_SIZE;
  }
  vorna_llevent_reset(&stream->body_consumed);
  uint32_t taken = append_body(stream, bytes, count);
  stream->body_pending = taken < count ? bytes + taken : nullptr;
  stream->body_pending_count = count - taken;
  return 1;
}

int vorna_h2_session_place_paused_body(vorna_h2_session* session) {
  vorna_h2_stream* stream = session->paused;
  if (!stream) return 1;
  if (remove_queued(&session->deferred, &session->deferred_tail, stream))
    append_queued(&session->starting, &session->starting_tail, stream);
  if (stream->closed || stream->response_done) {
    // Nobody will read the rest.
    if (!stream->closed) vorna_h2_stream_reset(stream, VORNA_H2_CANCEL);
    vorna_h2_stream_abort(stream);
  } else if (uint32_t taken = append_body(stream, stream->body_pending, stream->body_pending_count)) {
    stream->body_pending += taken;
    stream->body_pending_count -= taken;
    session->paused_since_ms = vorna_time_elapsed_ms();
  } else if (vorna_time_elapsed_ms() - session->paused_since_ms > int64_t(session->timeout_ms)) {
    // A handler that leaves its body unread must not hold up every other
    // stream's requests for longer than the time-out.
    vorna_h2_stream_reset(stream, VORNA_H2_CANCEL);
    vorna_h2_stream_abort(stream);
  }
  if (stream->body_pending_count && !stream->closed) return 0;
  stream->body_pending = nullptr;
  stream->body_pending_count = 0;
  session->paused = nullptr;
  return 1;
}

int64_t vorna_h2_stream_read_body_wait(vorna_h2_stream* stream, void* buffer, uint32_t count, uint32_t timeout_ms) {
  if (!stream || (!buffer && count)) return fail_count(EINVAL);
  if (!stream->session) return fail_count(EPIPE);
  if (count == 0) return 0;
  for (;;) {
    {
      vorna_h2_lock lock(&stream->session->lock);
      vorna_llevent_reset(&stream->body_available);
      if (int64_t n = read_body(stream, buffer, count)) return n;
    }
    // Only the leader reads the rest of the body.
    vorna_h2_stream_will_wait(stream);
    uint32_t timed_out = 0;
    if (!vorna_llevent_timed_wait(&stream->body_available, timeout_ms, &timed_out)) return fail_count(EPIPE);
    if (timed_out) return 0;
  }
}

int vorna_h2_stream_body_ended(vorna_h2_stream* stream) {
  if (!stream || !stream->session) return 0;
  vorna_h2_lock lock(&stream->session->lock);
  return stream->request_ended && stream->body_held == 0 && stream->body_pending_count == 0;
}

// ---- Response ----------------------------------------------------------------------

int vorna_h2_send_head(vorna_h2_stream* stream) {
  if (!stream || !stream->session || !stream->trans) return vorna_fail(EINVAL);
  vorna_trans* trans = stream->trans;
  head_fields head(trans, stream->pool);
  bool built = head.build();
  vorna_h2_session* session = stream->session;
  vorna_h2_lock lock(&session->lock);
  if (stream->closed) return vorna_fail(EPIPE);
  if (stream->head_submitted) return 1;
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = vorna_h2_data_source_read;
  if (!built || nghttp2_submit_response(session->library, int32_t(stream->stream_id), head.fields(), head.count(),
                                        &provider) != 0) {
    vorna_h2_stream_reset(stream, VORNA_H2_INTERNAL_ERROR);
    return vorna_fail(EPIPE);
  }
  trans->head_bytes = head.bytes();
  stream->head_submitted = 1;
  session->want_write = 1;
  // A small body of declared length comes right behind and wakes the
  // session itself: the head then goes out with it instead of on a wake-up
  // of its own. Should the body not come, the end of the stream wakes it.
  if (head.declared_length() > VORNA_H2_COPY_LIMIT) vorna_h2_session_signal(session);
  return 1;
}

int vorna_h2_send_continue(vorna_h2_stream* stream) {
  if (!stream || !stream->session) return vorna_fail(EINVAL);
  vorna_h2_session* session = stream->session;
  vorna_h2_lock lock(&session->lock);
  if (stream->closed) return vorna_fail(EPIPE);
  static const nghttp2_nv interim[] = {{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                                        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("100")), 7, 3,
                                        NGHTTP2_NV_FLAG_NONE}};
  if (nghttp2_submit_headers(session->library, NGHTTP2_FLAG_NONE, int32_t(stream->stream_id), nullptr, interim, 1,
                             nullptr) < 0) {
    vorna_h2_stream_reset(stream, VORNA_H2_INTERNAL_ERROR);
    return vorna_fail(EPIPE);
  }
  session->want_write = 1;
  vorna_h2_session_signal(session);
  return 1;
}

int64_t vorna_h2_stream_write(vorna_h2_stream* stream, const void* bytes, uint32_t count) {
  if (!stream || (!bytes && count)) return fail_count(EINVAL);
  vorna_h2_session* session = stream->session;
  if (!session) return fail_count(EPIPE);
  for (;;) {
    placement placed;
    {
      vorna_h2_lock lock(&session->lock);
      if (stream->closed || !stream->head_submitted) return fail_count(EPIPE);
      // A second end, or bytes after it, have no frame to go into.
      if (stream->response_done || stream->output_end) return count ? fail_count(EPIPE) : 0;
      placed = place_output(stream, bytes, count);
    }
    if (placed == placement::copied) return count;
    wait_result result = wait_taken(stream);
    if (result != wait_result::taken) return end_write(stream, result);
    if (placed == placement::placed) return count;
  }
}

ssize_t vorna_h2_data_source_read(nghttp2_session* library, int32_t stream_id, uint8_t* buffer, size_t length,
                                  uint32_t* data_flags, nghttp2_data_source*, void*) {
  auto* stream = static_cast<vorna_h2_stream*>(nghttp2_session_get_stream_user_data(library, stream_id));
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (stream->closed) return NGHTTP2_ERR_DEFERRED;
  uint32_t n = uint32_t(std::min<size_t>(length, stream->output_count));
  if (n) std::memcpy(buffer, stream->output, n);
  stream->output += n;
  stream->output_count -= n;
  stream->output_progress += n;
  if (stream->output_count) return n;
  if (stream->output_end) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    stream->response_done = 1;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  clear_output(stream);
  vorna_llevent_set(&stream->output_taken);
  return n;
}

// ---- Numbers -----------------------------------------------------------------------

uint64_t vorna_h2_stream_connection_id(vorna_h2_stream* stream) {
  return stream && stream->session ? vorna_conn_id(stream->session->conn) : 0;
}

uint32_t vorna_h2_stream_id(vorna_h2_stream* stream) { return stream ? stream->stream_id : 0; }
