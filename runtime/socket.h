// Sockets: TCP (IPv4 and IPv6) and Unix-domain stream sockets, plain or TLS,
// whose blocking steps are bounded by time-outs in milliseconds measured on
// the process clock. A thread blocked on a socket can be woken by another.
#pragma once

#include <pthread.h>

#include <openssl/types.h>

#include <cstdint>

#include "runtime/ipaddr.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_tlsctx;

// Time-out value meaning "no limit".
constexpr uint32_t VORNA_SOCKET_NO_TIMEOUT = 0xFFFFFFFFu;

// Options of vorna_socket_record_wait.
enum : uint32_t {
  // Plaintext that TLS already decrypted counts as readable.
  VORNA_SOCKET_WAIT_TLS_BUFFERED = 1,
  // A signal ends the wait (interrupted flag set) instead of being retried.
  VORNA_SOCKET_WAIT_INTERRUPTIBLE = 2,
};

// The plain record at the start of every socket object; connections use it
// directly.
struct vorna_socket_record {
  int32_t descriptor;  // -1 when closed
  pthread_t waiter_thread;
  SSL* tls;                    // null for a plain socket
  uint32_t shutdown_on_close;  // 1: shut down and send a TLS close-notify on close
  uint32_t waiter_registered;
  uint32_t unix_domain;
  // 1: bound to a Unix-domain path of its own, which its close removes.
  uint32_t owns_path;
  uint32_t timeout_ms;  // handshakes, connects and would-block retries
  // 1 while the descriptor stays non-blocking between calls (set through
  // vorna_socket_set_blocking): TLS steps then need not switch its mode.
  uint32_t nonblocking;
  // The descriptor's receive time-out (SO_RCVTIMEO) as last set, so that a
  // blocking receive sets it only when it changes; VORNA_SOCKET_NO_TIMEOUT:
  // none.
  uint32_t receive_timeout_ms;
};

struct vorna_socket : vorna_object {
  vorna_socket_record record;
  vorna_ipaddr_value peer_address;  // 0.0.0.0 until an accept fills it
  uint16_t peer_port;               // host order
};

// Records.
void vorna_socket_record_init(vorna_socket_record* record, uint32_t unix_domain);
int vorna_socket_record_open(vorna_socket_record* record, uint32_t unix_domain, int family);
int vorna_socket_record_fd(const vorna_socket_record* record);
int vorna_socket_record_local_address(const vorna_socket_record* record, vorna_ipaddr_value* value);
// 1 when the socket is ready, and also when the time-out passed (timed_out
// set) or, with VORNA_SOCKET_WAIT_INTERRUPTIBLE, a signal came (interrupted
// set); 0 with errno when the wait failed.
int vorna_socket_record_wait(vorna_socket_record* record, int readable, uint32_t timeout_ms, int* timed_out,
                             int* interrupted, uint32_t options);

// Socket objects.
vorna_socket* vorna_socket_create(vorna_mempool* pool, uint32_t flags);
vorna_socket* vorna_socket_new(uint32_t flags);
void vorna_socket_destroy(vorna_object* object);

int vorna_socket_connect(vorna_socket* socket, const vorna_ipaddr_value* address, uint16_t port);
int vorna_socket_connect_unix(vorna_socket* socket, const char* path);
int vorna_socket_bind(vorna_socket* socket, const vorna_ipaddr_value* address, uint16_t port);
int vorna_socket_bind_unix(vorna_socket* socket, const char* path);
int vorna_socket_listen(vorna_socket* socket, int backlog);
vorna_socket* vorna_socket_accept(vorna_mempool* pool, vorna_socket* listener);
int vorna_socket_close(vorna_socket* socket);

int vorna_socket_tls_accept(vorna_socket* socket, const vorna_tlsctx* holder, void* app_record);
int vorna_socket_tls_connect(vorna_socket* socket, const vorna_tlsctx* holder, const char* server_name);

void vorna_socket_set_timeout(vorna_socket* socket, uint32_t milliseconds);
int vorna_socket_set_shutdown_on_close(vorna_socket* socket, uint32_t on);
int vorna_socket_set_blocking(vorna_socket* socket, int blocking);

uint32_t vorna_socket_pending(vorna_socket* socket);
int vorna_socket_wait(vorna_socket* socket, int readable, uint32_t timeout_ms);
int64_t vorna_socket_read_timeout(vorna_socket* socket, void* buffer, uint32_t length, uint32_t timeout_ms);
int64_t vorna_socket_send(vorna_socket* socket, const void* bytes, uint32_t length);
// A send that more bytes follow at once (a head before its body): a plain
// socket may hold a partial segment back for them instead of sending it
// alone.
int64_t vorna_socket_send_ahead(vorna_socket* socket, const void* bytes, uint32_t length);
int64_t vorna_socket_recv(vorna_socket* socket, void* buffer, uint32_t length);
// One receive that never waits: the count, 0 when the peer ended, -1 with
// EAGAIN when nothing has come yet (a TLS record still incomplete
// included), -1 with the error stored otherwise.
int64_t vorna_socket_recv_now(vorna_socket* socket, void* buffer, uint32_t length);
// Waits at most timeout_ms for bytes (or the peer's end) and receives them:
// the count, 0 when the peer ended, -1 with the error stored (ECANCELED
// when the thread was cancelled), and -1 with timed_out set when nothing
// came in time. A blocking plain socket does both in one blocking receive;
// any other waits first (bytes a TLS session holds count as ready).
int64_t vorna_socket_recv_within(vorna_socket* socket, void* buffer, uint32_t length, uint32_t timeout_ms,
                                 int* timed_out);
int vorna_socket_send_all(vorna_socket* socket, const void* bytes, uint32_t length, uint32_t timeout_ms);
// One sendfile of at most length bytes of the file from offset, with
// would-block retries bounded by the time-out: the count, 0 when the file
// holds no bytes there, -1 with errno stored (EINVAL on a TLS socket).
// sendfile cannot be told not to block per call, so the descriptor is made
// non-blocking and stays so.
int64_t vorna_socket_send_file(vorna_socket* socket, int file_descriptor, uint64_t offset, uint32_t length);
// Ignores SIGPIPE for the whole process for good: the caller promises that
// no other disposition is set for it afterwards. From then on a sendfile to
// a vanished peer can raise nothing, and vorna_socket_send_file stops
// holding the signal back around each call (until then it does, so that a
// process that keeps the default action survives such a peer too). 1 on
// success; 0 with errno stored, and the signal still held back.
int vorna_socket_ignore_sigpipe();
int vorna_socket_recv_exact(vorna_socket* socket, void* buffer, uint32_t length, uint32_t timeout_ms);
// Index of the first readable socket of an array of sockets, or -1.
int64_t vorna_socket_wait_readable(vorna_array* sockets, uint32_t timeout_ms);

// Waking a thread blocked on a socket.
int vorna_socket_register_waiter(vorna_socket* socket);
int vorna_socket_wake_waiter(vorna_socket* socket);
int vorna_socket_install_sigurg();

int vorna_socket_timed_out();
