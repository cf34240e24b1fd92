/*
 * Refuses requests for protected paths that arrive from pages of other sites, judged by the
 * Referer header. Configure fills a record kept in the host's slot and puts the check on the
 * access hook. For each request the check matches the path first, then weighs the Referer's host
 * against the allowed names and the request's own host, and finally answers with the redirect or a
 * 403. Init has to create the record before the setters or configure can work.
 */
#include "modules/antileech/antileech.h"

#include <cerrno>
#include <string_view>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/pipeline.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/idn.h"
#include "runtime/nvlist.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using array_ref = vorna::ref<vorna_array>;

vorna::module_record_slot<vorna_antileech_config> slot;

vorna_antileech_config* config_of(vorna_vhost* host) { return slot.of(host); }

string_ref new_text(vorna_vhost* host, const char* text) {
  return string_ref::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, text));
}

bool names_match(vorna_array* patterns, const vorna_string* host) {
  for (uint32_t i = 0; i < vorna_array_count(patterns); ++i) {
    auto* pattern = static_cast<vorna_string*>(vorna_array_get(patterns, i));
    if (vorna_string_compare(pattern, host, VORNA_STRING_WILDCARD | VORNA_STRING_NOCASE) == 0) return true;
  }
  return false;
}

bool is_own_host(vorna_trans* trans, const vorna_string* referer_host) {
  string_ref own = string_ref::adopt(vorna_trans_host_name(trans));
  // An empty own name never matches; otherwise it would equal the empty host of a Referer that has
  // nothing after its scheme.
  return own && vorna_string_length(own.get()) &&
         vorna_ascii_iequals(vorna_string_view(own.get()), vorna_string_view(referer_host));
}

bool refused(vorna_trans* trans, const vorna_antileech_config& config) {
  string_ref referer = string_ref::adopt(vorna_trans_request_header(trans, "Referer"));
  string_ref host = string_ref::adopt(vorna_antileech_referer_host(referer ? vorna_string_text(referer.get()) : nullptr));
  bool named = host && vorna_string_length(host.get());
  // A host is missing when there is no Referer or it has another scheme, and empty when nothing
  // follows the scheme. Without strict both cases pass. With strict a missing host is refused by
  // the next line, and an empty one passes only if an allowed pattern matches it.
  if (!named && !config.strict) return false;
  return !(host && (names_match(config.allowed.get(), host.get()) || is_own_host(trans, host.get())));
}

uint32_t refuse(vorna_trans* trans, const vorna_antileech_config& config) {
  // A redirect that is empty or cannot be set up falls through to the 403, so a refused request is
  // answered either way.
  if (config.redirect && vorna_string_length(config.redirect.get()) &&
      vorna_trans_redirect_to(trans, vorna_string_text(config.redirect.get()), 0, 0))
    return VORNA_HOOK_HANDLED;
  vorna_trans_set_status(trans, 403);
  return VORNA_HOOK_HANDLED;
}

// "paths/path" and "allowed/name"; false at the first failure.
bool read_paths(vorna_vhost* host, vorna_conf_cursor* cursor) {
  return vorna::conf::each_item(cursor, "paths", "path", [&] {
    string_ref path = vorna::conf::vpath(cursor, nullptr);
    return !path || vorna_antileech_add_path(host, vorna_string_text(path.get())) == 1;
  });
}

bool read_names(vorna_vhost* host, vorna_conf_cursor* cursor) {
  return vorna::conf::each_item(cursor, "allowed", "name", [&] {
    string_ref name = vorna::conf::text(cursor, nullptr);
    if (!name) return true;
    string_ref ascii = string_ref::adopt(vorna_string_new(nullptr));
    // Names are stored in ASCII form because the check compares them with the Referer's host as it
    // was sent. A name that does not convert is reported as a warning, yet it returns false and so
    // fails configure.
    if (!ascii || !vorna_idn_host_to_ascii(ascii.get(), vorna_string_text(name.get()))) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING, "Invalid host name");
      return false;
    }
    return vorna_antileech_add_allowed(host, vorna_string_text(ascii.get())) == 1;
  });
}

// The member pointer selects which of the two lists receives the pattern, so both setters share
// the same tests. ENOENT means the host has no record, EINVAL that the text is null.
int add_to(vorna_vhost* host, vorna::ref<vorna_array> vorna_antileech_config::*list, const char* text) {
  vorna_antileech_config* config = config_of(host);
  if (!config || !text) return vorna_fail(config ? EINVAL : ENOENT);
  return vorna_scope_add_pattern(text, (config->*list).get());
}

}  // namespace

int vorna_antileech_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "antileech") ? 1 : 0;
}

int vorna_antileech_init(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  if (!host) return vorna_fail(EINVAL);
  auto* config = new vorna_antileech_config;
  config->paths = array_ref::adopt(vorna_scope_create_list(host->pool));
  config->allowed = array_ref::adopt(vorna_scope_create_list(host->pool));
  // The record is given to the slot only when both lists exist, so the other functions can use
  // them without a null test.
  if (!config->paths || !config->allowed) {
    delete config;
    return 0;
  }
  return slot.adopt(host, config) ? 1 : 0;
}

int vorna_antileech_add_path(vorna_vhost* host, const char* text) {
  return add_to(host, &vorna_antileech_config::paths, text);
}

int vorna_antileech_add_allowed(vorna_vhost* host, const char* text) {
  return add_to(host, &vorna_antileech_config::allowed, text);
}

int vorna_antileech_set_strict(vorna_vhost* host, uint32_t strict) {
  vorna_antileech_config* config = config_of(host);
  if (!config) return vorna_fail(ENOENT);
  config->strict = strict ? 1 : 0;
  return 1;
}

int vorna_antileech_set_redirect(vorna_vhost* host, const char* text) {
  vorna_antileech_config* config = config_of(host);
  if (!config) return vorna_fail(ENOENT);
  // Null clears the redirect and succeeds. If a text cannot be stored, the redirect ends up null
  // as well, but the result is 0.
  config->redirect = text ? new_text(host, text) : string_ref();
  return !text || config->redirect ? 1 : 0;
}

int vorna_antileech_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_antileech_config* config = config_of(host);
  if (!config) return vorna_fail(ENOENT);
  uint32_t strict = 0;
  vorna_conf_get_bool(cursor, "strict", &strict, 0, VORNA_CONF_SEVERITY_WARNING);
  config->strict = strict;
  string_ref redirect_text = vorna::conf::text(cursor, "redirect");
  bool ok = !redirect_text || vorna_antileech_set_redirect(host, vorna_string_text(redirect_text.get()));
  // Evaluation stops at the first failure: after a bad redirect no paths are read, and after a bad
  // path no names.
  ok = ok && read_paths(host, cursor) && read_names(host, cursor);
  if (!ok) return 0;
  // With both lists empty no path can match, so the host does without the hook.
  if (!vorna_array_count(config->paths.get()) && !vorna_array_count(config->allowed.get())) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, vorna_antileech_check);
}

vorna_string* vorna_antileech_referer_host(const char* referer) {
  if (!referer) return nullptr;
  std::string_view text(referer);
  // The prefix length doubles as the result of the test: 7 or 8 for a known scheme, and 0, which
  // no match can give, for anything else.
  size_t start = vorna_ascii_istarts_with(text, "http://") ? 7 : vorna_ascii_istarts_with(text, "https://") ? 8 : 0;
  if (!start) return nullptr;
  std::string_view rest = text.substr(start);
  // The cut removes port and path: "shop:8080/a" leaves "shop". With neither character present,
  // find_first_of gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of(":/"));
  vorna_string* host = vorna_string_new(nullptr);
  if (host && !rest.empty() && !vorna_string_append_bytes(host, rest.data(), rest.size())) vorna_drop(host);
  return host;
}

uint32_t vorna_antileech_check(vorna_trans* trans, void*) {
  if (!trans || vorna_trans_is_internal(trans)) return VORNA_HOOK_CONTINUE;
  vorna_antileech_config* config = config_of(trans->vhost);
  if (!config) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_rule_path(trans));
  // The path is tested before the Referer, so requests outside the protected paths skip the header
  // work.
  if (!path || !vorna_scope_any_matches(config->paths.get(), path.get())) return VORNA_HOOK_CONTINUE;
  if (!refused(trans, *config)) return VORNA_HOOK_CONTINUE;
  // The redirect target itself has to pass. If "/img" files are protected and the redirect is
  // "/img/no.png", a client following it may send the same Referer and would be redirected to that
  // file again and again.
  if (config->redirect &&
      vorna_ascii_iequals(vorna_string_view(path.get()), vorna_string_view(config->redirect.get())))
    return VORNA_HOOK_CONTINUE;
  return refuse(trans, *config);
}

const vorna_module vorna_antileech_module = {
    VORNA_MODULE_LEVEL_HOST, "antileech", vorna_antileech_init, vorna_antileech_install, "antileech",
    vorna_antileech_configure, nullptr, nullptr, nullptr,
};
