#include "modules/stats/monitoring.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/conn.h"
#include "http/filter.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/string.h"

namespace {

vorna::module_slot request_slot;

vorna_monitoring_record* record_of(vorna_trans* trans) { return request_slot.get<vorna_monitoring_record>(trans); }

vorna_monitoring_record* make_record(vorna_trans* trans) {
  auto* record = static_cast<vorna_monitoring_record*>(vorna_mempool_alloc(trans->pool, sizeof(vorna_monitoring_record)));
  if (!record) return nullptr;
  *record = vorna_monitoring_record{};
  if (request_slot.set(trans, record)) return record;
  vorna_mempool_free(trans->pool, record);
  return nullptr;
}

// The texts as one block of copies in the transaction's pool: a request
// reads them in place, and the record must not see what later stages make
// of them. The block it replaces goes (the caller holds the lock readers
// take).
bool keep_texts(vorna_trans* trans, vorna_monitoring_record* record, std::string_view host) {
  std::string_view uri = vorna_string_view(trans->uri), method = vorna_string_view(trans->method_text);
  auto* block = static_cast<char*>(vorna_mempool_alloc(trans->pool, host.size() + uri.size() + method.size() + 1));
  if (!block) return false;
  vorna_mempool_free(trans->pool, std::exchange(record->text_block, block));
  auto copy = [&block](std::string_view text) {
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    std::string_view kept(block, text.size());
    block += text.size();
    return kept;
  };
  record->host = copy(host);
  record->uri = copy(uri);
  record->method = copy(method);
  return true;
}

std::atomic_ref<uint32_t> status_of(vorna_monitoring_record* record) {
  return std::atomic_ref<uint32_t>(record->status);
}

std::atomic_ref<uint64_t> bytes_of(vorna_monitoring_record* record) { return std::atomic_ref<uint64_t>(record->bytes); }

// Once for every piece of the body: a record made already takes the two
// words without the connection's lock. Making one (a request answered
// before its start was noted) sets the slot, which readers look up under
// the lock.
void note_bytes(vorna_trans* trans, uint64_t length) {
  vorna_monitoring_record* record = record_of(trans);
  bool made_here = !record;
  if (made_here && !(record = vorna_monitoring_get(trans))) return;
  status_of(record).store(trans->status, std::memory_order_relaxed);
  bytes_of(record).store(bytes_of(record).load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
  if (made_here) vorna_monitoring_release(trans, record);
}

int always_passes(vorna_trans*) { return 1; }

}  // namespace

int vorna_monitoring_init(vorna_object*) { return 1; }

int vorna_monitoring_install(vorna_slot_registry* const* schemas) {
  return request_slot.install(schemas ? schemas[VORNA_MODULE_SCHEMA_REQUEST] : nullptr, "monitoring",
                              vorna_monitoring_free);
}

int vorna_monitoring_configure(vorna_object*, vorna_conf_cursor*) { return 1; }

void vorna_monitoring_free(uint64_t value, vorna_object* trans) {
  auto* record = reinterpret_cast<vorna_monitoring_record*>(value);
  if (!record) return;
  vorna_mempool_free(trans ? trans->pool : nullptr, record->text_block);
  vorna_mempool_free(trans ? trans->pool : nullptr, record);
}

int vorna_monitoring_attach(vorna_server* server) {
  const vorna_stage_bypass bypass{vorna_monitoring_output, always_passes, note_bytes};
  return vorna_server_add_hook(server, VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_FIRST,
                               vorna_monitoring_request_start) &&
         vorna_server_add_hook(server, VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST, vorna_monitoring_output) &&
         vorna_server_add_stage_bypass(server, &bypass);
}

// A record is made under the lock, so that the live view finds none or
// one that its maker has filled in.
vorna_monitoring_record* vorna_monitoring_get(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  vorna_conn* conn = trans->conn;
  if (conn && !vorna_object_lock(conn)) return nullptr;
  vorna_monitoring_record* record = record_of(trans);
  if (!record && !(record = make_record(trans)) && conn) vorna_object_unlock(conn);
  return record;
}

void vorna_monitoring_progress(vorna_monitoring_record* record, uint32_t* status, uint64_t* bytes) {
  *status = record ? status_of(record).load(std::memory_order_relaxed) : 0;
  *bytes = record ? bytes_of(record).load(std::memory_order_relaxed) : 0;
}

void vorna_monitoring_release(vorna_trans* trans, vorna_monitoring_record* record) {
  if (!trans || !record) return;
  vorna_conn* conn = trans->conn;
  if (conn) vorna_object_unlock(conn);
}

uint32_t vorna_monitoring_request_start(vorna_trans* trans, void*) {
  if (!trans || vorna_trans_is_internal(trans)) return VORNA_HOOK_CONTINUE;
  vorna_monitoring_record* record = vorna_monitoring_get(trans);
  if (!record) return VORNA_HOOK_CONTINUE;
  // The request's own strings are read in place: this thread is the one
  // that changes them.
  auto host = vorna::ref<vorna_string>::adopt(vorna_trans_host_name(trans));
  if (!keep_texts(trans, record, vorna_string_view(host.get()))) record->host = record->uri = record->method = {};
  record->start_time = trans->start_time;
  vorna_monitoring_release(trans, record);
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_monitoring_output(vorna_trans* trans, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  if (!chain) return VORNA_HOOK_CONTINUE;
  vorna_filter_buffer* input = chain->stage_input;
  bool has_bytes = input->data && input->length != VORNA_FILTER_END_OF_BODY;
  uint32_t length = input->length;
  vorna_filter_buffer_pass(input, chain->stage_output);
  // The head passes the filters too; only what follows it is body.
  if (has_bytes && trans && !vorna_trans_is_internal(trans) && trans->head_sent) note_bytes(trans, length);
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_monitoring_module = {
    VORNA_MODULE_LEVEL_SERVER, "monitoring", vorna_monitoring_init, vorna_monitoring_install, "monitoring",
    vorna_monitoring_configure, nullptr, nullptr, nullptr,
};
