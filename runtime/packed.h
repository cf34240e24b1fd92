// Documents packed into the program (see cmake/packed_document.cmake): a
// 32-bit little-endian packed length, then the zlib stream; and the entry
// that reads such a document, or a plain one, as XML.
#pragma once

#include <cstdint>

struct vorna_xml_reader;

inline uint32_t vorna_packed_length(const uint8_t* document) {
  return uint32_t(document[0]) | uint32_t(document[1]) << 8 | uint32_t(document[2]) << 16 |
         uint32_t(document[3]) << 24;
}

inline const uint8_t* vorna_packed_stream(const uint8_t* document) { return document + 4; }

// Parses a whole document held in memory as one chunk, without ending the
// document (the reader is left ready for the tree to be taken). With a
// packed length the text is a zlib stream of that length, inflated into a
// scratch block of the current pool that is wiped afterwards; without one
// it is NUL-terminated XML. 1 when the parse call succeeded, else 0.
int vorna_xml_parse_buffer(vorna_xml_reader* reader, const void* text, uint32_t packed_length);
