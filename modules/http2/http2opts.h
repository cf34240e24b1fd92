// The http2 module: chosen paths answer HTTP/2 clients with the stream
// error HTTP_1_1_REQUIRED, so that they ask again over HTTP/1.1 (scripts
// that write their own response head, "nph-" ones, by default). HTTP/1.x
// requests are never touched.
#pragma once

#include <cstdint>

#include "control/module.h"
#include "runtime/array.h"
#include "runtime/object.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;

// Kept in the host slot "http2": path patterns that require HTTP/1.1.
struct vorna_http2opts {
  vorna::ref<vorna_array> patterns;
};

// The pattern used when the section names none.
constexpr const char* VORNA_HTTP2OPTS_DEFAULT_PATTERN = "*/nph-*";

extern const vorna_module vorna_http2opts_module;

int vorna_http2opts_install(vorna_slot_registry* const* schemas);
int vorna_http2opts_init(vorna_object* host);
// "disabled" (yes: nothing is read nor checked), then "http11required/allow".
int vorna_http2opts_configure(vorna_object* host, vorna_conf_cursor* cursor);
int vorna_http2opts_add(vorna_vhost* host, const char* pattern);
// VORNA_HOST_HOOK_CHECK: FINISH with the stream marked for the reset when
// an HTTP/2 request's path matches.
uint32_t vorna_http2opts_check(vorna_trans* trans, void* extra);
