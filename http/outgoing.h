// What code below the gateways needs to send requests through the outgoing
// HTTP client of gateways/client without naming it: the HTTP proxy value it
// keeps in its settings, and the type of the client's fetch routine, which
// the server body hands down (the ACME client gets vorna_httpclient_fetch
// this way, and tests a routine of their own).
#pragma once

#include <cstdint>

#include "runtime/ipaddr.h"

struct vorna_nvlist;
struct vorna_string;

// An HTTP proxy reached by IP address; port 0 means none.
struct vorna_httpclient_proxy {
  vorna_ipaddr_value address;
  uint32_t port;
};

// vorna_httpclient_fetch (gateways/client/httpclient_fetch.h): method and
// absolute URL; request headers and body (either may be null); the time-outs
// in ms; the answer's status, headers and body (the two lists may be null);
// how many requests redirects may take, the first included; the resolver's
// error when the host could not be found; the proxy or null. 1 when a final
// answer came, else 0 (status 310 when only redirects came).
using vorna_httpclient_fetch_fn = int (*)(const char* method, const char* url, vorna_nvlist* request_headers,
                                          const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                          uint32_t io_timeout_ms, uint16_t* status, vorna_nvlist* response_headers,
                                          vorna_string* response_body, uint32_t max_requests, uint32_t* error,
                                          const vorna_httpclient_proxy* proxy);
