/*
 * Looks one level below a parsed XML node for elements, text or an attribute. each_child is the
 * shared loop for the child walks: a missing node or child list counts as empty, and a visitor
 * that returns false ends the walk. The node pointers handed back stay owned by the tree.
 */
#include "console/xmlnode.h"

#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace vorna::console {

namespace {

template <typename Visit>
void each_child(vorna_xml_node* node, Visit visit) {
  if (!node || !node->children) return;
  uint32_t count = vorna_array_count(node->children);
  for (uint32_t i = 0; i < count; ++i) {
    auto* child = static_cast<vorna_xml_node*>(vorna_array_get(node->children, i));
    if (child && !visit(child)) return;
  }
}

// An empty name accepts any element.
bool is_element(vorna_xml_node* node, std::string_view name) {
  return node->type == VORNA_XML_ELEMENT && (name.empty() || vorna_string_view(node->name) == name);
}

}  // namespace

std::vector<vorna_xml_node*> child_elements(vorna_xml_node* node, std::string_view name) {
  std::vector<vorna_xml_node*> out;
  each_child(node, [&](vorna_xml_node* child) {
    if (is_element(child, name)) out.push_back(child);
    return true;
  });
  return out;
}

vorna_xml_node* first_child_element(vorna_xml_node* node, std::string_view name) {
  vorna_xml_node* found = nullptr;
  each_child(node, [&](vorna_xml_node* child) {
    if (is_element(child, name)) found = child;
    // False after the first match, so later elements of the same name cannot replace it.
    return found == nullptr;
  });
  return found;
}

std::string attribute(vorna_xml_node* node, const char* name, bool* present) {
  vorna_string* value = node && node->attributes ? vorna_nvlist_peek(node->attributes, name) : nullptr;
  if (present) *present = value != nullptr;
  return value ? std::string(vorna_string_view(value)) : std::string();
}

std::string element_text(vorna_xml_node* node) {
  std::string text;
  each_child(node, [&](vorna_xml_node* child) {
    // The type values are tested as bits, and a character node carries its content in name.
    if (child->type & (VORNA_XML_TEXT | VORNA_XML_CDATA)) text += vorna_string_view(child->name);
    return true;
  });
  return text;
}

}  // namespace vorna::console
