// The cursor's path syntax and the tree walks behind its path-based
// operations, shared by the cursor and its file operations.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/conf_cursor.h"
#include "runtime/array.h"
#include "runtime/mutex.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace vorna::conf {

using node_ref = vorna::ref<vorna_xml_node>;
using string_ref = vorna::ref<vorna_string>;
using array_ref = vorna::ref<vorna_array>;

// Children of every type take part in names and counts.
constexpr uint32_t any_node =
    VORNA_XML_ELEMENT | VORNA_XML_TEXT | VORNA_XML_CDATA | VORNA_XML_COMMENT | VORNA_XML_PI | VORNA_XML_DECL;

// Holds the cursor's recursive lock for a scope.
class cursor_guard {
 public:
  explicit cursor_guard(vorna_conf_cursor* cursor) : lock_(cursor->lock) {}
  bool locked() const { return lock_.locked(); }

 private:
  vorna::object_lock lock_;
};

// Strings the cursor keeps for itself: in its pool, in no tracker.
string_ref make_text(vorna_conf_cursor* cursor, std::string_view text);
string_ref copy_text(vorna_conf_cursor* cursor, const vorna_string* text);

// The path's components after the current path (with the flag), with empty
// components dropped and each ".." folded with the component before it.
array_ref split_path(vorna_conf_cursor* cursor, const char* path, int after_current);
vorna_string* component_at(vorna_array* components, uint32_t index);

// One component: its name, the index of the wanted child among those of that
// name (-1 for "@-", which never exists) and whether any name will do.
struct path_step {
  string_ref name;
  int64_t index;
  bool any_name;
};
path_step step_of(vorna_string* component);

// True when a component begins with "$": such values are never stored.
bool holds_unstored_component(vorna_array* components);

// The node at the components, or null.
node_ref resolve(vorna_conf_cursor* cursor, vorna_array* components);
// The same, making the missing elements. What is made is hung into the
// document only once complete, so a failure leaves the document alone.
node_ref make_path(vorna_conf_cursor* cursor, vorna_array* components);

// Gives the open file the owner of the file at the path, where the process
// may (only a privileged one can give a file away).
void take_owner_of(const char* path, int fd);

}  // namespace vorna::conf
