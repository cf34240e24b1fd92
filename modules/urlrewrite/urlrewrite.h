// The urlrewrite module: a host's ordered rewrite rules run on its access
// list (VORNA_HOST_HOOK_ACCESS) before the path is mapped to a file, and
// each pass can be traced to a debug file. The rules and the pass are in
// rewrite_rules.h and rewrite_pass.h; this is their seat in a host.
#pragma once

#include <cstdint>

#include "control/module.h"

struct vorna_conf_cursor;
struct vorna_logfile_record;
struct vorna_recarray;
struct vorna_trans;
struct vorna_vhost;

// Kept in the host slot "urlrewrite", from the host's pool.
struct vorna_urlrewrite_config {
  vorna_recarray* rules;   // vorna_urlrewrite_rule, in configuration order
  // The debug file's entry in the process's table of open log files, so
  // that hosts naming one file (a host and its TLS twin) append through one
  // descriptor under one lock; null without one.
  vorna_logfile_record* debug_file;
  uint32_t log_variables;
};

extern const vorna_module vorna_urlrewrite_module;

// Registers the host slot "urlrewrite". 1 when the slot id is valid.
int vorna_urlrewrite_install(vorna_slot_registry* const* schemas);
// An empty record: no rule, no debug file.
int vorna_urlrewrite_init(vorna_object* host);
void vorna_urlrewrite_free(uint64_t value, vorna_object* host);
// Reads "debugfile", "logvars" and the rules; registers the pass when at
// least one rule was added and nothing failed.
int vorna_urlrewrite_configure(vorna_object* host, vorna_conf_cursor* cursor);

// The host's record; null when it has none.
vorna_urlrewrite_config* vorna_urlrewrite_config_of(vorna_vhost* host);
// Opens the path (created, appended to) as the host's debug file, shared
// with every other user of that file.
int vorna_urlrewrite_set_debugfile(vorna_vhost* host, const char* path);
int vorna_urlrewrite_set_logvars(vorna_vhost* host, uint32_t flag);
// Adds a rule; a pattern or base that is refused is reported on the cursor
// (severity 8). The new rule's index or -1.
int32_t vorna_urlrewrite_add_rule(vorna_conf_cursor* cursor, vorna_vhost* host, const char* label, const char* base,
                                  const char* pattern, const char* replacement, uint32_t qsa, uint32_t internal,
                                  uint32_t status, uint32_t next_action, uint32_t subrequests, uint32_t case_sensitive,
                                  uint32_t escape, uint32_t close);
int vorna_urlrewrite_add_condition(vorna_conf_cursor* cursor, vorna_vhost* host, uint32_t rule_index,
                                   const char* variable, const char* op, const char* value, uint32_t case_sensitive);

// The pass, on the host's access list at VORNA_HOOK_PRIORITY_MIDDLE.
uint32_t vorna_urlrewrite_handle(vorna_trans* trans, void* extra);
