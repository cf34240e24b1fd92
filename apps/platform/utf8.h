// UTF-8, the encoding of every text the front ends exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Appends the code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& text, uint32_t code_point);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace orvane
