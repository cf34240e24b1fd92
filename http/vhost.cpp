/*
 * Holds what one virtual host is set up with (name patterns, bind addresses, document root,
 * aliases, index files, media types and hooks) and answers requests against it: does a name or
 * address belong here, which file does a URL path lead to, which media type does an extension
 * have. Creation builds every part in the host's pool or gives the whole host back, and one
 * destructor takes the parts down. Path lookups rest on roots and alias targets made absolute when
 * they are set, and on an alias list kept in an order where the first match is the right one.
 * Media types sit in a table and an index over it, which must change together. The getters lend
 * the host's own objects.
 */
#include "http/vhost.h"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "http/chunked.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/token.h"
#include "runtime/wildcard.h"

// Extension -> media type, matched without regard to ASCII case as the
// table is. Every request asks for a media type, and a walk over a table of
// hundreds of extensions cost more than the rest of the lookup. The table
// only grows and its first entry for a name counts, so the index keeps the
// first value seen under each lower-cased name; values are lent from the
// table, whose entries never change once added.
struct vorna_vhost_mime_index {
  // Names hash and compare folded on the fly, so that a lookup makes no
  // lower-cased copy of the extension it is given.
  struct folded_hash {
    using is_transparent = void;
    // Must fold exactly as folded_equal does: names that compare equal have to hash equal, or
    // "HTML" would miss the entry stored as "html".
    size_t operator()(std::string_view name) const {
      size_t hash = 14695981039346656037ull;
      for (char c : name) hash = (hash ^ uint8_t(vorna_ascii_lower(c))) * 1099511628211ull;
      return hash;
    }
  };
  struct folded_equal {
    using is_transparent = void;
    // The map takes a string_view as a key without building a std::string only when both this type
    // and the hash declare is_transparent.
    bool operator()(std::string_view a, std::string_view b) const { return vorna_ascii_iequals(a, b); }
  };
  // The value, and whether it was found fit for a header line when added.
  struct entry {
    vorna_string* value;
    bool fits_header;
  };
  std::unordered_map<std::string, entry, folded_hash, folded_equal> by_name;

  // Throws std::bad_alloc only before anything changed.
  void add(std::string_view name, vorna_string* value) {
    // try_emplace leaves an existing entry alone, which is what makes the first value for a name
    // win. The header check is done here once, so lookups only read the stored result.
    by_name.try_emplace(std::string(name), entry{value, vorna_httptoken_is_valid_value(vorna_string_text(value)) != 0});
  }

  const entry* lookup(std::string_view name) const {
    auto found = by_name.find(name);
    return found == by_name.end() ? nullptr : &found->second;
  }
};

namespace {

// The parts of a host live in its pool and belong to it alone.
constexpr uint32_t part_flags = VORNA_OBJECT_UNTRACKED;

vorna_string* make_string(vorna_vhost* host, const char* text) {
  return vorna_string_create(host->pool, part_flags, text);
}

// Also runs for a host whose construction stopped midway, so it must cope with parts that were
// never made; these are null because the payload is cleared first.
void destroy_host(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  // Runs before any part is dropped, so the routine still sees a complete host. The field is
  // emptied before the call, so the routine cannot be started twice through it.
  if (auto stop = std::exchange(host->stop_routine, nullptr)) stop(host);
  vorna_drop(host->names);
  vorna_hook_lists_release(host->hooks, VORNA_HOST_HOOK_COUNT);
  vorna_drop(host->bind_addresses);
  vorna_drop(host->document_root);
  vorna_drop(host->absolute_root);
  vorna_drop(host->index_files);
  vorna_drop(host->aliases);
  vorna_drop(host->mime_types);
  // The index only points at values of the table dropped just above. Deleting it frees its own
  // keys and nodes and never follows those pointers, so this order does no harm.
  delete std::exchange(host->mime_index, nullptr);
  vorna_drop(host->default_type);
  vorna_drop(host->id);
}

// Creates the parts without testing each one, then checks them all together. On failure the parts
// already made stay in the host for destroy_host to take down.
bool build_parts(vorna_vhost* host) {
  vorna_mempool* pool = host->pool;
  host->names = vorna_array_create(pool, part_flags, vorna_array_release_object, vorna_array_visit_object);
  host->index_files = vorna_array_create(pool, part_flags, vorna_array_release_object, vorna_array_visit_object);
  // Addresses are stored as plain records by value, so unlike the two arrays above this one needs
  // no release or visit routine.
  host->bind_addresses = vorna_recarray_create(pool, part_flags, sizeof(vorna_ipaddr_value), nullptr, nullptr);
  host->aliases = vorna_nvlist_create(pool, part_flags, 0);
  host->mime_types = vorna_nvlist_create(pool, part_flags, 0);
  host->document_root = make_string(host, nullptr);
  host->absolute_root = make_string(host, nullptr);
  host->default_type = make_string(host, VORNA_VHOST_DEFAULT_TYPE);
  // The order of the chain matters: the hook lists must exist before the chunked filter can be
  // registered in one of them.
  return host->names && host->index_files && host->bind_addresses && host->aliases && host->mime_types &&
         host->document_root && host->absolute_root && host->default_type &&
         vorna_hook_lists_create(pool, part_flags, host->hooks, VORNA_HOST_HOOK_COUNT) &&
         vorna_hook_register(host->hooks[VORNA_HOST_HOOK_FILTER], nullptr, VORNA_HOOK_PRIORITY_LAST,
                             vorna_http_chunked_filter) >= 0 &&
         vorna_datetime_record_now(&host->created);
}

// On success the array keeps the reference to the new string and releases it with the element.
// When the push fails nobody else holds the copy, so it is released here.
int push_string(vorna_vhost* host, vorna_array* array, const char* text) {
  vorna_string* copy = make_string(host, text);
  if (!copy) return 0;
  if (!vorna_array_push(array, copy)) {
    vorna_object_release(copy);
    return 0;
  }
  return 1;
}

// Absolute, and without the trailing "/" so that a URL path can follow it
// directly. An empty path stays empty: a host without a root serves no files.
int make_absolute(const char* path, vorna_string* out) {
  // Clearing first means a failure, or an empty path, leaves no earlier path behind.
  vorna_string_clear(out);
  if (!*path) return 1;
  if (!vorna_path_append_absolute(path, out)) return vorna_fail(errno ? errno : ENOMEM);
  // "/srv/www/" becomes "/srv/www", and "/" itself becomes empty, so that appending "/a" gives
  // "/a" and not "//a". An empty result therefore does not prove that no path was given.
  while (vorna_string_length(out) > 0 && out->data[out->length - 1] == '/')
    vorna_string_set_length(out, out->length - 1);
  return 1;
}

// Length of a virtual path without its trailing "/" bytes: "/a/" covers the
// same paths as "/a".
size_t covered_length(std::string_view virtual_path) {
  while (!virtual_path.empty() && virtual_path.back() == '/') virtual_path.remove_suffix(1);
  return virtual_path.size();
}

// The virtual path covers the URL path when it begins it and ends there or
// at a "/".
bool covers(std::string_view virtual_path, std::string_view url_path) {
  // "/img/" gives n = 4: it covers "/img" and "/img/a.png", but not "/imgs", whose byte 4 is "s".
  // Reading url_path[n] stays in bounds because the prefix matched and the equal length was ruled
  // out just before.
  size_t n = covered_length(virtual_path);
  return vorna_ascii_istarts_with(url_path, virtual_path.substr(0, n)) && (url_path.size() == n || url_path[n] == '/');
}

std::string_view entry_name(vorna_nvlist* list, uint32_t index) {
  return vorna_string_view(vorna_recarray_at<vorna_nvlist_entry>(list->entries, index)->name);
}

// A null out means the caller does not want this result and counts as success.
int assign_optional(vorna_string* out, std::string_view text) {
  if (!out) return 1;
  vorna_string_clear(out);
  return text.empty() || vorna_string_append_bytes(out, text.data(), text.size());
}

std::string_view extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
  // "/x/a.tar.gz" yields "gz". A path ending in a dot yields an empty view.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

// Returns a finished host or null with an error set. A null name adds no pattern, and a null
// document root counts as an empty one. The tls pointer is stored as it is; destroy_host does not
// release it.
vorna_vhost* vorna_vhost_create(vorna_mempool* pool, uint32_t flags, const char* name, uint16_t port, vorna_tlsctx* tls,
                                const char* document_root) {
  auto* host = vorna_object_create_as<vorna_vhost>(pool, flags | VORNA_OBJECT_LOCKED);
  if (!host) return nullptr;
  // Everything after this relies on zeroed fields: the destructor on null parts, and the switches
  // on being off until set.
  vorna_clear_payload(host);
  host->port = port;
  host->tls = tls;
  host->server_header = 1;
  // The destructor is set before the parts are built, so that releasing a half-built host takes
  // down what exists.
  bool ok = vorna_object_set_destructor(host, destroy_host, nullptr) && build_parts(host) &&
            (!name || vorna_vhost_add_name(host, name)) &&
            vorna_vhost_set_document_root(host, document_root ? document_root : "");
  if (!ok) {
    // The error is saved across the release, since tearing the host down may change it. ENOMEM
    // stands in when the failed step left no code.
    uint32_t code = vorna_error_get();
    vorna_object_release(host);
    vorna_error_set(code ? code : ENOMEM);
    return nullptr;
  }
  return host;
}

int vorna_vhost_add_hook(vorna_vhost* host, uint32_t number, uint32_t priority, vorna_hook_routine routine) {
  if (!host) return vorna_fail(EINVAL);
  return vorna_hook_lists_add(host->hooks, VORNA_HOST_HOOK_COUNT, number, priority, routine);
}

// A null host answers with a hook result, VORNA_HOOK_FAILED, so callers need only one kind of
// check.
uint32_t vorna_vhost_run_hook(vorna_vhost* host, uint32_t number, vorna_trans* trans, void* extra) {
  if (!host) {
    vorna_error_set(EINVAL);
    return VORNA_HOOK_FAILED;
  }
  return vorna_hook_lists_run(host->hooks, VORNA_HOST_HOOK_COUNT, number, trans, extra);
}

int vorna_vhost_add_name(vorna_vhost* host, const char* name) {
  if (!host || !name) return vorna_fail(EINVAL);
  return push_string(host, host->names, name);
}

vorna_array* vorna_vhost_names(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  return host->names;
}

// The stored names are patterns and are tried in the order they were added. A host without names
// matches nothing.
int vorna_vhost_matches_name(vorna_vhost* host, const char* name) {
  if (!host || !name) return vorna_fail(EINVAL);
  for (uint32_t i = 0; i < vorna_array_count(host->names); ++i) {
    auto* pattern = static_cast<vorna_string*>(vorna_array_get(host->names, i));
    if (vorna_wildcard_matches(vorna_string_text(pattern), name, 1)) return 1;
  }
  return 0;
}

int vorna_vhost_add_bind_address(vorna_vhost* host, const char* text) {
  if (!host || !text) return vorna_fail(EINVAL);
  // "*" stands for every address of both families and is stored as two records, one for IPv6 and
  // one for IPv4.
  if (std::string_view(text) == "*") {
    vorna_ipaddr_value any6{}, any4{};
    return vorna_ipaddr_value_parse(&any6, "::0") && vorna_ipaddr_value_parse(&any4, "0.0.0.0") &&
           vorna_recarray_append(host->bind_addresses, &any6) && vorna_recarray_append(host->bind_addresses, &any4);
  }
  vorna_ipaddr_value address{};
  if (!vorna_ipaddr_value_parse(&address, text)) return vorna_fail(EINVAL);
  return vorna_recarray_append(host->bind_addresses, &address);
}

int vorna_vhost_binds_address(vorna_vhost* host, const vorna_ipaddr_value* address) {
  if (!host || !address) return vorna_fail(EINVAL);
  for (uint32_t i = 0; i < vorna_recarray_count(host->bind_addresses); ++i) {
    auto* bound = vorna_recarray_at<vorna_ipaddr_value>(host->bind_addresses, i);
    // A bound any-address matches before the given address is looked at. A host with no bound
    // addresses matches none.
    if (vorna_ipaddr_value_is_any(bound) || vorna_ipaddr_value_equal(bound, address)) return 1;
  }
  return 0;
}

int vorna_vhost_set_document_root(vorna_vhost* host, const char* path) {
  if (!host || !path) return vorna_fail(EINVAL);
  // Both forms are kept: the absolute one for building file paths, the text as given for callers
  // that ask for it and for telling whether a root is set at all.
  return make_absolute(path, host->absolute_root) && vorna_string_assign_text(host->document_root, path);
}

vorna_string* vorna_vhost_document_root(vorna_vhost* host, int absolute) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  return absolute ? host->absolute_root : host->document_root;
}

// Appends to out and does not clear it, unlike vorna_vhost_map_alias.
int vorna_vhost_map_path(vorna_vhost* host, const char* url_path, vorna_string* out) {
  if (!host || !url_path || !out) return vorna_fail(EINVAL);
  // Without a root the path would land at the top of the file system.
  if (vorna_string_length(host->document_root) == 0) return vorna_fail(ENOENT);
  std::string_view path(url_path);
  // Room for the whole result at once: the out is usually the request's
  // empty file path, which would otherwise grow twice.
  uint64_t length = vorna_string_length(out) + vorna_string_length(host->absolute_root) + 1 + path.size();
  return vorna_string_reserve(out, length) && vorna_string_append(out, host->absolute_root) &&
         (path.starts_with('/') || vorna_string_append_bytes(out, "/", 1)) &&
         vorna_string_append_bytes(out, path.data(), path.size());
}

// Keeps the alias list ordered so that vorna_vhost_map_alias can stop at the first match. Setting
// a name found in the scan replaces its target in place.
int vorna_vhost_set_alias(vorna_vhost* host, const char* virtual_path, const char* real_path) {
  if (!host || !virtual_path || !real_path) return vorna_fail(EINVAL);
  std::string_view wanted(virtual_path);
  // The alias for "/" is the document root itself, so it never enters the list.
  if (wanted == "/") return vorna_vhost_set_document_root(host, real_path);
  vorna::ref<vorna_string> real = vorna::ref<vorna_string>::adopt(make_string(host, nullptr));
  if (!real || !make_absolute(real_path, real.get())) return 0;
  // Borrowed from real, which must stay alive until the list call below has returned.
  const char* real_text = vorna_string_text(real.get());
  vorna_nvlist* aliases = host->aliases;
  for (uint32_t i = 0; i < vorna_nvlist_count(aliases); ++i) {
    std::string_view existing = entry_name(aliases, i);
    if (vorna_ascii_iequals(existing, wanted)) return vorna_nvlist_set_value_at(aliases, i, real_text);
    // A more specific alias goes before the general one that covers it.
    if (covers(existing, wanted)) return vorna_nvlist_insert(aliases, i, virtual_path, real_text);
  }
  return vorna_nvlist_add(aliases, virtual_path, real_text);
}

vorna_nvlist* vorna_vhost_aliases(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  return host->aliases;
}

// Replaces file_path with the target of the first alias that covers the URL path; virtual_path and
// real_path are optional. Without a match the outputs stay untouched and the error is ENOENT.
int vorna_vhost_map_alias(vorna_vhost* host, const char* url_path, vorna_nvlist* aliases, vorna_string* file_path,
                          vorna_string* virtual_path, vorna_string* real_path) {
  if (!host || !url_path || !file_path) return vorna_fail(EINVAL);
  // A list passed by the caller must be in the same order, specific names before general ones,
  // because the first match wins.
  if (!aliases) aliases = host->aliases;
  std::string_view path(url_path);
  for (uint32_t i = 0; i < vorna_nvlist_count(aliases); ++i) {
    std::string_view name = entry_name(aliases, i);
    if (!covers(name, path)) continue;
    std::string_view real = vorna_string_view(vorna_nvlist_peek_value_at(aliases, i));
    // Cutting at the covered length keeps the "/" in the rest: alias "/img/" to "/data/pics" turns
    // "/img/a.png" into "/data/pics" plus "/a.png".
    std::string_view rest = path.substr(covered_length(name));
    // url_path must not point into file_path, because rest is still read after this clear.
    vorna_string_clear(file_path);
    return vorna_string_append_bytes(file_path, real.data(), real.size()) &&
           vorna_string_append_bytes(file_path, rest.data(), rest.size()) && assign_optional(virtual_path, name) &&
           assign_optional(real_path, real);
  }
  return vorna_fail(ENOENT);
}

int vorna_vhost_add_index_file(vorna_vhost* host, const char* name) {
  if (!host || !name) return vorna_fail(EINVAL);
  return push_string(host, host->index_files, name);
}

vorna_array* vorna_vhost_index_files(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  return host->index_files;
}

// Adds to the table and the index together. A repeated extension gets another table entry, but
// lookups keep giving the first value.
int vorna_vhost_add_mime_type(vorna_vhost* host, const char* extension, const char* media_type) {
  if (!host || !extension || !media_type) return vorna_fail(EINVAL);
  // Made on first use and before the table is touched, so a failure here changes nothing.
  if (!host->mime_index && !(host->mime_index = new (std::nothrow) vorna_vhost_mime_index)) return vorna_fail(ENOMEM);
  if (!vorna_nvlist_add(host->mime_types, extension, media_type)) return 0;
  uint32_t last = vorna_nvlist_count(host->mime_types) - 1;
  try {
    // The index borrows the value now stored in the table, not the caller's text, which may go
    // away after the call.
    host->mime_index->add(extension, vorna_nvlist_peek_value_at(host->mime_types, last));
  } catch (const std::bad_alloc&) {
    // Takes the new entry out again, so that the table holds nothing the index does not know.
    vorna_nvlist_remove_at(host->mime_types, last);
    return vorna_fail(ENOMEM);
  }
  return 1;
}

// Null goes back to the built-in default type.
int vorna_vhost_set_default_type(vorna_vhost* host, const char* media_type) {
  if (!host) return vorna_fail(EINVAL);
  return vorna_string_assign_text(host->default_type, media_type ? media_type : VORNA_VHOST_DEFAULT_TYPE);
}

// The returned string belongs to the host. ENOENT is set only when nothing was found and the
// default was not asked for.
vorna_string* vorna_vhost_mime_type(vorna_vhost* host, const char* extension, int use_default) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  if (extension && *extension && host->mime_index) {
    if (const auto* found = host->mime_index->lookup(extension)) return found->value;
  }
  if (use_default) return host->default_type;
  vorna_error_set(ENOENT);
  return nullptr;
}

// Unlike vorna_vhost_mime_type this never falls back to the default type and sets no error. It
// takes a view, so the extension need not end in a null byte; fits_header is false when nothing is
// found.
vorna_string* vorna_vhost_find_mime_type(vorna_vhost* host, std::string_view extension, bool* fits_header) {
  const vorna_vhost_mime_index::entry* found =
      host && host->mime_index && !extension.empty() ? host->mime_index->lookup(extension) : nullptr;
  if (fits_header) *fits_header = found && found->fits_header;
  return found ? found->value : nullptr;
}

vorna_string* vorna_vhost_mime_type_for_path(vorna_vhost* host, const char* path, int use_default) {
  if (!host || !path) return vorna_fail(EINVAL), nullptr;
  // The extension is the path's tail, so its text ends where the path's does.
  std::string_view extension = extension_of(path);
  // A path without an extension passes null, which skips the index and leaves only the default
  // type or ENOENT.
  return vorna_vhost_mime_type(host, extension.empty() ? nullptr : extension.data(), use_default);
}

int vorna_vhost_set_flags(vorna_vhost* host, uint32_t flags) {
  if (!host) return vorna_fail(EINVAL);
  // Replaces the whole set, so a caller that wants to add one flag must include those already
  // there.
  host->flags = flags;
  return 1;
}

uint32_t vorna_vhost_flags(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL), VORNA_VHOST_NO_FLAGS;
  return host->flags;
}

uint16_t vorna_vhost_port(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL);
  return host->port;
}

int vorna_vhost_is_secure(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL);
  // The two certificate flags make a host count as secure even while it has no TLS context.
  return host->tls || (host->flags & (VORNA_VHOST_CERT_CONFLICT | VORNA_VHOST_AWAITING_CERT)) ? 1 : 0;
}

int vorna_vhost_set_sni(vorna_vhost* host, int on) {
  if (!host) return vorna_fail(EINVAL);
  host->sni = on ? 1 : 0;
  return 1;
}

int vorna_vhost_set_http2(vorna_vhost* host, int enabled) {
  if (!host) return vorna_fail(EINVAL);
  // Stored inverted, so the zeroed field of a new host means HTTP/2 is enabled.
  host->http2_disabled = enabled ? 0 : 1;
  return 1;
}

int vorna_vhost_set_console(vorna_vhost* host, int on) {
  if (!host) return vorna_fail(EINVAL);
  host->console = on ? 1 : 0;
  return 1;
}

// A null host is simply not a console, and no error is set for it.
int vorna_vhost_is_console(vorna_vhost* host) { return host && host->console; }

// Null or empty text removes the id. Otherwise an existing string is rewritten in place, so a
// pointer lent by vorna_vhost_id shows the new text.
int vorna_vhost_set_id(vorna_vhost* host, const char* text) {
  if (!host) return vorna_fail(EINVAL);
  if (!text || !*text) {
    vorna_drop(host->id);
    return 1;
  }
  if (host->id) return vorna_string_assign_text(host->id, text);
  host->id = make_string(host, text);
  return host->id ? 1 : 0;
}

vorna_string* vorna_vhost_id(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  return host->id;
}

int vorna_vhost_set_refresh_routine(vorna_vhost* host, vorna_vhost_stop_fn routine) {
  if (!host) return vorna_fail(EINVAL);
  host->stop_routine = routine;
  return 1;
}

// The error tells a null host (EINVAL) from one that has no server (ENOENT).
vorna_server* vorna_vhost_server(vorna_vhost* host) {
  if (!host) return vorna_fail(EINVAL), nullptr;
  if (!host->server) return vorna_fail(ENOENT), nullptr;
  return host->server;
}

vorna_string* vorna_vhost_signature(vorna_vhost* host) {
  vorna_server* server = vorna_vhost_server(host);
  // A null here carries the error that vorna_vhost_server has already set.
  return server ? vorna_server_signature(server) : nullptr;
}
