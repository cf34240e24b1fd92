// The records of an HTTP/2 session and its streams, shared by the session
// loop (h2_session.cpp) and the stream side (h2_stream.cpp).
//
// Locks: the session lock (recursive) guards the library session, every
// stream's buffers and flags, and is held while the session thread feeds
// input to or takes output from the library, so every callback runs under
// it. The list lock is a leaf guarding only the stream list and the
// streams' transaction and thread fields: the connection layer asks about
// streams while it holds the connection's lock, and the session thread
// takes the connection's lock while it holds the session lock, so the
// connection layer must never wait for the session lock.
#pragma once

#include <nghttp2/nghttp2.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "runtime/mutex.h"

struct vorna_conn;
struct vorna_mempool;
struct vorna_object_tracker;
struct vorna_server;
struct vorna_thread;
struct vorna_trans;

// Idle states below 0; a positive value is the second the session became idle.
enum : int32_t {
  VORNA_H2_IDLE_BUSY = 0,
  VORNA_H2_IDLE_NOTICE_SENT = -2,
  VORNA_H2_IDLE_TERMINATED = -3,
};

constexpr uint32_t VORNA_H2_BUFFER_SIZE = 16384;
// Frames gathered for one socket write: the DATA of many small responses
// goes out in one piece.
constexpr uint32_t VORNA_H2_OUTPUT_SIZE = 65536;
// Response bytes up to this many are copied by the stream, which then goes
// on at once instead of waiting for the library to take them.
constexpr uint32_t VORNA_H2_COPY_LIMIT = 16384;
// The most threads besides the connection's own that one session keeps for
// its streams (and its lead). A stream waiting for the client's window or
// for its request body holds one; past this many, the session's further
// streams wait for one of them to finish instead of each taking a thread,
// so that a client with many stalled streams on many connections cannot
// make the server start thousands of threads.
constexpr uint32_t VORNA_H2_SESSION_THREADS = 8;
// Runs of client stream ids skipped over that a session remembers.
constexpr uint32_t VORNA_H2_SKIPPED_RUNS = 16;

// Client stream ids below the highest one opened that were never used. A
// new id closes every idle one below it, so HEADERS opening one of them
// come on a closed stream: a connection error. Ids that were used are not
// remembered (HEADERS may still come on them after a reset, as trailers);
// the library ignores those. The oldest runs go when there are too many.
struct vorna_h2_skipped_ids {
  uint32_t highest_opened;
  uint32_t count;
  uint32_t first[VORNA_H2_SKIPPED_RUNS];
  uint32_t last[VORNA_H2_SKIPPED_RUNS];
};

struct vorna_h2_session;

// A stream thread waiting for its session's next stream, on its own stack
// while it is in the session's idle list. Whoever takes it out gives it a
// stream or the session loop to lead (neither: it is to leave) and posts
// `ready`.
struct vorna_h2_worker {
  vorna_h2_worker* next;
  vorna_thread* thread;
  vorna_h2_stream* stream;
  uint32_t lead;
  sem_t ready;
};

// The thread that runs the session loop, on that thread's stack while it
// does. One thread at a time leads: it alone reads and writes the socket.
struct vorna_h2_leader {
  vorna_thread* self;  // null: this thread serves every stream on another thread
};

struct vorna_h2_stream {
  vorna_h2_stream* previous;
  vorna_h2_stream* next;
  vorna_h2_session* session;  // null once detached
  uint32_t stream_id;
  vorna_trans* trans;
  // Response output waiting for the library: the writer's own bytes, or
  // the stream's copy of them.
  const uint8_t* output;
  uint32_t output_count;
  uint32_t output_end;
  uint64_t output_progress;  // bytes the library ever took
  uint8_t* copy;  // from the stream's pool
  uint32_t copy_capacity;
  uint32_t head_submitted;
  uint32_t response_done;  // the end of the body went to the library
  // Request body: at most VORNA_H2_BUFFER_SIZE bytes held, in a buffer of
  // the heap's (the session thread fills it while the stream runs).
  uint8_t* body;
  uint32_t body_held;
  uint32_t body_offset;
  uint32_t body_capacity;
  uint32_t request_ended;
  // The rest of a DATA chunk that did not fit, kept in the session's input
  // buffer while the library is paused.
  const uint8_t* body_pending;
  uint32_t body_pending_count;
  // Header bytes seen, counted as HTTP/1.x lines.
  uint64_t header_bytes;
  vorna_llevent body_available;
  vorna_llevent body_consumed;
  vorna_llevent output_taken;
  uint32_t closed;
  uint32_t reset_submitted;
  vorna_mempool* pool;
  vorna_object_tracker* tracker;
  vorna_thread* thread;
  // In the session's list of streams whose thread is to start.
  vorna_h2_stream* start_next;
  uint32_t start_queued;
  uint32_t thread_stored;  // the starter stored the thread field; the thread waits for it before it goes
  // The stream's thread left it with the end of its body still waiting for
  // the library; the session frees it once the library closed it.
  uint32_t left_by_thread;
  uint64_t left_progress;  // output_progress when the session last saw it move
  int64_t left_progress_ms;
};

struct vorna_h2_session {
  vorna_h2_stream* streams;  // newest first
  vorna_server* server;
  nghttp2_session* library;
  vorna_conn* conn;
  pthread_mutex_t lock;
  pthread_mutex_t list_lock;
  int wake_fd;  // eventfd: readable once a stream asked for the session's attention
  // Set under the lock when the session thread has looked at everything and
  // is about to wait; only then does a stream need to wake it.
  uint32_t asleep;
  uint32_t want_write;
  int32_t idle_state;
  uint8_t* input;
  uint32_t input_size;
  uint32_t input_offset;  // first byte not yet fed to the library
  uint32_t input_fill;
  uint8_t* output;  // frames gathered for one socket write
  uint32_t output_fill;
  uint32_t timeout_ms;                // the server's time-out: stalled writers and paused bodies
  uint64_t header_list_limit;         // bytes of a request's header lines
  uint32_t header_line_limit;         // bytes of one header line
  vorna_h2_stream* paused;            // the stream whose request body holds up the input
  int64_t paused_since_ms;
  // Streams whose head completed, oldest first: the leader serves them
  // itself or starts their threads once the session lock is released, for a
  // start may wait for others.
  vorna_h2_stream* starting;
  vorna_h2_stream* starting_tail;
  // Streams that wait for a thread of their own while the session holds as
  // many as it may, oldest first; the next thread done with a stream takes
  // the first.
  vorna_h2_stream* deferred;
  vorna_h2_stream* deferred_tail;
  vorna_h2_stream* discarded;  // out of the session, to be freed without the lock
  // Stream threads: how many there are, and those waiting for a stream.
  uint32_t workers;
  vorna_h2_worker* idle_workers;
  uint32_t ending;  // the session is over: waiting threads leave
  vorna_h2_skipped_ids skipped;
  uint32_t idle_timeout_s;
  // Who leads the session loop (see h2_lead.cpp); compared, never followed.
  vorna_h2_leader* leader;
  vorna_h2_leader* conn_leader;  // the connection's own thread
  uint32_t leader_inline;        // the leader runs inline_stream's pipeline
  vorna_h2_stream* inline_stream;
  int64_t inline_since_ms;       // the leader began its run of ready streams; 0 between runs
  uint32_t takeover_pending;     // a thread is on its way to take the lead
  uint32_t conn_waiting;         // the connection's thread wants the lead back
  uint32_t loop_ended;
  sem_t conn_ready;              // posted for the connection's thread: the lead is back, or the loop ended
};

// RAII holders of the two locks.
class vorna_h2_lock {
 public:
  explicit vorna_h2_lock(pthread_mutex_t* mutex) : mutex_(mutex) { vorna_mutex_raw_lock(mutex_); }
  ~vorna_h2_lock() { vorna_mutex_raw_unlock(mutex_); }
  vorna_h2_lock(const vorna_h2_lock&) = delete;
  vorna_h2_lock& operator=(const vorna_h2_lock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Under the session lock: wakes the session thread when it is waiting (its
// poll sees the descriptor); an awake session looks at every stream before
// it waits again.
void vorna_h2_session_signal(vorna_h2_session* session);

// Leading the session loop (h2_lead.cpp).
// Under the session lock: a thread is to take the lead from the leader
// running a stream inline. True when a new thread must be started for it
// (vorna_h2_summon_leader, without the lock); false when a waiting stream
// thread was given the lead.
bool vorna_h2_claim_lead(vorna_h2_session* session);
void vorna_h2_summon_leader(vorna_h2_session* session);
// Without the lock, on the thread that runs the stream: the stream is
// about to wait; when it runs inline, another thread takes the lead first.
void vorna_h2_stream_will_wait(vorna_h2_stream* stream);
// The sessions whose leader may run a stream for too long, watched by one
// thread for the whole process. False when the watching thread could not
// start: the session's leader then runs no stream itself.
bool vorna_h2_watch(vorna_h2_session* session);
void vorna_h2_unwatch(vorna_h2_session* session);

// The session loop (h2_session.cpp), on a thread that is not the
// connection's: takes the lead when the leader still runs a stream inline,
// and leads until the loop ends, the lead goes back to the connection's
// thread, or another thread takes it.
void vorna_h2_session_take_lead(vorna_h2_session* session, vorna_thread* self);

// Stream records (h2_stream.cpp). Callers hold the session lock.
vorna_h2_stream* vorna_h2_stream_create(vorna_h2_session* session, uint32_t stream_id);
// Closed flag and every event set, so that every wait on the stream ends.
void vorna_h2_stream_abort(vorna_h2_stream* stream);
void vorna_h2_stream_reset(vorna_h2_stream* stream, uint32_t error_code);
// Under the session lock: a stream thread waiting for work is told to lead
// (lead 1) or to leave (lead 0); false when none waits.
bool vorna_h2_session_give_lead_to_waiting(vorna_h2_session* session, uint32_t lead);
// Under the session lock, at the session's end: the waiting stream threads
// are told to leave.
void vorna_h2_session_dismiss_workers(vorna_h2_session* session);
// For a stream without a thread (never started, or left by it): out of
// the session, onto its discarded list.
void vorna_h2_stream_discard(vorna_h2_stream* stream);
// Without the lock: frees the streams taken from the session's discarded list.
void vorna_h2_stream_free_discarded(vorna_h2_stream* stream);
// 1 when no thread of the stream's will free it.
int vorna_h2_stream_threadless(const vorna_h2_stream* stream);
// Under the lock, on the session thread: a stream left with its end still
// waiting is reset when the client took nothing for the time-out, as its
// writer would have been.
void vorna_h2_stream_check_left(vorna_h2_stream* stream, int64_t now_ms);
// Under the session lock: the stream's thread starts after the input.
void vorna_h2_stream_queue_start(vorna_h2_stream* stream);
// Under the session lock: the oldest stream of the start list, or null.
vorna_h2_stream* vorna_h2_stream_next_start(vorna_h2_session* session);
// Without the session lock, on the session thread: starts the thread; a
// stream whose thread cannot start is refused.
void vorna_h2_stream_start_thread(vorna_h2_stream* stream);
// Without the session lock, on the leading thread: the stream's pipeline
// and its end, as its own thread would run them. The caller gave the
// stream its thread field.
void vorna_h2_stream_serve_inline(vorna_h2_stream* stream);
// Without the lock: starts a thread that takes the lead (vorna_h2_session_take_lead)
// and then waits for the session's next stream like a stream thread; null
// when none could start.
vorna_thread* vorna_h2_start_lead_thread(vorna_h2_session* session);
// Places the bytes behind the held body; what finds no room is kept as the
// stream's pending body (still in the library's input) for the session to
// place once the stream's reader made room.
int vorna_h2_stream_put_body(vorna_h2_stream* stream, const uint8_t* bytes, uint32_t count);
// 1 when the library may go on with the input: every held-back body byte
// of the paused stream found room or was dropped.
int vorna_h2_session_place_paused_body(vorna_h2_session* session);

// The library's callbacks (h2_callbacks.cpp).
int vorna_h2_on_begin_frame(nghttp2_session* library, const nghttp2_frame_hd* head, void* user_data);
int vorna_h2_on_begin_headers(nghttp2_session* library, const nghttp2_frame* frame, void* user_data);
int vorna_h2_on_header(nghttp2_session* library, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t flags, void* user_data);
int vorna_h2_on_frame_recv(nghttp2_session* library, const nghttp2_frame* frame, void* user_data);
int vorna_h2_on_data_chunk_recv(nghttp2_session* library, uint8_t flags, int32_t stream_id, const uint8_t* data,
                                size_t length, void* user_data);
int vorna_h2_on_stream_close(nghttp2_session* library, int32_t stream_id, uint32_t error_code, void* user_data);
int vorna_h2_on_frame_not_send(nghttp2_session* library, const nghttp2_frame* frame, int error_code,
                               void* user_data);
ssize_t vorna_h2_data_source_read(nghttp2_session* library, int32_t stream_id, uint8_t* buffer, size_t length,
                                  uint32_t* data_flags, nghttp2_data_source* source, void* user_data);
