/*
 * Keeps users, groups and path rules in a table in the host's slot and judges a request's Basic
 * credentials by it. While a host is configured, principals have to be added first, because a rule
 * stores pointers to principals found by name. vorna_ac_configure then reads the rules, sorts them
 * and hooks the check in. On a request, vorna_ac_check takes the first matching rule, finds the
 * user by digest and tests the rule's two lists, ending in a pass, a challenge or status 500.
 */
#include "modules/ac/ac.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/credentials.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/md5.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

vorna::module_record_slot<vorna_ac_table> slot;

string_ref new_text(vorna_vhost* host, const char* text) {
  return string_ref::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, text));
}

// ---- rules ----

// Each name of the list below the rule element must name a principal of
// that kind.
bool read_members(vorna_vhost* host, vorna_conf_cursor* cursor, int64_t rule, const char* list, const char* kind,
                  int allow) {
  bool is_group = std::string_view(kind) == "group";
  return vorna::conf::each_item(cursor, list, kind, [&] {
    string_ref name = vorna::conf::text(cursor, nullptr);
    // An item without a text is passed over, while a name that vorna_ac_rule_add_member cannot
    // find makes reading the rule fail.
    return !name || vorna_ac_rule_add_member(host, rule, vorna_string_text(name.get()), is_group, allow) == 1;
  });
}

// The cursor stands on a "rule" element.
bool read_rule(vorna_vhost* host, vorna_conf_cursor* cursor) {
  string_ref path = vorna::conf::vpath(cursor, "path");
  if (!path) return true;
  string_ref realm = vorna::conf::text(cursor, "realm");
  uint32_t order = VORNA_SCOPE_ALLOW_DENY;
  if (!vorna_conf_get_order(cursor, "order", &order, VORNA_SCOPE_ALLOW_DENY, VORNA_CONF_SEVERITY_ERROR)) return false;
  int64_t rule = vorna_ac_add_rule(host, vorna_string_text(path.get()), realm ? vorna_string_text(realm.get()) : "",
                                   order);
  // Names are looked up by kind, so "staff" in a user item does not pick a group of that name. The
  // index stays good throughout because sorting waits until all rules are read.
  return rule >= 0 && read_members(host, cursor, rule, "allow", "user", 1) &&
         read_members(host, cursor, rule, "deny", "user", 0) && read_members(host, cursor, rule, "allow", "group", 1) &&
         read_members(host, cursor, rule, "deny", "group", 0);
}

// Deeper paths sort first, so the first matching rule is the most specific.
void sort_rules(std::vector<vorna_ac_rule>& rules) {
  // The sort is stable, so rules whose paths compare equal keep their configured order and the
  // earlier one decides.
  std::stable_sort(rules.begin(), rules.end(), [](const vorna_ac_rule& a, const vorna_ac_rule& b) {
    return vorna_string_compare(a.path.get(), b.path.get(), VORNA_STRING_FILENAME) > 0;
  });
}

// ---- the check ----

const vorna_ac_rule* rule_for(const vorna_ac_table& table, const vorna_string* path) {
  for (const vorna_ac_rule& rule : table.rules)
    if (vorna_scope_path_matches(rule.path.get(), path)) return &rule;
  return nullptr;
}

// The digest is taken over the token text itself, not over a decoded name and password, so one
// comparison covers both. Groups drop out because their digest is null. Letter case is ignored, so
// a digest stored in upper case matches too.
vorna_ac_user* user_with_digest(const vorna_ac_table& table, const vorna_string* token) {
  string_ref digest = string_ref::adopt(vorna_string_new(nullptr));
  if (!digest || !vorna_md5_append_hex(digest.get(), token)) return nullptr;
  for (const auto& principal : table.principals)
    if (principal->digest && vorna_ascii_iequals(vorna_string_view(principal->digest.get()),
                                                 vorna_string_view(digest.get())))
      return principal.get();
  return nullptr;
}

// The token as sent; then, for a browser that sent UTF-8, the token it
// would have sent in ISO-8859-1, the form digests are stored in.
vorna_ac_user* authenticated_user(const vorna_ac_table& table, const vorna_string* token) {
  if (vorna_ac_user* user = user_with_digest(table, token)) return user;
  string_ref latin1 = string_ref::adopt(vorna_string_new(nullptr));
  if (!latin1 || !vorna_http_basic_latin1_token(token, latin1.get())) return nullptr;
  return user_with_digest(table, latin1.get());
}

// Groups cannot nest round a cycle: reading refuses such groups.
bool holds(const std::vector<vorna_ac_user*>& list, const vorna_ac_user* user) {
  // Membership through nested groups counts: if the list holds "staff", "staff" holds "admins" and
  // "admins" holds the user, two recursive calls reach it. An empty list gives false.
  for (const vorna_ac_user* principal : list)
    if (principal == user || (vorna_ac_is_group(principal) && holds(principal->members, user))) return true;
  return false;
}

// The order settles the users whom the lists leave open. With VORNA_SCOPE_ALLOW_DENY, a user in
// both lists gives true && !true and one in neither gives false && !false, so both are refused.
// With the other order they give !true || true and !false || false, so both are admitted.
bool admits(const vorna_ac_rule& rule, const vorna_ac_user* user) {
  bool allowed = holds(rule.allowed, user);
  bool denied = holds(rule.denied, user);
  return rule.order == VORNA_SCOPE_ALLOW_DENY ? allowed && !denied : !denied || allowed;
}

// The user whose Basic credentials the request carries, or null.
vorna_ac_user* user_of(vorna_trans* trans, const vorna_ac_table& table, bool* broken) {
  string_ref scheme = string_ref::adopt(vorna_string_new(nullptr));
  string_ref credentials = string_ref::adopt(vorna_string_new(nullptr));
  // A failure to read the credentials sets broken and leads to status 500, while absent or
  // non-Basic ones lead to a challenge. The caller must start broken at false, since it is not
  // cleared here.
  if (!scheme || !credentials || !vorna_trans_authorization(trans, scheme.get(), credentials.get())) {
    *broken = true;
    return nullptr;
  }
  if (!vorna_string_length(credentials.get()) || !vorna_ascii_iequals(vorna_string_view(scheme.get()), "basic"))
    return nullptr;
  return authenticated_user(table, credentials.get());
}

// The answer is VORNA_HOOK_HANDLED even when the challenge cannot be set up; status 500 then takes
// its place.
uint32_t challenge(vorna_trans* trans, const vorna_ac_rule& rule) {
  if (!vorna_trans_basic_challenge(trans, vorna_string_text(rule.realm.get()))) vorna_trans_set_status(trans, 500);
  return VORNA_HOOK_HANDLED;
}

}  // namespace

int vorna_ac_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "ac") ? 1 : 0;
}

vorna_ac_table* vorna_ac_table_of(vorna_vhost* host) { return slot.of(host); }

int vorna_ac_init(vorna_object* host) {
  if (!host) return vorna_fail(EINVAL);
  return slot.adopt(host, new vorna_ac_table) ? 1 : 0;
}

// A non-null password is stored as given, already in digest form; nothing is hashed here. An empty
// text still makes a user, whose digest cannot equal the 32 hexadecimal digits of an MD5.
// Duplicate names are accepted, and vorna_ac_find_user returns the earliest.
int64_t vorna_ac_add_user(vorna_vhost* host, const char* name, const char* password) {
  vorna_ac_table* table = slot.of(host);
  if (!table || !name) return vorna_fail(table ? EINVAL : ENOENT), -1;
  auto principal = std::make_unique<vorna_ac_user>();
  principal->name = new_text(host, name);
  if (password) principal->digest = new_text(host, password);
  if (!principal->name || (password && !principal->digest)) return -1;
  // Each principal is allocated on its own, so the pointers kept in rules and groups stay valid
  // when this vector grows.
  table->principals.push_back(std::move(principal));
  return int64_t(table->principals.size()) - 1;
}

vorna_ac_user* vorna_ac_user_at(vorna_vhost* host, uint32_t index) {
  vorna_ac_table* table = slot.of(host);
  return table && index < table->principals.size() ? table->principals[index].get() : nullptr;
}

vorna_ac_user* vorna_ac_find_user(vorna_vhost* host, const char* name, int want_group) {
  vorna_ac_table* table = slot.of(host);
  if (!table || !name) return nullptr;
  for (const auto& principal : table->principals)
    if (vorna_ac_is_group(principal.get()) == (want_group ? 1 : 0) && vorna_string_view(principal->name.get()) == name)
      return principal.get();
  return nullptr;
}

// The returned index holds only until vorna_ac_configure sorts the table: "/" added as 0 and
// "/docs" as 1 change places.
int64_t vorna_ac_add_rule(vorna_vhost* host, const char* path, const char* realm, uint32_t order) {
  vorna_ac_table* table = slot.of(host);
  if (!table || !path || !realm) return vorna_fail(table ? EINVAL : ENOENT), -1;
  string_ref pattern = new_text(host, path), realm_text = new_text(host, realm);
  if (!pattern || !realm_text) return -1;
  table->rules.push_back({std::move(pattern), std::move(realm_text), {}, {}, order});
  return int64_t(table->rules.size()) - 1;
}

int vorna_ac_rule_add_member(vorna_vhost* host, int64_t rule, const char* name, int is_group, int allow) {
  vorna_ac_table* table = slot.of(host);
  if (!table || rule < 0 || uint64_t(rule) >= table->rules.size()) return vorna_fail(ERANGE);
  vorna_ac_user* principal = vorna_ac_find_user(host, name, is_group);
  if (!principal) return vorna_fail(ENOENT);
  vorna_ac_rule& r = table->rules[size_t(rule)];
  (allow ? r.allowed : r.denied).push_back(principal);
  return 1;
}

// What counts is the presence of a digest, not its length, so a user with an empty one is no
// group.
int vorna_ac_is_group(const vorna_ac_user* principal) { return principal && !principal->digest ? 1 : 0; }

int vorna_ac_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_ac_table* table = slot.of(host);
  if (!table) return vorna_fail(ENOENT);
  if (!vorna::conf::each_item(cursor, "rules", "rule", [&] { return read_rule(host, cursor); })) return 0;
  sort_rules(table->rules);
  if (table->rules.empty()) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_MIDDLE, vorna_ac_check);
}

uint32_t vorna_ac_check(vorna_trans* trans, void*) {
  vorna_ac_table* table = trans ? slot.of(trans->vhost) : nullptr;
  string_ref path = string_ref::adopt(table ? vorna_trans_rule_path(trans) : nullptr);
  if (!path) return VORNA_HOOK_CONTINUE;
  const vorna_ac_rule* rule = rule_for(*table, path.get());
  if (!rule) return VORNA_HOOK_CONTINUE;
  bool broken = false;
  vorna_ac_user* user = user_of(trans, *table, &broken);
  if (broken) {
    vorna_trans_set_status(trans, 500);
    return VORNA_HOOK_HANDLED;
  }
  if (!user || !admits(*rule, user)) return challenge(trans, *rule);
  // The user's name is recorded before the request goes on; if that fails, the request ends with
  // 500 instead of continuing without it.
  if (vorna_trans_set_auth(trans, "basic", vorna_string_text(user->name.get()))) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_status(trans, 500);
  return VORNA_HOOK_HANDLED;
}

const vorna_module vorna_ac_module = {
    VORNA_MODULE_LEVEL_HOST, "ac", vorna_ac_init, vorna_ac_install, "ac", vorna_ac_configure, nullptr, nullptr, nullptr,
};
