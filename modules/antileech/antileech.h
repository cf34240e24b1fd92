// The antileech module: requests for protected paths whose "Referer" names
// a foreign host are refused, by a redirect when one is set, else with 403.
// A Referer naming the request's own host or an allowed name passes; with
// strict on, so must a request without a Referer.
#pragma once

#include <cstdint>

#include "control/module.h"
#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;

// Kept in the host slot "antileech".
struct vorna_antileech_config {
  vorna::ref<vorna_array> paths;     // path patterns (vorna_string)
  vorna::ref<vorna_string> redirect;  // null while none
  uint32_t strict = 0;
  vorna::ref<vorna_array> allowed;  // host-name patterns in their ASCII form
};

extern const vorna_module vorna_antileech_module;

int vorna_antileech_install(vorna_slot_registry* const* schemas);
// An empty record: no paths, no names, no redirect, strict off.
int vorna_antileech_init(vorna_object* host);
// Setters; each 0 when the host has no record.
int vorna_antileech_add_path(vorna_vhost* host, const char* text);
int vorna_antileech_add_allowed(vorna_vhost* host, const char* text);
int vorna_antileech_set_strict(vorna_vhost* host, uint32_t strict);
int vorna_antileech_set_redirect(vorna_vhost* host, const char* text);
// Reads "strict", "redirect", "paths/path" and "allowed/name"; the check
// goes on VORNA_HOST_HOOK_ACCESS when a path or a name was read.
int vorna_antileech_configure(vorna_object* host, vorna_conf_cursor* cursor);

// The host part of an "http://" or "https://" Referer (scheme in any case),
// up to the first ":" or "/"; null for any other text.
vorna_string* vorna_antileech_referer_host(const char* referer);
uint32_t vorna_antileech_check(vorna_trans* trans, void* extra);
