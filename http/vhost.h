// Virtual hosts: one site the server serves, with the names it answers to,
// the port and addresses it listens on, its document root, aliases, index
// files and MIME map, and the 14 hook lists into which modules plug.
//
// Hosts are configured on the main thread before the server serves them and
// are read without locks afterwards. Every operation on a null host fails
// with EINVAL.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/hook.h"
#include "http/types.h"
#include "runtime/datetime.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_recarray;
struct vorna_string;
struct vorna_trans;

enum : uint32_t {
  VORNA_VHOST_ENABLED = 1,
  VORNA_VHOST_LISTENING = 2,
  // A TLS host without SNI shares a listener that carries another
  // certificate.
  VORNA_VHOST_CERT_CONFLICT = 4,
  // Among nameless hosts it never displaces an earlier choice.
  VORNA_VHOST_FALLBACK = 8,
  VORNA_VHOST_AWAITING_CERT = 16,
};

// Flags 0xFFFFFFFF: what vorna_vhost_flags answers for no host.
constexpr uint32_t VORNA_VHOST_NO_FLAGS = 0xFFFFFFFFu;

constexpr const char* VORNA_VHOST_DEFAULT_TYPE = "application/octet-stream";

using vorna_vhost_stop_fn = void (*)(vorna_vhost* host);

struct vorna_vhost : vorna_object {
  vorna_array* names;  // strings; wildcard patterns, matched ignoring case
  vorna_hook_list* hooks[VORNA_HOST_HOOK_COUNT];
  vorna_datetime_record created;  // UTC
  uint32_t flags;
  vorna_tlsctx* tls;  // null for a plain host; the holder belongs to its TLS entry
  uint32_t sni;
  uint16_t port;                   // 0: any port
  vorna_recarray* bind_addresses;  // vorna_ipaddr_value records
  vorna_server* server;            // set when added to a server; not owned
  vorna_string* document_root;     // as configured
  vorna_string* absolute_root;     // absolute, no trailing "/"; empty when the root is
  vorna_array* index_files;        // strings, in their order
  uint32_t server_header;
  vorna_nvlist* aliases;     // virtual path -> absolute real path, specific before general
  vorna_nvlist* mime_types;  // extension -> media type; the first entry wins
  // Lookup index over mime_types, kept beside it by vorna_vhost_add_mime_type.
  struct vorna_vhost_mime_index* mime_index;
  vorna_string* default_type;
  vorna_vhost_stop_fn stop_routine;  // runs first when the host is destroyed
  vorna_string* id;                  // null while none
  uint32_t http2_disabled;
  // The administration console's own host: never anybody's fallback.
  uint32_t console;
};

vorna_vhost* vorna_vhost_create(vorna_mempool* pool, uint32_t flags, const char* name, uint16_t port, vorna_tlsctx* tls,
                                const char* document_root);

// Hook lists 0-13; 0 (add) or VORNA_HOOK_FAILED (run) with EINVAL for
// another number.
int vorna_vhost_add_hook(vorna_vhost* host, uint32_t number, uint32_t priority, vorna_hook_routine routine);
uint32_t vorna_vhost_run_hook(vorna_vhost* host, uint32_t number, vorna_trans* trans, void* extra);

int vorna_vhost_add_name(vorna_vhost* host, const char* name);
vorna_array* vorna_vhost_names(vorna_vhost* host);  // lent
// 1 when one of the names, as a wildcard pattern ignoring case, matches.
int vorna_vhost_matches_name(vorna_vhost* host, const char* name);

// "*" adds the IPv6 and then the IPv4 unspecified address.
int vorna_vhost_add_bind_address(vorna_vhost* host, const char* text);
int vorna_vhost_binds_address(vorna_vhost* host, const vorna_ipaddr_value* address);

int vorna_vhost_set_document_root(vorna_vhost* host, const char* path);
vorna_string* vorna_vhost_document_root(vorna_vhost* host, int absolute);  // lent
// Appends the file path of a URL path below the document root to out.
int vorna_vhost_map_path(vorna_vhost* host, const char* url_path, vorna_string* out);

int vorna_vhost_set_alias(vorna_vhost* host, const char* virtual_path, const char* real_path);
vorna_nvlist* vorna_vhost_aliases(vorna_vhost* host);  // lent
// Appends the file path to file_path; ENOENT when no alias covers the path.
// A null list means the host's own.
int vorna_vhost_map_alias(vorna_vhost* host, const char* url_path, vorna_nvlist* aliases, vorna_string* file_path,
                          vorna_string* virtual_path, vorna_string* real_path);

int vorna_vhost_add_index_file(vorna_vhost* host, const char* name);
vorna_array* vorna_vhost_index_files(vorna_vhost* host);  // lent

int vorna_vhost_add_mime_type(vorna_vhost* host, const char* extension, const char* media_type);
int vorna_vhost_set_default_type(vorna_vhost* host, const char* media_type);
// Lent; null when nothing is found and the default is not wanted.
vorna_string* vorna_vhost_mime_type(vorna_vhost* host, const char* extension, int use_default);
// The media type indexed for an extension (lent), or null without an error;
// *fits_header (may be null) tells whether the value was found fit for a
// header line when it was added, so that a response can take it unchecked.
vorna_string* vorna_vhost_find_mime_type(vorna_vhost* host, std::string_view extension, bool* fits_header);
vorna_string* vorna_vhost_mime_type_for_path(vorna_vhost* host, const char* path, int use_default);

int vorna_vhost_set_flags(vorna_vhost* host, uint32_t flags);
uint32_t vorna_vhost_flags(vorna_vhost* host);
uint16_t vorna_vhost_port(vorna_vhost* host);
int vorna_vhost_is_secure(vorna_vhost* host);
int vorna_vhost_set_sni(vorna_vhost* host, int on);
int vorna_vhost_set_http2(vorna_vhost* host, int enabled);
int vorna_vhost_set_console(vorna_vhost* host, int on);
int vorna_vhost_is_console(vorna_vhost* host);
int vorna_vhost_set_id(vorna_vhost* host, const char* text);
vorna_string* vorna_vhost_id(vorna_vhost* host);  // lent; null while none
int vorna_vhost_set_refresh_routine(vorna_vhost* host, vorna_vhost_stop_fn routine);
// ENOENT before the host was added to a server.
vorna_server* vorna_vhost_server(vorna_vhost* host);
vorna_string* vorna_vhost_signature(vorna_vhost* host);  // lent
