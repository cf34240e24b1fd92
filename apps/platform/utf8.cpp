/*
 * Encodes single code points as UTF-8 and checks whole byte strings for well-formedness; the two
 * functions share no state.
 */
#include "apps/platform/utf8.h"

namespace orvane {

void append_utf8(std::string& text, uint32_t code_point) {
  if (code_point < 0x80) {
    text += char(code_point);
  } else if (code_point < 0x800) {
    text += char(0xc0 | code_point >> 6);
    text += char(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    // U+20AC lands here and becomes e2 82 ac: the top 4 bits go in the lead byte, then 6 bits in
    // each continuation byte.
    text += char(0xe0 | code_point >> 12);
    text += char(0x80 | (code_point >> 6 & 0x3f));
    text += char(0x80 | (code_point & 0x3f));
  } else {
    text += char(0xf0 | code_point >> 18);
    text += char(0x80 | (code_point >> 12 & 0x3f));
    text += char(0x80 | (code_point >> 6 & 0x3f));
    text += char(0x80 | (code_point & 0x3f));
  }
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t lead = uint8_t(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code_point, lowest;
    if ((lead & 0xe0) == 0xc0) {
      length = 2, code_point = lead & 0x1f, lowest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, code_point = lead & 0x0f, lowest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, code_point = lead & 0x07, lowest = 0x10000;
    } else {
      // A stray continuation byte (80 to bf) or a byte from f8 up cannot start a sequence.
      return false;
    }
    // Checked first so that the loop below never reads past the end.
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      uint8_t next = uint8_t(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code_point = code_point << 6 | (next & 0x3f);
    }
    // The bytes c0 80 decode to 0, under the lowest of 0x80, and are refused as overlong.
    if (code_point < lowest || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

}  // namespace orvane
