// Reading a host's users and groups, and resolving the groups that groups
// contain.
#include <cerrno>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/vhost.h"
#include "modules/ac/ac.h"
#include "runtime/error.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

const char* text_of(const string_ref& text) { return vorna_string_text(text.get()); }

void close_copy(vorna_conf_cursor* copy) {
  vorna_conf_close(copy);
  delete copy;
}

// The cursor stands on a group's member element that names a group.
bool keep_pending(vorna_ac_user* group, vorna_conf_cursor* cursor) {
  string_ref name = vorna::conf::text(cursor, nullptr);
  if (!name) return true;
  auto* copy = new vorna_conf_cursor{};
  if (!vorna_conf_copy(copy, cursor)) {
    delete copy;
    return false;
  }
  group->pending.push_back({std::move(name), {copy, close_copy}});
  return true;
}

// The cursor stands on a "group" element.
bool read_group(vorna_vhost* host, vorna_conf_cursor* cursor) {
  string_ref name = vorna::conf::text(cursor, "name");
  if (!name) return true;
  int64_t index = vorna_ac_add_user(host, text_of(name), nullptr);
  if (index < 0) return false;
  vorna_ac_user* group = vorna_ac_user_at(host, uint32_t(index));
  // Users are looked up at once; a name that is no user is left out.
  bool ok = vorna::conf::each_item(cursor, "members", "user", [&] {
    string_ref member = vorna::conf::text(cursor, nullptr);
    vorna_ac_user* user = member ? vorna_ac_find_user(host, text_of(member), 0) : nullptr;
    if (user) group->members.push_back(user);
    return true;
  });
  return ok && vorna::conf::each_item(cursor, "members", "group", [&] { return keep_pending(group, cursor); });
}

bool read_principals(vorna_vhost* host, vorna_conf_cursor* cursor) {
  bool ok = vorna::conf::each_item(cursor, "users", "user", [&] {
    string_ref name = vorna::conf::text(cursor, "name");
    if (!name) return true;
    // Without a password the user exists, but no credentials match it.
    string_ref password = vorna::conf::text(cursor, "password");
    return vorna_ac_add_user(host, text_of(name), password ? text_of(password) : "") >= 0;
  });
  return ok && vorna::conf::each_item(cursor, "groups", "group", [&] { return read_group(host, cursor); });
}

// The marks are cleared only before each group of the table, so a group
// met twice below one of them, along two paths as well as round a cycle,
// is refused.
bool resolve(vorna_vhost* host, vorna_ac_user* group, vorna_conf_cursor* place) {
  if (group->resolving) {
    vorna_conf_report_error(place, VORNA_CONF_SEVERITY_ERROR, "Recursive defintion");
    return false;
  }
  group->resolving = 1;
  for (vorna_ac_pending& member : group->pending) {
    vorna_ac_user* found = vorna_ac_find_user(host, text_of(member.name), 1);
    if (!found) {
      vorna_conf_report_error(member.place.get(), VORNA_CONF_SEVERITY_ERROR, "Unknown user/group");
      return false;
    }
    if (!resolve(host, found, member.place.get())) return false;
    // A group below several others is walked from each of them, but its
    // members are its own once: appended again, a chain of groups would
    // cost every check a walk that grows with the factorial of its length.
    if (!group->resolved) group->members.push_back(found);
  }
  group->resolved = 1;
  return true;
}

bool resolve_groups(vorna_vhost* host, vorna_ac_table& table, vorna_conf_cursor* cursor) {
  for (auto& principal : table.principals) {
    if (!vorna_ac_is_group(principal.get())) continue;
    for (auto& other : table.principals) other->resolving = 0;
    if (!resolve(host, principal.get(), cursor)) return false;
  }
  return true;
}

}  // namespace

int vorna_ac_read_users(vorna_vhost* host, vorna_conf_cursor* cursor) {
  if (!host || !cursor) return vorna_fail(EINVAL);
  // A host the module was not created on has no users to keep.
  vorna_ac_table* table = vorna_ac_table_of(host);
  if (!table) return 1;
  if (!read_principals(host, cursor)) {
    vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_CRITICAL);
    return 0;
  }
  bool resolved = resolve_groups(host, *table, cursor);
  for (auto& principal : table->principals) principal->pending.clear();
  return resolved ? 1 : 0;
}
