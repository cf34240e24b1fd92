/*
 * Answers download links that carry a token and a time, checking them against an area's secret and
 * timeout before serving a file from its real folder. Configuration fills a per-host list of areas
 * and adds the request hook only when the list is not empty. The first area whose virtual path
 * matches takes the request: handle_link splits the rest of the path, recomputes and compares the
 * token, tests the age and hands the normalised path to serve. Requests below no area pass on to
 * the host's other handling.
 */
#include "modules/resdnld/resdnld.h"

#include <cerrno>
#include <ctime>
#include <string_view>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/response.h"
#include "http/slot.h"
#include "http/static.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/md5.h"
#include "runtime/token.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

vorna::module_record_slot<vorna_resdnld_config> slot;

// The rest of the path when the area's virtual path is a prefix of it
// (compared exactly: the same path, or one that goes on with "/").
bool below(const vorna_resdnld_area& area, std::string_view path, std::string_view* rest) {
  // For the area "/dl", the paths "/dl" and "/dl/x" match with the rests "" and "/x", but "/dlx"
  // does not. The rest is set only on a match.
  std::string_view prefix = vorna_string_view(area.virtual_path.get());
  if (!path.starts_with(prefix) || (path.size() > prefix.size() && path[prefix.size()] != '/')) return false;
  *rest = path.substr(prefix.size());
  return true;
}

struct link_parts {
  std::string token;
  std::string time_text;
  std::string file_path;
};

// Token, time and file path; false when fewer than three parts follow.
bool split_link(std::string_view rest, link_parts* parts) {
  // Skipping the leading slashes means the token cannot be empty: "/ab/5f/d/a.bin" gives "ab",
  // "5f" and "d/a.bin". The file path keeps its further slashes and may be empty.
  size_t start = rest.find_first_not_of('/');
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  size_t first = rest.find('/');
  if (first == std::string_view::npos) return false;
  size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  parts->token = rest.substr(0, first);
  parts->time_text = rest.substr(first + 1, second - first - 1);
  parts->file_path = rest.substr(second + 1);
  return true;
}

uint32_t status(vorna_trans* trans, uint32_t code) {
  vorna_trans_set_status(trans, code);
  return VORNA_HOOK_HANDLED;
}

// "/" and the file path, normalised; empty when it climbs above the root.
std::string clean_file_path(const std::string& file_path) {
  string_ref path = string_ref::adopt(vorna_string_new(("/" + file_path).c_str()));
  if (!path || !vorna_http_normalize_path(path.get())) return "";
  return std::string(vorna_string_view(path.get()));
}

bool expired(const std::string& time_text, uint32_t timeout) {
  uint32_t overflow = 0;
  uint64_t issued = vorna_string_parse_ulong_strict(time_text.c_str(), nullptr, 16, &overflow);
  uint64_t now = uint64_t(std::time(nullptr));
  // The time "64" is 100, so with a timeout of 300 the link works through second 399 and has
  // expired at 400.
  return now >= issued + timeout;
}

uint32_t serve(vorna_trans* trans, const vorna_resdnld_area& area, const std::string& path) {
  // The folder has no trailing "/" and the normalised path starts with one, so the two join
  // directly.
  std::string file = std::string(vorna_string_view(area.real_folder.get())) + path;
  if (!vorna_trans_set_file(trans, file.c_str())) return VORNA_HOOK_HANDLED;
  if (trans->file_status.attributes & VORNA_STAT_DIRECTORY) {
    vorna_trans_set_status(trans, 403);
    vorna_trans_send_error_page(trans);
    return VORNA_HOOK_HANDLED;
  }
  if (vorna_http_static_handler(trans, nullptr) != VORNA_HOOK_HANDLED) vorna_trans_set_status(trans, 500);
  return VORNA_HOOK_HANDLED;
}

uint32_t handle_link(vorna_trans* trans, const vorna_resdnld_area& area, std::string_view rest) {
  link_parts parts;
  if (!split_link(rest, &parts)) return status(trans, 404);
  const vorna_ipaddr_value* address = area.by_address ? vorna_trans_remote_address_ref(trans) : nullptr;
  // Without this test, a null address would yield the token of an area that is not limited by
  // address.
  if (area.by_address && !address) return status(trans, 403);
  std::string expected = vorna_resdnld_token(vorna_string_text(area.secret.get()), parts.file_path.c_str(),
                                             parts.time_text.c_str(), address);
  std::string path = clean_file_path(parts.file_path);
  // An empty token means the digest could not be made, hence 500 and not 403. The token covers the
  // file path as split from the link, while serve gets the normalised form.
  if (expected.empty()) return status(trans, 500);
  if (!vorna_ascii_iequals(expected, parts.token) || path.empty()) return status(trans, 403);
  // The age is tested after the token, so only a link whose token fits can get 410.
  if (expired(parts.time_text, area.timeout)) return status(trans, 410);
  return serve(trans, area, path);
}

bool read_area(vorna_vhost* host, vorna_conf_cursor* cursor) {
  string_ref virtual_path = vorna::conf::vpath(cursor, "virtual");
  string_ref real = vorna::conf::text(cursor, "real");
  string_ref secret = vorna::conf::text(cursor, "secret");
  uint32_t timeout = 300, by_address = 0;
  if (!vorna_conf_get_uint(cursor, "timeout", &timeout, 300, VORNA_CONF_SEVERITY_ERROR) ||
      !vorna_conf_get_bool(cursor, "byiplimit", &by_address, 0, VORNA_CONF_SEVERITY_ERROR))
    return false;
  // An area lacking one of the three texts is skipped without an error; a setting that cannot be
  // read returns false.
  if (!virtual_path || !real || !secret) return true;
  return vorna_resdnld_add_area(host, vorna_string_text(virtual_path.get()), vorna_string_text(real.get()),
                                vorna_string_text(secret.get()), timeout, by_address) == 1;
}

}  // namespace

std::string vorna_resdnld_token(const char* secret, const char* file_path, const char* time_text,
                                const vorna_ipaddr_value* address) {
  // The secret "s", the file path "a/b.bin" and the time "5f" give "s/a/b.bin5f", with any address
  // text directly after it. None of the three texts may be null; an empty result means failure.
  std::string text = std::string(secret) + "/" + file_path + time_text;
  if (address) {
    char spelled[VORNA_IPADDR_TEXT_SIZE] = {};
    vorna_ipaddr_value_to_text(address, spelled);
    text += spelled;
  }
  string_ref source = string_ref::adopt(vorna_string_new(nullptr));
  string_ref digest = string_ref::adopt(vorna_string_new(nullptr));
  if (!source || !digest || !vorna_string_append_bytes(source.get(), text.data(), text.size()) ||
      !vorna_md5_append_hex(digest.get(), source.get()))
    return "";
  return std::string(vorna_string_view(digest.get()));
}

int vorna_resdnld_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "resdnld") ? 1 : 0;
}

int vorna_resdnld_init(vorna_object* host) {
  if (!host) return vorna_fail(EINVAL);
  return slot.adopt(host, new vorna_resdnld_config) ? 1 : 0;
}

int vorna_resdnld_add_area(vorna_vhost* host, const char* virtual_path, const char* real_folder, const char* secret,
                           uint32_t timeout, uint32_t by_address) {
  vorna_resdnld_config* config = slot.of(host);
  if (!config || !virtual_path || !real_folder || !secret) return vorna_fail(config ? EINVAL : ENOENT);
  auto text = [host](const char* value) {
    return string_ref::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, value));
  };
  // The real folder starts empty because the absolute path is appended to it. The virtual path is
  // stored as given: with a trailing "/", as in "/dl/", below would not match "/dl/x".
  vorna_resdnld_area area{text(virtual_path), text(""), text(secret), timeout, by_address ? 1u : 0u};
  if (!area.virtual_path || !area.real_folder || !area.secret ||
      !vorna_path_append_absolute(real_folder, area.real_folder.get()))
    return 0;
  // The path that serve adds brings its own "/", so a real folder of "/" becomes "" and still
  // yields "/a.bin".
  vorna_string_trim_right(area.real_folder.get(), "/");
  config->areas.push_back(std::move(area));
  return 1;
}

int vorna_resdnld_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_resdnld_config* config = slot.of(host);
  if (!config) return vorna_fail(ENOENT);
  if (!vorna::conf::each_item(cursor, "areas", "area", [&] { return read_area(host, cursor); })) return 0;
  if (config->areas.empty()) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_MIDDLE, vorna_resdnld_handle);
}

uint32_t vorna_resdnld_handle(vorna_trans* trans, void*) {
  vorna_resdnld_config* config = trans ? slot.of(trans->vhost) : nullptr;
  if (!config) return VORNA_HOOK_CONTINUE;
  string_ref path = string_ref::adopt(vorna_trans_script_path(trans));
  if (!path) return VORNA_HOOK_CONTINUE;
  std::string_view rest;
  // The first match answers even if its link is bad, so an area nested inside another must be
  // configured before the outer one.
  for (const vorna_resdnld_area& area : config->areas)
    if (below(area, vorna_string_view(path.get()), &rest)) return handle_link(trans, area, rest);
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_resdnld_module = {
    VORNA_MODULE_LEVEL_HOST, "resdnld", vorna_resdnld_init, vorna_resdnld_install, "resdnld",
    vorna_resdnld_configure, nullptr, nullptr, nullptr,
};
