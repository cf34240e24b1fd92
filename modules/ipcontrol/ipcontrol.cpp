/*
 * Admits or refuses requests by client address, using an ordered list of rules per host, each with
 * a path pattern and address ranges. Rules come from the configuration or from calls that add them
 * by index, and the check hook walks them for each request, answering 403 on a refusal. A table
 * may have a recursive lock; changes to the list of rules and the walk both take it when it
 * exists. A table without one must not be changed while requests are being checked.
 */
#include "modules/ipcontrol/ipcontrol.h"

#include <cerrno>
#include <string_view>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/error.h"
#include "runtime/xml.h"

namespace {

using node_ref = vorna::ref<vorna_xml_node>;
using string_ref = vorna::ref<vorna_string>;

vorna::module_record_slot<vorna_ipcontrol_rules> slot;

vorna_ipcontrol_rules* table_of(vorna_vhost* host) { return slot.of(host); }

// Holds the table's lock, when it has one, for a scope.
class table_lock {
 public:
  // The mutex is remembered rather than looked up again, so the destructor unlocks exactly what
  // was locked. A null table or one without a lock makes this do nothing.
  explicit table_lock(vorna_ipcontrol_rules* table) : mutex_(table ? table->lock.get() : nullptr) {
    if (mutex_) mutex_->lock();
  }
  ~table_lock() {
    if (mutex_) mutex_->unlock();
  }
  // A copy would unlock the same mutex a second time.
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;

 private:
  // Borrowed from the table, which must outlive this object.
  std::recursive_mutex* mutex_;
};

// The order decides for addresses in both lists or in neither. With ALLOW_DENY an address must be
// allowed and not denied, so both cases are refused; with the other order only a denied address
// that is not also allowed is refused, so both are admitted.
bool admits(const vorna_ipcontrol_rule& rule, const vorna_ipaddr_value* address) {
  bool allowed = vorna_iprange_list_contains(rule.allow, address);
  bool denied = vorna_iprange_list_contains(rule.deny, address);
  return rule.order == VORNA_SCOPE_ALLOW_DENY ? allowed && !denied : !denied || allowed;
}

// What the walk of the rules decided.
enum class verdict { admitted, refused };

// Every matching rule has to admit the address, and the first refusal ends the walk. A hit in
// "always" admits at once and skips the later rules, but cannot undo an earlier refusal. A path
// that no rule matches is admitted.
verdict walk_rules(const vorna_ipcontrol_rules& table, const vorna_string* path, const vorna_ipaddr_value* address) {
  for (const vorna_ipcontrol_rule& rule : table.rules) {
    if (!vorna_scope_path_matches(rule.vpath.get(), path)) continue;
    if (vorna_iprange_list_contains(rule.always, address)) return verdict::admitted;
    if (!admits(rule, address)) return verdict::refused;
  }
  return verdict::admitted;
}

// Only the exact text "da" selects deny-allow; a missing element, a missing order or any other
// text gives allow-deny. A rule with that order and no allow ranges therefore refuses everyone on
// its path.
uint32_t order_of(vorna_xml_node* element) {
  string_ref text = string_ref::adopt(element ? vorna_xml_node_get(element, "order/text()", '/') : nullptr);
  return text && vorna_string_view(text.get()) == "da" ? VORNA_SCOPE_DENY_ALLOW : VORNA_SCOPE_ALLOW_DENY;
}

// Every child element of that name, as allow (1) or deny (0) ranges.
bool read_ranges(vorna_vhost* host, int64_t index, vorna_xml_node* element, const char* name, int is_allow) {
  for (uint32_t n = 0;; ++n) {
    node_ref child = node_ref::adopt(vorna_xml_node_find_child(element, name, 0, VORNA_XML_ELEMENT, n));
    if (!child) return true;
    string_ref text = string_ref::adopt(vorna_xml_node_get(child.get(), "text()", '/'));
    // The last argument is 0, so ranges read from the configuration never go into the "always"
    // list. An element without text is passed on as an empty range and not skipped.
    if (!vorna_ipcontrol_add_range(host, index, text ? vorna_string_text(text.get()) : "", is_allow, 0)) return false;
  }
}

}  // namespace

int vorna_ipcontrol_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "ipcontrol") ? 1 : 0;
}

// Tables made for the configuration have no lock.
int vorna_ipcontrol_init(vorna_object* host) { return vorna_ipcontrol_create(static_cast<vorna_vhost*>(host), 0); }

int vorna_ipcontrol_create(vorna_vhost* host, int with_lock) {
  if (!host) return vorna_fail(EINVAL);
  auto* table = new vorna_ipcontrol_rules;
  if (with_lock) table->lock = std::make_unique<std::recursive_mutex>();
  return slot.adopt(host, table) ? 1 : 0;
}

// Lets a caller group several changes into one step. The mutex is recursive, so functions here
// that lock again can be called meanwhile. Success is also returned when the table has no lock;
// each success needs one vorna_ipcontrol_unlock.
int vorna_ipcontrol_lock(vorna_vhost* host) {
  vorna_ipcontrol_rules* table = table_of(host);
  if (!table) return vorna_fail(ENOENT);
  if (table->lock) table->lock->lock();
  return 1;
}

void vorna_ipcontrol_unlock(vorna_vhost* host) {
  vorna_ipcontrol_rules* table = table_of(host);
  if (table && table->lock) table->lock->unlock();
}

// Returns the new rule's index, and -1 on failure because 0 is a valid index. Rules are only
// appended, so an index holds until vorna_ipcontrol_clear.
int64_t vorna_ipcontrol_add_rule(vorna_vhost* host, const char* vpath, uint32_t order) {
  vorna_ipcontrol_rules* table = table_of(host);
  if (!table || !vpath) return vorna_fail(table ? EINVAL : ENOENT), -1;
  table_lock hold(table);
  auto pattern = vorna::ref<vorna_string>::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, vpath));
  if (!pattern) return -1;
  table->rules.push_back({std::move(pattern), {}, {}, {}, order});
  return int64_t(table->rules.size()) - 1;
}

// Takes no lock itself: on a table that has one, the caller holds it, as vorna_ipcontrol_read_rule
// does. The always flag counts only together with is_allow.
int vorna_ipcontrol_add_range(vorna_vhost* host, int64_t index, const char* text, int is_allow, int always) {
  vorna_ipcontrol_rules* table = table_of(host);
  if (!table) return vorna_fail(ENOENT);
  if (index < 0 || uint64_t(index) >= table->rules.size()) return vorna_fail(ERANGE);
  vorna_ipcontrol_rule& rule = table->rules[size_t(index)];
  vorna_iprange_list& list = is_allow ? (always ? rule.always : rule.allow) : rule.deny;
  return vorna_iprange_list_add(list, text) ? 1 : 0;
}

int vorna_ipcontrol_clear(vorna_vhost* host) {
  vorna_ipcontrol_rules* table = table_of(host);
  if (!table) return vorna_fail(ENOENT);
  table_lock hold(table);
  // Indexes handed out earlier are void from here on, and with no rules left every address is
  // admitted.
  table->rules.clear();
  return 1;
}

int64_t vorna_ipcontrol_read_rule(vorna_vhost* host, const char* vpath, vorna_xml_node* element) {
  vorna_ipcontrol_rules* table = table_of(host);
  if (!table) return vorna_fail(ENOENT), -1;
  // Held until the ranges are in, so that no check sees the rule half filled; an allow-deny rule
  // still without ranges would refuse everyone. vorna_ipcontrol_add_rule locks again inside, which
  // is why the mutex is recursive.
  table_lock hold(table);
  int64_t index = vorna_ipcontrol_add_rule(host, vpath, order_of(element));
  if (index < 0 || !element) return index;
  return read_ranges(host, index, element, "allow", 1) && read_ranges(host, index, element, "deny", 0) ? index : -1;
}

int vorna_ipcontrol_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  bool read_one = false;
  bool read = vorna::conf::each_item(cursor, "rules", "rule", [&] {
    string_ref vpath = vorna::conf::vpath(cursor, "vpath");
    if (!vpath) return true;
    read_one = true;
    if (vorna_ipcontrol_read_rule(host, vorna_string_text(vpath.get()), vorna_conf_node(cursor)) >= 0) return true;
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Bad IP address range");
    return false;
  });
  if (!read) return 0;
  // Without a single usable rule no hook is added, and requests do not pay for an empty walk.
  if (!read_one) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_FIRST, vorna_ipcontrol_check);
}

// Puts the same check on the ACCESS list instead of the CHECK list used by the configuration. It
// does not need rules to exist yet, so they can be added afterwards.
int vorna_ipcontrol_attach_early(vorna_vhost* host) {
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, vorna_ipcontrol_check);
}

uint32_t vorna_ipcontrol_check(vorna_trans* trans, void*) {
  vorna_ipcontrol_rules* table = trans ? table_of(trans->vhost) : nullptr;
  const vorna_ipaddr_value* address = vorna_trans_remote_address_ref(trans);
  // Without a table, a client address or a path there is nothing to judge, and the request goes
  // on.
  if (!table || !address) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_rule_path(trans));
  if (!path) return VORNA_HOOK_CONTINUE;
  verdict v;
  {
    // The lock covers only the walk, which reads the rules; it is released before the response is
    // touched.
    table_lock hold(table);
    v = walk_rules(*table, path.get(), address);
  }
  if (v == verdict::admitted) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_status(trans, 403);
  return VORNA_HOOK_HANDLED;
}

const vorna_module vorna_ipcontrol_module = {
    VORNA_MODULE_LEVEL_HOST, "ipcontrol", vorna_ipcontrol_init, vorna_ipcontrol_install, "ipcontrol",
    vorna_ipcontrol_configure, nullptr, nullptr, nullptr,
};
