// The dirlist module: a request for a folder that no index file served is
// answered with a listing of its entries, rendered through the
// server-side-include engine from templates (the built-in page or the
// configured ones), or posted as a form to a listing script.
#pragma once

#include <cstdint>

#include "control/module.h"

struct vorna_array;
struct vorna_conf_cursor;
struct vorna_string;
struct vorna_trans;
struct vorna_vhost;

enum : uint32_t {
  VORNA_DIRLIST_OFF = 0,
  VORNA_DIRLIST_BUILT_IN = 1,  // also any value not named here
  VORNA_DIRLIST_TEMPLATES = 2,
  VORNA_DIRLIST_SCRIPT = 3,
};

// Kept in the host slot "dirlist", from the host's pool.
struct vorna_dirlist_settings {
  uint32_t enabled;
  uint32_t type;
  uint32_t scope_order;
  vorna_array* scope_allow;
  vorna_array* scope_deny;
  vorna_array* hidden;       // wildcard patterns of names
  vorna_string* media_type;  // of a templated listing; null for the default
  vorna_string* header;
  vorna_string* line;
  vorna_string* footer;
  vorna_string* script;  // URL of the listing script
};

extern const vorna_module vorna_dirlist_module;

// Registers the host slot "dirlist". 1 when the slot id is valid.
int vorna_dirlist_install(vorna_slot_registry* const* schemas);
// Settings with the listing off, scope order "ad" and empty lists.
int vorna_dirlist_init(vorna_object* host);
void vorna_dirlist_free(uint64_t value, vorna_object* host);
// Reads the host's "dirlist" section and registers the handler unless the
// type is 0.
int vorna_dirlist_configure(vorna_object* host, vorna_conf_cursor* cursor);

vorna_dirlist_settings* vorna_dirlist_settings_of(vorna_vhost* host);

// The content handler (VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_MIDDLE).
uint32_t vorna_dirlist_handle(vorna_trans* trans, void* extra);
