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

// A module's record of each server or host kept in a module_slot: the
// module's own C++ object, made with new and deleted by the slot's
// destructor with its owner. An owner whose schema is not the registry the
// slot was installed in (a registry made again, as tests do, where the id
// may name another module's slot) has no record here.
template <class Record>
class module_record_slot {
 public:
  // Registers the name in the registry (the server's or the hosts' one of
  // the three the register routines receive); false without a valid id.
  bool install(vorna_slot_registry* registry, const char* name) {
    bool installed = slot_.install(registry, name, destroy) == 1;
    schema_.store(installed ? registry : nullptr, std::memory_order_relaxed);
    return installed;
  }
  // The owner's record, or null when it has none.
  Record* of(vorna_object* owner) const { return belongs(owner) ? slot_.get<Record>(owner) : nullptr; }
  // Hands the record to the owner; on failure it is deleted here.
  bool adopt(vorna_object* owner, Record* record) const {
    if (belongs(owner) && slot_.set(owner, record)) return true;
    delete record;
    return false;
  }

 private:
  bool belongs(const vorna_object* owner) const {
    const vorna_attribute_schema* schema = schema_.load(std::memory_order_relaxed);
    return owner && schema && owner->schema == schema;
  }
  static void destroy(uint64_t value, vorna_object*) { delete reinterpret_cast<Record*>(value); }
  module_slot slot_;
  std::atomic<const vorna_attribute_schema*> schema_{nullptr};
};

}  // namespace vorna
