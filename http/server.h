// The server object: the root of the HTTP engine. It owns the virtual hosts,
// the listening sockets, the open connections and the 8 server hook lists,
// and holds the limits every connection obeys.
//
// The server's lock guards the host, removed-host and connection arrays, the
// running flag and the shutdown deadline. Connection threads read the limits
// without locking: they are set before the accept loop starts. Choosing a
// request's host takes only the host list's own lock, shared (see
// vorna::host_list_lock).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "http/hook.h"
#include "runtime/object.h"
#include "runtime/version.h"

struct vorna_array;
struct vorna_conn;
struct vorna_idle_set;
struct vorna_listener;
struct vorna_mempool;
struct vorna_server;
struct vorna_slot_registry;
struct vorna_host_list_stripes;
struct vorna_string;
struct vorna_tlsctx;
struct vorna_trans;
struct vorna_vhost;

// The product token every software text ends with.
constexpr const char* VORNA_SERVER_PRODUCT = "VornaLib/" VORNA_VERSION_TEXT;

// Deadline value meaning "none".
constexpr int64_t VORNA_SERVER_NO_DEADLINE = INT64_MAX;

// What a connection thread runs once the handshake is done: the keep-alive
// loop of HTTP/1.x or an HTTP/2 session. It returns when the connection is
// to be closed.
using vorna_conn_handler_fn = void (*)(vorna_conn* conn);

// The entries of the request pipeline that the engine's lower parts call:
// the accept loop hands every connection to serve, and the response writer
// follows a local redirect through process after draining the request body.
// Any entry may be null: connections then close after the handshake, and
// local redirects go to the client as they are.
struct vorna_pipeline {
  vorna_conn_handler_fn serve;
  void (*process)(vorna_trans* trans);
  // 1 once the rest of the request body was read and dropped.
  int (*drain_body)(vorna_trans* trans);
  // 1 when serve begins by waiting for what the client sends (a request, a
  // TLS hello): a new connection then waits for its first bytes in the idle
  // set instead of on a thread started for it.
  uint32_t client_speaks_first = 0;
};

// Makes a listener's TLS contexts ready for the handshakes on it (the
// server-name and protocol selection callbacks); 1 when the context accepted
// them. Called for the listener's own context and for every name entry's.
using vorna_listener_tls_setup_fn = int (*)(vorna_tlsctx* context, vorna_listener* listener);

// A filter stage that some transactions' body bytes may go around: for a
// transaction it answers 1 from passes, the stage would hand the bytes on
// unchanged, so a file body may go from the file to the socket without
// it; count (may be null) is then told how many bytes went around it. The
// head, which such a stage hands on unchanged and does not count, goes
// around it too. An answer holds for the transaction until the filter chain
// runs (its stages may then change it), the host changes or the head is
// written (host lists 11 and 10 have run by then); it is not asked again
// before.
struct vorna_stage_bypass {
  vorna_hook_routine routine;
  int (*passes)(vorna_trans* trans);
  void (*count)(vorna_trans* trans, uint64_t length);
};

// Room for the stages of the built-in modules that declare a bypass.
constexpr uint32_t VORNA_SERVER_MAX_BYPASSES = 8;

// Bytes a second: slow enough for an upload over the poorest mobile link,
// far above a client that trickles a byte now and then to hold its place.
constexpr uint32_t VORNA_SERVER_DEFAULT_MIN_BODY_RATE = 500;

// The host-id index of a host (the key of persistent data and of the control
// commands), or -1 when the host has none.
using vorna_host_index_fn = int64_t (*)(vorna_vhost* host);

// Told of every listener that could not be bound, with the system's error
// code, so that the failure reaches whoever can fix it.
using vorna_listener_failure_fn = void (*)(vorna_server* server, const vorna_listener* listener, uint32_t error);

struct vorna_server : vorna_object {
  vorna_array* hosts;          // vorna_vhost, in the order added
  vorna_array* removed_hosts;  // taken out of service; connections may still use them
  uint32_t keepalive_header_timeout;  // milliseconds, as printed in "Keep-Alive"
  uint32_t keepalive;                 // most requests one HTTP/1.x connection serves
  uint32_t timeout;                   // milliseconds; accepted sockets and request reads
  uint32_t maxconn;                   // most open connections; also the listen backlog
  // Bytes a second a request body must keep up once the time-out's grace
  // has passed since its first read; 0 for none.
  uint32_t min_body_rate;
  uint32_t running;
  vorna_array* listener_sockets;  // vorna_socket, one per listener record, same order
  vorna_array* listeners;         // vorna_listener records
  vorna_array* connections;       // vorna_conn, open ones
  uint32_t accept_wait;           // milliseconds
  int64_t shutdown_deadline;      // elapsed-clock milliseconds, or VORNA_SERVER_NO_DEADLINE
  vorna_string* software;         // "Server" header and SERVER_SOFTWARE
  // Whether the software text may stand as a header value, judged once when
  // it is set, so that responses need not check it again.
  uint32_t software_fits_header;
  vorna_string* signature;        // HTML signature of generated pages, or null
  uint32_t merge_server_header;
  uint32_t max_request_headers_length;
  uint32_t max_request_line_length;
  // Transactions borrow it without a reference of their own (their
  // server outlives them), so a registry it replaces stays in
  // retired_slots until the server goes.
  vorna_slot_registry* request_slots;
  vorna_array* retired_slots;
  vorna_hook_list* hooks[VORNA_SERVER_HOOK_COUNT];
  uint64_t next_connection_id;  // last id handed out
  // Shared by every HTTP/2 session; made and freed by the HTTP/2 layer.
  void* h2_callbacks;
  void (*h2_callbacks_free)(void* callbacks);
  uint32_t h2_disabled;
  uint32_t h2_initial_window_size;
  uint32_t h2_max_concurrent_streams;
  vorna_pipeline pipeline;
  vorna_listener_tls_setup_fn listener_tls_setup;  // null: contexts are taken as they are
  vorna_host_index_fn host_index;                  // null: no host has an index
  vorna_listener_failure_fn listener_failed;       // null: failures go untold
  // Keep-alive connections between requests; null when the system gave no
  // epoll set (connections then wait on their own threads).
  vorna_idle_set* idle;
  // Set while the server is configured, read without a lock afterwards.
  vorna_stage_bypass stage_bypasses[VORNA_SERVER_MAX_BYPASSES];
  uint32_t stage_bypass_count;
  // Every request reads the host list to choose its host; on the server's
  // lock those reads queued behind one another and behind the accept loop.
  // Readers share this lock; whoever changes the list, or the flags that
  // decide which host serves a request, holds the server's lock and then
  // this one exclusively, so that a request never sees a change half made.
  // It is striped: a reader takes the stripe of the processor it runs on
  // only, so that readers on different cores do not pass one lock's line
  // between them; a writer takes every stripe.
  vorna_host_list_stripes* hosts_lock;
};

vorna_server* vorna_server_create(vorna_mempool* pool, uint32_t flags, uint32_t maxconn);

namespace vorna {

// Holds the server's host list for a walk (shared) or a change (exclusive;
// the caller holds the server's lock first). A thread that already holds the
// list of the same server, either way, takes it again without locking, so
// that routines called during a change or a walk may walk it too.
class host_list_lock {
 public:
  enum mode_t { shared, exclusive };
  host_list_lock(vorna_server* server, mode_t mode);
  ~host_list_lock();
  host_list_lock(const host_list_lock&) = delete;
  host_list_lock& operator=(const host_list_lock&) = delete;

 private:
  vorna_server* server_;
  const vorna_server* outer_;  // what the thread held before, restored at the end
  bool locked_ = false;
  bool exclusive_ = false;
  uint32_t stripe_ = 0;  // the one a shared hold took
};

}  // namespace vorna

// Walkers of the connection list (the console's activity view) hold this
// lock for the whole walk.
int vorna_server_lock(vorna_server* server);
int vorna_server_unlock(vorna_server* server);

int vorna_server_set_software(vorna_server* server, const char* product);
vorna_string* vorna_server_software(vorna_server* server);  // lent
int vorna_server_set_signature(vorna_server* server, const char* text);
vorna_string* vorna_server_signature(vorna_server* server);  // lent; null while none
// A 0 leaves the value as it is, except for the HTTP/2 switch.
int vorna_server_set_limits(vorna_server* server, uint32_t keepalive, uint32_t keepalive_header_timeout,
                            uint32_t maxconn, uint32_t timeout, uint32_t max_request_line_length,
                            uint32_t max_request_headers_length, uint32_t h2_disabled, uint32_t h2_initial_window_size,
                            uint32_t h2_max_concurrent_streams);
int vorna_server_set_request_slots(vorna_server* server, vorna_slot_registry* registry);
vorna_slot_registry* vorna_server_request_slots(vorna_server* server);  // lent

int vorna_server_set_pipeline(vorna_server* server, const vorna_pipeline* pipeline);
int vorna_server_set_listener_tls_setup(vorna_server* server, vorna_listener_tls_setup_fn setup);
int vorna_server_set_host_index(vorna_server* server, vorna_host_index_fn index);
int vorna_server_set_listener_failure(vorna_server* server, vorna_listener_failure_fn told);
// Hands the HTTP/2 callback set to the server, which frees it with the
// routine when it goes or when another set replaces it.
int vorna_server_set_h2_callbacks(vorna_server* server, void* callbacks, void (*free_callbacks)(void* callbacks));

int vorna_server_add_host(vorna_server* server, vorna_vhost* host);
int vorna_server_remove_host(vorna_server* server, vorna_vhost* host);
// Releases the removed hosts no connection uses any more; answers how many
// are left.
uint32_t vorna_server_prune_hosts(vorna_server* server);
vorna_vhost* vorna_server_host_at(vorna_server* server, uint32_t index);  // lent
vorna_vhost* vorna_server_host_by_id(vorna_server* server, uint32_t id);  // lent
// Lent; the caller holds the server's lock while it walks the list.
vorna_conn* vorna_server_connection_at(vorna_server* server, uint32_t index);
uint32_t vorna_server_connection_count(vorna_server* server);

// Declares the bypass of a stage of the server's or its hosts' filter
// lists; a second declaration for the routine replaces the first. 0 with
// ENOSPC when the room is taken.
int vorna_server_add_stage_bypass(vorna_server* server, const vorna_stage_bypass* bypass);
// The declaration for the routine, lent; null when it has none.
const vorna_stage_bypass* vorna_server_stage_bypass(vorna_server* server, vorna_hook_routine routine);

// One of the 8 lists; null with EINVAL for another number.
vorna_hook_list* vorna_server_hook_list(vorna_server* server, uint32_t number);
int vorna_server_add_hook(vorna_server* server, uint32_t number, uint32_t priority, vorna_hook_routine routine);
uint32_t vorna_server_run_hook(vorna_server* server, uint32_t number, vorna_trans* trans, void* extra);
// Puts every list of the server and of its hosts in run order, so that no
// connection thread ever sorts.
int vorna_server_sort_hooks(vorna_server* server);

int vorna_server_start(vorna_server* server);
// Stops accepting after the grace period in milliseconds (-1: none, the open
// connections end by themselves); at the deadline the rest are cut.
int vorna_server_stop(vorna_server* server, int64_t grace_ms);
// Running, or still holding connections.
int vorna_server_is_running(vorna_server* server);

// The network writer: last stage of every output filter chain.
uint32_t vorna_server_write(vorna_trans* trans, void* chain);
