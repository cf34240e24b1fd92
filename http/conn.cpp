#include "http/conn.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/idle.h"
#include "http/listener.h"
#include "http/trans.h"
#include "http/types.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/ipaddr.h"
#include "runtime/mempool.h"
#include "runtime/socket.h"
#include "runtime/thread.h"

namespace {

constexpr uint32_t held_capacity = VORNA_CONN_HELD_CAPACITY;
// Larger limits than this are "not set": a buffer of that size would be
// absurd, so such a server gets the size of a connection without one.
constexpr uint32_t largest_buffer = 0x10000;
// The most bytes one send is asked to take.
constexpr uint32_t largest_piece = 0x40000000u;
// A file's bytes copied per send to a peer on this host.
constexpr uint32_t copied_piece = 256 * 1024;

int64_t fail_count(uint32_t code) {
  vorna_error_set(code);
  return -1;
}

uint32_t buffer_size_for(const vorna_server* server) {
  if (!server || server->max_request_line_length == 0 || server->max_request_line_length > largest_buffer)
    return VORNA_CONN_DEFAULT_BUFFER;
  return server->max_request_line_length;
}

// What is left of a time-out that started at `start`; the no-limit value
// stays itself.
uint32_t remaining_ms(int64_t start, uint32_t timeout_ms) {
  if (timeout_ms == VORNA_SOCKET_NO_TIMEOUT) return timeout_ms;
  int64_t spent = vorna_time_elapsed_ms() - start;
  return spent >= timeout_ms ? 0 : uint32_t(timeout_ms - spent);
}

bool timed_out(int64_t start, uint32_t timeout_ms) {
  return timeout_ms != VORNA_SOCKET_NO_TIMEOUT && vorna_time_elapsed_ms() - start > timeout_ms;
}

// The input buffer and the holding area serve a connection only while a
// thread serves it. A kept connection hands them to the thread that parks
// it, and that thread lends them to the next connection it serves: kept
// connections between requests hold no buffers (5,000 of them held 100 MB),
// and the buffers in use stay in the serving processor's cache instead of
// one cold pair per connection.
struct spare_buffers {
  char* input = nullptr;
  uint32_t input_size = 0;
  char* held = nullptr;
  char* file_piece = nullptr;  // copied_piece bytes, once a file went to a local peer
  spare_buffers() = default;
  spare_buffers(const spare_buffers&) = delete;
  spare_buffers& operator=(const spare_buffers&) = delete;
  ~spare_buffers() {
    vorna_mempool_free(nullptr, input);
    vorna_mempool_free(nullptr, held);
    vorna_mempool_free(nullptr, file_piece);
  }
};

thread_local spare_buffers spares;

// The thread keeps one buffer of each kind; more go back to the heap.
void keep_spare(char*& spare, char* buffer) {
  if (spare) vorna_mempool_free(nullptr, buffer);
  else spare = buffer;
}

char* take_spare_held() {
  if (char* spare = std::exchange(spares.held, nullptr)) return spare;
  return static_cast<char*>(vorna_mempool_alloc(nullptr, held_capacity));
}

void destroy_conn(vorna_object* object) {
  auto* conn = static_cast<vorna_conn*>(object);
  if (conn->buffer) vorna_mempool_free(conn->buffer_pool, std::exchange(conn->buffer, nullptr));
  if (conn->held) vorna_mempool_free(nullptr, std::exchange(conn->held, nullptr));
  if (conn->socket) vorna_object_release(std::exchange(conn->socket, nullptr));
  if (conn->thread) vorna_object_release(std::exchange(conn->thread, nullptr));
}

uint32_t visit_conn(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* conn = static_cast<vorna_conn*>(object);
  uint32_t result = vorna_object_visit(conn->socket, visitor, argument);
  if (result) return result;
  return vorna_object_visit(conn->thread, visitor, argument);
}

uint32_t held_bytes(const vorna_conn* conn) { return conn->buffer_fill - conn->buffer_position; }

void empty_buffer(vorna_conn* conn) {
  conn->buffer_fill = conn->buffer_position = 0;
  conn->buffer[0] = 0;
}

uint32_t take_buffered(vorna_conn* conn, void* destination, uint32_t count) {
  uint32_t n = std::min(count, held_bytes(conn));
  if (n) std::memcpy(destination, conn->buffer + conn->buffer_position, n);
  conn->buffer_position += n;
  return n;
}

// Moves the unconsumed bytes to the front, so that a long head made of many
// lines is limited by its longest line, not by the sum of them.
void compact(vorna_conn* conn) {
  uint32_t n = held_bytes(conn);
  if (conn->buffer_position && n) std::memmove(conn->buffer, conn->buffer + conn->buffer_position, n);
  conn->buffer_position = 0;
  conn->buffer_fill = n;
  conn->buffer[n] = 0;
}

enum class receive_outcome { failed, timed_out, received, ended };

// A TLS read takes whole records and may leave the next one in the socket,
// so only a plain socket's short read says that its queue is empty.
void note_drained(vorna_conn* conn, bool drained) {
  conn->input_drained = drained && !conn->socket->record.tls ? 1 : 0;
}

// One receive of bytes that come within the time-out.
receive_outcome receive(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms,
                        int64_t* received) {
  int timed_out = 0;
  *received = vorna_socket_recv_within(conn->socket, destination, count, timeout_ms, &timed_out);
  note_drained(conn, *received > 0 && uint64_t(*received) < count);
  if (timed_out) return receive_outcome::timed_out;
  if (*received > 0) return receive_outcome::received;
  // A cancelled thread and a closed socket fail; a socket that was ready but
  // gave no bytes means that the peer closed or the connection failed.
  uint32_t error = *received < 0 ? vorna_error_get() : 0;
  return error == ECANCELED || error == EBADF ? receive_outcome::failed : receive_outcome::ended;
}

void note_received(vorna_conn* conn, int64_t received) {
  conn->bytes_received += uint64_t(received);
  conn->buffer_fill += uint32_t(received);
  conn->buffer[conn->buffer_fill] = 0;
}

// One receive into the input buffer, within the remaining time. A client
// silent for the whole time, and a socket that is readable but gives no
// bytes, count as the peer gone.
int fill_buffer(vorna_conn* conn, uint32_t timeout_ms) {
  if (!vorna_conn_is_open(conn)) return vorna_fail(EPIPE);
  if (conn->buffer_fill == conn->buffer_room) compact(conn);
  uint32_t room = conn->buffer_room - conn->buffer_fill;
  if (room == 0) return vorna_fail(ENOSPC);
  int64_t received = 0;
  receive_outcome outcome = receive(conn, conn->buffer + conn->buffer_fill, room, timeout_ms, &received);
  if (outcome == receive_outcome::failed) return 0;
  if (outcome != receive_outcome::received) return vorna_fail(EPIPE);
  note_received(conn, received);
  return 1;
}

// Doubles the buffer, up to `most` bytes besides its NUL.
bool grow_buffer(vorna_conn* conn, uint32_t most) {
  if (conn->buffer_room >= most) return false;
  uint32_t room = conn->buffer_room > most / 2 ? most : conn->buffer_room * 2;
  void* grown = vorna_mempool_realloc(conn->buffer_pool, conn->buffer, uint64_t(conn->buffer_room) + 1, room + 1);
  if (!grown) return false;
  conn->buffer = static_cast<char*>(grown);
  conn->buffer_room = room;
  return true;
}

// Index of the first newline at or after `from`, or -1.
int64_t find_newline(const vorna_conn* conn, uint32_t from) {
  const void* found = std::memchr(conn->buffer + from, '\n', conn->buffer_fill - from);
  return found ? static_cast<const char*>(found) - conn->buffer : -1;
}

bool line_complete(const vorna_conn* conn, int64_t newline, int accept_first) {
  if (newline < 0) return false;
  return uint32_t(newline) == conn->buffer_position || accept_first || uint32_t(newline) + 1 < conn->buffer_fill;
}

void hand_out_line(vorna_conn* conn, uint32_t newline, char** line, uint32_t* length) {
  uint32_t start = conn->buffer_position;
  uint32_t end = newline;
  if (end > start && conn->buffer[end - 1] == '\r') --end;
  conn->buffer[end] = 0;
  conn->buffer_position = newline + 1;
  *line = conn->buffer + start;
  if (length) *length = end - start;
}

// Set on the serving thread, read by others under the connection's lock.
std::atomic_ref<vorna_trans*> trans_of(vorna_conn* conn) { return std::atomic_ref<vorna_trans*>(conn->trans); }

std::atomic_ref<int64_t> body_due_of(vorna_conn* conn) { return std::atomic_ref<int64_t>(conn->body_due_ms); }

// Under the connection's lock; readers of the flag take no lock.
void mark_closed(vorna_conn* conn) { std::atomic_ref<uint32_t>(conn->open).store(0, std::memory_order_release); }

// Repeats one send step (the piece's length in, the count out) until count
// bytes went out; a step that fails ends the connection. A step that moves
// nothing found its source dry (a file shorter than announced): the body
// is short, the connection itself is sound.
template <class Step>
int send_pieces(vorna_conn* conn, uint64_t count, Step step) {
  while (count) {
    if (!vorna_conn_is_open(conn)) return vorna_fail(EPIPE);
    int64_t sent = step(uint32_t(std::min<uint64_t>(count, largest_piece)));
    if (sent < 0 && vorna_error_get() == EINTR) continue;
    if (sent == 0) return vorna_fail(ENODATA);
    if (sent < 0) {
      vorna::object_lock lock(conn);
      mark_closed(conn);
      return vorna_fail(EPIPE);
    }
    conn->bytes_sent += uint64_t(sent);
    count -= uint64_t(sent);
  }
  return 1;
}

// `ahead`: the bytes are followed at once by more (a file's).
int send_all(vorna_conn* conn, const char* bytes, uint64_t count, bool ahead = false) {
  return send_pieces(conn, count, [&](uint32_t piece) {
    int64_t sent =
        ahead ? vorna_socket_send_ahead(conn->socket, bytes, piece) : vorna_socket_send(conn->socket, bytes, piece);
    if (sent > 0) bytes += sent;
    return sent;
  });
}

int send_file(vorna_conn* conn, int file_descriptor, uint64_t offset, uint64_t count, uint64_t& total) {
  return send_pieces(conn, count, [&](uint32_t piece) {
    int64_t sent = vorna_socket_send_file(conn->socket, file_descriptor, offset + total, piece);
    if (sent > 0) total += uint64_t(sent);
    return sent;
  });
}

// A peer on this host (a loopback address, or the address it reached us
// on) copies the bytes out of its socket whichever way they were sent, so
// handing it the file's own pages saves nothing. It costs the peer: on
// Linux loopback a socket that receives page-cache pages advertised a
// window some twenty times smaller than one that receives copied bytes, and
// the transfer then crept on in small segments paced by the peer's
// acknowledgements, sent from the peer's own system calls (measured with
// wrk: a tenth more of its time per 1 MiB response, three times as many
// acknowledgements).
bool peer_on_this_host(const vorna_conn* conn) {
  return vorna_ipaddr_value_is_loopback(&conn->remote_address) ||
         vorna_ipaddr_value_equal(&conn->remote_address, &conn->local_address);
}

// The file's bytes copied through the thread's piece buffer, a large piece
// per send: every piece but the last is sent with more to follow, so no
// piece's tail leaves as a small segment of its own.
int send_file_copied(vorna_conn* conn, int file_descriptor, uint64_t offset, uint64_t count, uint64_t& total) {
  if (!spares.file_piece) spares.file_piece = static_cast<char*>(vorna_mempool_alloc(nullptr, copied_piece));
  if (!spares.file_piece) return send_file(conn, file_descriptor, offset, count, total);
  while (count) {
    uint32_t piece = uint32_t(std::min<uint64_t>(count, copied_piece));
    vorna_file_record source{file_descriptor};
    int64_t got = vorna_file_record_read_at(&source, spares.file_piece, piece, offset + total);
    if (got <= 0) return vorna_fail(ENODATA);
    if (!send_all(conn, spares.file_piece, uint64_t(got), uint64_t(got) < count)) return 0;
    total += uint64_t(got);
    count -= uint64_t(got);
  }
  return 1;
}

// On the serving thread, the only one that sets the connection's
// transaction and its fields: what it reads here needs no lock.
bool response_keeps_connection(vorna_conn* conn) { return conn->trans && conn->trans->keepalive_response; }

int send_held(vorna_conn* conn, bool ahead = false) {
  if (!conn->held_length) return 1;
  uint32_t n = std::exchange(conn->held_length, 0);
  return send_all(conn, conn->held, n, ahead);
}

char* room_for(vorna_conn* conn, uint64_t count) {
  if (conn->held_length + count > held_capacity) return nullptr;
  if (!conn->held && !(conn->held = take_spare_held())) return nullptr;
  return conn->held + conn->held_length;
}

bool hold(vorna_conn* conn, const void* bytes, uint64_t count) {
  char* room = room_for(conn, count);
  if (!room) return false;
  std::memcpy(room, bytes, count);
  conn->held_length += uint32_t(count);
  return true;
}

// The input buffer of a connection made without a pool, from the thread's
// spare when its size fits; false when none could be had.
bool take_input_buffer(vorna_conn* conn) {
  if (conn->buffer) return true;
  uint32_t size = conn->buffer_limit + 1;
  char* buffer = spares.input_size == size ? std::exchange(spares.input, nullptr) : nullptr;
  if (!buffer && !(buffer = static_cast<char*>(vorna_mempool_alloc(nullptr, size)))) return false;
  conn->buffer = buffer;
  conn->buffer_room = conn->buffer_limit;
  empty_buffer(conn);
  return true;
}

// On the serving thread, before the connection waits in the idle set (no
// other thread reads or writes it then): what it holds no bytes in goes to
// the thread. An input buffer grown for a long
// head goes back to the heap, so that the next request starts small.
void give_back_buffers(vorna_conn* conn) {
  if (conn->held && !conn->held_length) keep_spare(spares.held, std::exchange(conn->held, nullptr));
  if (!conn->buffer || conn->buffer_pool || held_bytes(conn)) return;
  char* buffer = std::exchange(conn->buffer, nullptr);
  conn->buffer_fill = conn->buffer_position = 0;
  if (conn->buffer_room != conn->buffer_limit || spares.input) {
    vorna_mempool_free(nullptr, buffer);
    return;
  }
  spares.input = buffer;
  spares.input_size = conn->buffer_limit + 1;
}

// Under the connection's lock; readers of the flag take no lock.
void mark_stopped(vorna_conn* conn) { std::atomic_ref<uint32_t>(conn->running).store(0, std::memory_order_release); }

bool start_thread(vorna_conn* conn) {
  // The thread's own reference, handed over with the start.
  vorna_object_retain(conn);
  vorna_thread* thread = nullptr;
  {
    // The new thread may park the connection before this one returns, and
    // another thread may take it up from the idle set at once: its thread
    // object must be in place before either looks at it, or a late store
    // would name a thread that serves something else by then (and drop the
    // reference of the one that serves the connection).
    vorna::object_lock lock(conn);
    thread = vorna_thread_create(nullptr, vorna_conn_thread, conn, 0);
    conn->thread = thread;
  }
  if (!thread) vorna_object_release(conn);
  return thread != nullptr;
}

vorna_idle_set* idle_set_of(const vorna_conn* conn) { return conn->server ? conn->server->idle : nullptr; }

void close_conn(vorna_conn* conn) {
  // Its place in the idle set goes before the descriptor, whose number a
  // new connection may get at once.
  vorna_idle_forget(idle_set_of(conn), conn);
  vorna::object_lock lock(conn);
  mark_closed(conn);
  vorna_socket_close(conn->socket);
  mark_stopped(conn);
}

// The thread object through which a cut cancels the serving thread; the
// previous one goes back to the caller.
vorna_thread* swap_thread(vorna_conn* conn, vorna_thread* thread) {
  vorna::object_lock lock(conn);
  return std::exchange(conn->thread, thread);
}

// How long a parked connection may stay silent: the time-out, and for the
// rest of a head what is left of the time-out since its first byte, so
// that a client cannot hold the connection by sending a byte now and then.
uint32_t park_timeout(const vorna_conn* conn) {
  uint32_t timeout = conn->server->timeout;
  if (!held_bytes(conn) || timeout == VORNA_SOCKET_NO_TIMEOUT) return timeout;
  return remaining_ms(conn->head_started_ms, timeout);
}

// A connection waiting in the idle set has no thread to cancel. False when
// the set did not take it: it keeps its thread.
bool park(vorna_conn* conn) {
  give_back_buffers(conn);
  vorna_thread* thread = swap_thread(conn, nullptr);
  if (vorna_idle_park(idle_set_of(conn), conn, park_timeout(conn))) {
    if (thread) vorna_object_release(thread);
    return true;
  }
  swap_thread(conn, thread);
  return false;
}

// A TLS client that has not begun its handshake waits without a thread,
// like one that has not begun its request.
bool hello_pending(vorna_conn* conn) {
  if (!conn->tls || conn->park_state == VORNA_CONN_PARK_REFUSED || !idle_set_of(conn)) return false;
  return !vorna_socket_wait(conn->socket, 1, 0);
}

// False when the connection is to close: the handshake failed.
bool handshake(vorna_conn* conn) {
  if (conn->handshake_done) return true;
  if (!vorna_socket_tls_accept(conn->socket, conn->tls, conn->listener)) return false;
  conn->handshake_done = 1;
  return true;
}

// Runs the handler until the connection ends or waits in the idle set; true
// when it waits there (then it belongs to the set).
bool serve_until_idle(vorna_conn* conn) {
  for (;;) {
    if (!conn->handshake_done && hello_pending(conn)) {
      if (park(conn)) return true;
      conn->park_state = VORNA_CONN_PARK_REFUSED;
    }
    if (!handshake(conn) || !take_input_buffer(conn)) break;
    if (conn->handler) conn->handler(conn);
    vorna_conn_uncork(conn);
    if (conn->park_state != VORNA_CONN_PARK_ASKED) break;
    if (park(conn)) return true;
    // The handler goes on, reading on this thread from now on.
    conn->park_state = VORNA_CONN_PARK_REFUSED;
  }
  close_conn(conn);
  return false;
}

// A just-accepted connection waits for its first bytes (or a TLS client
// for its hello) in the idle set, as it would once its thread had found
// nothing to read, but without a thread started for it first.
bool wait_for_first_bytes(vorna_conn* conn) {
  vorna_idle_set* set = idle_set_of(conn);
  return set && conn->server->pipeline.client_speaks_first && vorna_idle_adopt(set, conn, conn->server->timeout);
}

vorna_conn* make_conn(vorna_mempool* pool, uint32_t flags, vorna_server* server, vorna_socket* socket,
                      const vorna_ipaddr_value* local_address, uint16_t local_port,
                      const vorna_ipaddr_value* remote_address, uint16_t remote_port, vorna_tlsctx* tls,
                      vorna_listener* listener, vorna_conn_handler_fn handler, void* handler_argument, uint64_t id,
                      bool parked) {
  if (!socket || !local_address || !remote_address) return vorna_fail(EINVAL), nullptr;
  auto* conn = vorna_object_create_as<vorna_conn>(pool, flags | VORNA_OBJECT_LOCKED);
  if (!conn) return nullptr;
  vorna_clear_payload(conn);
  conn->server = server;
  conn->local_address = *local_address;
  conn->remote_address = *remote_address;
  conn->local_port = local_port;
  conn->remote_port = remote_port;
  conn->tls = tls;
  conn->listener = listener;
  conn->handler = handler;
  conn->handler_argument = handler_argument;
  conn->id = id;
  conn->open = 1;
  conn->running = 1;
  conn->buffer_pool = pool;
  if (!vorna_object_set_destructor(conn, destroy_conn, visit_conn)) {
    vorna_object_release(conn);
    return nullptr;
  }
  vorna_object_retain(socket);
  conn->socket = socket;
  uint32_t size = buffer_size_for(server);
  conn->buffer_limit = size - 1;
  conn->buffer_room = conn->buffer_limit;
  conn->buffer = static_cast<char*>(vorna_mempool_alloc(pool, size));
  if (!conn->buffer) {
    vorna_object_release(conn);
    return nullptr;
  }
  // Ready before the thread starts: it may receive the first bytes at once.
  conn->buffer[0] = 0;
  if ((parked && wait_for_first_bytes(conn)) || start_thread(conn)) return conn;
  vorna_object_release(conn);
  return nullptr;
}

}  // namespace

vorna_conn* vorna_conn_create(vorna_mempool* pool, uint32_t flags, vorna_server* server, vorna_socket* socket,
                              const vorna_ipaddr_value* local_address, uint16_t local_port,
                              const vorna_ipaddr_value* remote_address, uint16_t remote_port, vorna_tlsctx* tls,
                              vorna_listener* listener, vorna_conn_handler_fn handler, void* handler_argument,
                              uint64_t id) {
  return make_conn(pool, flags, server, socket, local_address, local_port, remote_address, remote_port, tls, listener,
                   handler, handler_argument, id, false);
}

vorna_conn* vorna_conn_accept(uint32_t flags, vorna_server* server, vorna_socket* socket, vorna_listener* listener,
                              const vorna_ipaddr_value* remote_address, uint16_t remote_port, uint64_t id) {
  if (!server || !listener) return vorna_fail(EINVAL), nullptr;
  return make_conn(nullptr, flags, server, socket, &listener->address, listener->port, remote_address, remote_port,
                   listener->tls, listener, server->pipeline.serve, nullptr, id, true);
}

void vorna_conn_thread(void* argument) {
  vorna_idle_set* idle = nullptr;
  {
    auto conn = vorna::ref<vorna_conn>::adopt(static_cast<vorna_conn*>(argument));
    // The server stays while its connections run, even when it is released
    // before a cut connection's thread has seen the cut.
    auto server = vorna::ref<vorna_server>::borrow(conn->server);
    idle = idle_set_of(conn.get());
    vorna_idle_set_retain(idle);
    bool parked = serve_until_idle(conn.get());
    if (!parked) vorna_idle_set_release(std::exchange(idle, nullptr));
  }
  // A thread that parked its connection serves the idle set while the set
  // needs it; a busy server's threads thus go from request to request.
  if (!idle) return;
  vorna_idle_serve(idle);
  vorna_idle_set_release(idle);
}

void vorna_conn_resume(vorna_conn* conn, vorna_thread* self) {
  if (!conn) return;
  auto held = vorna::ref<vorna_conn>::adopt(conn);
  auto server = vorna::ref<vorna_server>::adopt(conn->server);
  conn->park_state = VORNA_CONN_PARK_NONE;
  conn->input_drained = 0;
  if (self) vorna_object_retain(self);
  if (vorna_thread* before = swap_thread(conn, self)) vorna_object_release(before);
  serve_until_idle(conn);
}

int vorna_conn_park_for_head(vorna_conn* conn) {
  if (!conn || conn->park_state == VORNA_CONN_PARK_REFUSED || !idle_set_of(conn)) return 0;
  if (conn->held_length || !vorna_conn_is_open(conn)) return 0;
  if (SSL* tls = conn->socket->record.tls; tls && SSL_has_pending(tls)) return 0;
  conn->park_state = VORNA_CONN_PARK_ASKED;
  return 1;
}

int vorna_conn_park(vorna_conn* conn) { return conn && !held_bytes(conn) ? vorna_conn_park_for_head(conn) : 0; }

int vorna_conn_parking(vorna_conn* conn) { return conn && conn->park_state == VORNA_CONN_PARK_ASKED ? 1 : 0; }

vorna_conn_fill vorna_conn_fill_now(vorna_conn* conn, uint32_t most) {
  if (!conn || !vorna_conn_is_open(conn) || !send_held(conn)) return VORNA_CONN_ENDED;
  if (conn->buffer_fill == conn->buffer_room) compact(conn);
  if (conn->buffer_fill == conn->buffer_room && !grow_buffer(conn, most)) return VORNA_CONN_FULL;
  bool first_bytes = held_bytes(conn) == 0;
  int64_t received =
      vorna_socket_recv_now(conn->socket, conn->buffer + conn->buffer_fill, conn->buffer_room - conn->buffer_fill);
  if (received < 0 && vorna_error_get() == EAGAIN) {
    note_drained(conn, true);
    return VORNA_CONN_NOTHING_YET;
  }
  if (received <= 0) return VORNA_CONN_ENDED;
  note_drained(conn, received < conn->buffer_room - conn->buffer_fill);
  if (first_bytes) conn->head_started_ms = vorna_time_elapsed_ms();
  note_received(conn, received);
  return VORNA_CONN_FILLED;
}

const char* vorna_conn_input(vorna_conn* conn, uint32_t* length) {
  if (length) *length = conn ? held_bytes(conn) : 0;
  return conn ? conn->buffer + conn->buffer_position : nullptr;
}

int64_t vorna_conn_read(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms) {
  if (!conn || (!destination && count)) return fail_count(EINVAL);
  if (!vorna_conn_is_open(conn)) return vorna_fail(EPIPE);
  if (!send_held(conn)) return -1;
  auto* out = static_cast<char*>(destination);
  uint32_t got = take_buffered(conn, out, count);
  if (got == count) return got;
  empty_buffer(conn);
  int64_t start = vorna_time_elapsed_ms();
  for (;;) {
    int64_t received = 0;
    receive_outcome outcome = receive(conn, out + got, count - got, remaining_ms(start, timeout_ms), &received);
    if (outcome == receive_outcome::failed) return -1;
    if (outcome != receive_outcome::received) return got ? int64_t(got) : fail_count(EPIPE);
    got += uint32_t(received);
    if (got == count) return got;
    if (timed_out(start, timeout_ms)) return fail_count(VORNA_ERROR_TIMEOUT);
  }
}

int64_t vorna_conn_read_body(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms) {
  if (!conn) return fail_count(EINVAL);
  uint32_t rate = conn->server ? conn->server->min_body_rate : 0;
  if (!rate || timeout_ms == VORNA_SOCKET_NO_TIMEOUT) return vorna_conn_read(conn, destination, count, timeout_ms);
  int64_t now = vorna_time_coarse_ms();
  if (!conn->body_started_ms) {
    conn->body_started_ms = now;
    conn->body_bytes = 0;
  }
  int64_t due = conn->body_started_ms + int64_t(conn->body_bytes * 1000 / rate);
  int64_t left = due + timeout_ms - now;
  if (left <= 0) return fail_count(VORNA_ERROR_TIMEOUT);
  body_due_of(conn).store(due, std::memory_order_relaxed);
  int64_t got = vorna_conn_read(conn, destination, count, uint32_t(std::min<int64_t>(left, timeout_ms)));
  body_due_of(conn).store(0, std::memory_order_relaxed);
  if (got > 0) conn->body_bytes += uint64_t(got);
  return got;
}

int64_t vorna_conn_body_due(vorna_conn* conn) {
  return conn ? body_due_of(conn).load(std::memory_order_relaxed) : 0;
}

int vorna_conn_read_line(vorna_conn* conn, char** line, uint32_t* length, int accept_first, uint32_t timeout_ms) {
  if (!conn || !line) return vorna_fail(EINVAL);
  if (!send_held(conn)) return 0;
  // Only waiting counts against the time-out, so a line already held (every
  // header line after the first, as a rule) reads no clock.
  int64_t start = -1;
  for (bool first = true;; first = false) {
    if (!first || held_bytes(conn) == 0) {
      uint32_t wait = timeout_ms;
      if (start < 0) {
        start = vorna_time_elapsed_ms();
      } else {
        if (timed_out(start, timeout_ms)) return vorna_fail(VORNA_ERROR_TIMEOUT);
        wait = remaining_ms(start, timeout_ms);
      }
      if (!fill_buffer(conn, wait)) return 0;
    }
    int64_t newline = find_newline(conn, conn->buffer_position);
    if (line_complete(conn, newline, accept_first)) {
      hand_out_line(conn, uint32_t(newline), line, length);
      return 1;
    }
    // A buffer grown for a head holds more than a line may be long.
    if (newline < 0 && held_bytes(conn) >= conn->buffer_limit) return vorna_fail(ENOSPC);
  }
}

int64_t vorna_conn_read_raw(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms) {
  if (!conn || (!destination && count)) return fail_count(EINVAL);
  if (held_bytes(conn)) return take_buffered(conn, destination, count);
  empty_buffer(conn);
  note_drained(conn, false);
  return vorna_socket_read_timeout(conn->socket, destination, count, timeout_ms);
}

int vorna_conn_write_all(vorna_conn* conn, const void* bytes, uint64_t count) {
  if (!conn || (!bytes && count)) return vorna_fail(EINVAL);
  if (!vorna_conn_is_open(conn)) return vorna_fail(EPIPE);
  return send_all(conn, static_cast<const char*>(bytes), count);
}

void vorna_conn_next_request(vorna_conn* conn) {
  if (!conn) return;
  compact(conn);
  if (held_bytes(conn)) conn->head_started_ms = vorna_time_elapsed_ms();
  conn->body_started_ms = 0;
  conn->bytes_received = 0;
  conn->bytes_sent = 0;
}

void vorna_conn_cork(vorna_conn* conn) {
  if (conn) ++conn->cork_depth;
}

int vorna_conn_uncork(vorna_conn* conn) {
  if (!conn) return vorna_fail(EINVAL);
  if (conn->cork_depth && --conn->cork_depth) return 1;
  return send_held(conn);
}

int vorna_conn_output(vorna_conn* conn, const void* bytes, uint64_t count) {
  if (!conn || (!bytes && count)) return vorna_fail(EINVAL);
  if (!vorna_conn_is_open(conn)) return vorna_fail(EPIPE);
  if (conn->cork_depth && hold(conn, bytes, count)) return 1;
  if (!send_held(conn)) return 0;
  return send_all(conn, static_cast<const char*>(bytes), count);
}

char* vorna_conn_output_room(vorna_conn* conn, uint64_t count) {
  if (!conn || !conn->cork_depth || !vorna_conn_is_open(conn)) return nullptr;
  return room_for(conn, count);
}

void vorna_conn_output_commit(vorna_conn* conn, uint64_t count) {
  if (conn && conn->held && conn->held_length + count <= held_capacity) conn->held_length += uint32_t(count);
}

int vorna_conn_output_file(vorna_conn* conn, int file_descriptor, uint64_t offset, uint64_t count, uint64_t* sent) {
  uint64_t unused;
  if (!sent) sent = &unused;
  *sent = 0;
  if (!conn || file_descriptor < 0) return vorna_fail(EINVAL);
  if (!vorna_conn_is_open(conn)) return vorna_fail(EPIPE);
  // On a kept connection the head leaves in the file's first segment, and
  // the client wakes once per response instead of twice. Measured, the same
  // slowed connections that close after the response, so those do not.
  if (!send_held(conn, count > 0 && response_keeps_connection(conn))) return 0;
  if (peer_on_this_host(conn)) return send_file_copied(conn, file_descriptor, offset, count, *sent);
  return send_file(conn, file_descriptor, offset, count, *sent);
}

// The live view and the pruning of removed hosts look at the transaction
// from other threads, and use it while they hold the lock; a transaction
// lives in its request's pool, so the serving thread takes it away under
// the lock, never while one of them holds it. A transaction that comes
// where there was none needs no lock: a reader sees either no transaction
// or the new one whole (the store releases what its maker wrote), and
// nothing it could hold goes. Only the serving thread sets the transaction
// and the HTTP/2 session, so it reads them without the lock.
int vorna_conn_set_transaction(vorna_conn* conn, vorna_trans* trans) {
  if (!conn) return vorna_fail(EINVAL);
  if (trans && !conn->trans && !conn->h2_session) {
    trans_of(conn).store(trans, std::memory_order_release);
    return 1;
  }
  vorna::object_lock lock(conn);
  trans_of(conn).store(trans, std::memory_order_release);
  conn->h2_session = nullptr;
  conn->h2_ops = nullptr;
  return 1;
}

int vorna_conn_set_h2_session(vorna_conn* conn, vorna_h2_session* session, const vorna_h2_ops* ops) {
  if (!conn || (session && !ops)) return vorna_fail(EINVAL);
  vorna::object_lock lock(conn);
  conn->h2_session = session;
  conn->h2_ops = session ? ops : nullptr;
  return 1;
}

int vorna_conn_transaction(vorna_conn* conn, uint32_t index, vorna_trans** trans) {
  if (trans) *trans = nullptr;
  if (!conn || !trans) return vorna_fail(EINVAL);
  vorna::object_lock lock(conn);
  if (conn->h2_session) return conn->h2_ops->stream_trans_at(conn->h2_session, index, trans);
  vorna_trans* current = trans_of(conn).load(std::memory_order_acquire);
  if (index != 0 || !current) return 0;
  vorna_object_retain(reinterpret_cast<vorna_object*>(current));
  *trans = current;
  return 1;
}

int vorna_conn_uses_host(vorna_conn* conn, vorna_vhost* host) {
  if (!conn || !host) return 0;
  vorna::object_lock lock(conn);
  if (conn->h2_session) return conn->h2_ops->uses_vhost(conn->h2_session, host);
  vorna_trans* current = trans_of(conn).load(std::memory_order_acquire);
  return current && current->vhost == host ? 1 : 0;
}

int vorna_conn_abort(vorna_conn* conn) {
  if (!conn) return vorna_fail(EINVAL);
  vorna::object_lock lock(conn);
  if (!vorna_conn_is_open(conn)) return 1;
  // Closed before anything wakes the serving thread: it looks at the flag
  // without the lock once its wait ends, and must not write on.
  mark_closed(conn);
  if (conn->h2_session) conn->h2_ops->cancel_streams(conn->h2_session);
  vorna_thread_cancel(conn->thread);
  // Cancelling only asks; shutting the socket down ends every wait and
  // transfer on it at once.
  int descriptor = vorna_socket_record_fd(&conn->socket->record);
  if (descriptor >= 0) shutdown(descriptor, SHUT_RDWR);
  mark_stopped(conn);
  return 1;
}

// Read without the lock: the sending loop asks before every piece.
int vorna_conn_is_open(vorna_conn* conn) {
  if (!conn) return 0;
  return std::atomic_ref<uint32_t>(conn->open).load(std::memory_order_acquire) ? 1 : 0;
}

// Read without the lock: the accept loop asks every connection on each pass,
// and waiting there for connection threads that hold their lock would hold
// up the server's lock, which they take for every request.
int vorna_conn_is_running(vorna_conn* conn) {
  if (!conn) return 0;
  return std::atomic_ref<uint32_t>(conn->running).load(std::memory_order_acquire) ? 1 : 0;
}

// Set when the connection is made, before any other thread sees it.
vorna_server* vorna_conn_server(vorna_conn* conn) {
  if (!conn) return vorna_fail(EINVAL), nullptr;
  return conn->server;
}

uint64_t vorna_conn_id(vorna_conn* conn) { return conn ? conn->id : 0; }

namespace {

vorna_ipaddr* new_address(vorna_conn* conn, const vorna_ipaddr_value vorna_conn::*field) {
  if (!conn) return vorna_fail(EINVAL), nullptr;
  vorna_ipaddr* address = vorna_ipaddr_new();
  if (!address) return nullptr;
  vorna::object_lock lock(conn);
  vorna_ipaddr_set_value(address, &(conn->*field));
  return address;
}

}  // namespace

vorna_ipaddr* vorna_conn_remote_address(vorna_conn* conn) { return new_address(conn, &vorna_conn::remote_address); }
vorna_ipaddr* vorna_conn_local_address(vorna_conn* conn) { return new_address(conn, &vorna_conn::local_address); }

int vorna_conn_copy_remote_address(vorna_conn* conn, vorna_ipaddr* address) {
  if (!conn || !address) return vorna_fail(EINVAL);
  vorna::object_lock lock(conn);
  return vorna_ipaddr_set_value(address, &conn->remote_address);
}

const vorna_ipaddr_value* vorna_conn_remote_address_ref(vorna_conn* conn) {
  return conn ? &conn->remote_address : (vorna_fail(EINVAL), nullptr);
}

const vorna_ipaddr_value* vorna_conn_local_address_ref(vorna_conn* conn) {
  return conn ? &conn->local_address : (vorna_fail(EINVAL), nullptr);
}

int vorna_conn_set_local_address(vorna_conn* conn, const vorna_ipaddr_value* address) {
  if (!conn || !address) return vorna_fail(EINVAL);
  vorna::object_lock lock(conn);
  conn->local_address = *address;
  return 1;
}

// Set when the connection is made, before any other thread sees it; every
// transaction asks.
int32_t vorna_conn_local_port(vorna_conn* conn) {
  if (!conn) return -1;
  return conn->local_port;
}

// A connection without a TLS context (fixed when it is made) never has a
// handle: every resumed plain connection asks, and takes no lock for it.
SSL* vorna_conn_ssl(vorna_conn* conn) {
  if (!conn || !conn->tls) return nullptr;
  vorna::object_lock lock(conn);
  return conn->socket->record.tls;
}

vorna_socket* vorna_conn_socket(vorna_conn* conn) {
  if (!conn) return vorna_fail(EINVAL), nullptr;
  vorna::object_lock lock(conn);
  return conn->h2_session ? nullptr : conn->socket;
}

vorna_listener* vorna_conn_listener(vorna_conn* conn) { return conn ? conn->listener : nullptr; }

int vorna_conn_register_waiter(vorna_conn* conn) {
  return conn ? vorna_socket_register_waiter(conn->socket) : vorna_fail(EINVAL);
}

int vorna_conn_wake(vorna_conn* conn) { return conn ? vorna_socket_wake_waiter(conn->socket) : vorna_fail(EINVAL); }
