// The rpaf module (server level): trusted reverse proxies name the client.
// For a request whose peer lies in a proxy range, the first configured
// forwarded-host header present gives the request's host, and the last
// element of the first configured forwarded-for header present gives its
// client address, before the virtual host is chosen.
//
// The named client belongs to its request alone: a proxy carries many
// clients' requests over one keep-alive connection, so every request on it
// is checked against the proxy ranges with the proxy's own address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/module.h"
#include "modules/ipcontrol/iprange_list.h"

struct vorna_conf_cursor;
struct vorna_server;
struct vorna_trans;

// Kept in the server slot "rpaf"; read-only once configured.
struct vorna_rpaf_config {
  std::vector<std::string> host_headers;
  std::vector<std::string> for_headers;
  uint32_t enabled = 0;
  vorna_iprange_list proxies;
};

extern const vorna_module vorna_rpaf_module;

int vorna_rpaf_install(vorna_slot_registry* const* schemas);
int vorna_rpaf_init(vorna_object* server);
int vorna_rpaf_add_host_header(vorna_server* server, const char* name);
int vorna_rpaf_add_for_header(vorna_server* server, const char* name);
// 0 when the text is no IP range.
int vorna_rpaf_add_proxy(vorna_server* server, const char* range);
// "enabled" (a bad value is critical), "forwardedhostheaders/header",
// "forwardedforheaders/header", "proxies/allowed/ip"; the hook goes on
// VORNA_SERVER_HOOK_RECEIVED when enabled.
int vorna_rpaf_configure(vorna_object* server, vorna_conf_cursor* cursor);
uint32_t vorna_rpaf_handle(vorna_trans* trans, void* extra);
