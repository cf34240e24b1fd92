// Strings for tests: built from any bytes (NUL included) and read back as
// std::string.
#pragma once

#include <string>
#include <string_view>

#include "runtime/string.h"

inline vorna::ref<vorna_string> make_string(std::string_view bytes) {
  auto string = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  vorna_string_append_bytes(string.get(), bytes.data(), bytes.size());
  return string;
}

inline std::string content(const vorna::ref<vorna_string>& string) {
  return std::string(vorna_string_view(string.get()));
}
