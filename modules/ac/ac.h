// The ac module: URL paths protected with HTTP Basic authentication. Each
// host has its own users and groups (the host's "users" and "groups") and
// its own rules (the module's "rules"). The most specific rule whose path
// matches decides: the credentials must be a configured user's, and the
// rule's lists must admit that user; otherwise the client gets 401 with the
// rule's realm.
//
// A user is recognised by the digest of its whole credentials, which is
// also the form its password is stored in: the lower-case hexadecimal MD5
// of the Base64 of "name:password" in ISO-8859-1. That digest is unsalted
// and fast, a weak protection for a configuration file that leaks, but it
// is the stored format every existing configuration (and the console that
// writes them) relies on, so it stays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "control/conf_cursor.h"
#include "control/module.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct vorna_trans;
struct vorna_vhost;

// A group member still to be looked up, while the groups are read; the
// cursor copy tells where it was named.
struct vorna_ac_pending {
  vorna::ref<vorna_string> name;
  std::unique_ptr<vorna_conf_cursor, void (*)(vorna_conf_cursor*)> place;
};

// Users and groups are one record, told apart by the digest: a group has
// none.
struct vorna_ac_user {
  vorna::ref<vorna_string> name;
  vorna::ref<vorna_string> digest;       // the stored password text; null for a group
  std::vector<vorna_ac_user*> members;   // groups: the users and groups they contain
  std::vector<vorna_ac_pending> pending;  // groups: member groups named, while reading
  uint32_t resolving = 0;
  uint32_t resolved = 0;  // its member groups were appended (once, whatever contains it)
};
using vorna_ac_group = vorna_ac_user;

struct vorna_ac_rule {
  vorna::ref<vorna_string> path;  // a path pattern
  vorna::ref<vorna_string> realm;
  std::vector<vorna_ac_user*> allowed;
  std::vector<vorna_ac_user*> denied;
  uint32_t order;  // 1 allow then deny, 0 deny then allow
};

// Kept in the host slot "ac"; written while the host is built, read
// without a lock afterwards.
struct vorna_ac_table {
  std::vector<std::unique_ptr<vorna_ac_user>> principals;
  std::vector<vorna_ac_rule> rules;  // deeper paths first once configured
};

extern const vorna_module vorna_ac_module;

int vorna_ac_install(vorna_slot_registry* const* schemas);
// The host's table, or null.
vorna_ac_table* vorna_ac_table_of(vorna_vhost* host);
int vorna_ac_init(vorna_object* host);
// The host's users and groups, the cursor on the host's element; the host
// builder calls it before the modules' configure routines and does not run
// a host for which it answers 0. 1 for a host without the module's table.
int vorna_ac_read_users(vorna_vhost* host, vorna_conf_cursor* cursor);
// The rules of the module's section; the check goes on the host's
// VORNA_HOST_HOOK_CHECK list when there is one.
int vorna_ac_configure(vorna_object* host, vorna_conf_cursor* cursor);
uint32_t vorna_ac_check(vorna_trans* trans, void* extra);

// A user when a password text is given (even an empty one), else a group:
// its index, or -1.
int64_t vorna_ac_add_user(vorna_vhost* host, const char* name, const char* password);
vorna_ac_user* vorna_ac_user_at(vorna_vhost* host, uint32_t index);
// The first principal of that kind named so (case-sensitive), or null.
vorna_ac_user* vorna_ac_find_user(vorna_vhost* host, const char* name, int want_group);
int64_t vorna_ac_add_rule(vorna_vhost* host, const char* path, const char* realm, uint32_t order);
// Appends the named principal of that kind to the rule's allowed (allow 1)
// or denied list; 0 when there is none.
int vorna_ac_rule_add_member(vorna_vhost* host, int64_t rule, const char* name, int is_group, int allow);
int vorna_ac_is_group(const vorna_ac_user* principal);
