// The host_id module: every virtual host built from the configuration
// carries the index it was configured at and the id of its host element.
// Persistent data, the control commands and the configuration errors find a
// host by its index; scripts see the id as "INSTANCE_ID".
#pragma once

#include <cstdint>

#include "control/module.h"

struct vorna_nvlist;
struct vorna_trans;
struct vorna_vhost;

// Kept in the host slot "hostid", from the host's pool.
struct vorna_hostid {
  uint32_t index_plus_one;  // 0 never occurs once set
  uint32_t id;              // read back as a signed value
};

extern const vorna_module vorna_hostid_module;

// Registers the host slot "hostid". 1 when the slot id is valid.
int vorna_hostid_install(vorna_slot_registry* const* schemas);
// Puts the "INSTANCE_ID" exporter on the host's CGI environment list.
int vorna_hostid_init(vorna_object* host);
// The slot's destructor: gives the record back to the host's pool.
void vorna_hostid_free(uint64_t value, vorna_object* host);

// Gives the host its number; the host builder calls it for every host
// before the modules' create routines run. 1 or 0.
int vorna_hostid_set(vorna_vhost* host, uint32_t index, uint32_t id);
// -1 for a host without a record.
int64_t vorna_hostid_get_index(vorna_vhost* host);
int64_t vorna_hostid_get_id(vorna_vhost* host);

// The hook on the CGI environment list (the extra pointer is the
// environment): adds "INSTANCE_ID" when the host's id is 0 or more.
uint32_t vorna_hostid_export_variable(vorna_trans* trans, void* environment);
