/*
 * Keeps named slots in an append-only record array and answers lookups by name through a linear
 * scan or by id through direct indexing. Creation installs a table of operations, so code holding
 * just the base schema reaches the same lookups through thin adapters. Registration relies on the
 * name lookup to refuse duplicates, and on ids advancing in step with the array. The registry owns
 * the array, and its records own their name strings.
 */
#include "http/slot.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

void destroy_record(void* record) {
  auto* slot = static_cast<vorna_slot_record*>(record);
  if (slot->name) vorna_object_release(std::exchange(slot->name, nullptr));
}

uint32_t visit_record(void* record, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_slot_record*>(record)->name, visitor, argument);
}

void destroy_registry(vorna_object* object) {
  auto* registry = static_cast<vorna_slot_registry*>(object);
  if (registry->entries) vorna_object_release(std::exchange(registry->entries, nullptr));
}

uint32_t visit_registry(vorna_object* object, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_slot_registry*>(object)->entries, visitor, argument);
}

// Slots are never removed and ids count from 1, so id n sits at index n-1.
const vorna_slot_record* record_of(const vorna_slot_registry* registry, uint32_t id) {
  // Id 0 must be refused first, since id - 1 would wrap to the largest uint32_t. With three
  // entries, ids 1 to 3 map to indexes 0 to 2, and 4 gives null.
  if (id == 0 || id > vorna_recarray_count(registry->entries)) return nullptr;
  return vorna_recarray_at<vorna_slot_record>(registry->entries, id - 1);
}

// The downcast holds because slot_schema_ops, the table leading here, is installed just on objects
// created as vorna_slot_registry.
const vorna_slot_registry* registry_of(const vorna_attribute_schema* schema) {
  return static_cast<const vorna_slot_registry*>(schema);
}

int schema_exists(const vorna_attribute_schema* schema, uint32_t id) {
  return vorna_slot_exists(registry_of(schema), id);
}

vorna_slot_destroy_fn schema_destructor(const vorna_attribute_schema* schema, uint32_t id) {
  return vorna_slot_destructor(registry_of(schema), id);
}

int64_t schema_find(const vorna_attribute_schema* schema, const char* name) {
  return vorna_slot_find(registry_of(schema), name);
}

constexpr vorna_attribute_schema_ops slot_schema_ops{schema_exists, schema_destructor, schema_find};

}  // namespace

vorna_slot_registry* vorna_slot_registry_create(vorna_mempool* pool, uint32_t flags) {
  auto* registry = vorna_object_create_as<vorna_slot_registry>(pool, flags);
  if (!registry) return nullptr;
  registry->ops = &slot_schema_ops;
  registry->next_id = 1;
  registry->entries =
      vorna_recarray_create(pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_slot_record), destroy_record, visit_record);
  if (!registry->entries || !vorna_object_set_destructor(registry, destroy_registry, visit_registry)) {
    vorna_object_release(registry);
    return nullptr;
  }
  return registry;
}

int64_t vorna_slot_register(vorna_slot_registry* registry, const char* name, vorna_slot_destroy_fn destructor) {
  if (!registry || !name) return vorna_fail(EINVAL), -1;
  if (vorna_slot_find(registry, name) >= 0) return vorna_fail(EEXIST), -1;
  auto name_copy = vorna::ref<vorna_string>::adopt(vorna_string_create(registry->pool, VORNA_OBJECT_UNTRACKED, name));
  if (!name_copy) return -1;
  vorna_slot_record record{name_copy.get(), registry->next_id, vorna_string_hash(name), destructor};
  if (!vorna_recarray_append(registry->entries, &record)) return -1;
  // The record owns the string once it is in the array, and destroy_record releases it. Until then
  // name_copy holds it, so a failed append frees the copy.
  name_copy.release();
  // The id advances only after a successful append. A failure therefore uses up no id, and id n
  // stays at index n-1.
  return registry->next_id++;
}

int64_t vorna_slot_find(const vorna_slot_registry* registry, const char* name) {
  if (!registry || !name) return vorna_fail(EINVAL), -1;
  uint32_t hash = vorna_string_hash(name);
  std::string_view wanted(name);
  for (uint32_t i = 0, n = vorna_recarray_count(registry->entries); i < n; ++i) {
    const auto* slot = vorna_recarray_at<vorna_slot_record>(registry->entries, i);
    // The hash cheaply rejects other names; the text comparison settles collisions.
    if (slot->hash == hash && vorna_string_view(slot->name) == wanted) return slot->id;
  }
  return vorna_fail(ENOENT), -1;
}

vorna_slot_destroy_fn vorna_slot_destructor(const vorna_slot_registry* registry, uint32_t id) {
  if (!registry) return vorna_fail(EINVAL), nullptr;
  const vorna_slot_record* slot = record_of(registry, id);
  if (!slot) return vorna_fail(ERANGE), nullptr;
  // Null here means a slot registered without a routine; the error code tells it from an unknown
  // id.
  return slot->destructor;
}

int vorna_slot_exists(const vorna_slot_registry* registry, uint32_t id) {
  return registry && record_of(registry, id) ? 1 : 0;
}
