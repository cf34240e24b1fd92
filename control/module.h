// The module registry: every request-processing module plugs into the server
// process through one static descriptor, and the registry keeps copies of
// them in registration order. The runners call one kind of routine of every
// registered module of a level on one object, the server object (server
// level) or one virtual host (host level), walking the registry from the
// first module to the last; only the stop runner walks it backwards, so
// modules stop in the reverse of the order they started in.
//
// Per object the routines run as: create, configure (a host only when it is
// enabled), persist (reading), start, persist (writing, again and again),
// stop.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_conf_cursor;
struct vorna_mempool;
struct vorna_slot_registry;

enum : uint32_t {
  VORNA_MODULE_LEVEL_HOST = 0,
  VORNA_MODULE_LEVEL_SERVER = 1,
};

// Where the three slot registries stand in the row handed to the register
// routines.
enum : uint32_t {
  VORNA_MODULE_SCHEMA_SERVER = 0,
  VORNA_MODULE_SCHEMA_HOST = 1,
  VORNA_MODULE_SCHEMA_REQUEST = 2,
  VORNA_MODULE_SCHEMA_COUNT = 3,
};

// One module. The object is the server object for a server-level module and
// a virtual host for a host-level one. Routines answer 1 on success, 0 on
// failure; any routine may be null.
struct vorna_module {
  uint32_t level;
  const char* name;
  // Sets the module up on the object: slots, hook routines.
  int (*create)(vorna_object* object);
  // Registers the module's slot names; runs once, for every module, with
  // the server, host and request registries.
  int (*register_slots)(vorna_slot_registry* const* schemas);
  // The module's element under the server's or the host's configuration;
  // null when it has none.
  const char* section;
  // Reads the settings, the cursor standing inside the section.
  int (*configure)(vorna_object* object, vorna_conf_cursor* cursor);
  // Runs once the whole server is configured.
  int (*start)(vorna_object* object);
  // Reads or writes the module's persistent data, as the cursor's direction
  // says, the cursor standing inside the section.
  int (*persist)(vorna_object* object, vorna_conf_cursor* cursor);
  // restart is 1 when a new server process follows.
  void (*stop)(vorna_object* object, uint32_t restart);
};

// Makes a new, empty registry in the pool (a former one is dropped).
int vorna_module_registry_create(vorna_mempool* pool);
void vorna_module_registry_free();
uint32_t vorna_module_registry_count();
// A copy kept by the registry, lent; null past the end.
const vorna_module* vorna_module_registry_at(uint32_t index);

// Appends a copy of the descriptor. 0 with EINVAL for a descriptor without
// a name, ENOENT without a registry.
int vorna_module_register(const vorna_module* descriptor);

// The runners. Each stops at the first routine that fails, records
// "<what failed> of module <name>" on the cursor with severity 8 and the
// cursor's subject, and answers 0; the modules after it do not run.
int vorna_module_register_all(vorna_slot_registry* const* schemas, vorna_conf_cursor* cursor);
int vorna_module_create_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor);
// A module whose section is missing at the cursor's position is left out.
int vorna_module_configure_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor);
// Only modules that also have a create routine start.
int vorna_module_start_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor);
// A missing section reads as defaults and is made when writing.
int vorna_module_persist_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor);
// From the last module to the first; a module's failure stops nothing. 1.
int vorna_module_stop_all(vorna_object* object, uint32_t level, uint32_t restart);
