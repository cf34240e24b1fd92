/*
 * Gives a host its rewrite rules at configuration time and runs them on each request the access
 * hook receives. Install obtains the host slot id, init stores a record with an empty rule list
 * under it, and configure fills that record from the configuration, so the three must run in that
 * order. The handler then turns a transaction into a plain request description, passes it with the
 * rules to the walk, and translates the outcome into a status, a redirect and a hook result. The
 * slot id is the one piece of state shared by all hosts; everything else hangs off the host's own
 * record.
 */
#include "modules/urlrewrite/urlrewrite.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "control/conf_cursor.h"
#include "http/cgienv.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/pipeline.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/log/logfile.h"
#include "modules/urlrewrite/rewrite_pass.h"
#include "modules/urlrewrite/rewrite_rules.h"
#include "runtime/array.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr const char* slot_name = "urlrewrite";
constexpr uint32_t severity = VORNA_CONF_SEVERITY_ERROR;

// Negative until install has stored a valid id. Relaxed order is enough because only the number
// itself is passed through it.
std::atomic<int64_t> slot_id{-1};

// The text is copied into the result before the reference is dropped, so callers have nothing to
// release. Callers here treat an absent value and an empty one alike.
std::string read_text(vorna_conf_cursor* cursor, const char* name) {
  vorna_string* text = nullptr;
  vorna_conf_get_string(cursor, name, &text, nullptr);
  std::string value(vorna_string_view(text));
  vorna_drop(text);
  return value;
}

// The numbers and switches of one rule element, in the order they are read.
struct rule_switches {
  // These defaults match the ones passed in read_switches. They also stand for a disabled rule,
  // whose remaining fields are never read.
  uint32_t enabled = 1, qsa = 1, escape = 1, subrequests = 1, next_action = 0, case_sensitive = 1, redirect = 0,
           status = 302;
};

// The chain stops at the first value that fails to read. With enabled at 0 it stops successfully,
// so a bad value elsewhere in a disabled rule does not fail the configuration.
bool read_switches(vorna_conf_cursor* cursor, rule_switches& s) {
  return vorna_conf_get_bool(cursor, "enabled", &s.enabled, 1, severity) &&
         (!s.enabled || (vorna_conf_get_bool(cursor, "qsa", &s.qsa, 1, severity) &&
                         vorna_conf_get_bool(cursor, "escape", &s.escape, 1, severity) &&
                         vorna_conf_get_bool(cursor, "subrequests", &s.subrequests, 1, severity) &&
                         vorna_conf_get_uint(cursor, "nextaction", &s.next_action, 0, severity) &&
                         vorna_conf_get_bool(cursor, "casesensitive", &s.case_sensitive, 1, severity) &&
                         vorna_conf_get_uint(cursor, "redirect", &s.redirect, 0, severity) &&
                         vorna_conf_get_uint(cursor, "status", &s.status, 302, severity)));
}

// The cursor stands on a rule element that was added as rule `index`.
bool read_conditions(vorna_conf_cursor* cursor, vorna_vhost* host, int32_t index) {
  if (!vorna_conf_enter_existing(cursor, "conditions", 0)) return true;
  bool ok = true;
  // Elements are taken by position until an index does not exist. A condition that is refused ends
  // the loop through ok, after its own element has been left.
  for (uint32_t i = 0; ok && vorna_conf_enter_existing(cursor, "condition", i); ++i) {
    std::string variable = read_text(cursor, "variable"), value = read_text(cursor, "value"),
                op = read_text(cursor, "operator");
    uint32_t case_sensitive = 1;
    ok = vorna_conf_get_bool(cursor, "casesensitive", &case_sensitive, 1, severity) &&
         vorna_urlrewrite_add_condition(cursor, host, uint32_t(index), variable.c_str(), op.c_str(), value.c_str(),
                                        case_sensitive);
    vorna_conf_leave(cursor);
  }
  // Each successful enter is paired with one leave, on failure too, so the caller finds the cursor
  // where it put it.
  vorna_conf_leave(cursor);
  return ok;
}

// One rule element: false on a failure; *added tells whether a rule came
// of it (disabled and incomplete rules are left out quietly).
bool read_rule(vorna_conf_cursor* cursor, vorna_vhost* host, bool* added) {
  *added = false;
  rule_switches s;
  if (!read_switches(cursor, s)) return false;
  if (!s.enabled) return true;
  std::string label = read_text(cursor, "label"), type = read_text(cursor, "type");
  // A base counts only for type "base"; for other types the element's base is ignored and an empty
  // one is passed on.
  std::string base = type == "base" ? read_text(cursor, "base") : std::string();
  std::string replacement = read_text(cursor, "replacement"), pattern = read_text(cursor, "pattern");
  // These two kinds answer the request without a new address, so they alone may come without a
  // replacement.
  bool reports = s.redirect == VORNA_URLREWRITE_ERROR || s.redirect == VORNA_URLREWRITE_CLOSE;
  if (pattern.empty() || (!reports && replacement.empty())) return true;
  // The single redirect number is split into two flags here: INTERNAL sets internal, CLOSE sets
  // close, and ERROR sets neither, leaving the status to carry the result.
  int32_t index =
      vorna_urlrewrite_add_rule(cursor, host, label.c_str(), base.c_str(), pattern.c_str(), replacement.c_str(), s.qsa,
                                s.redirect == VORNA_URLREWRITE_INTERNAL, s.status, s.next_action, s.subrequests,
                                s.case_sensitive, s.escape, s.redirect == VORNA_URLREWRITE_CLOSE);
  // The reason has already been reported on the cursor by vorna_urlrewrite_add_rule, so only the
  // failure is passed up.
  if (index < 0) return false;
  *added = true;
  return read_conditions(cursor, host, index);
}

// Adds to *added instead of setting it, so the caller must start it at zero. After a failure the
// count may include a rule whose conditions were refused; the caller gives up before looking at
// it.
bool read_rules(vorna_conf_cursor* cursor, vorna_vhost* host, uint32_t* added) {
  if (!vorna_conf_enter_existing(cursor, "rules", 0)) return true;
  bool ok = true;
  for (uint32_t i = 0; ok && vorna_conf_enter_existing(cursor, "rule", i); ++i) {
    bool one = false;
    ok = read_rule(cursor, host, &one);
    *added += one ? 1 : 0;
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return ok;
}

// A refused rule or condition: the reason it was given, else the last error.
void report(vorna_conf_cursor* cursor, const std::string& error) {
  if (error.empty()) vorna_conf_report_last_error(cursor, severity);
  else vorna_conf_report_error(cursor, severity, error.c_str());
}

// Passed to the walk as a callback with the transaction as its argument, which leaves it to the
// walk whether to ask for the variables at all.
vorna_nvlist* variables_of(void* trans) { return vorna_cgienv_get(static_cast<vorna_trans*>(trans)); }

// The path as the file mapping will see it, so that no spelling of it
// ("//", "/./", "%2e%2e", a trailing dot) slips past a rule; empty when it
// is no path the mapping would take.
std::string normalised_path(vorna_trans* trans) {
  // Works on a copy, since the next steps edit the string in place and the transaction's own path
  // must stay as it was.
  string_ref path = string_ref::adopt(vorna_string_new(vorna_string_text(trans->path)));
  if (!path) return {};
  // Has to come before normalising: "/a\..\b" then arrives as "/a/../b", and its dot segment is
  // seen as one.
  vorna_string_replace_char(path.get(), '\\', '/');
  if (!vorna_http_normalize_path(path.get())) return {};
  return std::string(vorna_string_view(path.get()));
}

void write_trace(vorna_logfile_record* entry, const vorna_urlrewrite_trace& trace) {
  // The block is put together before the lock is taken, so other hosts sharing the file wait only
  // for the write.
  std::string block = vorna_urlrewrite_trace_block(trace.text);
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  // A failed write loses one block of a debugging aid, nothing else.
  if (entry->file) vorna_file_write(entry->file, block.data(), block.size());
}

// The checks run from the most final outcome to the least. A later branch may rely on the earlier
// ones having returned: from the close test on, a rule is known to have matched.
uint32_t apply(vorna_trans* trans, const vorna_urlrewrite_outcome& outcome) {
  if (outcome.kind == VORNA_URLREWRITE_FAILED) {
    vorna_trans_set_status(trans, outcome.status);
    return VORNA_HOOK_HANDLED;
  }
  if (outcome.kind == VORNA_URLREWRITE_NO_MATCH) {
    vorna_trans_drop_cgi_env(trans);
    return VORNA_HOOK_CONTINUE;
  }
  if (outcome.close) return VORNA_HOOK_ABORT;
  bool redirection = outcome.status >= 300 && outcome.status <= 399;
  // A 302 or an internal outcome goes through the redirect call, while an external 404 skips it
  // and only has its status set below.
  if ((redirection || outcome.internal) &&
      !vorna_trans_redirect(trans, outcome.uri.c_str(), 0, outcome.internal ? 0 : 1, 0))
    return VORNA_HOOK_HANDLED;
  if (!vorna_urlrewrite_is_internal_redirection(outcome)) {
    vorna_trans_set_status(trans, outcome.status);
    return VORNA_HOOK_HANDLED;
  }
  // Only internal redirections get here. With restart set, the hook reports the request as
  // handled; otherwise processing goes on with the new address.
  return outcome.restart ? VORNA_HOOK_HANDLED : VORNA_HOOK_CONTINUE;
}

}  // namespace

// Null covers a null host and an id not yet registered, as well as a host without a record, so
// callers need one test. The slot value is the record's address kept as an integer.
vorna_urlrewrite_config* vorna_urlrewrite_config_of(vorna_vhost* host) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return nullptr;
  return reinterpret_cast<vorna_urlrewrite_config*>(vorna_object_get_attribute(host, uint32_t(id)));
}

int vorna_urlrewrite_install(vorna_slot_registry* const* schemas) {
  vorna_slot_registry* hosts = schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr;
  // The free routine is registered together with the slot, which ties the record's release to the
  // host's slot value.
  int64_t id = vorna_slot_register(hosts, slot_name, vorna_urlrewrite_free);
  // A negative result is stored too, so the other functions keep treating the slot as absent.
  slot_id.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

int vorna_urlrewrite_init(vorna_object* object) {
  int64_t slot = slot_id.load(std::memory_order_relaxed);
  if (!object) return vorna_fail(EINVAL);
  if (slot < 0) return vorna_fail(ENOENT);
  auto* config =
      static_cast<vorna_urlrewrite_config*>(vorna_mempool_alloc(object->pool, sizeof(vorna_urlrewrite_config)));
  if (!config) return vorna_fail(ENOMEM);
  *config = vorna_urlrewrite_config{};
  config->rules = vorna_urlrewrite_rules_create(object->pool);
  // From here on the slot owns the record. If either step fails, the record is still ours and is
  // released below by the same routine the slot would use.
  if (config->rules && vorna_object_set_attribute(object, uint32_t(slot), reinterpret_cast<uint64_t>(config))) return 1;
  vorna_urlrewrite_free(reinterpret_cast<uint64_t>(config), object);
  return 0;
}

void vorna_urlrewrite_free(uint64_t value, vorna_object* host) {
  auto* config = reinterpret_cast<vorna_urlrewrite_config*>(value);
  if (!config || !host) return;
  // The rules go first, because the pointer to them lives in the record that is freed next.
  vorna_drop(config->rules);
  vorna_mempool_free(host->pool, config);
}

int vorna_urlrewrite_set_debugfile(vorna_vhost* host, const char* path) {
  vorna_urlrewrite_config* config = vorna_urlrewrite_config_of(host);
  if (!config || !path) return vorna_fail(EINVAL);
  uint32_t index = vorna_logfile_open(host->pool, path);
  vorna_logfile_record* entry = index != VORNA_LOGFILE_NO_INDEX ? vorna_logfile_entry(index) : nullptr;
  // An entry without an open file counts as none. A failed call therefore also clears a debug file
  // that was set earlier.
  config->debug_file = entry && entry->file ? entry : nullptr;
  return config->debug_file ? 1 : 0;
}

int vorna_urlrewrite_set_logvars(vorna_vhost* host, uint32_t flag) {
  vorna_urlrewrite_config* config = vorna_urlrewrite_config_of(host);
  if (!config) return vorna_fail(EINVAL);
  config->log_variables = flag ? 1 : 0;
  return 1;
}

int32_t vorna_urlrewrite_add_rule(vorna_conf_cursor* cursor, vorna_vhost* host, const char* label, const char* base,
                                  const char* pattern, const char* replacement, uint32_t qsa, uint32_t internal,
                                  uint32_t status, uint32_t next_action, uint32_t subrequests, uint32_t case_sensitive,
                                  uint32_t escape, uint32_t close) {
  vorna_urlrewrite_config* config = vorna_urlrewrite_config_of(host);
  // The result is -1 and not 0, because 0 is the index of the first rule.
  if (!config) return vorna_fail(EINVAL), -1;
  // Filled by position, so the order here has to follow the fields of vorna_urlrewrite_rule_spec.
  vorna_urlrewrite_rule_spec spec{label,  base,        pattern,     replacement,    qsa,    internal,
                                  status, next_action, subrequests, case_sensitive, escape, close};
  std::string error;
  int32_t index = vorna_urlrewrite_rules_add(config->rules, spec, error);
  if (index < 0) report(cursor, error);
  return index;
}

int vorna_urlrewrite_add_condition(vorna_conf_cursor* cursor, vorna_vhost* host, uint32_t rule_index,
                                   const char* variable, const char* op, const char* value, uint32_t case_sensitive) {
  vorna_urlrewrite_config* config = vorna_urlrewrite_config_of(host);
  if (!config) return vorna_fail(EINVAL);
  std::string error;
  if (vorna_urlrewrite_rules_add_condition(config->rules, rule_index, variable, op, value, case_sensitive, error))
    return 1;
  report(cursor, error);
  return 0;
}

int vorna_urlrewrite_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  // The cast is unchecked: the module is declared at host level, and the object must be a host.
  auto* host = static_cast<vorna_vhost*>(object);
  if (!vorna_urlrewrite_config_of(host) || !cursor) return vorna_fail(EINVAL);
  std::string debug_file = read_text(cursor, "debugfile");
  if (!debug_file.empty() && !vorna_urlrewrite_set_debugfile(host, debug_file.c_str())) {
    vorna_conf_report_last_error(cursor, severity);
    return 0;
  }
  uint32_t log_variables = 0;
  if (!vorna_conf_get_bool(cursor, "logvars", &log_variables, 0, severity)) return 0;
  vorna_urlrewrite_set_logvars(host, log_variables);
  uint32_t added = 0;
  if (!read_rules(cursor, host, &added)) return 0;
  // A host without rules gets no hook, so its requests never enter the handler.
  if (!added) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_MIDDLE, vorna_urlrewrite_handle);
}

uint32_t vorna_urlrewrite_handle(vorna_trans* trans, void*) {
  vorna_urlrewrite_config* config = trans ? vorna_urlrewrite_config_of(trans->vhost) : nullptr;
  if (!config) return VORNA_HOOK_CONTINUE;
  std::string path = normalised_path(trans);
  // A path that cannot be normalised is left to the later stages without being matched against the
  // rules.
  if (path.empty()) return VORNA_HOOK_CONTINUE;
  // Like path, this buffer lives until the function returns, so the request may refer to both
  // during the walk. It stays empty unless a debug file needs the date.
  char date[VORNA_DATETIME_LOG_SIZE] = {};
  if (config->debug_file) vorna_datetime_record_format_log(&trans->request_time, date);
  vorna_urlrewrite_request request;
  request.path = path;
  request.query = vorna_string_view(trans->query);
  request.date = date;
  request.internal = vorna_trans_is_internal(trans);
  request.redirect_count = vorna_trans_redirect_count(trans);
  request.variables = variables_of;
  request.argument = trans;
  vorna_urlrewrite_trace trace;
  trace.on = config->debug_file != nullptr;
  vorna_urlrewrite_outcome outcome;
  vorna_urlrewrite_walk(config->rules, request, config->log_variables, outcome, &trace);
  // Written before the outcome is applied, so the pass is recorded whether the request is then
  // redirected, refused or aborted.
  if (trace.on) write_trace(config->debug_file, trace);
  return apply(trans, outcome);
}

const vorna_module vorna_urlrewrite_module = {
    VORNA_MODULE_LEVEL_HOST,
    "urlrewrite",
    vorna_urlrewrite_init,
    vorna_urlrewrite_install,
    "urlrewrite",
    vorna_urlrewrite_configure,
    nullptr,
    nullptr,
    nullptr,
};
