// The bytes of a dropped text as the shell stores it: the Mac's default
// 8-bit encoding (Mac OS Roman) when that holds every character, otherwise
// UTF-16 with a byte-order mark, which holds any text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Nothing when a character has no Mac OS Roman byte.
std::optional<std::string> mac_roman_from_utf8(std::string_view text);

// Little-endian with the mark FF FE; a malformed UTF-8 byte becomes U+FFFD.
std::string utf16_with_byte_order_mark(std::string_view text);

std::string stored_text_bytes(std::string_view text);

}  // namespace orvane
