/*
 * Forwards requests of a virtual host to other servers by rules that pair a local path with a
 * remote host and path. The rules sit in an array kept as an attribute of the host, so the slot
 * must be registered before the array is created, and the array must exist before rules are added.
 * Configuration turns each complete "rule" element into an entry and hooks the handler in once if
 * there is anything to serve. For a request the handler takes the first matching rule, rewrites
 * the path, forwards the request and turns the outcome into a hook result.
 */
#include "gateways/proxy/revproxy.h"

#include <atomic>
#include <cerrno>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "gateways/client/httpclient.h"
#include "http/hook.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr const char* slot_name = "revproxy";
constexpr uint32_t default_port = 80;
constexpr uint32_t default_timeout_s = 30;
// Handed to the configuration getters that check a value's form.
constexpr uint32_t severity = VORNA_CONF_SEVERITY_ERROR;

// One id for the whole process, under which each host keeps its own array. It is negative until
// registration succeeds, and rules_of and vorna_revproxy_create test for that.
std::atomic<int64_t> slot_id{-1};

// Attributes are plain integers, so the array's pointer is stored as one. The result is null for a
// null host, before registration, and for a host whose attribute is still 0.
vorna_recarray* rules_of(vorna_vhost* host) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return nullptr;
  return reinterpret_cast<vorna_recarray*>(vorna_object_get_attribute(host, uint32_t(id)));
}

// Releases what one rule owns. The array gets it as its clearing function, and
// vorna_revproxy_add_rule uses it for a rule that never reached the array, whose fields may still
// be null.
void clear_rule(void* record) {
  auto* rule = static_cast<vorna_revproxy_rule*>(record);
  vorna_drop(rule->local_path);
  vorna_drop(rule->remote_path);
  vorna_drop(rule->remote_host);
  vorna_drop(rule->extra_headers);
}

// Registered with the slot to give up the reference that the attribute holds. The value is 0 for a
// host without an array.
void free_rules(uint64_t value, vorna_object*) {
  if (value) vorna_object_release(reinterpret_cast<vorna_recarray*>(value));
}

bool ends_with_slash(std::string_view path) { return !path.empty() && path.back() == '/'; }

// The local path equals the path or the path goes on below it.
bool lies_over(std::string_view local, std::string_view path) {
  // The prefix must end at a path boundary: "/app" lies over "/app" and "/app/x" but not over
  // "/apple". A local path of "/app/" covers "/app/x" but not "/app" itself. Equal lengths are
  // settled first, so path[local.size()] stays within the text.
  if (path.substr(0, local.size()) != local) return false;
  return path.size() == local.size() || ends_with_slash(local) || path[local.size()] == '/';
}

// A missing or empty path means the root, so no rule is stored with an empty path.
vorna_string* path_text(vorna_mempool* pool, const char* path) {
  return vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, path && *path ? path : "/");
}

uint32_t milliseconds(uint32_t seconds) {
  // The product is formed in 64 bits, as 5000000 seconds would overflow 32. Such values are capped
  // at 0xFFFFFFFE, so 0xFFFFFFFF is never returned. The default of 30 gives 30000.
  uint64_t ms = uint64_t(seconds) * 1000;
  return ms >= 0xFFFFFFFFu ? 0xFFFFFFFEu : uint32_t(ms);
}

// The texts and switches of one "rule" element.
struct rule_settings {
  // Each text is null when the element does not give it, which read_rule uses to tell a complete
  // rule. The timeouts are in seconds here and become milliseconds when the rule is added.
  string_ref local_path, remote_path, remote_host;
  uint32_t port = default_port;
  uint32_t secure = 0, fix_cookies = 1, fix_locations = 1, preserve_host_header = 0;
  uint32_t timeout = default_timeout_s, connection_timeout = default_timeout_s;
};

// Tells a failed read from an absent setting: false means failure, while true with a null text
// means nothing was given. The value is adopted before the result is checked, so it is released in
// either case.
bool read_text(vorna_conf_cursor* cursor, const char* name, string_ref* out, bool vpath) {
  vorna_string* value = nullptr;
  int read = vpath ? vorna_conf_get_vpath(cursor, name, &value, nullptr)
                   : vorna_conf_get_string(cursor, name, &value, nullptr);
  *out = string_ref::adopt(value);
  return read == 1;
}

bool read_settings(vorna_conf_cursor* cursor, rule_settings* s) {
  // The chain stops at the first setting that cannot be read, and the whole configuration then
  // fails.
  return read_text(cursor, "localpath", &s->local_path, true) &&
         read_text(cursor, "remotepath", &s->remote_path, true) &&
         read_text(cursor, "remoteip", &s->remote_host, false) &&
         vorna_conf_get_port(cursor, "remoteport", &s->port, default_port, severity) &&
         vorna_conf_get_bool(cursor, "secure", &s->secure, 0, severity) &&
         vorna_conf_get_bool(cursor, "fixcookies", &s->fix_cookies, 1, severity) &&
         vorna_conf_get_bool(cursor, "fixlocations", &s->fix_locations, 1, severity) &&
         vorna_conf_get_bool(cursor, "preservehostheader", &s->preserve_host_header, 0, severity) &&
         vorna_conf_get_uint(cursor, "timeout", &s->timeout, default_timeout_s, severity) &&
         vorna_conf_get_uint(cursor, "connectiontimeout", &s->connection_timeout, default_timeout_s, severity);
}

// The rule's "extraheaders/header" pairs, added to it when it became a rule.
bool read_headers(vorna_conf_cursor* cursor, vorna_vhost* host, bool made, bool* any) {
  // Having no extra headers is not an error.
  if (!vorna_conf_enter_existing(cursor, "extraheaders", 0)) return true;
  bool read = true;
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "header", i); ++i) {
    vorna_string* name = nullptr;
    vorna_string* value = nullptr;
    read = vorna_conf_get_header_name(cursor, "name", &name, nullptr, severity) &&
           vorna_conf_get_header_value(cursor, "value", &value, nullptr, severity);
    // Headers of an incomplete rule are read, so mistakes in them are still found, but not added.
    // vorna_revproxy_add_header works on the last rule, so they would end up on the rule before.
    if (read && made && name) {
      read = vorna_revproxy_add_header(host, vorna_string_text(name), vorna_string_text(value)) == 1;
      *any = true;
    }
    vorna_drop(name);
    vorna_drop(value);
    // Each element entered is left again, also after a failed read, so the cursor is back where
    // the caller expects it.
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return read;
}

bool read_rule(vorna_conf_cursor* cursor, vorna_vhost* host, bool* any) {
  rule_settings s;
  if (!read_settings(cursor, &s)) return false;
  // A rule lacking one of the three texts is passed over without failing the configuration.
  bool made = s.local_path && s.remote_path && s.remote_host;
  if (made) {
    if (!vorna_revproxy_add_rule(host, vorna_string_text(s.local_path.get()), vorna_string_text(s.remote_host.get()),
                                 s.port, s.secure, vorna_string_text(s.remote_path.get()), s.fix_cookies,
                                 s.fix_locations, s.preserve_host_header, milliseconds(s.connection_timeout),
                                 milliseconds(s.timeout)))
      return false;
    *any = true;
  }
  return read_headers(cursor, host, made, any);
}

// Used when forwarding fails. The error page is the answer, so the request counts as handled.
uint32_t answer_unavailable(vorna_trans* trans) {
  vorna_trans_set_status(trans, 503);
  vorna_trans_send_error_page(trans);
  return VORNA_HOOK_HANDLED;
}

}  // namespace

// Gives a host its empty rule array. Fails with ENOENT when the slot has not been registered.
int vorna_revproxy_create(vorna_object* host) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host) return vorna_fail(EINVAL);
  if (id < 0) return vorna_fail(ENOENT);
  vorna_recarray* rules =
      vorna_recarray_create(host->pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_revproxy_rule), clear_rule, nullptr);
  if (!rules) return 0;
  // On success the attribute owns the array, and free_rules releases it later. Otherwise it is
  // still ours and is released here.
  if (vorna_object_set_attribute(host, uint32_t(id), reinterpret_cast<uint64_t>(rules))) return 1;
  vorna_object_release(rules);
  return 0;
}

int vorna_revproxy_register(vorna_slot_registry* const* schemas) {
  vorna_slot_registry* hosts = schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr;
  int64_t id = vorna_slot_register(hosts, slot_name, free_rules);
  // A failed registration is stored too: its negative id makes rules_of return null and creation
  // fail.
  slot_id.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

// Reads the rules in the order they are written, which is also the order in which they are
// matched.
int vorna_revproxy_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  if (!host || !cursor) return vorna_fail(EINVAL);
  bool any = false, read = true;
  if (vorna_conf_enter_existing(cursor, "rules", 0)) {
    for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "rule", i); ++i) {
      read = read_rule(cursor, host, &any);
      vorna_conf_leave(cursor);
    }
    vorna_conf_leave(cursor);
  }
  if (!read) return 0;
  // The hook is added after the loop, so a host gets it once however many rules it has. A host
  // without rules gets none and still succeeds.
  return !any || vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_MIDDLE, vorna_revproxy_handle);
}

int vorna_revproxy_start(vorna_object*) { return 1; }

// Null or empty paths become "/", but a remote host is required. Switches are reduced to 0 or 1,
// and both timeouts are in milliseconds.
int vorna_revproxy_add_rule(vorna_vhost* host, const char* local_path, const char* remote_host, uint32_t remote_port,
                            uint32_t secure, const char* remote_path, uint32_t fix_cookies, uint32_t fix_locations,
                            uint32_t preserve_host_header, uint32_t connection_timeout_ms, uint32_t io_timeout_ms) {
  vorna_recarray* rules = rules_of(host);
  if (!rules || !remote_host) return vorna_fail(EINVAL);
  vorna_revproxy_rule rule{};
  rule.local_path = path_text(host->pool, local_path);
  rule.remote_path = path_text(host->pool, remote_path);
  rule.remote_host = vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, remote_host);
  rule.remote_port = remote_port;
  rule.secure = secure ? 1 : 0;
  rule.fix_cookies = fix_cookies ? 1 : 0;
  rule.fix_locations = fix_locations ? 1 : 0;
  rule.preserve_host_header = preserve_host_header ? 1 : 0;
  rule.connection_timeout = connection_timeout_ms;
  rule.io_timeout = io_timeout_ms;
  bool local_slash = ends_with_slash(vorna_string_view(rule.local_path));
  bool remote_slash = ends_with_slash(vorna_string_view(rule.remote_path));
  bool made = rule.local_path && rule.remote_path && rule.remote_host;
  // What is left of a request path below "/app/" has no leading slash. Without this, "/app/x" sent
  // to "/srv" would become "/srvx", and with it the result is "/srv/x".
  if (made && local_slash && !remote_slash) made = vorna_string_append_text(rule.remote_path, "/");
  // The remote side is a folder but the local path lacks its slash. A request for exactly "/app"
  // is then sent to "/app/" first, so that relative links in the page resolve below it.
  if (made && remote_slash && !local_slash) rule.redirect_bare_prefix = 1;
  // On success the array takes over the references, so they must not be dropped here. On any
  // failure clear_rule releases whatever had been created.
  if (made && vorna_recarray_append(rules, &rule)) return 1;
  clear_rule(&rule);
  return 0;
}

// Applies to the rule added last, so a rule's headers must be added before the next rule. Without
// any rule it fails with EINVAL. The list is created with the first header, so a rule without
// headers keeps a null one.
int vorna_revproxy_add_header(vorna_vhost* host, const char* name, const char* value) {
  vorna_recarray* rules = rules_of(host);
  uint32_t count = vorna_recarray_count(rules);
  if (!count || !name) return vorna_fail(EINVAL);
  auto* rule = vorna_recarray_at<vorna_revproxy_rule>(rules, count - 1);
  if (!rule->extra_headers && !(rule->extra_headers = vorna_nvlist_create(host->pool, VORNA_OBJECT_UNTRACKED, 0)))
    return 0;
  return vorna_nvlist_add(rule->extra_headers, name, value ? value : "");
}

// An index past the end gives null, which is what ends the loop in vorna_revproxy_match.
const vorna_revproxy_rule* vorna_revproxy_rule_at(vorna_vhost* host, uint32_t index) {
  vorna_recarray* rules = rules_of(host);
  if (index >= vorna_recarray_count(rules)) return nullptr;
  return vorna_recarray_at<vorna_revproxy_rule>(rules, index);
}

// The first rule that fits wins, not the longest. With "/app" listed before "/app/api", a request
// for "/app/api/x" goes to "/app", so narrower rules must come first.
const vorna_revproxy_rule* vorna_revproxy_match(vorna_vhost* host, std::string_view path) {
  for (uint32_t i = 0; const vorna_revproxy_rule* rule = vorna_revproxy_rule_at(host, i); ++i)
    if (lies_over(vorna_string_view(rule->local_path), path)) return rule;
  return nullptr;
}

// Replaces the local prefix by the remote one: with "/app" and "/v1", "/app/users" becomes
// "/v1/users". Only the length of the prefix is used, so the path must have been matched by this
// rule before.
std::string vorna_revproxy_remote_path(const vorna_revproxy_rule* rule, std::string_view path) {
  std::string_view local = vorna_string_view(rule->local_path);
  std::string_view remote = vorna_string_view(rule->remote_path);
  std::string_view rest = path.size() > local.size() ? path.substr(local.size()) : std::string_view();
  std::string result;
  // A remote root is added only when the rest does not bring its own slash: "/app/x" under the
  // local path "/app" gives "/x", not "//x".
  if (remote != "/")
    result = remote;
  else if (rest.empty() || rest[0] != '/')
    result = "/";
  result += rest;
  return result.empty() ? "/" : result;
}

uint32_t vorna_revproxy_handle(vorna_trans* trans, void*) {
  vorna_vhost* host = vorna_trans_vhost(trans);
  // Hosts without a rule array, and below also paths that no rule covers, go on to the next hook
  // unchanged.
  if (!trans || !rules_of(host)) return VORNA_HOOK_CONTINUE;
  auto path = string_ref::adopt(vorna_trans_script_path(trans));
  const vorna_revproxy_rule* rule = vorna_revproxy_match(host, vorna_string_view(path.get()));
  if (!rule) return VORNA_HOOK_CONTINUE;
  // Only the exact local path is redirected. If the redirect is not made, the request is forwarded
  // like any other.
  if (rule->redirect_bare_prefix && vorna_string_view(path.get()) == vorna_string_view(rule->local_path) &&
      vorna_http_directory_slash_redirect(trans))
    return VORNA_HOOK_HANDLED;
  std::string remote = vorna_revproxy_remote_path(rule, vorna_string_view(path.get()));
  // These references must outlive the forward call, which is given pointers into their texts.
  auto method = string_ref::adopt(vorna_trans_method_name(trans));
  auto query = string_ref::adopt(vorna_trans_query(trans));
  uint32_t http11_required = 0, relay_broken = 0;
  // The upstream's redirects are the client's to follow: served here, a
  // redirect after a POST would answer at the old URL, and one that points
  // back at itself would nest the proxy in itself.
  vorna_trans_set_follow_local_redirect(trans, 0);
  int forwarded = vorna_httpclient_forward(
      trans, vorna_string_text(method.get()), vorna_string_text(rule->remote_host), rule->remote_port, rule->secure,
      remote.c_str(), vorna_string_text(query.get()), trans, vorna_string_text(rule->local_path),
      vorna_string_text(rule->remote_path), rule->fix_cookies, rule->fix_locations, rule->extra_headers,
      rule->connection_timeout, rule->io_timeout, &http11_required, rule->preserve_host_header, &relay_broken);
  // A failed forward is answered with 503 unless the client library reported that HTTP/1.1 is
  // required. That case sends no error page and ends with VORNA_HOOK_FINISH below.
  if (!forwarded && !http11_required) return answer_unavailable(trans);
  // The client must not take a body that broke off for a whole one.
  if (relay_broken) vorna_trans_cut_response(trans);
  return http11_required ? VORNA_HOOK_FINISH : VORNA_HOOK_HANDLED;
}

// The entries are matched by position, so their order must follow the declaration of vorna_module.
// Registration has to run before creation, and creation before configuration.
const vorna_module vorna_revproxy_module = {
    VORNA_MODULE_LEVEL_HOST, "revproxy", vorna_revproxy_create,
    vorna_revproxy_register, "revproxy", vorna_revproxy_configure,
    vorna_revproxy_start,    nullptr,    nullptr,
};
