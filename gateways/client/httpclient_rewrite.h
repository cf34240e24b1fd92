// How an upstream's answer is made to name the client's side of the proxy:
// a location that points into the upstream below the remote prefix becomes
// the same place below the local prefix, and a cookie's domain and path are
// moved the same way.
#pragma once

#include <cstdint>
#include <string>

struct vorna_nvlist;

// What the answer is compared with, and where its paths move.
struct vorna_httpclient_rewrite_base {
  const char* host;           // as the upstream was named (an IPv6 literal in brackets)
  uint32_t scheme;            // VORNA_HTTPCLIENT_SCHEME_*
  uint32_t port;              // 0: the scheme's own
  const char* remote_prefix;  // null or empty: "/"
  const char* local_prefix;   // null or empty: "/"
};

// 1 with the new location (a path, without scheme or host) when the value
// names the compared host, scheme and port, or is a path, and its path lies
// under the remote prefix; 0 when it stays as it is.
int vorna_httpclient_map_location(const vorna_httpclient_rewrite_base* base, const char* value, std::string* out);
// 1 with the new Set-Cookie value when a Domain naming the compared host or
// a Path under the remote prefix was moved; 0 when it stays as it is (also
// whenever it has a Domain that was not moved). client_host is the client's
// Host header, port and all.
int vorna_httpclient_map_cookie(const vorna_httpclient_rewrite_base* base, const char* client_host, const char* value,
                                std::string* out);

// The first header of the name, rewritten in place when it maps. 1 or 0.
int vorna_httpclient_rewrite_location(vorna_nvlist* headers, const char* name,
                                      const vorna_httpclient_rewrite_base* base);
// Every Set-Cookie header, rewritten in place where it maps. 1 or 0.
int vorna_httpclient_rewrite_cookie(vorna_nvlist* headers, const vorna_httpclient_rewrite_base* base,
                                    const char* client_host);
