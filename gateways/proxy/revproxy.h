// The revproxy module: local URL prefixes of a virtual host forwarded to
// upstream HTTP or HTTPS servers. A request whose path lies under a rule's
// local path goes to the rule's upstream with the rest of its path after
// the rule's remote path; the answer comes back with its locations and
// cookies moved back under the local path. The routine runs on
// VORNA_HOST_HOOK_CHECK, after the access decisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/module.h"

struct vorna_conf_cursor;
struct vorna_nvlist;
struct vorna_string;
struct vorna_trans;
struct vorna_vhost;

struct vorna_revproxy_rule {
  vorna_string* local_path;   // "/" when empty
  vorna_string* remote_path;  // "/" when empty
  vorna_string* remote_host;  // address literal or host name
  uint32_t remote_port;
  uint32_t secure;
  uint32_t fix_cookies;
  uint32_t fix_locations;
  uint32_t preserve_host_header;
  vorna_nvlist* extra_headers;  // null until the rule's first header
  // A request for exactly the local path is redirected to it with "/".
  uint32_t redirect_bare_prefix;
  uint32_t io_timeout;          // ms
  uint32_t connection_timeout;  // ms
};

extern const vorna_module vorna_revproxy_module;

// The host's rule array, empty, in its "revproxy" slot.
int vorna_revproxy_create(vorna_object* host);
int vorna_revproxy_register(vorna_slot_registry* const* schemas);
// Reads "rules/rule" elements (cursor inside "revproxy") and, when any
// rule or header was read, puts vorna_revproxy_handle on host list 2.
int vorna_revproxy_configure(vorna_object* host, vorna_conf_cursor* cursor);
int vorna_revproxy_start(vorna_object* host);

int vorna_revproxy_add_rule(vorna_vhost* host, const char* local_path, const char* remote_host, uint32_t remote_port,
                            uint32_t secure, const char* remote_path, uint32_t fix_cookies, uint32_t fix_locations,
                            uint32_t preserve_host_header, uint32_t connection_timeout_ms, uint32_t io_timeout_ms);
// Adds an extra request header to the host's last rule.
int vorna_revproxy_add_header(vorna_vhost* host, const char* name, const char* value);
// The host's rules (lent), or null.
const vorna_revproxy_rule* vorna_revproxy_rule_at(vorna_vhost* host, uint32_t index);

// The first rule, in configuration order, whose local path lies over the
// path; null for none.
const vorna_revproxy_rule* vorna_revproxy_match(vorna_vhost* host, std::string_view path);
// The path to ask the upstream for.
std::string vorna_revproxy_remote_path(const vorna_revproxy_rule* rule, std::string_view path);

// Host list 2: CONTINUE for a path no rule covers, HANDLED once answered,
// FINISH when a 101 met an HTTP/2 stream, ABORT when the upstream's body
// broke off after the client had its head.
uint32_t vorna_revproxy_handle(vorna_trans* trans, void* extra);
