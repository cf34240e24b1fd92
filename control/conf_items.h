// Walks over repeated elements of the configuration: the `item` children of
// a `group` element below the cursor ("rules/rule", "users/user"), entered
// by index from 0 until one is missing, and the small reads every module
// makes of them.
#pragma once

#include <cstdint>

#include "control/conf_cursor.h"
#include "runtime/string.h"

namespace vorna::conf {

// Runs `each` with the cursor standing on every item, in order, until it
// answers false; false then, true otherwise (also without the group). The
// cursor ends where it started.
template <class Each>
bool each_item(vorna_conf_cursor* cursor, const char* group, const char* item, Each each) {
  if (!vorna_conf_enter_existing(cursor, group, 0)) return true;
  bool ok = true;
  for (uint32_t k = 0; ok && vorna_conf_enter_existing(cursor, item, k); ++k) {
    ok = each();
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return ok;
}

// The text of the named child (the current element for a null name), or
// null when it is absent.
inline vorna::ref<vorna_string> text(vorna_conf_cursor* cursor, const char* name) {
  vorna_string* value = nullptr;
  vorna_conf_get_string(cursor, name, &value, nullptr);
  return vorna::ref<vorna_string>::adopt(value);
}

// The same read as a URL path: no trailing "/", "/" when nothing is left.
inline vorna::ref<vorna_string> vpath(vorna_conf_cursor* cursor, const char* name) {
  vorna_string* value = nullptr;
  vorna_conf_get_vpath(cursor, name, &value, nullptr);
  return vorna::ref<vorna_string>::adopt(value);
}

}  // namespace vorna::conf
