// The resdnld module serves files through expiring links. A link below an
// area's virtual path carries a token and a time:
//
//   <virtual>/<token>/<time>/<file path below the real folder>
//
// time: seconds since 1970 (UTC) in hexadecimal; the link is good while the
// current time is below time + the area's timeout. token: the lower-case
// hexadecimal MD5 of the secret, "/", the file path, the time text exactly
// as it stands in the link and, for an area limited by address, the
// client's address in its text form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/module.h"
#include "runtime/ipaddr.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;

struct vorna_resdnld_area {
  vorna::ref<vorna_string> virtual_path;  // a URL path without trailing "/"
  vorna::ref<vorna_string> real_folder;   // absolute, without trailing "/"
  vorna::ref<vorna_string> secret;
  uint32_t timeout;  // seconds
  uint32_t by_address;
};

// Kept in the host slot "resdnld"; the areas in configuration order.
struct vorna_resdnld_config {
  std::vector<vorna_resdnld_area> areas;
};

extern const vorna_module vorna_resdnld_module;

int vorna_resdnld_install(vorna_slot_registry* const* schemas);
int vorna_resdnld_init(vorna_object* host);
// The real folder is made absolute (relative to the current folder).
int vorna_resdnld_add_area(vorna_vhost* host, const char* virtual_path, const char* real_folder, const char* secret,
                           uint32_t timeout, uint32_t by_address);
// "areas/area" ("virtual", "real", "secret", "timeout", "byiplimit").
int vorna_resdnld_configure(vorna_object* host, vorna_conf_cursor* cursor);
// VORNA_HOST_HOOK_CHECK: HANDLED for every request below an area (404 for
// a malformed link, 403 for a bad token or path, 410 for an expired one).
uint32_t vorna_resdnld_handle(vorna_trans* trans, void* extra);

// The token of a link (address null unless the area is limited by address).
std::string vorna_resdnld_token(const char* secret, const char* file_path, const char* time_text,
                                const vorna_ipaddr_value* address);
