/*
 * Builds JavaScript source from text by scanning it byte by byte and escaping what could end a
 * string literal. Other UTF-8 bytes pass through unchanged. Calling f with a'b and c gives
 * f('a\'b', 'c'); while the function name itself is copied as given.
 */
#include "apps/platform/javascript.h"

namespace orvane {

std::string javascript_string_literal(std::string_view text) {
  std::string literal = "'";
  literal.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': literal += "\\\\"; continue;
      case '\'': literal += "\\'"; continue;
      case '"': literal += "\\\""; continue;
      case '\n': literal += "\\n"; continue;
      case '\r': literal += "\\r"; continue;
      default: break;
    }
    // U+2028 and U+2029 (E2 80 A8/A9 in UTF-8) end a line in older
    // JavaScript engines.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The three bytes become one escape, so the two continuation bytes are skipped here and the
      // loop steps over the first.
      literal += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    literal += c;
  }
  literal += '\'';
  return literal;
}

std::string javascript_call(std::string_view function, std::initializer_list<std::string_view> arguments) {
  std::string call(function);
  call += '(';
  const char* separator = "";
  for (std::string_view argument : arguments) {
    call += separator;
    call += javascript_string_literal(argument);
    separator = ", ";
  }
  call += ");";
  return call;
}

}  // namespace orvane
