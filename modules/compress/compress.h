// The compress and compress_server modules: gzip compression of response
// bodies on the fly. The host-level module decides per response, before its
// head is built, whether to compress (method, protocol version, status,
// codings the client accepts, old browsers, media type, path scope), sets
// the headers, and deflates the body in the host's output filters; both
// keep counters of what they compressed, which persist across restarts and
// reach scripts as "X_VORNA_STATS_" variables.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "control/module.h"

struct vorna_array;
struct vorna_server;
struct vorna_trans;
struct vorna_vhost;

// The server's counters, summed over all hosts.
struct vorna_compress_counters {
  uint64_t total;       // responses compressed to their end
  uint64_t original;    // bytes given to the compressor
  uint64_t compressed;  // bytes it produced, gzip header and trailer included
};

// A host's settings and counters, from the host's pool.
struct vorna_compress_host {
  uint32_t order;           // scope order, VORNA_SCOPE_ALLOW_DENY at first
  vorna_array* deny;        // scope patterns
  vorna_array* allow;
  vorna_array* mime_types;  // vorna_mediatype patterns that may be compressed
  uint32_t level;           // zlib level 0-9; 0: the host never compresses
  uint32_t errorpages;      // statuses 400 and above compressed too
  uint64_t total;
  uint64_t original;
  uint64_t compressed;
};

// One response's stream, in the request slot "compress".
struct vorna_compress_request {
  uint32_t started;
  z_stream stream;  // its memory comes from the transaction's pool
};

extern const vorna_module vorna_compress_module;
extern const vorna_module vorna_compress_server_module;

int vorna_compress_server_init(vorna_object* server);
int vorna_compress_server_install(vorna_slot_registry* const* schemas);
int vorna_compress_server_configure(vorna_object* server, vorna_conf_cursor* cursor);
int vorna_compress_server_persist(vorna_object* server, vorna_conf_cursor* cursor);
int vorna_compress_init(vorna_object* host);
int vorna_compress_install(vorna_slot_registry* const* schemas);
int vorna_compress_configure(vorna_object* host, vorna_conf_cursor* cursor);
int vorna_compress_persist(vorna_object* host, vorna_conf_cursor* cursor);

// VORNA_HOST_HOOK_PREHEADERS: decides and, when compressing, sets up the
// stream and the headers.
uint32_t vorna_compress_decide(vorna_trans* trans, void* extra);
// VORNA_HOST_HOOK_FILTER, ahead of the chunked coding.
uint32_t vorna_compress_filter(vorna_trans* trans, void* chain);
// VORNA_HOST_HOOK_CGIENV: the host's and the server's counters.
uint32_t vorna_compress_export_variables(vorna_trans* trans, void* environment);

// Whether an Accept-Encoding value admits gzip: some coding naming gzip
// whose quality is not 0.
bool vorna_compress_accepts_gzip(const char* accept_encoding);

// For the console.
int vorna_compress_get_host_stats(vorna_vhost* host, vorna_compress_host* out);
int vorna_compress_get_server_stats(vorna_server* server, vorna_compress_counters* out);
void vorna_compress_reset_host_stats(vorna_vhost* host);
void vorna_compress_reset_server_stats(vorna_server* server);
