// Listeners: one record per distinct address and port the hosts listen on,
// the binding of all of them, and the accept loop that turns waiting clients
// into connections.
//
// A record also carries what the TLS handshake on it needs: its default
// context (null for a plain listener), one name entry per TLS host name with
// that host's context, and the ALPN protocol list offered there.
#pragma once

#include <cstdint>

#include "runtime/ipaddr.h"

struct vorna_mempool;
struct vorna_recarray;
struct vorna_server;
struct vorna_string;
struct vorna_tlsctx;

// The longest ALPN protocol list, in wire form.
constexpr uint32_t VORNA_LISTENER_PROTOCOLS_SIZE = 27;

struct vorna_listener_name_entry {
  vorna_string* name;      // host name pattern
  vorna_tlsctx* tls;       // the host's context; not owned
  vorna_string* protocol;  // "h2", "http/1.1" or null
};

struct vorna_listener {
  vorna_ipaddr_value address;  // the unspecified address listens on all
  uint16_t port;
  vorna_tlsctx* tls;        // default context; null for a plain listener; not owned
  vorna_recarray* names;    // vorna_listener_name_entry
  vorna_mempool* pool;      // where the record was made
  uint8_t protocols[VORNA_LISTENER_PROTOCOLS_SIZE];  // each name preceded by its length byte
  uint8_t protocols_length;
};

// Release routine of the server's array of records: frees a record and its
// name entries.
void vorna_listener_release(void* listener);

// Groups the enabled hosts into listener records, binds and listens on each
// (backlog maxconn) and marks the hosts served by a bound record listening.
// 1 when every record was bound and every TLS context accepted its set-up;
// a record that fails does not stop the others.
int vorna_listener_bind_all(vorna_server* server);
// One pass of the accept loop; 0 only when the server cannot be retained or
// locked.
int vorna_listener_accept_once(vorna_server* server);
