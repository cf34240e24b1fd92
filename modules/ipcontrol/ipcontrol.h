// The ipcontrol module: per-host rules that allow or deny client addresses
// for URL paths, answered with 403. Every rule whose path matches the
// request takes part, in configuration order, and one refusal is enough; an
// always-allowed range of a matching rule admits at once. The console's host
// keeps the same table behind a lock, so that it can rebuild its rule while
// requests arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "control/module.h"
#include "modules/ipcontrol/iprange_list.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;
struct vorna_xml_node;

struct vorna_ipcontrol_rule {
  vorna::ref<vorna_string> vpath;  // the path pattern
  vorna_iprange_list allow;
  vorna_iprange_list deny;
  vorna_iprange_list always;  // admitted whatever the later rules say
  uint32_t order;             // 1 allow then deny, 0 deny then allow
};

// Kept in the host slot "ipcontrol".
struct vorna_ipcontrol_rules {
  std::vector<vorna_ipcontrol_rule> rules;
  std::unique_ptr<std::recursive_mutex> lock;  // only the console's host has one
};

extern const vorna_module vorna_ipcontrol_module;

int vorna_ipcontrol_install(vorna_slot_registry* const* schemas);
// vorna_ipcontrol_create without a lock.
int vorna_ipcontrol_init(vorna_object* host);
// Gives the host an empty table, with a lock when asked. 1 or 0.
int vorna_ipcontrol_create(vorna_vhost* host, int with_lock);
// 1 when the lock was taken or the table has none; 0 when the host has no
// table.
int vorna_ipcontrol_lock(vorna_vhost* host);
void vorna_ipcontrol_unlock(vorna_vhost* host);

// Appends a rule without ranges: its index, or -1.
int64_t vorna_ipcontrol_add_rule(vorna_vhost* host, const char* vpath, uint32_t order);
// Appends a range to the rule's always-allowed list (is_allow and always),
// allow list (is_allow) or deny list. 0 for no table, an index out of range
// or a text that is no range. Takes no lock.
int vorna_ipcontrol_add_range(vorna_vhost* host, int64_t index, const char* text, int is_allow, int always);
// Removes every rule, under the lock.
int vorna_ipcontrol_clear(vorna_vhost* host);
// Adds the rule the element describes ("order" exactly "da" denies first,
// then every "allow" and every "deny" child in document order; a null
// element gives a rule without ranges), under the lock for the whole read:
// its index, or -1 at the first range that does not parse (the rule stays
// with the ranges read before it).
int64_t vorna_ipcontrol_read_rule(vorna_vhost* host, const char* vpath, vorna_xml_node* element);
// Reads "rules/rule" (a rule without "vpath" is skipped) and, when at least
// one was read and none failed, puts the check on the host's
// VORNA_HOST_HOOK_CHECK list.
int vorna_ipcontrol_configure(vorna_object* host, vorna_conf_cursor* cursor);
// The console's host checks before anything else, on VORNA_HOST_HOOK_ACCESS.
int vorna_ipcontrol_attach_early(vorna_vhost* host);

// The hook: 403 and HANDLED when a matching rule refuses the client.
uint32_t vorna_ipcontrol_check(vorna_trans* trans, void* extra);
