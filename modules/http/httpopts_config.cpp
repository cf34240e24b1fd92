// Reading the http module's section and putting its hooks on the host.
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/vhost.h"
#include "modules/http/httpopts.h"
#include "modules/scope/scope.h"
#include "runtime/error.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// A double, so that the product in read_megabytes is not rounded to float precision.
constexpr double bytes_per_megabyte = 1024.0 * 1024.0;
// Used for both sizes of a restriction: 4 * 1048576 = 4194304 bytes. A restriction that leaves out
// "maxlength" thus caps the body at 4 MiB, whereas a path without a restriction has no overall
// limit.
constexpr float default_megabytes = 4;

// Null when the string cannot be created; the callers test for that before storing anything.
string_ref new_text(vorna_vhost* host, const char* text) {
  return string_ref::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, text));
}

// The pointer belongs to the string, so the reference has to outlive its use.
const char* text_of(const string_ref& text) { return vorna_string_text(text.get()); }

using add_path_fn = int (*)(vorna_vhost*, const char*);

// Shared by the four groups that are plain lists of paths; the add function picks the list. An
// item without a path is skipped, but one that cannot be added fails the reading.
bool read_denied(vorna_vhost* host, vorna_conf_cursor* cursor, const char* group, add_path_fn add) {
  return vorna::conf::each_item(cursor, group, "deny", [&] {
    string_ref path = vorna::conf::vpath(cursor, nullptr);
    return !path || add(host, text_of(path));
  });
}

bool read_header(vorna_vhost* host, vorna_conf_cursor* cursor) {
  string_ref path = vorna::conf::vpath(cursor, "path");
  // The name is looked up here only to see whether it is present. An element without a path or a
  // name is skipped before its value is examined, so a bad value there fails nothing.
  if (!path || !vorna::conf::text(cursor, "name")) return true;
  vorna_string *name = nullptr, *value = nullptr;
  // When the name fails, the value is not read and stays null. Both are adopted before the outcome
  // is tested, so a name already obtained is released even if the value then fails.
  bool ok = vorna_conf_get_header_name(cursor, "name", &name, nullptr, VORNA_CONF_SEVERITY_ERROR) &&
            vorna_conf_get_header_value(cursor, "value", &value, "", VORNA_CONF_SEVERITY_ERROR);
  string_ref name_text = string_ref::adopt(name), value_text = string_ref::adopt(value);
  return ok && vorna_httpopts_add_header(host, text_of(path), text_of(name_text), value_text ? text_of(value_text) : "");
}

// Megabytes as whole bytes; a negative size is no size.
bool read_megabytes(vorna_conf_cursor* cursor, const char* name, uint64_t* bytes) {
  float megabytes = default_megabytes;
  if (!vorna_conf_get_double(cursor, name, &megabytes, default_megabytes, VORNA_CONF_SEVERITY_ERROR)) return false;
  // Written as a negation so that NaN, which compares false with everything, is refused along with
  // negative numbers.
  if (!(megabytes >= 0)) {
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Bad floating number");
    return false;
  }
  // Fractions of a byte are cut off: 0.5 gives 524288. Sizes of 2^64 bytes or more become
  // UINT64_MAX, because converting them to uint64_t would be undefined. Zero stays 0, which means
  // no limit.
  double value = double(megabytes) * bytes_per_megabyte;
  *bytes = value >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(value);
  return true;
}

// The numbers are read before the path is tested, so a bad one fails the section even in an
// element without a path. read_expiration does it the other way round.
bool read_restriction(vorna_vhost* host, vorna_conf_cursor* cursor) {
  string_ref path = vorna::conf::vpath(cursor, "path");
  uint32_t dechunk = 1;
  uint64_t max_decoded = 0, max_length = 0;
  if (!vorna_conf_get_bool(cursor, "dechunk", &dechunk, 1, VORNA_CONF_SEVERITY_ERROR) ||
      !read_megabytes(cursor, "maxdechunklength", &max_decoded) || !read_megabytes(cursor, "maxlength", &max_length))
    return false;
  return !path || vorna_httpopts_add_body_restriction(host, text_of(path), dechunk, max_decoded, max_length);
}

bool read_expiration(vorna_vhost* host, vorna_conf_cursor* cursor) {
  string_ref path = vorna::conf::vpath(cursor, "path");
  string_ref media_type = vorna::conf::text(cursor, "mimetype");
  string_ref base = vorna::conf::text(cursor, "base");
  // An element without a path or a media type is skipped whole: its delta
  // is not read, so a bad one there fails nothing.
  if (!path || !media_type) return true;
  uint32_t delta = 0;
  if (!vorna_conf_get_uint(cursor, "delta", &delta, 0, VORNA_CONF_SEVERITY_ERROR)) return false;
  // Any other base, or none, counts from the time of access.
  uint32_t from_modification =
      base && vorna_string_compare_text(base.get(), "modification", VORNA_STRING_NOCASE) == 0 ? 1 : 0;
  if (vorna_httpopts_add_expiration(host, text_of(path), text_of(media_type), from_modification, delta)) return true;
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Bad media type");
  return false;
}

// The first group that fails ends the reading, and entries added by earlier groups stay in the
// record. Order within a group matters for the last two: the last matching restriction wins, but
// the first matching expiration.
bool read_everything(vorna_vhost* host, vorna_conf_cursor* cursor) {
  return read_denied(host, cursor, "filewithpathinfo", vorna_httpopts_add_pathinfo_exclusion) &&
         vorna::conf::each_item(cursor, "customheaders", "header", [&] { return read_header(host, cursor); }) &&
         read_denied(host, cursor, "unsecure", vorna_httpopts_add_unsecure) &&
         read_denied(host, cursor, "range", vorna_httpopts_add_range_exclusion) &&
         read_denied(host, cursor, "ifmodified", vorna_httpopts_add_conditional_exclusion) &&
         vorna::conf::each_item(cursor, "requestbody", "restriction", [&] { return read_restriction(host, cursor); }) &&
         vorna::conf::each_item(cursor, "expires", "expire", [&] { return read_expiration(host, cursor); });
}

// One hook that may be put on the host; an entry that is not wanted is passed over.
struct registration {
  uint32_t list;
  uint32_t priority;
  vorna_hook_routine routine;
  bool wanted;
};

// Must run after the section is read, because a feature gets its hook only if its list has entries
// by now. An entry added later to a list that was empty here has no effect through this
// registration.
bool register_hooks(vorna_vhost* host, const vorna_httpopts& opts) {
  // One routine serves all three settings, so any of them is enough to need it.
  bool static_options = vorna_array_count(opts.range_exclusions.get()) ||
                        vorna_array_count(opts.conditional_exclusions.get()) || !opts.expirations.empty();
  // The body check is always wanted, since limits_for applies its default limits even when no
  // restriction is configured. The HTTPS redirect shares its list with the body check but has the
  // first priority, so a request that is to be redirected does not have its body read beforehand.
  const registration hooks[] = {
      {VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, vorna_httpopts_deny_pathinfo,
       vorna_array_count(opts.pathinfo_exclusions.get()) > 0},
      {VORNA_HOST_HOOK_RANGE, VORNA_HOOK_PRIORITY_MIDDLE, vorna_httpopts_expiration, static_options},
      {VORNA_HOST_HOOK_HEADERS, VORNA_HOOK_PRIORITY_MIDDLE, vorna_httpopts_custom_headers, !opts.headers.empty()},
      {VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_MIDDLE, vorna_httpopts_check_body, true},
      {VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_FIRST, vorna_httpopts_force_https,
       vorna_array_count(opts.unsecure.get()) > 0},
  };
  for (const registration& r : hooks)
    if (r.wanted && !vorna_vhost_add_hook(host, r.list, r.priority, r.routine)) return false;
  return true;
}

// Takes the list as a pointer to member, so that the lookup and the error codes are the same for
// all four lists: ENOENT for a host without the record, EINVAL for a null path.
int add_pattern(vorna_vhost* host, vorna::ref<vorna_array> vorna_httpopts::*list, const char* path) {
  vorna_httpopts* opts = vorna_httpopts_of(host);
  if (!opts || !path) return vorna_fail(opts ? EINVAL : ENOENT);
  return vorna_scope_add_pattern(path, (opts->*list).get());
}

}  // namespace

// Needs the record made by vorna_httpopts_init. The hooks go on only after a complete reading, so
// a section that fails adds none.
int vorna_httpopts_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_httpopts* opts = vorna_httpopts_of(host);
  if (!opts) return vorna_fail(ENOENT);
  return read_everything(host, cursor) && register_hooks(host, *opts) ? 1 : 0;
}

int vorna_httpopts_add_range_exclusion(vorna_vhost* host, const char* path) {
  return add_pattern(host, &vorna_httpopts::range_exclusions, path);
}

int vorna_httpopts_add_conditional_exclusion(vorna_vhost* host, const char* path) {
  return add_pattern(host, &vorna_httpopts::conditional_exclusions, path);
}

int vorna_httpopts_add_pathinfo_exclusion(vorna_vhost* host, const char* path) {
  return add_pattern(host, &vorna_httpopts::pathinfo_exclusions, path);
}

int vorna_httpopts_add_unsecure(vorna_vhost* host, const char* path) {
  return add_pattern(host, &vorna_httpopts::unsecure, path);
}

int vorna_httpopts_add_header(vorna_vhost* host, const char* path, const char* name, const char* value) {
  vorna_httpopts* opts = vorna_httpopts_of(host);
  if (!opts || !path || !name || !value) return vorna_fail(opts ? EINVAL : ENOENT);
  vorna_httpopts_header header{new_text(host, path), new_text(host, name), new_text(host, value)};
  // All or nothing: vorna_httpopts_custom_headers takes the text of the name and the value without
  // testing for null.
  if (!header.path || !header.name || !header.value) return 0;
  opts->headers.push_back(std::move(header));
  return 1;
}

// Entries are appended, and limits_for lets the later one win, so a general path should be added
// before its exceptions. Zero for either size means no limit.
int vorna_httpopts_add_body_restriction(vorna_vhost* host, const char* path, uint32_t dechunk,
                                        uint64_t max_decoded_length, uint64_t max_length) {
  vorna_httpopts* opts = vorna_httpopts_of(host);
  if (!opts || !path) return vorna_fail(opts ? EINVAL : ENOENT);
  string_ref pattern = new_text(host, path);
  if (!pattern) return 0;
  opts->body_restrictions.push_back({std::move(pattern), dechunk ? 1u : 0u, max_decoded_length, max_length});
  return 1;
}

int vorna_httpopts_add_expiration(vorna_vhost* host, const char* path, const char* media_type,
                                  uint32_t base_is_modification, uint32_t delta) {
  vorna_httpopts* opts = vorna_httpopts_of(host);
  if (!opts || !path || !media_type) return vorna_fail(opts ? EINVAL : ENOENT);
  string_ref pattern = new_text(host, path);
  auto type = vorna::ref<vorna_mediatype>::adopt(vorna_mediatype_create(host->pool, VORNA_OBJECT_UNTRACKED, media_type));
  // A media type that cannot be made into a pattern fails here, before anything is stored, so
  // expiration_for finds both references set.
  if (!pattern || !type) return 0;
  opts->expirations.push_back({std::move(pattern), std::move(type), base_is_modification ? 1u : 0u, delta});
  return 1;
}
