// Connections: one accepted client each, served by a thread of its own. All
// HTTP/1.x input passes through the connection's input buffer, whose size is
// the server's longest request line; all HTTP/1.x output goes through
// vorna_conn_write_all.
//
// The accept loop, the console and HTTP/2 stream threads look at a
// connection while its thread serves it, so its flags, current transaction
// and addresses are read and written under its lock (a first transaction
// is published without it: vorna_conn_set_transaction). Socket I/O happens
// without the lock, on the serving thread (for HTTP/2, the session's lock).
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "http/server.h"
#include "runtime/ipaddr.h"
#include "runtime/object.h"

struct vorna_h2_session;
struct vorna_h2_stream;
struct vorna_ipaddr;
struct vorna_listener;
struct vorna_mempool;
struct vorna_socket;
struct vorna_thread;
struct vorna_tlsctx;
struct vorna_trans;
struct vorna_vhost;

// Input buffer size (with its NUL) of a connection without a usable limit.
constexpr uint32_t VORNA_CONN_DEFAULT_BUFFER = 4096;
// While corked, a head and a body of up to about this size leave in one
// write.
constexpr uint32_t VORNA_CONN_HELD_CAPACITY = 16384;

// What the connection layer and the network writer ask of an HTTP/2 session
// and its streams; the HTTP/2 layer hands the table over with its session.
struct vorna_h2_ops {
  // 1 with the index-th stream's transaction (retained; null while the
  // stream has none yet), 0 past the last stream.
  int (*stream_trans_at)(vorna_h2_session* session, uint32_t index, vorna_trans** trans);
  int (*uses_vhost)(vorna_h2_session* session, vorna_vhost* host);
  void (*cancel_streams)(vorna_h2_session* session);
  // 1 when the stream's response head was submitted.
  int (*send_head)(vorna_h2_stream* stream);
  // The count, or -1 once the stream is closed.
  int64_t (*stream_write)(vorna_h2_stream* stream, const void* bytes, uint32_t count);
};

struct vorna_conn : vorna_object {
  vorna_server* server;  // not owned; fixed when the connection is made
  uint32_t buffer_fill;
  uint32_t buffer_position;  // first byte not yet consumed
  uint32_t buffer_limit;     // longest line, and the buffer's first size, not counting its NUL
  vorna_socket* socket;      // retained
  vorna_ipaddr_value remote_address;
  // The listener's bind address; host selection replaces an unspecified one
  // by the socket's actual local address.
  vorna_ipaddr_value local_address;
  vorna_tlsctx* tls;  // the listener's context; null for plain connections
  uint16_t local_port;
  uint16_t remote_port;
  vorna_thread* thread;
  uint32_t open;     // cleared under the lock, read atomically without it
  uint32_t running;  // likewise
  vorna_conn_handler_fn handler;
  // buffer_limit + 1 bytes, NUL after the held ones; null while the
  // connection waits in the idle set with nothing buffered (the thread that
  // parked it keeps the buffer for the next connection it serves).
  char* buffer;
  void* handler_argument;
  vorna_listener* listener;  // the record that accepted it; not owned
  uint64_t bytes_received;   // since the request began
  uint64_t bytes_sent;       // since the request began
  vorna_trans* trans;        // the HTTP/1.x request being served; not owned
  vorna_h2_session* h2_session;
  const vorna_h2_ops* h2_ops;
  uint64_t id;
  vorna_mempool* buffer_pool;
  // Output held back while corked, so that a response head and a small body
  // leave in one write; like the input buffer, lent by the serving thread.
  char* held;
  uint32_t held_length;
  uint32_t cork_depth;
  // HTTP/1.x requests taken so far; the keep-alive loop goes on from here
  // when the connection comes back from the idle set.
  uint32_t requests_served;
  uint32_t park_state;  // vorna_conn_park_state
  // Where the idle set watches the socket from the connection's first park
  // to its close: 1 + the index of the set's part (0 while none does) and
  // the connection's place there. Only the connection's serving thread
  // reads or changes them.
  uint32_t idle_part;
  uint32_t idle_slot;
  // 1 when the last receive left the socket's queue empty (a plain socket
  // gave fewer bytes than asked, or none yet): the idle set, whose watch
  // reports only bytes that come later, need not look at the socket again
  // when the connection parks.
  uint32_t input_drained;
  // Bytes the buffer holds now, not counting its NUL: buffer_limit, or more
  // while a request head of many lines is gathered.
  uint32_t buffer_room;
  // Elapsed-clock milliseconds when the first byte of the head being
  // gathered came: the whole head must come within the time-out.
  int64_t head_started_ms;
  uint32_t handshake_done;
  // The request body read so far: since when (vorna_time_coarse_ms; 0
  // before its first read) and how many bytes.
  int64_t body_started_ms;
  uint64_t body_bytes;
  // While the serving thread waits for body bytes, the moment from which
  // the body lags behind the server's minimum rate (its start, plus its
  // bytes at that rate); 0 otherwise. The accept loop reads it, without
  // the lock, when it must make room for a new client.
  int64_t body_due_ms;
};

enum vorna_conn_park_state : uint32_t {
  VORNA_CONN_PARK_NONE = 0,
  VORNA_CONN_PARK_ASKED = 1,    // the handler returned to wait in the idle set
  VORNA_CONN_PARK_REFUSED = 2,  // the idle set did not take it: wait on the thread
};

vorna_conn* vorna_conn_create(vorna_mempool* pool, uint32_t flags, vorna_server* server, vorna_socket* socket,
                              const vorna_ipaddr_value* local_address, uint16_t local_port,
                              const vorna_ipaddr_value* remote_address, uint16_t remote_port, vorna_tlsctx* tls,
                              vorna_listener* listener, vorna_conn_handler_fn handler, void* handler_argument,
                              uint64_t id);
// The accept loop's: a connection served by the server's pipeline, on the
// listener's address and context. When the pipeline waits for the client
// first and the server has an idle set, the connection waits there for its
// first bytes instead of on a thread started for it.
vorna_conn* vorna_conn_accept(uint32_t flags, vorna_server* server, vorna_socket* socket, vorna_listener* listener,
                              const vorna_ipaddr_value* remote_address, uint16_t remote_port, uint64_t id);

// Buffered bytes first, then the socket: the count (up to count), 0 with
// EPIPE on a connection that is not open, -1 on failure (EPIPE when the
// peer is gone, VORNA_ERROR_TIMEOUT when bytes kept trickling past the
// time-out).
int64_t vorna_conn_read(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms);
// Request body bytes as vorna_conn_read gives them, held to the server's
// minimum body rate: from the body's first read on, the bytes must come at
// that rate after a grace of timeout_ms; a body that falls further behind
// fails with VORNA_ERROR_TIMEOUT.
int64_t vorna_conn_read_body(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms);
// vorna_conn::body_due_ms, from any thread.
int64_t vorna_conn_body_due(vorna_conn* conn);
// The next line, without its line end, NUL-terminated inside the input
// buffer; valid until the next read. With accept_first set a line is taken
// at its newline at once; without it only once a byte follows the newline.
// Fails with ENOSPC (the line does not fit), EPIPE (peer gone or silent for
// the whole time-out) or VORNA_ERROR_TIMEOUT (still incomplete at the
// time-out).
int vorna_conn_read_line(vorna_conn* conn, char** line, uint32_t* length, int accept_first, uint32_t timeout_ms);
// Buffered bytes first, else one socket read: the count, 0 at the end of
// the stream, -1 on failure.
int64_t vorna_conn_read_raw(vorna_conn* conn, void* destination, uint32_t count, uint32_t timeout_ms);
int vorna_conn_write_all(vorna_conn* conn, const void* bytes, uint64_t count);
// Between requests: pipelined bytes move to the front of the buffer and the
// byte counters start again.
void vorna_conn_next_request(vorna_conn* conn);

// While corked (the calls nest), HTTP/1.x output is gathered and leaves in
// one write at the last uncork; a read from the client, or more output than
// the holding area takes, sends it earlier.
void vorna_conn_cork(vorna_conn* conn);
int vorna_conn_uncork(vorna_conn* conn);
// The network writer's way out: write_all, or gathered while corked.
int vorna_conn_output(vorna_conn* conn, const void* bytes, uint64_t count);
// Room for count more bytes of held output while corked, for a writer that
// fills it in place (a small file read straight behind its head); null when
// not corked, when the connection is not open, or when the bytes would not
// fit. vorna_conn_output_commit then holds the n bytes put there.
char* vorna_conn_output_room(vorna_conn* conn, uint64_t count);
void vorna_conn_output_commit(vorna_conn* conn, uint64_t count);
// The way out for a stretch of a file on a plain connection: the held
// output first, then count bytes from the file's offset, straight from the
// file to the socket (copied through a buffer for a peer on this host);
// *sent (may be null) counts the file's bytes that went out. 0 with EPIPE when the connection failed (it is then closed), with
// ENODATA when the file ended early (the connection stays).
int vorna_conn_output_file(vorna_conn* conn, int file_descriptor, uint64_t offset, uint64_t count, uint64_t* sent);

int vorna_conn_set_transaction(vorna_conn* conn, vorna_trans* trans);
// 1 with a new reference to the index-th transaction (0: the HTTP/1.x one;
// with an HTTP/2 session the streams' in order), 0 when there is none.
int vorna_conn_transaction(vorna_conn* conn, uint32_t index, vorna_trans** trans);
int vorna_conn_uses_host(vorna_conn* conn, vorna_vhost* host);
int vorna_conn_set_h2_session(vorna_conn* conn, vorna_h2_session* session, const vorna_h2_ops* ops);

// Cuts the connection: its HTTP/2 streams' threads and its own thread are
// cancelled and its socket is shut down, so that every wait on it ends.
int vorna_conn_abort(vorna_conn* conn);
int vorna_conn_is_open(vorna_conn* conn);
int vorna_conn_is_running(vorna_conn* conn);
vorna_server* vorna_conn_server(vorna_conn* conn);
uint64_t vorna_conn_id(vorna_conn* conn);
// New address objects.
vorna_ipaddr* vorna_conn_remote_address(vorna_conn* conn);
vorna_ipaddr* vorna_conn_local_address(vorna_conn* conn);
int vorna_conn_copy_remote_address(vorna_conn* conn, vorna_ipaddr* address);
// The address values inside the connection; lent for the connection's life.
const vorna_ipaddr_value* vorna_conn_remote_address_ref(vorna_conn* conn);
const vorna_ipaddr_value* vorna_conn_local_address_ref(vorna_conn* conn);
// Host selection replaces a wildcard listener's address by the real one.
int vorna_conn_set_local_address(vorna_conn* conn, const vorna_ipaddr_value* address);
// -1 for a null connection.
int32_t vorna_conn_local_port(vorna_conn* conn);
// The TLS connection handle, null for plain connections.
SSL* vorna_conn_ssl(vorna_conn* conn);
// Null while an HTTP/2 session is attached.
vorna_socket* vorna_conn_socket(vorna_conn* conn);
vorna_listener* vorna_conn_listener(vorna_conn* conn);
int vorna_conn_register_waiter(vorna_conn* conn);
int vorna_conn_wake(vorna_conn* conn);

// Between two requests, when the next one has not begun to arrive: 1 when
// the connection is to wait in its server's idle set without a thread (the
// handler then returns at once and runs again on whichever thread claims
// the connection); 0 when the caller reads on itself (bytes are buffered,
// the TLS layer holds some, the connection is not open, there is no idle
// set or it refused the connection before).
int vorna_conn_park(vorna_conn* conn);
// 1 while the handler that returned is to run again later.
int vorna_conn_parking(vorna_conn* conn);

// What vorna_conn_fill_now found.
enum vorna_conn_fill : uint32_t {
  VORNA_CONN_FILLED = 0,       // bytes came
  VORNA_CONN_NOTHING_YET = 1,  // the client has sent nothing more so far
  VORNA_CONN_FULL = 2,         // the buffer has grown as large as it may
  VORNA_CONN_ENDED = 3,        // the peer closed, or the connection failed
};
// Receives what has arrived into the input buffer without waiting. The
// buffer grows (up to `most` bytes) instead of failing when the bytes held
// fill it, so that a whole head of many lines can be gathered before any of
// it is parsed.
vorna_conn_fill vorna_conn_fill_now(vorna_conn* conn, uint32_t most);
// The unconsumed input: a pointer into the buffer, and its length.
const char* vorna_conn_input(vorna_conn* conn, uint32_t* length);
// Like vorna_conn_park, while part of a request head is held and the rest
// has not come: the connection waits in the idle set until more bytes come,
// at most until the time-out counted from the head's first byte.
int vorna_conn_park_for_head(vorna_conn* conn);

// The connection thread's routine: handshake, handler, then close, or hand
// the connection to the idle set and serve that set.
void vorna_conn_thread(void* conn);
// The idle set's thread serves a connection it claimed, with the references
// the set held: the handler runs again on the calling thread (`self`, the
// thread object through which a cut cancels it) and the connection is then
// closed or parked again.
void vorna_conn_resume(vorna_conn* conn, vorna_thread* self);
