// Read-only walks over parsed XML trees that the console shares between
// requests (the UI description, dictionaries): nothing is retained, so the
// tree must outlive the walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct vorna_xml_node;

namespace vorna::console {

// The element children, all or only those of the name.
std::vector<vorna_xml_node*> child_elements(vorna_xml_node* node, std::string_view name = {});
vorna_xml_node* first_child_element(vorna_xml_node* node, std::string_view name = {});
// The attribute's value; empty when absent (present tells the two apart).
std::string attribute(vorna_xml_node* node, const char* name, bool* present = nullptr);
// The text and CDATA content of the element, in order.
std::string element_text(vorna_xml_node* node);

}  // namespace vorna::console
