/*
 * Counts finished responses by total, errors, type and bytes, in one record for the host that
 * answered and one for the whole server, and tracks how long each has been up. The log hook feeds
 * both records. To keep threads apart, each adds to a stripe of the record, and readers sum the
 * plain field and all the stripes. Module init makes the records and hangs them in slots whose
 * destructor frees them, and the persist routines carry totals and uptime across configuration
 * writes and reads. The CGI hook and the getters work on copies that already hold the summed
 * totals.
 */
#include "modules/stats/stats.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "control/conf_cursor.h"
#include "http/cgienv.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/ascii.h"
#include "runtime/clock.h"
#include "runtime/counter.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

// Milliseconds cut to 32 bits, so the value wraps after about 49.7 days: compare by unsigned
// difference, not by size.
std::atomic<uint32_t> vorna_stats_last_response_ms{0};

namespace {

// These values index counter_fields, the stripes' counts and the names in persist, so a new
// counter needs an entry in each at the same position. counter_count also stands for "no counter"
// in response_kind.
enum counter_id : uint32_t { total_id, error_id, html_id, image_id, notmodified_id, bytes_id, counter_count };

constexpr uint64_t vorna_stats::*counter_fields[counter_count] = {
    &vorna_stats::total, &vorna_stats::error, &vorna_stats::html,
    &vorna_stats::image, &vorna_stats::notmodified, &vorna_stats::bytes,
};

constexpr uint32_t stripe_count = 16;

}  // namespace

// Six 8-byte counts take 48 bytes; the alignment pads a stripe to 64, so neighbouring stripes
// never lie in the same 64-byte line.
struct alignas(64) vorna_stats_stripe {
  uint64_t counts[counter_count];
};

namespace {

// Threads take the stripes in turn as they count their first response.
uint32_t own_stripe() {
  static std::atomic<uint32_t> next{0};
  // Fixed for the life of the thread. The seventeenth thread to count gets stripe 0 again, so a
  // stripe may have several writers and additions still go through vorna_counter_add.
  thread_local const uint32_t index = next.fetch_add(1, std::memory_order_relaxed) % stripe_count;
  return index;
}

// The plain field holds what was last stored, the stripes what was added since. With other threads
// counting, the sum is no snapshot: an addition made during the loop may or may not be in it.
uint64_t counter_value(vorna_stats* stats, counter_id id) {
  uint64_t value = vorna_counter_load(stats->*counter_fields[id]);
  if (stats->stripes) {
    for (uint32_t i = 0; i < stripe_count; ++i) value += vorna_counter_load(stats->stripes[i].counts[id]);
  }
  return value;
}

// Puts the whole value in the plain field and clears the stripes, which would otherwise be added
// on top: storing 500 over stripes holding 3 and 4 must read back as 500, not 507.
void store_counter(vorna_stats* stats, counter_id id, uint64_t value) {
  vorna_counter_store(stats->*counter_fields[id], value);
  if (stats->stripes) {
    for (uint32_t i = 0; i < stripe_count; ++i) vorna_counter_store(stats->stripes[i].counts[id], 0);
  }
}

void add_to_counter(vorna_stats* stats, counter_id id, uint64_t amount) {
  // A record without stripes counts in its plain field.
  vorna_counter_add(stats->stripes ? stats->stripes[own_stripe()].counts[id] : stats->*counter_fields[id], amount);
}

vorna::module_slot host_slot;
vorna::module_slot server_slot;

vorna_stats* host_record(vorna_vhost* host) { return host_slot.get<vorna_stats>(host); }
vorna_stats* server_record(vorna_server* server) { return server_slot.get<vorna_stats>(server); }

int register_slot(vorna_slot_registry* const* schemas, uint32_t level, const char* name, vorna::module_slot& slot) {
  return slot.install(schemas ? schemas[level] : nullptr, name, vorna_stats_free);
}

// Needs the stripes and the date in place when it is called for a new record, as it clears the one
// and sets the other to now. Uptime starts again from this moment too.
void reset(vorna_stats* stats) {
  for (uint32_t id = 0; id < counter_count; ++id) store_counter(stats, counter_id(id), 0);
  stats->uptime_before = stats->current_uptime = stats->uptime = 0;
  stats->start_mark = vorna_time_elapsed_s();
  if (stats->since) vorna_datetime_set_now(stats->since);
}

// A stopped host keeps the uptime it had; the server always runs.
// Every CGI environment reads the uptimes through here: stored only when
// they change (once a second), they do not take the record's line from
// the other threads on every request.
void bring_uptime_up_to_date(vorna_stats* stats, bool running) {
  // With uptime_before 100, start_mark 20 and the clock at 50, the current uptime is 30 and the
  // uptime 130.
  uint32_t current = running ? vorna_time_elapsed_s() - stats->start_mark : stats->current_uptime;
  if (stats->current_uptime != current) stats->current_uptime = current;
  if (stats->uptime != stats->uptime_before + current) stats->uptime = stats->uptime_before + current;
}

bool host_runs(vorna_vhost* host) { return (vorna_vhost_flags(host) & VORNA_VHOST_ENABLED) != 0; }

// The plain copy brings raw fields and pointers along, so the counters are then replaced by their
// sums and the stripes cleared: a copy read through counter_value would otherwise count them
// twice. The date in the copy still belongs to the record and must not be dropped through it.
void copy_out(vorna_stats* stats, vorna_stats* out) {
  *out = *stats;
  for (uint32_t id = 0; id < counter_count; ++id) out->*counter_fields[id] = counter_value(stats, counter_id(id));
  out->stripes = nullptr;
}

// Every response's type is sorted here: "text/html" exactly and "image/*",
// both without regard to case, read as the text up to its first NUL.
bool is_html(std::string_view type) { return vorna_ascii_iequals(type, "text/html"); }

// The slash is part of the prefix, so "IMAGE/png" matches and "imagery" does not.
bool is_image(std::string_view type) { return vorna_ascii_istarts_with(type, "image/"); }

// The counters one response raises besides the total and the bytes; worked
// out once for the host's record and the server's.
struct response_kind {
  counter_id status_counter;  // counter_count: none
  counter_id type_counter;    // counter_count: none
};

// A 404 of type "Image/PNG" raises the error and image counters; a 200 without a type raises
// neither kind. Statuses below 400 other than 304 have no counter of their own.
response_kind kind_of(uint32_t status, vorna_string* type) {
  response_kind kind{counter_count, counter_count};
  if (status == 304) kind.status_counter = notmodified_id;
  if (status >= 400) kind.status_counter = error_id;
  if (!type) return kind;
  std::string_view text(vorna_string_text(type));
  if (is_html(text)) {
    kind.type_counter = html_id;
  } else if (is_image(text)) {
    kind.type_counter = image_id;
  }
  return kind;
}

void count_into(vorna_stats* stats, const response_kind& kind, uint64_t bytes) {
  add_to_counter(stats, total_id, 1);
  add_to_counter(stats, bytes_id, bytes);
  if (kind.status_counter != counter_count) add_to_counter(stats, kind.status_counter, 1);
  if (kind.type_counter != counter_count) add_to_counter(stats, kind.type_counter, 1);
}

// The six counters, the uptime and, once there is one, the date counting
// began. Reading: what is missing reads as 0, and the uptime read goes on
// counting from there.
int persist(vorna_stats* stats, vorna_conf_cursor* cursor, bool running) {
  // An object without a record has nothing to save or load, which counts as success.
  if (!stats) return 1;
  bring_uptime_up_to_date(stats, running);
  bool writing = vorna_conf_is_writing(cursor) == VORNA_CONF_WRITE;
  constexpr const char* counter_names[counter_count] = {"total", "error", "html", "image", "notmodified", "bytes"};
  for (uint32_t id = 0; id < counter_count; ++id) {
    // The cursor works on a local sum, since no single field holds the total. After a read,
    // store_counter makes the value read the new total.
    uint64_t value = counter_value(stats, counter_id(id));
    vorna_conf_io_u64(cursor, counter_names[id], &value, 0, 0, 0);
    if (!writing) store_counter(stats, counter_id(id), value);
  }
  uint32_t uptime = stats->uptime;
  vorna_conf_io_uint(cursor, "uptime", &uptime, 0, 0, 0);
  // A record with no uptime writes no date. A read that finds none leaves the date set by the last
  // reset.
  if (writing ? stats->uptime != 0 : vorna_conf_exists(cursor, "since"))
    vorna_conf_io_date(cursor, "since", stats->since, nullptr, 0, 0);
  if (!writing) {
    // The uptime read becomes the base and the mark restarts: after reading 3600, a running owner
    // shows 3660 a minute later, with a current uptime of 60.
    stats->uptime_before = uptime;
    stats->start_mark = vorna_time_elapsed_s();
    stats->current_uptime = 0;
    stats->uptime = uptime;
  }
  return 1;
}

// Paired by position with the values in add_variables; OUTPUT is the byte count.
constexpr std::array<std::string_view, 8> variable_names = {"TOTAL",       "ERROR",  "HTML",   "IMAGE",
                                                             "NOTMODIFIED", "OUTPUT", "UPTIME", "CURRENT_UPTIME"};
using scope_names = std::array<std::string, variable_names.size()>;

void add_variables(vorna_nvlist* environment, const scope_names& names, const vorna_stats& s) {
  const uint64_t values[] = {s.total, s.error, s.html, s.image, s.notmodified, s.bytes, s.uptime, s.current_uptime};
  for (size_t i = 0; i < names.size(); ++i) vorna_cgienv_add_number(environment, {names[i]}, values[i]);
}

}  // namespace

int vorna_stats_install(vorna_slot_registry* const* schemas) {
  return register_slot(schemas, VORNA_MODULE_SCHEMA_HOST, "stats", host_slot);
}

int vorna_stats_server_install(vorna_slot_registry* const* schemas) {
  return register_slot(schemas, VORNA_MODULE_SCHEMA_SERVER, "stats_server", server_slot);
}

// The share count is the number of holders beyond the first. With two hosts on one record it is 1:
// the first release lowers it to 0 and the second frees the record.
void vorna_stats_free(uint64_t value, vorna_object* owner) {
  auto* stats = reinterpret_cast<vorna_stats*>(value);
  if (!stats) return;
  if (stats->share_count > 0) {
    --stats->share_count;
    return;
  }
  vorna_drop(stats->since);
  delete[] stats->stripes;
  vorna_mempool_free(owner ? owner->pool : nullptr, stats);
}

vorna_stats* vorna_stats_create(vorna_object* owner) {
  if (!owner) return vorna_fail(EINVAL), nullptr;
  auto* stats = static_cast<vorna_stats*>(vorna_mempool_alloc(owner->pool, sizeof(vorna_stats)));
  if (!stats) return nullptr;
  *stats = vorna_stats{};
  stats->since = vorna_datetime_create(owner->pool, VORNA_OBJECT_UNTRACKED);
  // The stripes come from the heap, not the pool, so every path that gives up the record must
  // delete them itself. The empty parentheses zero the counts.
  stats->stripes = new (std::nothrow) vorna_stats_stripe[stripe_count]();
  if (!stats->since || !stats->stripes) {
    vorna_drop(stats->since);
    delete[] stats->stripes;
    vorna_mempool_free(owner->pool, stats);
    return nullptr;
  }
  reset(stats);
  return stats;
}

int vorna_stats_init(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_stats* stats = vorna_stats_create(host);
  // Until the slot takes the record it is still owned here, so a failed set has to free it.
  // Afterwards the slot's destructor does, also when adding a hook fails below.
  if (!stats || !host_slot.set(host, stats)) {
    if (stats) vorna_stats_free(reinterpret_cast<uint64_t>(stats), host);
    return 0;
  }
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_LOG, VORNA_HOOK_PRIORITY_LAST, vorna_stats_count_response) &&
         vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CGIENV, VORNA_HOOK_PRIORITY_LAST, vorna_stats_export_variables);
}

// Adds no hooks: the log hook of each host counts into this record as well.
int vorna_stats_server_init(vorna_object* server) {
  vorna_stats* stats = vorna_stats_create(server);
  if (stats && server_slot.set(server, stats)) return 1;
  if (stats) vorna_stats_free(reinterpret_cast<uint64_t>(stats), server);
  return 0;
}

// There are no settings to read; the counters travel through the persist routines.
int vorna_stats_configure(vorna_object*, vorna_conf_cursor*) { return 1; }

int vorna_stats_persist(vorna_object* host, vorna_conf_cursor* cursor) {
  auto* vhost = static_cast<vorna_vhost*>(host);
  return persist(host_record(vhost), cursor, host_runs(vhost));
}

int vorna_stats_server_persist(vorna_object* server, vorna_conf_cursor* cursor) {
  return persist(server_record(static_cast<vorna_server*>(server)), cursor, true);
}

int vorna_stats_share(vorna_vhost* host, vorna_vhost* other) {
  vorna_stats* shared = host_record(other);
  if (!host || !shared) return vorna_fail(EINVAL);
  // Raised before the slot is set: if the host already holds this very record, the destructor run
  // by the set lowers the count instead of freeing what is being shared.
  ++shared->share_count;
  // Setting the slot runs its destructor on the host's own record.
  if (host_slot.set(host, shared)) return 1;
  --shared->share_count;
  return 0;
}

// Returns 0 and leaves the output untouched when there is no record. The uptime is refreshed
// first, as the copy takes it as it stands.
int vorna_stats_get_host(vorna_vhost* host, vorna_stats* out) {
  vorna_stats* stats = host_record(host);
  if (!stats || !out) return 0;
  bring_uptime_up_to_date(stats, host_runs(host));
  copy_out(stats, out);
  return 1;
}

int vorna_stats_get_server(vorna_server* server, vorna_stats* out) {
  vorna_stats* stats = server_record(server);
  if (!stats || !out) return 0;
  bring_uptime_up_to_date(stats, true);
  copy_out(stats, out);
  return 1;
}

void vorna_stats_reset_host(vorna_vhost* host) {
  if (vorna_stats* stats = host_record(host)) reset(stats);
}

void vorna_stats_reset_all(vorna_server* server) {
  if (vorna_stats* stats = server_record(server)) reset(stats);
  // The first null host ends the walk. A record shared by several hosts is reset once for each,
  // with the same result.
  for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(server, i); ++i) vorna_stats_reset_host(host);
}

uint32_t vorna_stats_count_response(vorna_trans* trans, void*) {
  if (!trans || vorna_trans_is_internal(trans)) return VORNA_HOOK_CONTINUE;
  // Every thread counts every response: storing only a changed value keeps
  // the shared line from going from core to core many times a millisecond.
  auto now = uint32_t(vorna_time_elapsed_ms());
  if (vorna_stats_last_response_ms.load(std::memory_order_relaxed) != now)
    vorna_stats_last_response_ms.store(now, std::memory_order_relaxed);
  vorna_stats* host = host_record(trans->vhost);
  vorna_stats* server = server_record(vorna_trans_server(trans));
  // A response is counted in both records or in neither.
  if (!host || !server) return VORNA_HOOK_CONTINUE;
  // The result of the call below is not looked at, so a count it leaves unset adds 0 bytes.
  uint64_t bytes = 0;
  vorna_trans_bytes_sent(trans, 0, &bytes);
  response_kind kind = kind_of(trans->status, vorna_nvlist_peek(trans->response_headers, "Content-Type"));
  count_into(host, kind, bytes);
  count_into(server, kind, bytes);
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_stats_export_variables(vorna_trans* trans, void* environment) {
  if (!trans || !environment) return VORNA_HOOK_CONTINUE;
  // Both copies are taken before anything is added, so the environment gets all sixteen variables
  // or none.
  vorna_stats host{}, server{};
  if (!vorna_stats_get_host(trans->vhost, &host) || !vorna_stats_get_server(vorna_trans_server(trans), &server))
    return VORNA_HOOK_CONTINUE;
  auto* list = static_cast<vorna_nvlist*>(environment);
  // Every CGI environment gets these: their names are joined once.
  static const scope_names server_names = vorna_cgienv_names("X_VORNA_STATS_SERVER_", variable_names);
  static const scope_names host_names = vorna_cgienv_names("X_VORNA_STATS_HOST_", variable_names);
  add_variables(list, server_names, server);
  add_variables(list, host_names, host);
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_stats_module = {
    VORNA_MODULE_LEVEL_HOST, "stats",        vorna_stats_init,    vorna_stats_install, "stats", vorna_stats_configure,
    nullptr,                 vorna_stats_persist, nullptr,
};

// The server's counterpart has its own slot, init and persist routines and shares only the
// configure routine.
const vorna_module vorna_stats_server_module = {
    VORNA_MODULE_LEVEL_SERVER,   "stats_server", vorna_stats_server_init, vorna_stats_server_install, "stats",
    vorna_stats_configure,       nullptr,        vorna_stats_server_persist, nullptr,
};
