/*
 * Rewrites a request's host and client address from forwarded headers when its peer is a listed
 * proxy. Configuration fills one record per server, reached through the shared slot: install
 * registers the slot, init attaches the record, configure fills it and adds the hook as its last
 * step. The handler then reads that record for each request, takes the host first and the client
 * second, and lets the hook chain go on whatever it found.
 */
#include "modules/rpaf/rpaf.h"

#include <cerrno>
#include <string_view>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

vorna::module_record_slot<vorna_rpaf_config> slot;

// The result is a view into the caller's buffer, so it lasts no longer than that buffer. Text of
// blanks alone gives an empty view; " ab " has start 1 and end 2, so 2 characters are kept.
std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// Header names are tried in the order they were configured, and the first one present ends the
// search, so a later configured header stays in the request as it came.
void take_host(vorna_trans* trans, const vorna_rpaf_config& config) {
  for (const std::string& name : config.host_headers) {
    string_ref value = string_ref::adopt(vorna_trans_request_header(trans, name.c_str()));
    if (!value) continue;
    vorna_trans_set_host(trans, vorna_string_text(value.get()));
    // The host is set before the header goes, and the reference in value keeps the text alive
    // across both steps.
    vorna_nvlist_remove(trans->request_headers, name.c_str(), VORNA_STRING_NOCASE);
    return;
  }
}

// The last element of the list is the client as the nearest proxy saw it;
// the header keeps the elements before it.
void take_client(vorna_trans* trans, const vorna_rpaf_config& config) {
  for (const std::string& name : config.for_headers) {
    string_ref value = string_ref::adopt(vorna_trans_request_header(trans, name.c_str()));
    if (!value) continue;
    std::string_view list = vorna_string_view(value.get());
    // For "a, b, c" the last comma is at index 4, so the candidate is "c" and "a, b" is left to
    // keep. Without a comma the whole text is the candidate and nothing is kept.
    size_t comma = list.rfind(',');
    std::string last(trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1)));
    vorna_ipaddr_value address{};
    // The parser takes a C string, hence the copy in last. A candidate that does not parse ends
    // the search with the header and the client address unchanged; the remaining header names are
    // not tried.
    if (!vorna_ipaddr_value_parse(&address, last.c_str())) return;
    vorna_trans_set_remote_address(trans, &address);
    std::string kept;
    for (std::string_view rest = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
         !rest.empty();) {
      size_t next = rest.find(',');
      std::string_view element = trimmed(rest.substr(0, next));
      kept += (kept.empty() ? "" : ", ") + std::string(element);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    // Elements were joined again with ", ", whatever blanks they had before. When nothing is left
    // the header is removed instead of being sent on empty.
    if (kept.empty())
      vorna_nvlist_remove(trans->request_headers, name.c_str(), VORNA_STRING_NOCASE);
    else
      vorna_trans_set_request_header(trans, name.c_str(), kept.c_str());
    return;
  }
}

using add_fn = int (*)(vorna_server*, const char*);

// Every item's text through `add`; a refused text is reported with the
// message (when there is one) and ends the list.
bool read_list(vorna_server* server, vorna_conf_cursor* cursor, const char* group, const char* item, add_fn add,
               const char* message) {
  // An item without text is skipped and counts as read, so it does not end the list.
  return vorna::conf::each_item(cursor, group, item, [&] {
    string_ref text = vorna::conf::text(cursor, nullptr);
    if (!text || add(server, vorna_string_text(text.get()))) return true;
    if (message) vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, message);
    return false;
  });
}

int add_header(std::vector<std::string> vorna_rpaf_config::*list, vorna_server* server, const char* name) {
  vorna_rpaf_config* config = slot.of(server);
  if (!config || !name) return vorna_fail(config ? EINVAL : ENOENT);
  (config->*list).emplace_back(name);
  // The name is copied into the vector, so the caller may release its text after the call.
  // Duplicates are kept, and the order of calls becomes the search order.
  return 1;
}

}  // namespace

int vorna_rpaf_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_SERVER], "rpaf") ? 1 : 0;
}

int vorna_rpaf_init(vorna_object* server) {
  if (!server) return vorna_fail(EINVAL);
  return slot.adopt(server, new vorna_rpaf_config) ? 1 : 0;
}

int vorna_rpaf_add_host_header(vorna_server* server, const char* name) {
  return add_header(&vorna_rpaf_config::host_headers, server, name);
}

int vorna_rpaf_add_for_header(vorna_server* server, const char* name) {
  return add_header(&vorna_rpaf_config::for_headers, server, name);
}

int vorna_rpaf_add_proxy(vorna_server* server, const char* range) {
  vorna_rpaf_config* config = slot.of(server);
  if (!config) return vorna_fail(ENOENT);
  return vorna_iprange_list_add(config->proxies, range) ? 1 : 0;
}

int vorna_rpaf_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* server = static_cast<vorna_server*>(object);
  vorna_rpaf_config* config = slot.of(server);
  if (!config) return vorna_fail(ENOENT);
  uint32_t enabled = 0;
  if (!vorna_conf_get_bool(cursor, "enabled", &enabled, 0, VORNA_CONF_SEVERITY_CRITICAL)) return 0;
  // When disabled, the lists are not read and no hook is added, so requests do not reach the
  // handler.
  if (!enabled) return 1;
  config->enabled = 1;
  if (!read_list(server, cursor, "forwardedhostheaders", "header", vorna_rpaf_add_host_header, nullptr) ||
      !read_list(server, cursor, "forwardedforheaders", "header", vorna_rpaf_add_for_header, nullptr))
    return 0;
  if (vorna_conf_enter_existing(cursor, "proxies", 0)) {
    bool read = read_list(server, cursor, "allowed", "ip", vorna_rpaf_add_proxy, "Bad IP address range");
    // The cursor leaves "proxies" before the result is tested, so a bad range does not leave it
    // one level too deep.
    vorna_conf_leave(cursor);
    if (!read) return 0;
  }
  return vorna_server_add_hook(server, VORNA_SERVER_HOOK_RECEIVED, VORNA_HOOK_PRIORITY_FIRST, vorna_rpaf_handle);
}

uint32_t vorna_rpaf_handle(vorna_trans* trans, void*) {
  vorna_rpaf_config* config = trans ? slot.of(vorna_trans_server(trans)) : nullptr;
  // The peer is tested before take_client replaces the remote address; in the other order the test
  // would look at the named client instead of the proxy. A peer outside the ranges keeps its
  // headers and address as they are.
  if (!config || !vorna_iprange_list_contains(config->proxies, vorna_trans_remote_address_ref(trans)))
    return VORNA_HOOK_CONTINUE;
  take_host(trans, *config);
  take_client(trans, *config);
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_rpaf_module = {
    VORNA_MODULE_LEVEL_SERVER, "rpaf", vorna_rpaf_init, vorna_rpaf_install, "rpaf", vorna_rpaf_configure, nullptr,
    nullptr, nullptr,
};
