/*
 * Counts the 4xx answers given to each client address and refuses addresses that collect too many.
 * An answer enters through the log hook and is added to the address's watch entry; past the
 * threshold that entry turns into a ban. Two other hooks look up bans, one for the connection's
 * peer and one for a forwarded client. Tables and settings share one record per server, which init
 * creates and configure fills. Configure has to run before attach, which reads the enabled flag.
 */
#include "modules/antihack/antihack.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/conn.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/datetime.h"
#include "runtime/error.h"

namespace {

using blacklist = vorna_antihack_blacklist;
using lock_guard = std::lock_guard<std::recursive_mutex>;

vorna::module_record_slot<blacklist> slot;

constexpr const char* always_exempt[] = {"127.0.0.1", "::1"};

int64_t now_seconds() { return int64_t(std::time(nullptr)); }

int64_t seconds_of(const vorna_datetime_record& record) {
  int64_t seconds = 0;
  return vorna_datetime_record_to_time(&record, &seconds) ? seconds : now_seconds();
}

bool is_class_a(uint32_t status) { return status == 400 || status == 401; }
bool is_class_b(uint32_t status) { return status == 403 || status == 404 || status == 405 || status == 408; }

bool same(const vorna_ipaddr_value& a, const vorna_ipaddr_value* b) { return vorna_ipaddr_value_equal(&a, b) == 1; }

blacklist* list_of_server(vorna_server* server) { return slot.of(server); }

// A missing address counts as exempt, so the hooks and the counter leave before a table lookup
// would dereference it.
bool exempt(const blacklist& list, const vorna_ipaddr_value* address) {
  return !address || vorna_iprange_list_contains(list.exempt, address);
}

// Events that expired before the answer was received leave the counts.
void forget_expired(vorna_antihack_watch& entry, int64_t received) {
  // The measure is when the request came in: an event expiring at 100 still counts for a request
  // received at 98 and answered at 105.
  auto expired = [received](const vorna_antihack_event& e) { return e.expiry < received; };
  // The counts go down while the events still hold their status; erasing first would leave both
  // counts too high.
  for (const vorna_antihack_event& e : entry.events) {
    if (!expired(e)) continue;
    if (is_class_a(e.status)) --entry.class_a;
    if (is_class_b(e.status)) --entry.class_b;
  }
  std::erase_if(entry.events, expired);
}

void record_event(vorna_antihack_watch& entry, uint32_t status, int64_t received, int64_t expiry) {
  forget_expired(entry, received);
  // Set before the class test, so a 410, which adds no event, still keeps the entry from being
  // dropped as quiet.
  entry.last_expiry = expiry;
  if (!is_class_a(status) && !is_class_b(status)) return;
  entry.events.push_back({expiry, status});
  if (is_class_a(status)) ++entry.class_a;
  if (is_class_b(status)) ++entry.class_b;
}

// The address's watch entry; other entries that went quiet are dropped on
// the way (from the last to the first, up to the address's own). A new
// address finding the table full takes the place of the entry closest to
// its expiry: refused, it would go unwatched, and an attacker would only
// have to fill the table first.
vorna_antihack_watch* watch_entry(blacklist& list, const vorna_ipaddr_value* address, int64_t now) {
  // Going down by index keeps the positions still to visit valid after an erase. Quiet entries in
  // front of the match stay for a later walk.
  for (size_t i = list.watch.size(); i-- > 0;) {
    if (same(list.watch[i].address, address)) return &list.watch[i];
    if (list.watch[i].last_expiry < now) list.watch.erase(list.watch.begin() + ptrdiff_t(i));
  }
  // A limit of 0 turns watching off. Going on would run min_element on an empty table and erase
  // its end.
  if (list.max_watched == 0) return nullptr;
  if (list.watch.size() >= list.max_watched) {
    list.watch.erase(std::min_element(list.watch.begin(), list.watch.end(), [](const auto& a, const auto& b) {
      return a.last_expiry < b.last_expiry;
    }));
  }
  // The caller must fill in last_expiry through record_event. The returned pointer holds only
  // until the table changes again.
  list.watch.push_back({*address, {}, 0, 0, 0});
  return &list.watch.back();
}

// The list is full of bans in force: the one that ends first goes.
void make_room(blacklist& list, int64_t now) {
  std::erase_if(list.bans, [now](const vorna_antihack_ban_entry& b) { return b.until < now; });
  // Dropping ended bans may have made enough room. The empty test covers max_bans at 0, with no
  // entry to pick.
  if (list.bans.size() < list.max_bans || list.bans.empty()) return;
  auto first_to_end = std::min_element(list.bans.begin(), list.bans.end(),
                                       [](const auto& a, const auto& b) { return a.until < b.until; });
  list.bans.erase(first_to_end);
}

// Keeps one entry per address, the one that ends last. With a ban until 1000 in the list, a new
// one until 900 or 1000 changes nothing, while one until 1200 replaces it.
void ban_until(blacklist& list, const vorna_ipaddr_value* address, int64_t until) {
  lock_guard hold(list.ban_lock);
  bool add = true;
  for (size_t i = list.bans.size(); i-- > 0;) {
    if (!same(list.bans[i].address, address)) continue;
    add = list.bans[i].until < until;
    if (add) list.bans.erase(list.bans.begin() + ptrdiff_t(i));
  }
  if (!add) return;
  // A shorter ban of this address is already gone here, so renewing it in a full list does not
  // push out another address.
  if (list.bans.size() >= list.max_bans) make_room(list, now_seconds());
  list.bans.push_back({*address, until});
}

// The lookup also removes ended bans, so it changes the list and needs the lock. A ban until 1000
// still holds during second 1000.
bool banned(blacklist& list, const vorna_ipaddr_value* address) {
  lock_guard hold(list.ban_lock);
  int64_t now = now_seconds();
  for (size_t i = list.bans.size(); i-- > 0;) {
    if (list.bans[i].until < now) {
      list.bans.erase(list.bans.begin() + ptrdiff_t(i));
    } else if (same(list.bans[i].address, address)) {
      return true;
    }
  }
  return false;
}

// The value starts as fallback and is returned when the read succeeds; a failed read gives
// initial. The two differ for the monitor period: 15 and 120.
uint32_t read_period(vorna_conf_cursor* cursor, const char* name, uint32_t fallback, uint32_t initial) {
  uint32_t value = fallback;
  return vorna_conf_get_uint(cursor, name, &value, fallback, VORNA_CONF_SEVERITY_WARNING) ? value : initial;
}

// These "denied" ranges are the ones let through. An item without text is passed over, but a range
// that cannot be added makes configure fail.
bool read_exempt(vorna_server* server, vorna_conf_cursor* cursor) {
  return vorna::conf::each_item(cursor, "denied", "ip", [&] {
    auto range = vorna::conf::text(cursor, nullptr);
    if (!range || vorna_antihack_add_exempt(server, vorna_string_text(range.get()))) return true;
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Bad IP address range");
    return false;
  });
}

void write_bans(blacklist& list, vorna_conf_cursor* cursor) {
  auto until = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, VORNA_OBJECT_UNTRACKED));
  auto address = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_create(nullptr, VORNA_OBJECT_UNTRACKED));
  if (!until || !address) return;
  for (uint32_t i = 0; i < list.bans.size(); ++i) {
    time_t seconds = time_t(list.bans[i].until);
    vorna_datetime_set_time(until.get(), &seconds);
    vorna_ipaddr_set_value(address.get(), &list.bans[i].address);
    vorna_conf_enter(cursor, "blackip", i);
    vorna_conf_io_ipaddr(cursor, "ip", address.get(), nullptr, 0, 0);
    vorna_conf_io_date(cursor, "until", until.get(), nullptr, 0, 0);
    vorna_conf_leave(cursor);
  }
}

// Entries that do not read are skipped; bans that ended meanwhile go at the
// next look at the list.
void read_bans(vorna_server* server, vorna_conf_cursor* cursor) {
  auto until = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, VORNA_OBJECT_UNTRACKED));
  auto address = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_create(nullptr, VORNA_OBJECT_UNTRACKED));
  if (!until || !address) return;
  // The first missing index ends the loop. Going through vorna_antihack_ban applies the size limit
  // and the longest-ban rule to restored bans too.
  for (uint32_t i = 0; vorna_conf_enter_existing(cursor, "blackip", i); ++i) {
    if (vorna_conf_io_ipaddr(cursor, "ip", address.get(), nullptr, 0, 0) &&
        vorna_conf_io_date(cursor, "until", until.get(), nullptr, 0, 0))
      vorna_antihack_ban(server, &address->value, until.get());
    vorna_conf_leave(cursor);
  }
}

}  // namespace

int vorna_antihack_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_SERVER], "antihack") ? 1 : 0;
}

vorna_antihack_blacklist* vorna_antihack_list(vorna_server* server) { return list_of_server(server); }

int vorna_antihack_init(vorna_object* server) {
  if (!server) return vorna_fail(EINVAL);
  return slot.adopt(server, new blacklist) ? 1 : 0;
}

int vorna_antihack_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* server = static_cast<vorna_server*>(object);
  blacklist* list = list_of_server(server);
  if (!list) return vorna_fail(ENOENT);
  uint32_t enabled = 0;
  if (!vorna_conf_get_bool(cursor, "enabled", &enabled, 0, VORNA_CONF_SEVERITY_CRITICAL)) return 0;
  if (!enabled) return 1;
  list->enabled = 1;
  list->ban_period = read_period(cursor, "banperiod", 300, 300);
  list->threshold = read_period(cursor, "threshold", 15, 15);
  list->monitor_period = read_period(cursor, "monitorperiod", 15, 120);
  if (!read_exempt(server, cursor)) return 0;
  for (const char* address : always_exempt) vorna_antihack_add_exempt(server, address);
  return vorna_server_add_hook(server, VORNA_SERVER_HOOK_CONNECTION, VORNA_HOOK_PRIORITY_FIRST,
                               vorna_antihack_accept_filter) &&
         vorna_server_add_hook(server, VORNA_SERVER_HOOK_RECEIVED, VORNA_HOOK_PRIORITY_MIDDLE,
                               vorna_antihack_request_filter);
}

int vorna_antihack_add_exempt(vorna_server* server, const char* text) {
  blacklist* list = list_of_server(server);
  if (!list) return vorna_fail(ENOENT);
  return vorna_iprange_list_add(list->exempt, text) ? 1 : 0;
}

int vorna_antihack_attach(vorna_server* server, vorna_vhost* host) {
  blacklist* list = list_of_server(server);
  if (!list || !list->enabled) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_LOG, VORNA_HOOK_PRIORITY_FIRST, vorna_antihack_count_response);
}

uint32_t vorna_antihack_accept_filter(vorna_trans*, void* extra) {
  auto* conn = static_cast<vorna_conn*>(extra);
  blacklist* list = conn ? list_of_server(vorna_conn_server(conn)) : nullptr;
  const vorna_ipaddr_value* address = vorna_conn_remote_address_ref(conn);
  if (!list || exempt(*list, address)) return VORNA_HOOK_CONTINUE;
  return banned(*list, address) ? VORNA_HOOK_ABORT : VORNA_HOOK_CONTINUE;
}

uint32_t vorna_antihack_request_filter(vorna_trans* trans, void*) {
  // Without a forwarded address there is only the peer, which is vorna_antihack_accept_filter's to
  // test.
  if (!trans || !trans->forwarded) return VORNA_HOOK_CONTINUE;
  blacklist* list = list_of_server(vorna_trans_server(trans));
  const vorna_ipaddr_value* address = &trans->forwarded_address;
  if (!list || exempt(*list, address)) return VORNA_HOOK_CONTINUE;
  return banned(*list, address) ? VORNA_HOOK_ABORT : VORNA_HOOK_CONTINUE;
}

uint32_t vorna_antihack_count_response(vorna_trans* trans, void*) {
  // Integer division picks out 400 to 499. A ban made from here does not touch this answer; it
  // shows at a later lookup.
  if (!trans || vorna_trans_is_internal(trans) || trans->status / 100 != 4) return VORNA_HOOK_CONTINUE;
  vorna_antihack_record_answer(vorna_trans_server(trans), vorna_trans_remote_address_ref(trans), trans->status,
                               seconds_of(trans->request_time));
  return VORNA_HOOK_CONTINUE;
}

int vorna_antihack_record_answer(vorna_server* server, const vorna_ipaddr_value* address, uint32_t status,
                                 int64_t received) {
  blacklist* list = list_of_server(server);
  if (!list || exempt(*list, address)) return 0;
  lock_guard hold(list->watch_lock);
  int64_t now = now_seconds();
  vorna_antihack_watch* entry = watch_entry(*list, address, now);
  if (!entry) return 0;
  record_event(*entry, status, received, now + list->monitor_period);
  // Both sides are doubled so the lighter class weighs half without fractions. With threshold 15,
  // fifteen 401 answers give 30 and pass, and the sixteenth gives 32 and bans; with 404 it takes
  // thirty-one. The 64-bit terms keep the doubling from wrapping.
  if (2 * uint64_t(entry->class_a) + entry->class_b <= 2 * uint64_t(list->threshold)) return 0;
  ban_until(*list, address, now + list->ban_period);
  // The pointer is still valid because ban_until changes only the ban list. Without the entry,
  // counting starts again from zero.
  list->watch.erase(list->watch.begin() + (entry - list->watch.data()));
  return 1;
}

int vorna_antihack_ban(vorna_server* server, const vorna_ipaddr_value* address, const vorna_datetime* until) {
  blacklist* list = list_of_server(server);
  if (!list || !address) return vorna_fail(list ? EINVAL : ENOENT);
  ban_until(*list, address, until ? seconds_of(until->record) : now_seconds() + list->ban_period);
  return 1;
}

int vorna_antihack_banned(vorna_server* server, const vorna_ipaddr_value* address) {
  blacklist* list = list_of_server(server);
  return list && address && banned(*list, address) ? 1 : 0;
}

int vorna_antihack_persist(vorna_object* server, vorna_conf_cursor* cursor) {
  blacklist* list = list_of_server(static_cast<vorna_server*>(server));
  if (!list) return 1;
  // While reading, vorna_antihack_ban takes this lock again on the same thread, which works only
  // because the mutex is recursive.
  lock_guard hold(list->ban_lock);
  if (vorna_conf_is_writing(cursor))
    write_bans(*list, cursor);
  else
    read_bans(static_cast<vorna_server*>(server), cursor);
  return 1;
}

// vorna_antihack_attach is not in this table: it takes a host and has to be called separately for
// each one to be counted.
const vorna_module vorna_antihack_module = {
    VORNA_MODULE_LEVEL_SERVER, "antihack", vorna_antihack_init, vorna_antihack_install, "antihack",
    vorna_antihack_configure, nullptr, vorna_antihack_persist, nullptr,
};
