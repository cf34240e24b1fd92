// The outgoing HTTP/1.1 exchange: one request to an upstream server over a
// pooled connection, and its answer either relayed into a client's
// transaction (the reverse proxy) or kept in memory (httpclient_fetch.h).
//
// The exchange resolves the host and tries every address in up to three
// passes; writes the head with the forwarding headers and relays the body
// with a framing the upstream reads exactly; reads the answer's head
// (interim 1xx answers skipped), rewrites its location headers and cookies
// for the client, relays the body by its framing (length, chunked, until
// close) or tunnels the connection after a 101, and gives the connection
// back to the pool, kept open only when the answer allows it and nothing
// about it is in doubt.
//
// Hop-by-hop headers (Connection and the names it lists, Keep-Alive,
// Proxy-Authorization, TE, Trailer, Upgrade) never cross the proxy in
// either direction, except Upgrade and Connection for a WebSocket-style
// upgrade and its 101. X-Forwarded-For gets the client's address appended,
// X-Real-IP and X-Forwarded-Proto are set by the server alone.
//
// A request is sent again on another connection only when it is idempotent
// and none of the client's body has been read yet.
#pragma once

#include <cstdint>

struct vorna_httpclient_proxy;
struct vorna_nvlist;
struct vorna_string;
struct vorna_trans;

enum : uint32_t {
  VORNA_HTTPCLIENT_SCHEME_HTTP = 1,
  VORNA_HTTPCLIENT_SCHEME_HTTPS = 2,
};

// Pieces in which bodies move.
constexpr uint32_t VORNA_HTTPCLIENT_PIECE = 2048;

// One exchange; the caller owns what the pointers name.
struct vorna_httpclient_request {
  vorna_trans* target;  // receives status, headers and body; null for a fetch
  vorna_trans* source;  // whose headers and body are forwarded; null for a fetch
  vorna_string* path;   // decoded; percent-encoded when sent
  vorna_string* method;
  vorna_string* host;           // name or address literal; an IPv6 literal is put in brackets
  vorna_string* remote_prefix;  // rewriting of locations and cookies; may be null
  vorna_string* local_prefix;
  vorna_string* query;  // without "?"; may be null
  uint32_t port;
  uint32_t scheme;  // VORNA_HTTPCLIENT_SCHEME_*
  uint32_t fix_cookies;
  uint32_t fix_locations;
  vorna_nvlist* extra_headers;  // may be null
  uint32_t io_timeout;          // ms: reads, writes, and how long the pooled connection may idle
  uint32_t connection_timeout;  // ms: while connecting
  uint32_t close_after;         // the connection was given back closed
  const void* body;             // without a source: the request body
  uint64_t body_length;
  vorna_string* response_body;          // without a target: receives the body
  uint32_t status;                      // without a target: the answer's status
  vorna_nvlist* response_headers;       // without a target: receives the headers
  uint32_t error;                       // the error when the exchange could not start (resolution)
  const vorna_httpclient_proxy* proxy;  // may be null
  uint32_t http11_required;             // a 101 met an HTTP/2 client stream
  uint32_t preserve_host_header;
  // The answer's body broke off after its head had reached the client: the
  // client's response is incomplete and must not be finished as if whole.
  uint32_t relay_broken;
};

// Zeroes the record and fills what every exchange has: new strings for the
// texts (a null query is empty), the scheme, port and time-outs. 1 or 0;
// either way vorna_httpclient_request_clear releases what it made.
int vorna_httpclient_request_init(vorna_httpclient_request* request, const char* method, const char* host,
                                  uint32_t port, uint32_t secure, const char* path, const char* query,
                                  uint32_t connect_timeout_ms, uint32_t io_timeout_ms);
// Releases the record's strings: method, host, path, query and prefixes.
void vorna_httpclient_request_clear(vorna_httpclient_request* request);

// 1 when an answer (or an error status on the target) came of it; 0 when
// it failed before anything reached the target: resolution (the error kept
// in the record), no connection taking the head in three passes, the
// request body not written (502 on the target).
int vorna_httpclient_exchange(vorna_httpclient_request* request);

// The reverse proxy's exchange: the transaction is both target and source.
// *http11_required reports the HTTP/2 case of 101 and *relay_broken the
// body that broke off (both may be null). 1 or 0 as the exchange.
int vorna_httpclient_forward(vorna_trans* trans, const char* method, const char* host, uint32_t port, uint32_t secure,
                             const char* path, const char* query, vorna_trans* source, const char* local_prefix,
                             const char* remote_prefix, uint32_t fix_cookies, uint32_t fix_locations,
                             vorna_nvlist* extra_headers, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                             uint32_t* http11_required, uint32_t preserve_host_header, uint32_t* relay_broken);

// Removes the hop-by-hop headers from a head's list: those the Connection
// headers name, Connection itself, Keep-Alive, Proxy-Authorization, TE,
// Trailer and Upgrade. With keep_upgrade an Upgrade header stays, and with
// it one "Connection: Upgrade".
int vorna_httpclient_drop_hop_by_hop(vorna_nvlist* headers, int keep_upgrade);
// Appends the text to the named header ("a, b" from "a"), after joining
// every header of that name into the first (blanks trimmed, runs
// collapsed); a missing or empty header is set to the text.
int vorna_httpclient_append_header(vorna_nvlist* headers, const char* name, const char* text);
