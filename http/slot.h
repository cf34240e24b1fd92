// Slot registries: the names under which modules keep private data on the
// server, on each virtual host and on each transaction. A registry is the
// attribute schema of the objects of its level; it hands out the slot ids
// and remembers the routine that frees a slot's value.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/object.h"

struct vorna_mempool;
struct vorna_recarray;
struct vorna_string;

struct vorna_slot_record {
  vorna_string* name;
  uint32_t id;
  uint32_t hash;                     // vorna_string_hash of the name
  vorna_slot_destroy_fn destructor;  // may be null
};

struct vorna_slot_registry : vorna_attribute_schema {
  vorna_recarray* entries;  // vorna_slot_record, in id order
  uint32_t next_id;
};

vorna_slot_registry* vorna_slot_registry_create(vorna_mempool* pool, uint32_t flags);
// New id (1, 2, 3 ... in registration order), or -1: EINVAL for a null
// registry or name, EEXIST for a name already registered.
int64_t vorna_slot_register(vorna_slot_registry* registry, const char* name, vorna_slot_destroy_fn destructor);
// Id of the name (compared case-sensitively), or -1 with EINVAL or ENOENT.
int64_t vorna_slot_find(const vorna_slot_registry* registry, const char* name);
// The slot's destroy routine or null; ERANGE for an unknown id.
vorna_slot_destroy_fn vorna_slot_destructor(const vorna_slot_registry* registry, uint32_t id);
int vorna_slot_exists(const vorna_slot_registry* registry, uint32_t id);

namespace vorna {

// A module's slot: registered once per process, then read by every object
// of its level. Objects whose schema lacks it read null.
class module_slot {
 public:
  // 1 when the registry handed out an id.
  int install(vorna_slot_registry* registry, const char* name, vorna_slot_destroy_fn destructor) {
    int64_t id = vorna_slot_register(registry, name, destructor);
    id_.store(id, std::memory_order_relaxed);
    return id >= 0 ? 1 : 0;
  }
  template <class T>
  T* get(vorna_object* owner) const {
    int64_t id = id_.load(std::memory_order_relaxed);
    if (!owner || id < 0) return nullptr;
    return reinterpret_cast<T*>(vorna_object_get_attribute(owner, uint32_t(id)));
  }
  // Stores the value; a value the slot held goes through its destructor.
  int set(vorna_object* owner, const void* value) const {
    int64_t id = id_.load(std::memory_order_relaxed);
    if (!owner || id < 0) return 0;
    return vorna_object_set_attribute(owner, uint32_t(id), reinterpret_cast<uint64_t>(value));
  }

 private:
  std::atomic<int64_t> id_{-1};
};

}  // namespace vorna
