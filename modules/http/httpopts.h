// The http module: a host's configuration adjusts the engine per path. It
// refuses PATH_INFO on chosen paths, forces HTTPS on chosen paths, sets
// configured response headers, switches byte ranges and conditional
// requests off, writes expiration headers, and limits request bodies
// (decoding chunked ones first when asked). A host without the module's
// section gets none of this; its chunked bodies are still framed by the
// engine, which reads and drops whatever a handler left unread.
#pragma once

#include <cstdint>
#include <vector>

#include "control/module.h"
#include "runtime/array.h"
#include "runtime/mediatype.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;

struct vorna_httpopts_header {
  vorna::ref<vorna_string> path;
  vorna::ref<vorna_string> name;
  vorna::ref<vorna_string> value;
};

struct vorna_httpopts_body {
  vorna::ref<vorna_string> path;
  uint32_t dechunk;
  uint64_t max_decoded_length;  // bytes; 0 no limit
  uint64_t max_length;          // bytes; 0 no limit
};

struct vorna_httpopts_expire_rule {
  vorna::ref<vorna_string> path;
  vorna::ref<vorna_mediatype> media_type;  // a pattern
  uint32_t base_is_modification;           // 0: the time of access
  uint32_t delta;                          // seconds
};

// Kept in the host slot "http"; read-only once configured. The pattern
// lists hold vorna_string path patterns.
struct vorna_httpopts {
  vorna::ref<vorna_array> range_exclusions;
  vorna::ref<vorna_array> conditional_exclusions;
  vorna::ref<vorna_array> pathinfo_exclusions;
  std::vector<vorna_httpopts_header> headers;
  std::vector<vorna_httpopts_body> body_restrictions;
  vorna::ref<vorna_array> unsecure;
  uint16_t https_port = 0;  // of the host's TLS twin; 0 none
  std::vector<vorna_httpopts_expire_rule> expirations;
};

// Without a matching restriction: decoded, at most 4 MiB decoded, any
// length otherwise.
constexpr uint64_t VORNA_HTTPOPTS_DEFAULT_DECODED = 4194304;

extern const vorna_module vorna_httpopts_module;

int vorna_httpopts_install(vorna_slot_registry* const* schemas);
// The host's record, or null.
vorna_httpopts* vorna_httpopts_of(vorna_vhost* host);
int vorna_httpopts_init(vorna_object* host);
int vorna_httpopts_configure(vorna_object* host, vorna_conf_cursor* cursor);
// The port forced-HTTPS redirects name; the host builder gives a plain host
// its TLS twin's. 1, also for a host without the record.
int vorna_httpopts_set_https_port(vorna_vhost* host, uint16_t port);

// Entries, as the configuration adds them (1 or 0).
int vorna_httpopts_add_range_exclusion(vorna_vhost* host, const char* path);
int vorna_httpopts_add_conditional_exclusion(vorna_vhost* host, const char* path);
int vorna_httpopts_add_pathinfo_exclusion(vorna_vhost* host, const char* path);
int vorna_httpopts_add_unsecure(vorna_vhost* host, const char* path);
int vorna_httpopts_add_header(vorna_vhost* host, const char* path, const char* name, const char* value);
int vorna_httpopts_add_body_restriction(vorna_vhost* host, const char* path, uint32_t dechunk,
                                        uint64_t max_decoded_length, uint64_t max_length);
int vorna_httpopts_add_expiration(vorna_vhost* host, const char* path, const char* media_type,
                                  uint32_t base_is_modification, uint32_t delta);

// The hooks.
uint32_t vorna_httpopts_deny_pathinfo(vorna_trans* trans, void* extra);
uint32_t vorna_httpopts_expiration(vorna_trans* trans, void* options);
uint32_t vorna_httpopts_custom_headers(vorna_trans* trans, void* extra);
uint32_t vorna_httpopts_check_body(vorna_trans* trans, void* extra);
uint32_t vorna_httpopts_force_https(vorna_trans* trans, void* extra);
// Phase 1 of the expiration hook: "Expires" and "Cache-Control" from the
// first rule that matches the path and the media type.
void vorna_httpopts_apply_expiration(vorna_trans* trans, const char* media_type);
