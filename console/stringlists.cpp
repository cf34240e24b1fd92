#include "console/stringlists.h"

namespace {

std::string joined(const std::vector<std::string>& values, const std::optional<std::string>& joiner) {
  std::string text;
  const std::string separator = joiner.value_or(" ");
  for (const std::string& value : values) {
    if (value.empty()) continue;
    if (!text.empty()) text += separator;
    text += value;
  }
  return text;
}

}  // namespace

// Plain values: the row of an enclosing list escapes what it shows.
std::optional<std::string> vorna_wstringlistitem::value() { return joined(plain_values(), joiner); }

// Its rows are string list elements unless the description names another
// class.
void vorna_wstringlist::load(const vorna_widget_arguments* arguments) {
  if (!loaded && !itemclass) itemclass = "wstringlistitem";
  vorna_wlist::load(arguments);
}

// The template is no element: what its page shows (defaults, an abandoned
// entry) must not appear among the values.
std::optional<std::string> vorna_wstringlist::stored_value() {
  load(nullptr);
  std::vector<std::string> values;
  for (auto& child : children) {
    if (child.get() == new_item || child.get() == add_button) continue;
    child->load(nullptr);
    if (std::optional<std::string> own = child->value()) values.push_back(*own);
  }
  return joined(values, joiner);
}
