// Path scope rules: a pair of pattern lists (allow and deny) with an order,
// read from a "scope" element inside another module's section, and asked
// whether a URL path lies inside. Directory listing and compression use
// them; IP control and anti-leech compare their paths the same way.
//
// A pattern compares with the path ignoring ASCII case: one holding "*",
// "?", "[" or "\" is a wildcard matched against the whole path; any other is
// a path prefix, matching the path equal to it, a path that continues with
// "/" right after it, and, when it ends with "/", every path beginning with
// it.
#pragma once

#include <cstdint>

struct vorna_array;
struct vorna_conf_cursor;
struct vorna_mempool;
struct vorna_string;

// The order flag: 1 allows then denies (the owners' default), 0 denies
// then allows.
enum : uint32_t {
  VORNA_SCOPE_DENY_ALLOW = 0,
  VORNA_SCOPE_ALLOW_DENY = 1,
};

// Whether the path matches the pattern (the comparison above).
bool vorna_scope_path_matches(const vorna_string* pattern, const vorna_string* path);
// Whether any pattern of the list (of vorna_string) matches the path.
bool vorna_scope_any_matches(vorna_array* patterns, const vorna_string* path);

// With the cursor inside the owning module's element: without a "scope"
// child, 1 and nothing changes. Otherwise adds every "allow/path" and then
// every "deny/path" (read as virtual paths) to the lists and reads "order"
// ("ad" 1 by default, "da" 0, anything else "Bad value", severity 8). Stops
// at the first failure with 0; leaves "scope" in every case.
int vorna_scope_read(vorna_conf_cursor* cursor, vorna_array* deny_list, vorna_array* allow_list, uint32_t* order);
// An empty pattern list in the pool, untracked, that releases its strings;
// null on failure.
vorna_array* vorna_scope_create_list(vorna_mempool* pool);
// A string of the text in the list's pool, appended. 1 or 0.
int vorna_scope_add_pattern(const char* text, vorna_array* list);
// 1 when the path lies inside the scope: with order 1 when some allow
// pattern matches and no deny pattern does; with order 0 when no deny
// pattern matches or some allow pattern does.
int vorna_scope_allows(const vorna_string* path, vorna_array* deny_list, vorna_array* allow_list, uint32_t order);
