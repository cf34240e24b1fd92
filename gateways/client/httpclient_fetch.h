// Outgoing requests whose answers are kept in memory: one request
// (perform), one request by absolute URL, and a fetch that follows
// redirects. Nothing here names the server's transactions: a caller below
// the gateways (the ACME client) takes vorna_httpclient_fetch as a
// vorna_httpclient_fetch_fn (http/outgoing.h) from the server body.
//
// Results: 1 when an answer was obtained; 0 when the request failed (*error
// set when the host could not be resolved) or, for a fetch, when every
// request was answered by a redirect (*status then 310).
#pragma once

#include <cstdint>
#include <type_traits>

#include "http/outgoing.h"

struct vorna_nvlist;
struct vorna_string;

// The status of a fetch that met only redirects.
constexpr uint16_t VORNA_HTTPCLIENT_REDIRECT_LOOP = 310;

// request_headers (may be null) are added to the request; response_headers
// and response_body (either may be null) receive the answer.
int vorna_httpclient_perform(const char* method, const char* host, uint32_t port, uint32_t secure, const char* path,
                             const char* query, vorna_nvlist* request_headers, const void* body, uint64_t body_length,
                             uint32_t connect_timeout_ms, uint32_t io_timeout_ms, uint16_t* status,
                             vorna_nvlist* response_headers, vorna_string* response_body, uint32_t* error,
                             const vorna_httpclient_proxy* proxy);
// The URL's scheme ("https" means TLS), host, port (443 or 80 when absent),
// percent-decoded path (UTF-8, from "/") and query.
int vorna_httpclient_perform_url(const char* method, const char* url, vorna_nvlist* request_headers, const void* body,
                                 uint64_t body_length, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                 uint16_t* status, vorna_nvlist* response_headers, vorna_string* response_body,
                                 uint32_t* error, const vorna_httpclient_proxy* proxy);
// Up to max_requests requests (the first included), following 301, 302,
// 303, 307 and 308 to an absolute Location (302 and 303 turn any method but
// HEAD into GET); headers and body go with every request. The I/O time-out
// also bounds connecting.
int vorna_httpclient_fetch(const char* method, const char* url, vorna_nvlist* request_headers, const void* body,
                           uint64_t body_length, uint32_t connect_timeout_ms, uint32_t io_timeout_ms, uint16_t* status,
                           vorna_nvlist* response_headers, vorna_string* response_body, uint32_t max_requests,
                           uint32_t* error, const vorna_httpclient_proxy* proxy);

static_assert(std::is_same_v<decltype(&vorna_httpclient_fetch), vorna_httpclient_fetch_fn>,
              "the routine handed to callers below the gateways");
