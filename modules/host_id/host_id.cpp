/*
 * Keeps a configured index and id with each virtual host and gives the id to scripts as an
 * environment variable. Install must come first, since storing a number needs the slot id it
 * registers. Setting allocates a record in the host's pool and hands it to the slot, whose
 * destructor frees it. The readers answer -1 when no record is found, and the exporter relies on
 * that to stay silent.
 */
#include "modules/host_id/host_id.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "http/hook.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"

namespace {

constexpr const char* slot_name = "hostid";

// Registered once per process, read by every host afterwards.
std::atomic<int64_t> slot_id{-1};

// Null before install, for a null host and for a host that was never given a number.
vorna_hostid* record_of(vorna_vhost* host) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return nullptr;
  return reinterpret_cast<vorna_hostid*>(vorna_object_get_attribute(host, uint32_t(id)));
}

}  // namespace

int vorna_hostid_install(vorna_slot_registry* const* schemas) {
  vorna_slot_registry* hosts = schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr;
  int64_t id = vorna_slot_register(hosts, slot_name, vorna_hostid_free);
  // A negative id is stored too, which makes setting fail with ENOENT and reading answer -1.
  slot_id.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

// The exporter is hooked in whether or not the host has an id; it decides that itself on each
// call.
int vorna_hostid_init(vorna_object* host) {
  return vorna_vhost_add_hook(static_cast<vorna_vhost*>(host), VORNA_HOST_HOOK_CGIENV, VORNA_HOOK_PRIORITY_LAST,
                              vorna_hostid_export_variable);
}

void vorna_hostid_free(uint64_t value, vorna_object* host) {
  if (value && host) vorna_mempool_free(host->pool, reinterpret_cast<void*>(value));
}

int vorna_hostid_set(vorna_vhost* host, uint32_t index, uint32_t id) {
  int64_t slot = slot_id.load(std::memory_order_relaxed);
  if (!host) return vorna_fail(EINVAL);
  if (slot < 0) return vorna_fail(ENOENT);
  auto* record = static_cast<vorna_hostid*>(vorna_mempool_alloc(host->pool, sizeof(vorna_hostid)));
  if (!record) return vorna_fail(ENOMEM);
  record->index_plus_one = index + 1;
  record->id = id;
  // On success the record belongs to the slot. On failure it is freed here, since the slot did not
  // take it.
  if (vorna_object_set_attribute(host, uint32_t(slot), reinterpret_cast<uint64_t>(record))) return 1;
  vorna_mempool_free(host->pool, record);
  return 0;
}

int64_t vorna_hostid_get_index(vorna_vhost* host) {
  vorna_hostid* record = record_of(host);
  // Widened before the subtraction so that the result is signed: a stored 1 gives index 0.
  return record ? int64_t(record->index_plus_one) - 1 : -1;
}

int64_t vorna_hostid_get_id(vorna_vhost* host) {
  vorna_hostid* record = record_of(host);
  // Read as signed, so a stored 4294967295 comes back as -1, the same answer as for no record.
  return record ? int64_t(int32_t(record->id)) : -1;
}

uint32_t vorna_hostid_export_variable(vorna_trans* trans, void* environment) {
  int64_t id = trans ? vorna_hostid_get_id(trans->vhost) : -1;
  // Id 0 is exported; negative ids are not.
  if (id >= 0 && environment) {
    // Every script's environment gets it: no format parse.
    char text[16];
    // An int32_t needs at most 11 characters, sign included. No closing zero is written, so the
    // length is passed on: 12 gives "12" and 2.
    char* end = std::to_chars(text, text + sizeof text, int32_t(id)).ptr;
    constexpr std::string_view name = "INSTANCE_ID";
    vorna_nvlist_add_bytes(static_cast<vorna_nvlist*>(environment), name.data(), name.size(), text,
                           uint64_t(end - text));
  }
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_hostid_module = {
    VORNA_MODULE_LEVEL_HOST, "host_id", vorna_hostid_init, vorna_hostid_install, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};
