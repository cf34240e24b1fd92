/*
 * Turns UTF-8 text into the bytes to store. The input is first decoded to code points, then each
 * is looked up in the Mac OS Roman table; one character without an entry abandons that attempt,
 * and the whole text is encoded again as UTF-16. No state is kept between calls.
 */
#include "apps/shell/text_encoding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace orvane {

namespace {

// Mac OS Roman's bytes 0x80 to 0xFF; below them it is ASCII.
constexpr char32_t mac_roman_upper_half[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

constexpr char32_t replacement = 0xFFFD;

// The code points of the UTF-8 text; malformed bytes each become U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    char32_t point = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = point << 6 | (next & 0x3F);
    }
    // The least value each length may encode, indexed by length. C0 80 decodes to 0, below 0x80,
    // so this overlong form is rejected.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && point >= smallest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    points.push_back(valid ? point : replacement);
    // After a failure only one byte is skipped, so a good character behind it survives: E2 41
    // gives U+FFFD and then "A".
    i += valid ? length : 1;
  }
  return points;
}

void append_unit(std::string& out, uint16_t unit) {
  out += char(unit & 0xFF);
  out += char(unit >> 8);
}

}  // namespace

std::optional<std::string> mac_roman_from_utf8(std::string_view text) {
  std::string bytes;
  for (char32_t point : code_points(text)) {
    if (point < 0x80) {
      bytes += char(point);
      continue;
    }
    // The byte is 0x80 plus the table position: U+00C4 is entry 0 and gives 0x80. U+FFFD has no
    // entry, so malformed input also ends in nullopt.
    const char32_t* found = std::find(std::begin(mac_roman_upper_half), std::end(mac_roman_upper_half), point);
    if (found == std::end(mac_roman_upper_half)) return std::nullopt;
    bytes += char(0x80 + (found - std::begin(mac_roman_upper_half)));
  }
  return bytes;
}

std::string utf16_with_byte_order_mark(std::string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char32_t point : code_points(text)) {
    if (point < 0x10000) {
      append_unit(bytes, uint16_t(point));
    } else {
      // Above U+FFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its top bits 0x3D
      // give D83D and its low ten bits 0x200 give DE00.
      point -= 0x10000;
      append_unit(bytes, uint16_t(0xD800 + (point >> 10)));
      append_unit(bytes, uint16_t(0xDC00 + (point & 0x3FF)));
    }
  }
  return bytes;
}

std::string stored_text_bytes(std::string_view text) {
  std::optional<std::string> roman = mac_roman_from_utf8(text);
  return roman ? *roman : utf16_with_byte_order_mark(text);
}

}  // namespace orvane
