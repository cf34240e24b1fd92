/*
 * Turns slash-separated configuration paths into component arrays and walks or builds the XML
 * elements they name. split_path folds the text, step_of divides a component into name and index,
 * and resolve and make_path follow the steps from the cursor's root. Both return references;
 * make_path differs in creating what is lacking.
 */
#include "control/conf_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/path.h"

namespace vorna::conf {

namespace {

// Empty components vanish and ".." removes the one before it, or nothing at the top:
// "root//server/../console/" gives root and console. The views point into the given text, which
// has to outlive them.
std::vector<std::string_view> folded_components(std::string_view text) {
  std::vector<std::string_view> components;
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string_view component = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (component.empty()) continue;
    if (component != "..")
      components.push_back(component);
    else if (!components.empty())
      components.pop_back();
  }
  return components;
}

node_ref child_at_step(vorna_xml_node* node, const path_step& step) {
  // A negative index or a missing name matches no existing child.
  if (step.index < 0 || !step.name) return {};
  const char* name = step.any_name ? nullptr : vorna_string_text(step.name.get());
  return node_ref::adopt(vorna_xml_node_find_child(node, name, 0, any_node, uint32_t(step.index)));
}

}  // namespace

string_ref make_text(vorna_conf_cursor* cursor, std::string_view text) {
  // Created empty and then filled by length, because a string_view need not end in a zero byte.
  string_ref string = string_ref::adopt(vorna_string_create(cursor->pool, VORNA_OBJECT_UNTRACKED, nullptr));
  if (string && !vorna_string_append_bytes(string.get(), text.data(), text.size())) string.reset();
  return string;
}

string_ref copy_text(vorna_conf_cursor* cursor, const vorna_string* text) {
  return make_text(cursor, vorna_string_view(text));
}

array_ref split_path(vorna_conf_cursor* cursor, const char* path, int after_current) {
  std::string joined;
  if (after_current) joined = std::string(vorna_string_view(cursor->current_path)) + "/";
  if (path) joined += path;
  array_ref components = array_ref::adopt(
      vorna_array_create(cursor->pool, VORNA_OBJECT_UNTRACKED, vorna_array_release_object, vorna_array_visit_object));
  if (!components) return {};
  for (std::string_view component : folded_components(joined)) {
    string_ref text = make_text(cursor, component);
    if (!text || !vorna_array_push(components.get(), text.get())) return {};
    // The array now holds this reference and gives it back through vorna_array_release_object.
    text.release();
  }
  return components;
}

vorna_string* component_at(vorna_array* components, uint32_t index) {
  return static_cast<vorna_string*>(vorna_array_get(components, index));
}

path_step step_of(vorna_string* component) {
  string_ref name = string_ref::adopt(vorna_path_at_name(component));
  bool any_name = vorna_string_view(name.get()) == "*";
  return {std::move(name), vorna_path_at_index(component), any_name};
}

bool holds_unstored_component(vorna_array* components) {
  for (uint32_t i = 0; i < vorna_array_count(components); ++i)
    if (vorna_string_view(component_at(components, i)).starts_with('$')) return true;
  return false;
}

node_ref resolve(vorna_conf_cursor* cursor, vorna_array* components) {
  node_ref node = node_ref::borrow(cursor->root_node);
  // No components at all yields the root itself; the first step without a match ends the walk with
  // null.
  for (uint32_t i = 0; node && i < vorna_array_count(components); ++i)
    node = child_at_step(node.get(), step_of(component_at(components, i)));
  return node;
}

node_ref make_path(vorna_conf_cursor* cursor, vorna_array* components) {
  node_ref node = node_ref::borrow(cursor->root_node);
  if (!node) return {};
  node_ref made_top;
  vorna_xml_node* attach_to = nullptr;
  for (uint32_t i = 0; i < vorna_array_count(components); ++i) {
    path_step step = step_of(component_at(components, i));
    // Below the first created element there is nothing to look up, so the remaining steps are all
    // created.
    if (!made_top) {
      if (node_ref child = child_at_step(node.get(), step)) {
        node = child;
        continue;
      }
    }
    // An element named "*" would make the file unreadable.
    if (step.any_name || !step.name) return vorna_error_set(EINVAL), node_ref();
    node_ref made =
        node_ref::adopt(vorna_xml_node_create(cursor->root_node->pool, VORNA_OBJECT_UNTRACKED,
                                              vorna_string_text(step.name.get()), nullptr, VORNA_XML_ELEMENT, 0, 0, 0));
    if (!made) return {};
    if (made_top) {
      if (!vorna_xml_node_append_child(node.get(), made.get())) return {};
    } else {
      made_top = made;
      attach_to = node.get();
    }
    node = made;
  }
  if (made_top) {
    // The new branch joins the document last, so a failure on the way leaves the tree unchanged
    // and the partial branch goes with its references. If root/server exists without a host, the
    // path root/server/host/port builds host with port inside it, then attaches host.
    if (!vorna_xml_node_append_child(attach_to, made_top.get())) return {};
    cursor->modified = 1;
  }
  return node;
}

void take_owner_of(const char* path, int fd) {
  struct stat status {};
  // Without a status there is no owner to copy, and the open file keeps the one it has.
  if (::stat(path, &status) != 0) return;
  // A refusal leaves the file ours, which is all an unprivileged process can do.
  int refused = ::fchown(fd, status.st_uid, status.st_gid);
  (void)refused;
}

}  // namespace vorna::conf
