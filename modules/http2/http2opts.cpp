/*
 * Sends HTTP/2 requests for chosen paths back to HTTP/1.1. Initialization gives the host a record
 * with an empty pattern list, configuration fills it and adds the check hook, and the hook
 * compares each HTTP/2 request's script path with the list. The patterns are read without a lock,
 * so they must be complete before requests run.
 */
#include "modules/http2/http2opts.h"

#include <cerrno>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

vorna::module_record_slot<vorna_http2opts> slot;

}  // namespace

int vorna_http2opts_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "http2") ? 1 : 0;
}

int vorna_http2opts_init(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  if (!host) return vorna_fail(EINVAL);
  auto* opts = new vorna_http2opts;
  // Created here so that adding and matching can use the list without a null test.
  opts->patterns = vorna::ref<vorna_array>::adopt(vorna_scope_create_list(host->pool));
  if (!opts->patterns) {
    delete opts;
    return 0;
  }
  return slot.adopt(host, opts) ? 1 : 0;
}

int vorna_http2opts_add(vorna_vhost* host, const char* pattern) {
  vorna_http2opts* opts = slot.of(host);
  if (!opts) return vorna_fail(ENOENT);
  return vorna_scope_add_pattern(pattern, opts->patterns.get());
}

int vorna_http2opts_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_http2opts* opts = slot.of(host);
  if (!opts) return vorna_fail(ENOENT);
  uint32_t disabled = 0;
  vorna_conf_get_bool(cursor, "disabled", &disabled, 0, VORNA_CONF_SEVERITY_WARNING);
  // Returning before the hook is added is what switches the module off: success, with an empty
  // list and nothing to run per request.
  if (disabled) return 1;
  bool read = vorna::conf::each_item(cursor, "http11required", "allow", [&] {
    string_ref pattern = vorna::conf::vpath(cursor, nullptr);
    return !pattern || vorna_http2opts_add(host, vorna_string_text(pattern.get())) == 1;
  });
  if (!read) return 0;
  // The default is added only when no pattern was read, so naming even one path replaces it. Items
  // without a path are skipped and do not count.
  if (!vorna_array_count(opts->patterns.get()) && !vorna_http2opts_add(host, VORNA_HTTP2OPTS_DEFAULT_PATTERN)) return 0;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_FIRST, vorna_http2opts_check);
}

uint32_t vorna_http2opts_check(vorna_trans* trans, void*) {
  vorna_http2opts* opts = trans ? slot.of(trans->vhost) : nullptr;
  // The protocol is tested before the path is built, which keeps HTTP/1.x requests cheap.
  if (!opts || vorna_trans_protocol(trans) != 2) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  if (!path || !vorna_scope_any_matches(opts->patterns.get(), path.get())) return VORNA_HOOK_CONTINUE;
  // The transaction has to be marked before finishing, as FINISH alone does not say why the
  // request ended.
  vorna_trans_require_http1(trans);
  return VORNA_HOOK_FINISH;
}

const vorna_module vorna_http2opts_module = {
    VORNA_MODULE_LEVEL_HOST, "http2", vorna_http2opts_init, vorna_http2opts_install, "http2",
    vorna_http2opts_configure, nullptr, nullptr, nullptr,
};
