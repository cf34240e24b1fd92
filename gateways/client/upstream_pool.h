// The process-wide pool of upstream connections, plain or TLS, directly or
// through an HTTP proxy's CONNECT tunnel. A connection stays open after an
// exchange whose answer allows it and serves the next exchange for the same
// address, port, TLS flag and host name. Here too: resolving host names,
// making connections and the TLS client handshake that checks the peer's
// chain and name, and the upkeep that closes idle connections.
//
// The pool lock guards the record array; it is never held while a
// connection is made or used. A busy record belongs to one exchange.
#pragma once

#include <cstdint>

#include "http/outgoing.h"
#include "runtime/ipaddr.h"

struct vorna_clientstream;
struct vorna_recarray;
struct vorna_string;

struct vorna_upstream_conn {
  vorna_ipaddr_value address;
  uint32_t port;
  uint32_t last_use;           // elapsed seconds when it was last given back
  uint32_t busy;               // 1 while an exchange owns it
  uint32_t secure;             // TLS
  uint32_t keepalive;          // seconds it may stay idle
  vorna_clientstream* stream;  // null once closed
  vorna_string* host;          // the name it was made for (TLS server name)
};

// Period of the upkeep the server process schedules.
constexpr uint32_t VORNA_HTTPCLIENT_POOL_PERIOD_MS = 5000;

// The client TLS context and the pool; 1, or 0 with nothing kept.
int vorna_httpclient_pool_init();
void vorna_httpclient_pool_free();
// Periodic task: drops closed records and idle ones past their keep-alive.
// The argument is not used; answers 0.
int vorna_httpclient_pool_expire(void* unused);
// A connection for one exchange, marked busy: an idle one that matches
// (newest first), else a new one. Null when none could be had (the error
// of the failed connect is kept). The stream is compacted for the exchange.
vorna_clientstream* vorna_httpclient_pool_get(const vorna_ipaddr_value* address, uint32_t port, uint32_t secure,
                                              const char* host, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                              const vorna_httpclient_proxy* proxy);
// Gives a connection back: idle from now, or closed with the flag. A
// stream the pool does not hold is ignored. 0 for a null stream or when the
// pool cannot be locked.
int vorna_httpclient_pool_release(vorna_clientstream* stream, uint32_t close);
// Appends the host's IPv4 and IPv6 addresses (vorna_ipaddr_value records)
// in the resolver's order. A name with addresses of other families only
// succeeds with none added and error 7.
int vorna_httpclient_resolve(vorna_recarray* addresses, const char* host, uint32_t port);
// A new connection, outside the pool: TCP (through the proxy's tunnel when
// one is given), then the TLS handshake with the host as server name when
// secure. The record receives it, busy, with a new stream and a copy of the
// host. 1 or 0.
int vorna_httpclient_connect(vorna_upstream_conn* record, const vorna_ipaddr_value* address, uint32_t port,
                             uint32_t secure, const char* host, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                             const vorna_httpclient_proxy* proxy);
// Frees what a record holds (its stream and host).
void vorna_upstream_conn_clear(void* record);
// Records in the pool and how many of them are idle with a stream.
uint32_t vorna_httpclient_pool_count(uint32_t* idle);
