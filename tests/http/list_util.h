// Strings and name-value lists of the engine read back as standard values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace vorna_test {

using pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string text(const vorna_string* string) {
  return string ? std::string(vorna_string_view(string)) : "<null>";
}

inline pairs entries(vorna_nvlist* list) {
  pairs out;
  for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(list->entries, i);
    out.emplace_back(text(entry->name), text(entry->value));
  }
  return out;
}

}  // namespace vorna_test
