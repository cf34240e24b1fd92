/*
 * Reads allow and deny path patterns from configuration and decides from them whether a path is in
 * scope. Reading copies each pattern into a list that owns its strings; a query runs the path
 * through both lists with one shared comparison and combines the two answers by the order flag.
 */
#include "modules/scope/scope.h"

#include <cerrno>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

constexpr uint32_t path_comparison = VORNA_STRING_FILENAME | VORNA_STRING_PREFIX | VORNA_STRING_WILDCARD;

// Every "path" child of the named element, by index until one is missing,
// into the list. The cursor returns to where it stood.
bool read_patterns(vorna_conf_cursor* cursor, const char* element, vorna_array* list) {
  if (!vorna_conf_enter_existing(cursor, element, 0)) return true;
  bool read = true;
  // A failed add ends the loop through read, but only after this "path" has been left, so enters
  // and leaves stay paired.
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "path", i); ++i) {
    vorna_string* text = nullptr;
    vorna_conf_get_vpath(cursor, nullptr, &text, nullptr);
    // The pattern is copied into the list's pool, which is why text can be dropped right after. A
    // "path" that yields no text is skipped.
    if (text) read = vorna_scope_add_pattern(vorna_string_text(text), list) == 1;
    vorna_drop(text);
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return read;
}

}  // namespace

bool vorna_scope_path_matches(const vorna_string* pattern, const vorna_string* path) {
  // 0 and 1 both say the pattern covers the path; only -1 is a miss.
  return pattern && path && vorna_string_compare(pattern, path, path_comparison) != -1;
}

bool vorna_scope_any_matches(vorna_array* patterns, const vorna_string* path) {
  uint32_t count = vorna_array_count(patterns);
  for (uint32_t i = 0; i < count; ++i)
    if (vorna_scope_path_matches(static_cast<const vorna_string*>(vorna_array_get(patterns, i)), path)) return true;
  return false;
}

int vorna_scope_read(vorna_conf_cursor* cursor, vorna_array* deny_list, vorna_array* allow_list, uint32_t* order) {
  if (!vorna_conf_enter_existing(cursor, "scope", 0)) return 1;
  bool read = read_patterns(cursor, "allow", allow_list) && read_patterns(cursor, "deny", deny_list);
  if (read) {
    uint32_t value = VORNA_SCOPE_ALLOW_DENY;
    read = vorna_conf_get_order(cursor, "order", &value, VORNA_SCOPE_ALLOW_DENY, VORNA_CONF_SEVERITY_ERROR) == 1;
    // The caller's order is written only once everything has been read; patterns added before a
    // failure stay in the lists.
    if (read && order) *order = value;
  }
  vorna_conf_leave(cursor);
  return read ? 1 : 0;
}

vorna_array* vorna_scope_create_list(vorna_mempool* pool) {
  return vorna_array_create(pool, VORNA_OBJECT_UNTRACKED, vorna_array_release_object, vorna_array_visit_object);
}

int vorna_scope_add_pattern(const char* text, vorna_array* list) {
  if (!text || !list) return vorna_fail(EINVAL);
  vorna_string* pattern = vorna_string_create(list->pool, VORNA_OBJECT_UNTRACKED, text);
  if (!pattern) return 0;
  // A successful push hands the string to the list, which releases it later; after a failed push
  // it is still owned here.
  if (vorna_array_push(list, pattern)) return 1;
  vorna_object_release(pattern);
  return 0;
}

// The order matters when both lists match or neither does: order 1 then gives 0, and order 0 gives
// 1. A value other than 1 is treated as order 0.
int vorna_scope_allows(const vorna_string* path, vorna_array* deny_list, vorna_array* allow_list, uint32_t order) {
  bool denied = vorna_scope_any_matches(deny_list, path);
  bool allowed = vorna_scope_any_matches(allow_list, path);
  return (order == VORNA_SCOPE_ALLOW_DENY ? allowed && !denied : !denied || allowed) ? 1 : 0;
}
