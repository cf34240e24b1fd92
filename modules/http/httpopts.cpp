/*
 * Applies a host's per-path HTTP settings to requests by matching the script path against the
 * record kept in the slot. vorna_httpopts_init creates that record with empty lists, configuration
 * fills it, and each hook then finds it through the transaction's host, letting the request go on
 * when there is none. A hook that refuses or redirects sets the response itself and ends with a
 * result other than CONTINUE. The hooks read the record without a lock, so it must not change
 * while requests run.
 */
#include "modules/http/httpopts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "http/hook.h"
#include "http/pipeline.h"
#include "http/body.h"
#include "http/slot.h"
#include "http/static.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

vorna::module_record_slot<vorna_httpopts> slot;

vorna_httpopts* opts_of(vorna_trans* trans) { return trans ? slot.of(trans->vhost) : nullptr; }

// The whole header value is compared, ignoring case, so a list that merely contains the value does
// not count. An absent header is false.
bool header_is(vorna_trans* trans, const char* name, const char* value) {
  vorna_string* header = vorna_nvlist_peek(trans->request_headers, name);
  return header && vorna_string_compare_text(header, value, VORNA_STRING_NOCASE) == 0;
}

// A request without a script path matches no pattern, so it is neither refused nor redirected, and
// keeps its ranges and conditionals.
bool matches(vorna_array* patterns, const string_ref& path) {
  return path && vorna_scope_any_matches(patterns, path.get());
}

// ---- expiration ----

std::string http_date(int64_t seconds) {
  time_t at = time_t(seconds);
  vorna_datetime_record record{};
  char text[VORNA_DATETIME_HTTP_SIZE] = {};
  if (!vorna_datetime_record_from_time(&record, &at, 0)) return "";
  vorna_datetime_record_format_http(&record, text);
  return text;
}

// A missing or unconvertible date becomes 0, the epoch. For a rule based on modification that
// means the content counts as long expired.
int64_t seconds_of(vorna_datetime* datetime) {
  int64_t seconds = 0;
  return datetime && vorna_datetime_record_to_time(&datetime->record, &seconds) ? seconds : 0;
}

// The first match wins, unlike limits_for, so a broad rule placed early hides a narrower one after
// it. The result points into opts.expirations and lasts only while that vector is unchanged.
const vorna_httpopts_expire_rule* expiration_for(const vorna_httpopts& opts, const string_ref& path,
                                                const vorna_mediatype* type) {
  for (const vorna_httpopts_expire_rule& rule : opts.expirations)
    if (vorna_scope_path_matches(rule.path.get(), path.get()) &&
        vorna_mediatype_match(rule.media_type.get(), type, VORNA_STRING_WILDCARD | VORNA_STRING_NOCASE) == 0)
      return &rule;
  return nullptr;
}

// ---- request bodies ----

struct body_limits {
  uint32_t dechunk = 1;
  uint64_t max_decoded_length = VORNA_HTTPOPTS_DEFAULT_DECODED;
  uint64_t max_length = 0;
};

// The last restriction whose path matches wins, whole.
body_limits limits_for(const vorna_httpopts& opts, const string_ref& path) {
  body_limits limits;
  for (const vorna_httpopts_body& r : opts.body_restrictions)
    if (vorna_scope_path_matches(r.path.get(), path.get())) limits = {r.dechunk, r.max_decoded_length, r.max_length};
  return limits;
}

// Zero means no limit, so it has to be sorted out before taking the minimum, which would otherwise
// pick it as the strictest. With 4194304 decoded and 1048576 overall the result is 1048576; with 0
// and 1048576 it is also 1048576; two zeros stay 0.
uint64_t decoding_limit(const body_limits& limits) {
  if (!limits.max_decoded_length) return limits.max_length;
  if (!limits.max_length) return limits.max_decoded_length;
  return std::min(limits.max_decoded_length, limits.max_length);
}

// ---- forced HTTPS ----

bool is_host_name(std::string_view name) {
  // all_of is true for an empty range, hence the separate test for emptiness. A colon is not in
  // the set, so a name that still carries a port is refused.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The size test rejects "[]" and keeps the inner range valid. Only the characters are checked, not
// the grammar of the address: "[::1]" passes. The cast is needed because isxdigit is undefined for
// negative char values.
bool is_address_literal(std::string_view name) {
  return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
         std::all_of(name.begin() + 1, name.end() - 1,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

// The redirect goes to the name the client itself asked for, on the secure
// port: it cannot lead anywhere the client did not already name, so any
// host may send it, the nameless default host included. Only plain names
// and address literals are written into the Location.
bool redirectable(const string_ref& name) {
  std::string_view text = vorna_string_view(name.get());
  return is_host_name(text) || is_address_literal(text);
}

std::string https_location(const string_ref& name, uint16_t port, vorna_trans* trans) {
  std::string location = "https://" + std::string(vorna_string_view(name.get()));
  if (port != 443) location += ":" + std::to_string(port);
  return location + std::string(vorna_string_view(trans->first_uri));
}

}  // namespace

int vorna_httpopts_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "http") ? 1 : 0;
}

vorna_httpopts* vorna_httpopts_of(vorna_vhost* host) { return slot.of(host); }

int vorna_httpopts_init(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  if (!host) return vorna_fail(EINVAL);
  auto* opts = new vorna_httpopts;
  // All four lists exist from the start, so the hooks and the functions that add patterns can use
  // them without testing for null. If one cannot be created, the record is dropped before the slot
  // has seen it.
  for (auto list : {&vorna_httpopts::range_exclusions, &vorna_httpopts::conditional_exclusions,
                    &vorna_httpopts::pathinfo_exclusions, &vorna_httpopts::unsecure}) {
    opts->*list = vorna::ref<vorna_array>::adopt(vorna_scope_create_list(host->pool));
    if (!(opts->*list)) {
      delete opts;
      return 0;
    }
  }
  return slot.adopt(host, opts) ? 1 : 0;
}

int vorna_httpopts_set_https_port(vorna_vhost* host, uint16_t port) {
  if (vorna_httpopts* opts = slot.of(host)) opts->https_port = port;
  return 1;
}

// The path info is tested first, so ordinary requests never pay for building the script path.
uint32_t vorna_httpopts_deny_pathinfo(vorna_trans* trans, void*) {
  vorna_httpopts* opts = opts_of(trans);
  if (!opts || !vorna_string_length(trans->path_info)) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  if (!matches(opts->pathinfo_exclusions.get(), path)) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_status(trans, 404);
  return VORNA_HOOK_FINISH;
}

// Runs more than once for a response: phase 0 decides on ranges and conditionals, and a later
// phase, when content_type can be used, writes the expiration headers. The extra argument must
// therefore be a vorna_static_options.
uint32_t vorna_httpopts_expiration(vorna_trans* trans, void* extra) {
  vorna_httpopts* opts = opts_of(trans);
  auto* options = static_cast<vorna_static_options*>(extra);
  if (!opts || !options) return VORNA_HOOK_CONTINUE;
  if (options->phase == 0) {
    string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
    options->ranges = !matches(opts->range_exclusions.get(), path);
    options->conditionals = !matches(opts->conditional_exclusions.get(), path);
  } else {
    vorna_httpopts_apply_expiration(trans, options->content_type);
  }
  return VORNA_HOOK_CONTINUE;
}

void vorna_httpopts_apply_expiration(vorna_trans* trans, const char* media_type) {
  vorna_httpopts* opts = opts_of(trans);
  if (!opts || opts->expirations.empty() || !media_type) return;
  // Either header already on the response keeps both from being written, so a handler's own
  // caching policy is not mixed with a configured one.
  if (vorna_trans_has_response_header(trans, "Cache-Control") || vorna_trans_has_response_header(trans, "Expires"))
    return;
  auto type = vorna::ref<vorna_mediatype>::adopt(vorna_mediatype_new(media_type));
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  const vorna_httpopts_expire_rule* rule = type && path ? expiration_for(*opts, path, type.get()) : nullptr;
  if (!rule) return;
  int64_t now = int64_t(std::time(nullptr));
  int64_t base = now;
  int64_t max_age = rule->delta;
  // Age already spent since modification is taken off max-age. With a delta of 3600 and a file
  // changed 600 seconds ago, base - now is -600 and max-age becomes 3000, while Expires is the
  // modification time plus 3600.
  if (rule->base_is_modification) {
    base = seconds_of(vorna::ref<vorna_datetime>::adopt(vorna_trans_last_modified(trans)).get());
    max_age = int64_t(rule->delta) + (base - now);
  }
  // A file changed 7200 seconds ago would give -3600 and is raised to 0; a modification time in
  // the future would exceed the delta and is lowered to it.
  max_age = std::clamp<int64_t>(max_age, 0, rule->delta);
  vorna_trans_set_response_header(trans, "Expires", http_date(base + rule->delta).c_str());
  vorna_trans_set_response_header(trans, "Cache-Control", ("max-age=" + std::to_string(max_age)).c_str());
}

uint32_t vorna_httpopts_custom_headers(vorna_trans* trans, void*) {
  vorna_httpopts* opts = opts_of(trans);
  if (!opts) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  // There is no stop at the first match: every matching entry is applied, in configuration order.
  for (const vorna_httpopts_header& h : opts->headers)
    if (vorna_scope_path_matches(h.path.get(), path.get()))
      vorna_trans_set_response_header(trans, vorna_string_text(h.name.get()), vorna_string_text(h.value.get()));
  return VORNA_HOOK_CONTINUE;
}

// A request with neither a length nor an unsized body returns before any limit is set. For the
// others the limit is stored before reading begins, and the length test comes last so that it also
// covers a body that was just decoded.
uint32_t vorna_httpopts_check_body(vorna_trans* trans, void*) {
  vorna_httpopts* opts = opts_of(trans);
  if (!opts) return VORNA_HOOK_CONTINUE;
  bool unsized = vorna_trans_body_unsized(trans) == 1;
  if (!unsized && trans->body_length == 0) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  body_limits limits = limits_for(*opts, path);
  // A body left coding is still held to the length it may have, whoever
  // reads it later.
  trans->body_limit = limits.max_length;
  // If decoding fails, the hook finishes without choosing a status of its own.
  if (unsized && limits.dechunk && !vorna_trans_read_body(trans, decoding_limit(limits))) return VORNA_HOOK_FINISH;
  if (!limits.max_length || trans->body_length <= limits.max_length) return VORNA_HOOK_CONTINUE;
  // A length equal to the limit is still accepted. A client waiting for 100-continue gets 417, any
  // other 413.
  vorna_trans_set_status(trans, header_is(trans, "Expect", "100-continue") ? 417 : 413);
  return VORNA_HOOK_FINISH;
}

uint32_t vorna_httpopts_force_https(vorna_trans* trans, void*) {
  vorna_httpopts* opts = opts_of(trans);
  // A host that is already secure must be left alone, or the redirect would come back to the same
  // rule endlessly. Port 0 means there is nowhere to send the client.
  if (!opts || !opts->https_port || vorna_vhost_is_secure(trans->vhost)) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  if (!matches(opts->unsecure.get(), path)) return VORNA_HOOK_CONTINUE;
  string_ref name = string_ref::adopt(vorna_trans_host_name(trans));
  // Without a usable name no Location can be built, and the request is refused rather than served
  // in the clear.
  if (!name || !redirectable(name)) {
    vorna_trans_set_status(trans, 403);
    return VORNA_HOOK_HANDLED;
  }
  std::string location = https_location(name, opts->https_port, trans);
  if (!vorna_trans_redirect(trans, location.c_str(), 0, 1, VORNA_REDIRECT_DEFAULT)) vorna_trans_set_status(trans, 500);
  return VORNA_HOOK_HANDLED;
}

const vorna_module vorna_httpopts_module = {
    VORNA_MODULE_LEVEL_HOST, "http", vorna_httpopts_init, vorna_httpopts_install, "http", vorna_httpopts_configure,
    nullptr, nullptr, nullptr,
};
