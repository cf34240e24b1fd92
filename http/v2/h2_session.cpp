// The session loop of an HTTP/2 connection: the first SETTINGS, the idle
// GOAWAY, input from the socket into the library and the library's frames
// out to the socket, and the shutdown that waits for every stream thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "http/conn.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "http/v2/h2_session.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/thread.h"

namespace {

// The session thread looks at the clock and its streams at least this often.
constexpr int poll_interval_ms = 1000;
constexpr uint32_t default_window_size = 65535;
// An HTTP/2 head arrives compressed: without a configured limit on header
// lines, a small frame could still unpack into any amount of memory.
constexpr uint64_t unconfigured_header_list_limit = 0x40000;

const vorna_h2_ops session_ops = {
    vorna_h2_session_stream_trans_at, vorna_h2_session_uses_vhost, vorna_h2_session_cancel_streams,
    vorna_h2_send_head,
    vorna_h2_stream_write,
};

uint64_t header_list_limit(const vorna_server* server) {
  uint32_t configured = server->max_request_headers_length;
  return configured && configured != 0xFFFFFFFFu ? configured : unconfigured_header_list_limit;
}

// ---- Set-up and tear-down ----------------------------------------------------------

bool init_locks(vorna_h2_session* session) {
  if (!vorna_mutex_raw_init(&session->lock)) return false;
  if (vorna_mutex_raw_init(&session->list_lock)) {
    if (sem_init(&session->conn_ready, 0, 0) == 0) return true;
    vorna_mutex_raw_destroy(&session->list_lock);
  }
  vorna_mutex_raw_destroy(&session->lock);
  return false;
}

// After init_locks; close_session undoes whatever part of it was done.
bool open_session(vorna_h2_session* session, vorna_conn* conn, vorna_server* server,
                  nghttp2_session_callbacks* callbacks) {
  session->server = server;
  session->conn = conn;
  session->timeout_ms = server->timeout;
  session->header_line_limit = conn->buffer_limit;
  session->header_list_limit = header_list_limit(server);
  session->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  session->input_size = VORNA_H2_BUFFER_SIZE;
  session->input = static_cast<uint8_t*>(std::malloc(VORNA_H2_BUFFER_SIZE));
  session->output = static_cast<uint8_t*>(std::malloc(VORNA_H2_OUTPUT_SIZE));
  return session->wake_fd >= 0 && session->input && session->output &&
         nghttp2_session_server_new(&session->library, callbacks, session) == 0;
}

void close_session(vorna_h2_session* session) {
  if (session->library) nghttp2_session_del(std::exchange(session->library, nullptr));
  vorna_conn_set_h2_session(session->conn, nullptr, nullptr);
  if (session->wake_fd >= 0) close(session->wake_fd);
  std::free(session->input);
  std::free(session->output);
  sem_destroy(&session->conn_ready);
  vorna_mutex_raw_destroy(&session->list_lock);
  vorna_mutex_raw_destroy(&session->lock);
}

bool send_settings(vorna_h2_session* session, uint32_t max_concurrent_streams, uint32_t initial_window_size) {
  nghttp2_settings_entry settings[2] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
                                        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window_size}};
  size_t count = initial_window_size == default_window_size ? 1 : 2;
  return nghttp2_submit_settings(session->library, NGHTTP2_FLAG_NONE, settings, count) == 0;
}

// ---- Output ------------------------------------------------------------------------

// Frames taken from the library under the lock and written after it was
// released, so that stream threads are not held up by the encryption and
// the socket. Only the session thread writes, so the frames keep their order.
struct gathered_output {
  uint32_t fill = 0;               // bytes in the session's output buffer
  const uint8_t* spill = nullptr;  // one frame that did not fit, still the library's
  uint32_t spill_count = 0;
  bool failed = false;             // the library answered an error

  bool any() const { return fill || spill_count; }
};

// Under the lock: the library's frames into the output buffer until it has
// no more or one does not fit. A frame the library hands out stays valid
// until the next nghttp2_session_mem_send, which only this thread calls.
gathered_output gather(vorna_h2_session* session) {
  gathered_output out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session->library, &data);
    // After a final GOAWAY the library answers an error; what it gave
    // before still goes out.
    if (n < 0) return out.failed = true, out;
    if (n == 0) break;
    if (out.fill + uint64_t(n) > VORNA_H2_OUTPUT_SIZE) {
      out.spill = data;
      out.spill_count = uint32_t(n);
      return out;
    }
    std::memcpy(session->output + out.fill, data, size_t(n));
    out.fill += uint32_t(n);
  }
  session->want_write = 0;
  return out;
}

// Without the lock.
bool write_gathered(vorna_h2_session* session, const gathered_output& out) {
  vorna_conn* conn = session->conn;
  if (out.fill && !vorna_conn_write_all(conn, session->output, out.fill)) return false;
  return !out.spill_count || vorna_conn_write_all(conn, out.spill, out.spill_count);
}

// Without the lock: everything the library has, out to the socket.
bool flush(vorna_h2_session* session) {
  for (;;) {
    gathered_output out;
    {
      vorna_h2_lock lock(&session->lock);
      out = gather(session);
    }
    if (!write_gathered(session, out) || out.failed) return false;
    if (!out.spill_count) return true;
  }
}

// ---- Input -------------------------------------------------------------------------

bool has_unfed_input(const vorna_h2_session* session) { return session->input_offset < session->input_fill; }

// Under the lock: the buffered input to the library. A DATA chunk that found
// no room pauses it; the rest stays in the buffer. False on a library error,
// after which the library may still have a GOAWAY to say why.
bool feed(vorna_h2_session* session) {
  ssize_t n = nghttp2_session_mem_recv(session->library, session->input + session->input_offset,
                                       session->input_fill - session->input_offset);
  if (n < 0) return false;
  session->input_offset += uint32_t(n);
  if (session->input_offset == session->input_fill) session->input_offset = session->input_fill = 0;
  return true;
}

void drain_wake(vorna_h2_session* session) {
  uint64_t count;
  while (read(session->wake_fd, &count, sizeof count) > 0) {
  }
}

bool conn_holds_bytes(const vorna_conn* conn) { return conn->buffer_position < conn->buffer_fill; }

bool tls_holds_bytes(const vorna_conn* conn) {
  SSL* tls = conn->socket->record.tls;
  return tls && SSL_pending(tls) > 0;
}

// One socket read into the empty input buffer; false when the connection
// ended.
bool receive(vorna_h2_session* session) {
  vorna_conn* conn = session->conn;
  int64_t n = conn_holds_bytes(conn)
                  ? vorna_conn_read_raw(conn, session->input, session->input_size, 0)
                  : vorna_socket_recv(conn->socket, session->input, session->input_size);
  if (n > 0) {
    session->input_fill = uint32_t(n);
    return true;
  }
  return n < 0 && vorna_error_get() == EINTR && !vorna_thread_cancel_requested();
}

// Without the lock, after the session marked itself asleep: waits up to the
// poll interval for input (unless the library is paused) or a stream's
// call. False when the session must end.
bool wait_for_input(vorna_h2_session* session, bool want_input, int timeout_ms = poll_interval_ms) {
  vorna_conn* conn = session->conn;
  pollfd waited[2] = {{session->wake_fd, POLLIN, 0},
                      {vorna_socket_record_fd(&conn->socket->record), POLLIN, 0}};
  int ready = poll(waited, want_input ? 2 : 1, timeout_ms);
  if (ready < 0) return errno == EINTR && !vorna_thread_cancel_requested();
  if (waited[0].revents) drain_wake(session);
  if (want_input && waited[1].revents) return receive(session);
  return true;
}

// Without waiting: input that is already there, into the empty buffer.
bool poll_input(vorna_h2_session* session) {
  if (has_unfed_input(session)) return true;
  if (conn_holds_bytes(session->conn) || tls_holds_bytes(session->conn)) return receive(session);
  return wait_for_input(session, true, 0);
}

// ---- The loop ----------------------------------------------------------------------

// A stream whose head never completed is no request being served: a client
// that leaves heads unfinished must not keep the connection for ever.
bool serves_requests(const vorna_h2_session* session) {
  for (const vorna_h2_stream* stream = session->streams; stream; stream = stream->next) {
    if (stream->thread) return true;
  }
  return false;
}

// Under the lock: a session without streams for longer than the idle
// time-out first announces its end, then ends.
void handle_idle(vorna_h2_session* session, uint32_t idle_timeout_s) {
  int32_t& state = session->idle_state;
  if (state < 0) {
    if (state == VORNA_H2_IDLE_NOTICE_SENT) {
      nghttp2_session_terminate_session(session->library, NGHTTP2_NO_ERROR);
      state = VORNA_H2_IDLE_TERMINATED;
    }
    return;
  }
  uint32_t now = vorna_time_elapsed_s();
  if (serves_requests(session)) {
    state = VORNA_H2_IDLE_BUSY;
  } else if (state == VORNA_H2_IDLE_BUSY) {
    // The clock's first second is 0; an idle start must differ from busy.
    state = int32_t(now) + 1;
  } else if (int64_t(state - 1) + idle_timeout_s < now) {
    nghttp2_submit_shutdown_notice(session->library);
    state = VORNA_H2_IDLE_NOTICE_SENT;
  }
}

void resume_waiting_output(vorna_h2_session* session) {
  int64_t now_ms = vorna_time_elapsed_ms();
  for (vorna_h2_stream* stream = session->streams; stream; stream = stream->next) {
    if (!stream->output_count && !stream->output_end) continue;
    nghttp2_session_resume_data(session->library, int32_t(stream->stream_id));
    if (stream->left_by_thread) vorna_h2_stream_check_left(stream, now_ms);
  }
}

enum class next_step { write, receive, serve, wait, end };

// Under the lock: idle handling, resumed output, the library's frames and
// buffered input; what the session does next. Before it waits it marks
// itself asleep, so that every stream that calls on it from then on wakes it.
next_step look_around(vorna_h2_session* session, uint32_t idle_timeout_s, gathered_output* out, bool* want_input) {
  session->asleep = 0;
  handle_idle(session, idle_timeout_s);
  bool was_paused = session->paused != nullptr;
  *want_input = vorna_h2_session_place_paused_body(session);
  // A DATA frame paused on its last bytes is finished by the library only
  // when it is fed again, with nothing more if need be: its END_STREAM
  // would otherwise wait for input the client has no reason to send.
  bool frame_unfinished = was_paused && *want_input;
  if (session->idle_state == VORNA_H2_IDLE_BUSY) resume_waiting_output(session);
  if (!nghttp2_session_want_read(session->library) && !nghttp2_session_want_write(session->library))
    return next_step::end;
  if (*want_input && (has_unfed_input(session) || frame_unfinished)) {
    if (!feed(session)) return next_step::end;
    // A DATA chunk that found no room paused the library; its rest is still
    // in the input buffer, which must not be read into meanwhile.
    *want_input = !session->paused;
  }
  *out = gather(session);
  if (out->any() || out->failed) return next_step::write;
  // Streams ready to be served come before more input.
  if (session->starting) return next_step::serve;
  if (*want_input && (conn_holds_bytes(session->conn) || tls_holds_bytes(session->conn))) return next_step::receive;
  session->asleep = 1;
  return next_step::wait;
}

enum class pass_result { more, end, lost, gave_back };

// Under the lock: the next stream of the start list and whether the leader
// runs it itself. A stream whose request is complete runs on the leader; one
// whose body is still coming would wait at once and gets a thread.
vorna_h2_stream* next_ready(vorna_h2_session* session, const vorna_h2_leader* me, bool* runs_inline) {
  vorna_h2_stream* stream = vorna_h2_stream_next_start(session);
  if (!stream) {
    session->inline_since_ms = 0;
    return nullptr;
  }
  // Once the session holds as many threads as it may, a stream that would
  // wait inline would need one more to take the lead: it waits for a thread
  // instead.
  *runs_inline = me->self && stream->request_ended && session->workers < VORNA_H2_SESSION_THREADS;
  if (!*runs_inline) return stream;
  session->leader_inline = 1;
  session->inline_stream = stream;
  // The watch measures the whole run, so that many streams in a row cannot
  // keep the session's input waiting either.
  if (!session->inline_since_ms) session->inline_since_ms = vorna_time_elapsed_ms();
  vorna_object_retain(me->self);
  vorna_h2_lock list(&session->list_lock);
  stream->thread = me->self;
  return stream;
}

// Without the lock: the streams whose head completed, in the order they
// came. Lost when another thread took the lead while this one ran a stream:
// this thread was that stream's thread since.
pass_result serve_ready(vorna_h2_session* session, vorna_h2_leader* me) {
  for (;;) {
    bool runs_inline = false;
    vorna_h2_stream* stream;
    {
      vorna_h2_lock lock(&session->lock);
      stream = next_ready(session, me, &runs_inline);
    }
    if (!stream) return pass_result::more;
    if (!runs_inline) {
      vorna_h2_stream_start_thread(stream);
      continue;
    }
    vorna_h2_stream_serve_inline(stream);
    vorna_h2_lock lock(&session->lock);
    if (session->leader != me) return pass_result::lost;
    session->leader_inline = 0;
    session->inline_stream = nullptr;
  }
}

// Under the lock, at the start of a pass: a leader that is not the
// connection's thread gives the lead back when that thread asks for it.
bool give_lead_back(vorna_h2_session* session, const vorna_h2_leader* me) {
  if (!session->conn_waiting || me == session->conn_leader) return false;
  session->conn_waiting = 0;
  session->leader = session->conn_leader;
  sem_post(&session->conn_ready);
  return true;
}

// One pass: output, then input, then the streams that are ready.
pass_result serve_pass(vorna_h2_session* session, vorna_h2_leader* me) {
  gathered_output out;
  bool want_input = true;
  next_step step;
  vorna_h2_stream* discarded;
  {
    vorna_h2_lock lock(&session->lock);
    if (give_lead_back(session, me)) return pass_result::gave_back;
    step = look_around(session, session->idle_timeout_s, &out, &want_input);
    discarded = std::exchange(session->discarded, nullptr);
  }
  vorna_h2_stream_free_discarded(discarded);
  bool going = true;
  switch (step) {
    case next_step::write:
      // Input is looked at between writes, so that a stream of output does
      // not keep the peer's frames (window updates, resets) waiting.
      going = write_gathered(session, out) && !out.failed && (!want_input || poll_input(session));
      break;
    case next_step::receive: going = receive(session); break;
    case next_step::serve: break;
    case next_step::wait: going = wait_for_input(session, want_input); break;
    case next_step::end:
      // The library may have a GOAWAY to say why. At the end, the shutdown
      // frees the streams that never got a thread.
      flush(session);
      return pass_result::end;
  }
  if (!going) return pass_result::end;
  return serve_ready(session, me);
}

// Leads until the loop ends or the lead goes to another thread.
pass_result lead(vorna_h2_session* session, vorna_h2_leader* me) {
  pass_result result;
  do result = serve_pass(session, me);
  while (result == pass_result::more);
  if (result == pass_result::end) {
    vorna_h2_lock lock(&session->lock);
    session->loop_ended = 1;
    session->leader = nullptr;
    sem_post(&session->conn_ready);
  }
  return result;
}

// On the connection's thread, whose stream kept it while another thread took
// the lead: asks for the lead back and waits for it. False once the loop
// ended instead.
bool wait_for_lead(vorna_h2_session* session, vorna_h2_leader* me) {
  {
    vorna_h2_lock lock(&session->lock);
    if (session->loop_ended) return false;
    session->conn_waiting = 1;
    vorna_h2_session_signal(session);
  }
  for (;;) {
    while (sem_wait(&session->conn_ready) != 0) {
    }
    vorna_h2_lock lock(&session->lock);
    if (session->leader == me) return true;
    if (session->loop_ended) return false;
  }
}

// ---- Shutdown ----------------------------------------------------------------------

// Under the lock: ends every wait of every stream; the streams that never
// got a thread go at once. The count of streams left.
uint32_t abort_streams(vorna_h2_session* session) {
  uint32_t left = 0;
  for (vorna_h2_stream* stream = session->streams; stream;) {
    vorna_h2_stream* next = stream->next;
    vorna_h2_stream_abort(stream);
    if (vorna_h2_stream_threadless(stream)) vorna_h2_stream_discard(stream);
    else ++left;
    stream = next;
  }
  return left;
}

// Stream threads leave by themselves once aborted; the session record must
// outlive the last of them, those waiting for a next stream included.
void wait_for_streams(vorna_h2_session* session) {
  for (;;) {
    bool done;
    vorna_h2_stream* discarded;
    {
      vorna_h2_lock lock(&session->lock);
      vorna_h2_session_dismiss_workers(session);
      done = abort_streams(session) == 0 && session->workers == 0;
      discarded = std::exchange(session->discarded, nullptr);
      if (!done) session->asleep = 1;
    }
    vorna_h2_stream_free_discarded(discarded);
    if (done) return;
    pollfd waited{session->wake_fd, POLLIN, 0};
    if (poll(&waited, 1, poll_interval_ms) > 0) drain_wake(session);
  }
}

}  // namespace

void vorna_h2_session_take_lead(vorna_h2_session* session, vorna_thread* self) {
  vorna_h2_leader me{self};
  {
    vorna_h2_lock lock(&session->lock);
    session->takeover_pending = 0;
    // The leader may have finished its stream meanwhile and led on.
    if (!session->leader_inline || session->loop_ended || session->ending) return;
    session->leader = &me;
    session->leader_inline = 0;
    session->inline_stream = nullptr;
    session->inline_since_ms = 0;
  }
  lead(session, &me);
}

void vorna_h2_session_signal(vorna_h2_session* session) {
  // An awake session looks at every stream before it sleeps again.
  if (!session->asleep) return;
  session->asleep = 0;
  uint64_t one = 1;
  ssize_t written = write(session->wake_fd, &one, sizeof one);
  (void)written;  // a full counter already wakes the session
}

void vorna_h2_session_run(vorna_conn* conn, vorna_server* server, void* callbacks, uint32_t idle_timeout_s,
                          uint32_t max_concurrent_streams, uint32_t initial_window_size) {
  if (!conn || !server) return;
  vorna_conn_register_waiter(conn);
  vorna_h2_session session{};
  session.wake_fd = -1;
  if (!init_locks(&session)) return;
  void* own_callbacks = callbacks ? nullptr : vorna_h2_callbacks_create();
  auto* used_callbacks = static_cast<nghttp2_session_callbacks*>(callbacks ? callbacks : own_callbacks);
  if (used_callbacks && open_session(&session, conn, server, used_callbacks)) {
    vorna_conn_set_h2_session(conn, &session, &session_ops);
    bool ready;
    {
      vorna_h2_lock lock(&session.lock);
      ready = send_settings(&session, max_concurrent_streams, initial_window_size);
    }
    session.idle_timeout_s = idle_timeout_s;
    vorna_h2_leader me{vorna_h2_watch(&session) ? vorna_thread_self() : nullptr};
    session.leader = session.conn_leader = &me;
    if (ready) {
      while (lead(&session, &me) != pass_result::end && wait_for_lead(&session, &me)) {
      }
    }
    wait_for_streams(&session);
    vorna_h2_unwatch(&session);
    if (me.self) vorna_object_release(me.self);
  }
  close_session(&session);
  if (own_callbacks) vorna_h2_callbacks_free(own_callbacks);
}

void vorna_h2_serve(vorna_conn* conn, vorna_server* server) {
  if (!conn || !server) return;
  if (vorna_server_run_hook(server, VORNA_SERVER_HOOK_CONNECTION, nullptr, conn) == VORNA_HOOK_ABORT) return;
  vorna_h2_session_run(conn, server, server->h2_callbacks, server->timeout / 1000, server->h2_max_concurrent_streams,
                       server->h2_initial_window_size);
}

// ---- The connection layer's questions ------------------------------------------------

int vorna_h2_session_stream_trans_at(vorna_h2_session* session, uint32_t index, vorna_trans** trans) {
  if (trans) *trans = nullptr;
  if (!session || !trans) return vorna_error_set(EINVAL), 0;
  vorna_h2_lock list(&session->list_lock);
  vorna_h2_stream* stream = session->streams;
  for (uint32_t i = 0; stream && i < index; ++i) stream = stream->next;
  if (!stream) return 0;
  if (stream->trans) vorna_object_retain(stream->trans);
  *trans = stream->trans;
  return 1;
}

int vorna_h2_session_uses_vhost(vorna_h2_session* session, vorna_vhost* host) {
  if (!session || !host) return 0;
  vorna_h2_lock list(&session->list_lock);
  for (vorna_h2_stream* stream = session->streams; stream; stream = stream->next) {
    // The stream's thread chooses the host while this walk looks.
    if (stream->trans && __atomic_load_n(&stream->trans->vhost, __ATOMIC_RELAXED) == host) return 1;
  }
  return 0;
}

void vorna_h2_session_cancel_streams(vorna_h2_session* session) {
  if (!session) return;
  vorna_h2_lock list(&session->list_lock);
  for (vorna_h2_stream* stream = session->streams; stream; stream = stream->next) vorna_thread_cancel(stream->thread);
}
