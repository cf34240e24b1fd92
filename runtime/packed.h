// Documents packed into the program (see cmake/packed_document.cmake): a
// 32-bit little-endian packed length, then the zlib stream.
#pragma once

#include <cstdint>

inline uint32_t vorna_packed_length(const uint8_t* document) {
  return uint32_t(document[0]) | uint32_t(document[1]) << 8 | uint32_t(document[2]) << 16 |
         uint32_t(document[3]) << 24;
}

inline const uint8_t* vorna_packed_stream(const uint8_t* document) { return document + 4; }
