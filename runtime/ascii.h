// ASCII-only case folding. Protocol tokens and header names compare this
// way whatever the locale says, so these never go through <cctype>.
#pragma once

#include <cstddef>
#include <string_view>

constexpr char vorna_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
constexpr char vorna_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

constexpr bool vorna_ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (vorna_ascii_lower(a[i]) != vorna_ascii_lower(b[i])) return false;
  return true;
}

constexpr bool vorna_ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && vorna_ascii_iequals(text.substr(0, prefix.size()), prefix);
}
