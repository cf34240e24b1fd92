/*
 * Turns text from one encoding into another, either behind a string's content or between raw
 * cursors. Appending functions check that destination and input are distinct, reserve enough room
 * through append_area, fill it directly and finish with keep() or drop(), so a failed conversion
 * leaves the old content and length. Base64, percent and HTML coding work from byte tables built
 * at compile time. Unicode conversions, except from ISO-8859-1, share the loop in convert(), which
 * a conversion record supplies with reader, value rule, size and writer. Percent decoding instead
 * checks the whole string, then rewrites it in place.
 */
#include "runtime/codec.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/error.h"
#include "runtime/string.h"

namespace {

using byte = uint8_t;

// ---------------------------------------------------------------------------
// Appending in place

// A destination must exist and must not be the text being read.
bool destination_ok(const vorna_string* destination, const vorna_string* source) {
  // Callers without a source string pass null, which leaves just the test for a missing
  // destination.
  if (destination && destination != source) return true;
  vorna_error_set(EINVAL);
  return false;
}

// Growing the destination may move its buffer, so a byte range taken from
// that buffer would be read after it moved.
bool destination_ok_for_bytes(const vorna_string* destination, const void* bytes) {
  if (!destination_ok(destination, nullptr)) return false;
  // Addresses are compared as integers, since ordering pointers into unrelated buffers is
  // unspecified in C++. The whole capacity counts as the destination's, its end address included,
  // so bytes behind the content are refused too. A string without a buffer can't overlap anything.
  auto data = reinterpret_cast<uintptr_t>(destination->data);
  auto at = reinterpret_cast<uintptr_t>(bytes);
  if (!data || at < data || at > data + destination->capacity) return true;
  vorna_error_set(EINVAL);
  return false;
}

// Room behind a string's content that a producer fills directly; what it
// wrote becomes content with keep(), or is forgotten with drop().
class append_area {
 public:
  // Reserves units times unit_size bytes behind the content; the string's length stays as it was
  // until keep(). Both the product and the sum with the length are checked, because a wrapped
  // total would reserve too little and the producer would write past the buffer.
  bool open(vorna_string* string, uint64_t units, uint64_t unit_size) {
    uint64_t room = 0, total = 0;
    if (__builtin_mul_overflow(units, unit_size, &room) || __builtin_add_overflow(string->length, room, &total))
      return vorna_fail(ENOMEM);
    if (!vorna_string_reserve(string, total)) return false;
    string_ = string;
    // Computed only after the reserve, which may have moved the buffer.
    begin_ = reinterpret_cast<byte*>(string->data) + string->length;
    end_ = begin_ + room;
    return true;
  }
  byte* begin() const { return begin_; }
  byte* end() const { return end_; }
  // The room is reserved, so the new end lies inside the buffer; growing
  // through vorna_string_set_length would clear what was written.
  int keep(const byte* written_end) {
    // Measured from begin_, which doesn't move, so call this once per open(): a second call would
    // count the same bytes again.
    string_->length += uint64_t(written_end - begin_);
    // When the room is filled to its end, this NUL lands one byte past the reserved total, so the
    // class counts on vorna_string_reserve to leave a byte for it.
    string_->data[string_->length] = 0;
    return 1;
  }
  // The producer may have overwritten the terminating NUL.
  void drop() { *begin_ = 0; }

 private:
  vorna_string* string_ = nullptr;
  byte* begin_ = nullptr;
  byte* end_ = nullptr;
};

const byte* without_trailing_nuls(const byte* begin, const byte* end) {
  while (end > begin && end[-1] == 0) --end;
  return end;
}

// Appends the source with each byte spelled as `spell` writes it into a
// buffer of eight bytes; sized in a first pass so the string grows once.
template <class Spell>
int append_spelled(vorna_string* destination, const vorna_string* source, Spell spell) {
  if (!destination_ok(destination, source)) return 0;
  std::string_view text = vorna_string_view(source);
  if (text.empty()) return 1;
  // Both passes must get the same size for a byte, since the second writes straight into the room
  // the first has measured. The longest spelling is the six-byte entity of the double quote.
  char spelling[8];
  uint64_t size = 0;
  for (char c : text) size += spell(byte(c), spelling);
  append_area area;
  if (!area.open(destination, size, 1)) return 0;
  byte* out = area.begin();
  for (char c : text) out += spell(byte(c), reinterpret_cast<char*>(out));
  return area.keep(out);
}

// ---------------------------------------------------------------------------
// Base64

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char base64_url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the digit values 0 to 63, so it can't be taken for one.
constexpr uint32_t base64_skip = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> base64_decode_table = [] {
  std::array<uint32_t, 256> table{};
  table.fill(base64_skip);
  for (uint32_t i = 0; i < 64; ++i) table[byte(base64_alphabet[i])] = i;
  return table;
}();

// Three bytes become four digits of six bits each. A rest of one or two bytes is filled up with
// zero bits and gives one digit more than it has bytes: 0x4D makes the group 0x4D0000, whose top
// digits are 19 and 16, hence "TQ", or "TQ==" with pad. The caller must provide four bytes of room
// for each started group.
byte* write_base64(const byte* in, uint64_t count, byte* out, const char* alphabet, bool pad) {
  uint64_t i = 0;
  // Written as a difference because i never exceeds count, whereas i + 3 could wrap for a huge
  // count.
  for (; count - i >= 3; i += 3) {
    uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) *out++ = byte(alphabet[(group >> shift) & 0x3F]);
  }
  uint64_t rest = count - i;
  if (rest == 0) return out;
  uint32_t group = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
  for (uint64_t k = 0; k <= rest; ++k) *out++ = byte(alphabet[(group >> (18 - 6 * k)) & 0x3F]);
  if (pad)
    for (uint64_t k = rest; k < 3; ++k) *out++ = '=';
  return out;
}

// phase is the digit's place in its group of four, and previous is the digit before it, whose low
// bits still wait to be used. In "TQ==", 19 << 2 gives 0x4C, the top bits of 16 add 1, and 0x4D
// comes out. Bits left over when the text ends are dropped, so padding isn't needed.
byte* read_base64(std::string_view text, byte* out) {
  uint32_t phase = 0, previous = 0;
  for (char c : text) {
    uint32_t value = base64_decode_table[byte(c)];
    // Skipping leaves phase and previous alone, so a line break inside a group doesn't disturb it.
    if (value == base64_skip) continue;
    switch (phase) {
      case 1: *out++ = byte(previous << 2 | (value & 0x30) >> 4); break;
      case 2: *out++ = byte((previous & 0x0F) << 4 | (value & 0x3C) >> 2); break;
      case 3: *out++ = byte((previous & 0x03) << 6 | value); break;
    }
    phase = (phase + 1) & 3;
    previous = value;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Percent and HTML forms

constexpr char upper_hex[] = "0123456789ABCDEF";

// '%' and '+' are not among the kept bytes, so a literal one can't be mistaken for an escape or a
// space on decoding. A space becomes %20, and '/' stays, which keeps the segments of a path apart.
constexpr std::array<bool, 256> percent_kept = [] {
  std::array<bool, 256> kept{};
  for (int c = 'A'; c <= 'Z'; ++c) kept[c] = kept[c + ('a' - 'A')] = true;
  for (int c = '0'; c <= '9'; ++c) kept[c] = true;
  for (char c : std::string_view("-_.!~*'()/")) kept[byte(c)] = true;
  return kept;
}();

// Digits and both cases of A to F map to 0 to 15; -1 marks the other bytes, hence the signed type.
constexpr std::array<int8_t, 256> hex_values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 16; ++i) values[byte(upper_hex[i])] = int8_t(i);
  for (int i = 10; i < 16; ++i) values['a' + i - 10] = int8_t(i);
  return values;
}();

// Returns the number of bytes written, which append_spelled adds up: 0xE9 gives the three bytes
// %E9.
uint32_t spell_percent(byte c, char* out) {
  if (percent_kept[c]) {
    out[0] = char(c);
    return 1;
  }
  out[0] = '%';
  out[1] = upper_hex[c >> 4];
  out[2] = upper_hex[c & 0x0F];
  return 3;
}

// An empty entry means the byte stands for itself. Only ASCII characters have entries, so
// multi-byte UTF-8 sequences pass through unchanged.
constexpr std::array<std::string_view, 256> html_entities = [] {
  std::array<std::string_view, 256> entities{};
  entities['&'] = "&amp;";
  entities['<'] = "&lt;";
  entities['>'] = "&gt;";
  entities['"'] = "&quot;";
  entities['\''] = "&#39;";
  return entities;
}();

uint32_t spell_html(byte c, char* out) {
  std::string_view entity = html_entities[c];
  if (entity.empty()) {
    out[0] = char(c);
    return 1;
  }
  std::memcpy(out, entity.data(), entity.size());
  return uint32_t(entity.size());
}

// The byte of the escape at data[at] ("%" and two hex digits); false for a
// short or malformed escape and for an escaped NUL, which would cut the text.
bool escape_at(const byte* data, uint64_t length, uint64_t at, byte& decoded) {
  // at must not exceed length, or the unsigned difference would wrap and the digits would be read
  // past the end.
  if (length - at < 3) return false;
  int high = hex_values[data[at + 1]], low = hex_values[data[at + 2]];
  if (high < 0 || low < 0) return false;
  // Set even when an escaped NUL makes the result false, so use decoded only after true.
  decoded = byte(high << 4 | low);
  return decoded != 0;
}

// Steps through the text just as the rewriting loop of vorna_codec_percent_decode_ex does. That
// loop ignores the result of escape_at because this pass has already accepted each escape, so the
// two must keep the same stride.
bool escapes_ok(const byte* data, uint64_t length) {
  byte decoded;
  for (uint64_t i = 0; i < length; ++i)
    if (data[i] == '%') {
      if (!escape_at(data, length, i, decoded)) return false;
      i += 2;
    }
  return true;
}

// ---------------------------------------------------------------------------
// Unicode

constexpr std::array<byte, 256> utf8_trailing = [] {
  std::array<byte, 256> counts{};
  // Continuation bytes, 0x80 to 0xBF, keep a count of 0. vorna_utf8_is_legal turns them down as
  // lead bytes, and likewise the sequences of five and six bytes that start at 0xF8.
  for (int c = 0xC0; c < 0x100; ++c) counts[c] = c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF8 ? 3 : c < 0xFC ? 4 : 5;
  return counts;
}();
// The sum of the marker bits once read_utf8 has shifted a sequence together, indexed by the number
// of trailing bytes. C3 A9 adds up to (0xC3 << 6) + 0xA9 = 0x3169, and taking off 0x3080 leaves
// 0xE9.
constexpr uint32_t utf8_offsets[6] = {0x00000000, 0x00003080, 0x000E2080, 0x03C82080, 0xFA082080, 0x82082080};
constexpr byte utf8_first_marks[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};  // by sequence length

constexpr uint32_t space = 0x20;
constexpr uint32_t max_bmp = 0xFFFF;

bool is_high_surrogate(uint32_t value) { return value >= 0xD800 && value <= 0xDBFF; }
bool is_low_surrogate(uint32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }
bool is_surrogate(uint32_t value) { return value >= 0xD800 && value <= 0xDFFF; }

// Units are moved with memcpy: UTF-16 data may sit at any offset of a string.
template <class Unit>
Unit load(const byte* at) {
  Unit unit;
  std::memcpy(&unit, at, sizeof unit);
  return unit;
}
template <class Unit>
void store(byte* at, uint32_t value) {
  Unit unit = Unit(value);
  std::memcpy(at, &unit, sizeof unit);
}

// Readers take one character and advance only on success.
int read_utf8(const byte*& at, const byte* end, uint32_t& value, bool) {
  // at must lie before end, as the lead byte is read unchecked. Completeness is tested before
  // legality because the legality test reads the whole sequence; a sequence cut short therefore
  // reports exhausted even if the bytes present are already wrong.
  uint32_t trailing = utf8_trailing[*at];
  if (uint64_t(end - at) < trailing + 1) return VORNA_UTF_SOURCE_EXHAUSTED;
  if (!vorna_utf8_is_legal(at, int(trailing + 1))) return VORNA_UTF_SOURCE_ILLEGAL;
  value = 0;
  for (uint32_t i = 0; i <= trailing; ++i) value = (value << 6) + *at++;
  value -= utf8_offsets[trailing];
  return VORNA_UTF_OK;
}

// Needs two bytes at the cursor. A surrogate pair is joined from ten bits of each half: D83D DE00
// gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600. Without strict, a surrogate lacking its partner
// passes through as a value of its own, and only that unit is consumed, so the next one is read
// afresh.
int read_utf16(const byte*& at, const byte* end, uint32_t& value, bool strict) {
  uint32_t unit = load<uint16_t>(at);
  const byte* next = at + 2;
  if (is_high_surrogate(unit) && end - next >= 2) {
    uint32_t low = load<uint16_t>(next);
    if (is_low_surrogate(low)) {
      value = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
      at = next + 2;
      return VORNA_UTF_OK;
    }
    if (strict) return VORNA_UTF_SOURCE_ILLEGAL;
  } else if (strict && is_low_surrogate(unit)) {
    return VORNA_UTF_SOURCE_ILLEGAL;
  }
  value = unit;
  at = next;
  return VORNA_UTF_OK;
}

// Needs four bytes at the cursor, which the uint32_t cursors of its callers supply as whole units.
int read_utf32(const byte*& at, const byte*, uint32_t& value, bool) {
  value = load<uint32_t>(at);
  at += 4;
  return VORNA_UTF_OK;
}

// Writers: the size a value takes in the target (adjusting values the form
// cannot hold), then the writing.
uint32_t utf8_size(uint32_t& value) {
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value < 0x10000) return 3;
  if (value < 0x200000) return 4;
  // Four bytes hold 21 bits, so values from 0x200000 up become a space. The reference carries the
  // changed value on to the writer.
  value = space;
  return 1;
}

// Fills the sequence from its last byte to its first, six bits at a time, then adds the lead mark
// for its length. U+20AC in three bytes gives AC, then 82, and the remaining 2 with 0xE0 makes E2.
void write_utf8(byte* at, uint32_t value, uint32_t size) {
  for (uint32_t i = size; i-- > 1; value >>= 6) at[i] = byte((value | 0x80) & 0xBF);
  at[0] = byte(value | utf8_first_marks[size]);
}

template <class Unit>
uint32_t unit_size(uint32_t&) {
  return sizeof(Unit);
}
template <class Unit>
void write_unit(byte* at, uint32_t value, uint32_t) {
  store<Unit>(at, value);
}

// What a conversion does to a value before writing it.
enum class value_rule {
  any,
  bmp_only,         // above U+FFFF: a space, or illegal when strict; strict also bars surrogates
  no_surrogates,    // strict bars D800-DFFF
  latin1,           // above 255: the replacement byte, or unrepresentable without one
};

int apply_rule(value_rule rule, uint32_t& value, bool strict, byte replacement) {
  switch (rule) {
    case value_rule::any: break;
    case value_rule::bmp_only:
      // Without strict, a value above U+FFFF becomes a space, which the surrogate test below lets
      // through. With strict, values up to U+FFFF still have to pass that test, hence the
      // fallthrough.
      if (value > max_bmp) {
        if (strict) return VORNA_UTF_SOURCE_ILLEGAL;
        value = space;
      }
      [[fallthrough]];
    case value_rule::no_surrogates:
      if (strict && is_surrogate(value)) return VORNA_UTF_SOURCE_ILLEGAL;
      break;
    case value_rule::latin1:
      // strict plays no part in this rule. A replacement of 0 means there is none, so NUL can't
      // serve as one.
      if (value <= 0xFF) break;
      if (!replacement) return VORNA_UTF_UNREPRESENTABLE;
      value = replacement;
      break;
  }
  return VORNA_UTF_OK;
}

// One direction of conversion. convert() calls read, applies the rule, then calls size and write
// in that order: size may still alter the value, and its result tells write how many bytes to
// fill.
struct conversion {
  int (*read)(const byte*& at, const byte* end, uint32_t& value, bool strict);
  uint32_t (*size)(uint32_t& value);
  void (*write)(byte* at, uint32_t value, uint32_t size);
  value_rule rule;
};

// UTF-16 output is one unit per character, never a surrogate pair, so U+1F600 turns into a space
// or, when strict, ends the conversion as illegal.
constexpr conversion utf8_to_utf16{read_utf8, unit_size<uint16_t>, write_unit<uint16_t>, value_rule::bmp_only};
constexpr conversion utf8_to_utf32{read_utf8, unit_size<uint32_t>, write_unit<uint32_t>, value_rule::any};
constexpr conversion utf16_to_utf8{read_utf16, utf8_size, write_utf8, value_rule::any};
constexpr conversion utf16_to_utf32{read_utf16, unit_size<uint32_t>, write_unit<uint32_t>, value_rule::any};
constexpr conversion utf32_to_utf16{read_utf32, unit_size<uint16_t>, write_unit<uint16_t>, value_rule::bmp_only};
constexpr conversion utf32_to_utf8{read_utf32, utf8_size, write_utf8, value_rule::no_surrogates};
constexpr conversion utf8_to_latin1{read_utf8, unit_size<uint8_t>, write_unit<uint8_t>, value_rule::latin1};

// Runs until the source is used up or a step fails; both cursors then cover exactly what has been
// dealt with. A failed read hasn't moved source, but the later checks come after it has advanced,
// so they set it back to start.
int convert(const conversion& how, const byte*& source, const byte* source_end, byte*& target,
            const byte* target_end, bool strict, byte replacement = 0) {
  while (source < source_end) {
    const byte* start = source;
    uint32_t value = 0;
    int result = how.read(source, source_end, value, strict);
    if (result != VORNA_UTF_OK) return result;
    result = apply_rule(how.rule, value, strict, replacement);
    // Returned without stepping back, so a repeated call goes on with the next character instead
    // of stopping at the same one again.
    if (result == VORNA_UTF_UNREPRESENTABLE) return result;
    if (result != VORNA_UTF_OK) {
      source = start;
      return result;
    }
    uint32_t size = how.size(value);
    // Tested for the whole character before writing, so the target never ends in half a sequence.
    if (uint64_t(target_end - target) < size) {
      source = start;
      return VORNA_UTF_TARGET_EXHAUSTED;
    }
    how.write(target, value, size);
    target += size;
  }
  return VORNA_UTF_OK;
}

// The typed cursor interface over the byte-wise conversion.
template <class Source, class Target>
int convert_cursors(const conversion& how, const Source** source, const Source* source_end, Target** target,
                    Target* target_end, int strict, byte replacement = 0) {
  if (!source || !target) {
    vorna_error_set(EINVAL);
    return VORNA_UTF_SOURCE_ILLEGAL;
  }
  auto* from = reinterpret_cast<const byte*>(*source);
  auto* to = reinterpret_cast<byte*>(*target);
  // The local cursors are stored back whatever the result, so a caller whose target was full can
  // provide more room and resume from there.
  int result = convert(how, from, reinterpret_cast<const byte*>(source_end), to,
                       reinterpret_cast<const byte*>(target_end), strict != 0, replacement);
  *source = reinterpret_cast<const Source*>(from);
  *target = reinterpret_cast<Target*>(to);
  return result;
}

// Converts count bytes followed by the NUL that ends them in their string,
// without reading past count: a trailing sequence too short to finish is
// read again from a copy with the NUL behind it.
int utf8_to_utf16_terminated(const byte* bytes, uint64_t count, byte*& target, const byte* target_end, bool strict) {
  const byte* source = bytes;
  const byte* end = bytes + count;
  int result = convert(utf8_to_utf16, source, end, target, target_end, strict);
  if (result != VORNA_UTF_OK && result != VORNA_UTF_SOURCE_EXHAUSTED) return result;
  byte tail[8] = {};
  // After a complete read left is 0, and the copy yields just the zero unit. Otherwise up to five
  // bytes remain, which fit the copy with their NUL. E2 alone becomes E2 00, still short of three
  // bytes, and stays exhausted; E2 82 becomes E2 82 00, which is complete but illegal.
  uint64_t left = uint64_t(end - source);  // shorter than the longest sequence
  std::memcpy(tail, source, left);
  const byte* from = tail;
  return convert(utf8_to_utf16, from, tail + left + 1, target, target_end, strict);
}

constexpr int utf16_room_doublings = 4;

// As the closing NUL has already been tried as part of the sequence, ENOENT means input that broke
// off at least two bytes early. Input lacking a single byte counts as illegal and gives ERANGE.
uint32_t utf16_failure_code(int result) {
  if (result == VORNA_UTF_SOURCE_EXHAUSTED) return ENOENT;
  if (result == VORNA_UTF_TARGET_EXHAUSTED) return ENOSPC;
  return ERANGE;
}

// Appends the conversion of a byte range into room of `room` bytes; NUL
// bytes that end the output are dropped.
int append_converted(vorna_string* destination, const conversion& how, const void* bytes, uint64_t size,
                     uint64_t room, bool strict, byte replacement) {
  append_area area;
  if (!area.open(destination, room, 1)) return 0;
  auto* source = static_cast<const byte*>(bytes);
  byte* target = area.begin();
  // The reason for a failure is not passed on: illegal, incomplete and unrepresentable input all
  // give ERANGE.
  if (convert(how, source, source + size, target, area.end(), strict, replacement) != VORNA_UTF_OK) {
    area.drop();
    return vorna_fail(ERANGE);
  }
  return area.keep(without_trailing_nuls(area.begin(), target));
}

bool strict_flag(uint32_t flags) { return (flags & VORNA_UTF_STRICT) != 0; }

}  // namespace

// ---------------------------------------------------------------------------

int vorna_codec_base64_append(vorna_string* destination, const void* bytes, uint64_t count, int pad, int url_safe,
                              int whole_groups) {
  if (!destination_ok_for_bytes(destination, bytes)) return 0;
  if (!bytes || count == 0) return 1;
  append_area area;
  // The extra group covers a remainder with its padding: four bytes need two groups, exactly the
  // eight characters written. For a multiple of three it stays unused.
  if (!area.open(destination, count / 3 + 1, 4)) return 0;
  byte* end = write_base64(static_cast<const byte*>(bytes), count, area.begin(),
                           url_safe ? base64_url_alphabet : base64_alphabet, pad != 0);
  return area.keep(end);
}

int vorna_codec_base64_encode(vorna_string* destination, const vorna_string* source) {
  if (!destination_ok(destination, source)) return 0;
  std::string_view text = vorna_string_view(source);
  return vorna_codec_base64_append(destination, text.data(), text.size(), 1, 0, 1);
}

int vorna_codec_base64_decode(vorna_string* destination, const vorna_string* source) {
  if (!destination_ok(destination, source)) return 0;
  std::string_view text = vorna_string_view(source);
  // The text ends at its first NUL; without one, find returns npos and substr keeps everything.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return 1;
  append_area area;
  // Four digits give three bytes, and a rest of up to three digits gives at most two, so one more
  // group is enough. Skipped bytes and those after a NUL are counted as well, which only makes the
  // room larger.
  if (!area.open(destination, source->length / 4 + 1, 3)) return 0;
  return area.keep(read_base64(text, area.begin()));
}

int vorna_codec_percent_encode(vorna_string* destination, const vorna_string* source) {
  return append_spelled(destination, source, spell_percent);
}

int vorna_codec_percent_decode_ex(vorna_string* string, int plus_as_space) {
  if (!string || !string->data) return 1;
  auto* data = reinterpret_cast<byte*>(string->data);
  uint64_t length = string->length;
  // Most request paths hold nothing to decode.
  if (!plus_as_space && !std::memchr(data, '%', length)) return 1;
  // The whole text is checked before the first write, because a rewrite in place couldn't be
  // undone when a later escape proves bad.
  if (!escapes_ok(data, length)) return vorna_fail(ERANGE);
  // out never passes i, so bytes still to be read are intact. Each escape is decoded once: %2541
  // becomes %41 and not A, because a '%' just written isn't read again.
  uint64_t out = 0;
  for (uint64_t i = 0; i < length; ++i) {
    byte c = data[i];
    if (c == '%') {
      escape_at(data, length, i, c);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      c = ' ';
    }
    data[out++] = c;
  }
  return vorna_string_set_length(string, out);
}

int vorna_codec_form_decode(vorna_string* string) { return vorna_codec_percent_decode_ex(string, 1); }

int vorna_codec_percent_decode(vorna_string* string) { return vorna_codec_percent_decode_ex(string, 0); }

int vorna_codec_html_escape(vorna_string* destination, const vorna_string* source) {
  return append_spelled(destination, source, spell_html);
}

int vorna_utf_is_valid(const vorna_string* string, uint32_t flags) {
  // A missing string or buffer counts as valid, like an empty one.
  if (!string || !string->data) return 1;
  auto* data = reinterpret_cast<const byte*>(string->data);
  return vorna_utf8_validate(data, data + string->length, strict_flag(flags)) == VORNA_UTF_OK;
}

uint32_t vorna_utf_char_count(const vorna_string* string) {
  if (!string || !string->data || string->length == 0) return 0;
  auto* data = reinterpret_cast<const byte*>(string->data);
  uint32_t count = 0;
  // One bad sequence voids the whole count; the characters before it are not reported.
  if (vorna_utf8_count(data, data + string->length, &count) != VORNA_UTF_OK) return VORNA_UTF_INVALID_COUNT;
  return count;
}

int vorna_utf_append_latin1(vorna_string* destination, const void* utf8, uint64_t count, uint32_t flags,
                            uint8_t replacement) {
  if (!destination_ok_for_bytes(destination, utf8)) return 0;
  if (!utf8 || count == 0) return 1;
  // Each character takes at least one byte in UTF-8 and exactly one in the output, so count bytes
  // of room are enough.
  return append_converted(destination, utf8_to_latin1, utf8, count, count, strict_flag(flags), replacement);
}

int vorna_utf_append_from_latin1(vorna_string* destination, const void* latin1, uint64_t count) {
  if (!destination_ok_for_bytes(destination, latin1)) return 0;
  if (!latin1 || count == 0) return 1;
  append_area area;
  // Two bytes for each input byte is the worst case, as ASCII stays single. 0xE9 becomes C3, from
  // its top two bits, and A9, from its low six.
  if (!area.open(destination, count, 2)) return 0;
  byte* out = area.begin();
  for (auto *in = static_cast<const byte*>(latin1), *end = in + count; in < end; ++in) {
    if (*in < 0x80) {
      *out++ = *in;
    } else {
      *out++ = byte(0xC0 | *in >> 6);
      *out++ = byte(0x80 | (*in & 0x3F));
    }
  }
  return area.keep(out);
}

int vorna_utf_append_utf16_from_utf8(vorna_string* destination, const void* utf8, uint64_t count, uint32_t flags) {
  if (!destination_ok_for_bytes(destination, utf8)) return 0;
  // Empty input appends nothing, not even the zero unit.
  if (!utf8 || count == 0) return 1;
  // One more than this count would wrap to 0 units.
  if (count == UINT64_MAX) return vorna_fail(ENOMEM);
  // A character takes one unit and at least one byte of UTF-8, so a unit per byte plus one for the
  // closing zero holds the result.
  uint64_t units = count + 1;
  int result = VORNA_UTF_OK;
  for (int doubling = 0; doubling <= utf16_room_doublings; ++doubling, units *= 2) {
    append_area area;
    if (!area.open(destination, units, 2)) return 0;
    byte* target = area.begin();
    result = utf8_to_utf16_terminated(static_cast<const byte*>(utf8), count, target, area.end(), strict_flag(flags));
    // The zero unit becomes part of the string's length: "Hi" adds six bytes.
    if (result == VORNA_UTF_OK) return area.keep(target);
    area.drop();
    // More room cures only a full target; other failures would come back on each attempt.
    if (result != VORNA_UTF_TARGET_EXHAUSTED) break;
  }
  return vorna_fail(utf16_failure_code(result));
}

int vorna_utf_string_to_utf16(vorna_string* destination, const vorna_string* source, uint32_t flags) {
  if (!destination_ok(destination, source)) return 0;
  std::string_view text = vorna_string_view(source);
  return vorna_utf_append_utf16_from_utf8(destination, text.data(), text.size(), flags);
}

int vorna_utf_append_utf8_from_utf16(vorna_string* destination, const void* utf16, uint64_t size, uint32_t flags) {
  if (!destination_ok_for_bytes(destination, utf16)) return 0;
  size &= ~uint64_t(1);  // a trailing odd byte is no unit
  if (!utf16 || size == 0) return 1;
  // A two-byte unit takes at most three bytes in UTF-8, and a four-byte surrogate pair takes four,
  // so twice the size is enough.
  return append_converted(destination, utf16_to_utf8, utf16, size, size * 2, strict_flag(flags), 0);
}

int vorna_utf8_to_utf16(const uint8_t** source, const uint8_t* source_end, uint16_t** target, uint16_t* target_end,
                        int strict) {
  return convert_cursors(utf8_to_utf16, source, source_end, target, target_end, strict);
}

// Values above U+FFFF are kept here, unlike in the UTF-16 form.
int vorna_utf8_to_utf32(const uint8_t** source, const uint8_t* source_end, uint32_t** target, uint32_t* target_end,
                        int strict) {
  return convert_cursors(utf8_to_utf32, source, source_end, target, target_end, strict);
}

int vorna_utf16_to_utf8(const uint16_t** source, const uint16_t* source_end, uint8_t** target, uint8_t* target_end,
                        int strict) {
  return convert_cursors(utf16_to_utf8, source, source_end, target, target_end, strict);
}

int vorna_utf16_to_utf32(const uint16_t** source, const uint16_t* source_end, uint32_t** target,
                         uint32_t* target_end, int strict) {
  return convert_cursors(utf16_to_utf32, source, source_end, target, target_end, strict);
}

int vorna_utf32_to_utf16(const uint32_t** source, const uint32_t* source_end, uint16_t** target,
                         uint16_t* target_end, int strict) {
  return convert_cursors(utf32_to_utf16, source, source_end, target, target_end, strict);
}

int vorna_utf32_to_utf8(const uint32_t** source, const uint32_t* source_end, uint8_t** target, uint8_t* target_end,
                        int strict) {
  return convert_cursors(utf32_to_utf8, source, source_end, target, target_end, strict);
}

// With a replacement of 0, the first character above 0xFF stops the conversion with
// VORNA_UTF_UNREPRESENTABLE.
int vorna_utf8_to_latin1(const uint8_t** source, const uint8_t* source_end, uint8_t** target, uint8_t* target_end,
                         int strict, uint8_t replacement) {
  return convert_cursors(utf8_to_latin1, source, source_end, target, target_end, strict, replacement);
}

// Applies the same rule as the conversion to UTF-16 but writes nothing. Strict therefore also
// refuses characters above U+FFFF and encoded surrogates; without it, any legal sequence passes.
int vorna_utf8_validate(const uint8_t* start, const uint8_t* end, int strict) {
  while (start < end) {
    // Request paths are mostly ASCII, which every rule accepts.
    if (*start < 0x80) {
      ++start;
      continue;
    }
    uint32_t value = 0;
    int result = read_utf8(start, end, value, false);
    if (result == VORNA_UTF_OK) result = apply_rule(value_rule::bmp_only, value, strict != 0, 0);
    if (result != VORNA_UTF_OK) return result;
  }
  return VORNA_UTF_OK;
}

int vorna_utf8_count(const uint8_t* start, const uint8_t* end, uint32_t* count) {
  uint32_t characters = 0;
  int result = VORNA_UTF_OK;
  uint32_t value = 0;
  while (start < end && (result = read_utf8(start, end, value, false)) == VORNA_UTF_OK) ++characters;
  // Stored on failure too, where it is the number of characters before the bad sequence.
  if (count) *count = characters;
  return result;
}

// length must be what the lead byte announces, as the two aren't compared here. The second byte
// has its own bounds: after E0 and F0 the raised minimum refuses overlong forms, and after F4 the
// maximum 8F ends the range at U+10FFFF. Encoded surrogates such as ED A0 80 count as legal; the
// bmp_only rule bars them when strict.
int vorna_utf8_is_legal(const uint8_t* sequence, int length) {
  if (!sequence || length < 1 || length > 4) return 0;
  byte first = sequence[0];
  for (int i = length - 1; i >= 2; --i)
    if (sequence[i] < 0x80 || sequence[i] > 0xBF) return 0;
  if (length >= 2) {
    byte second = sequence[1];
    // After 0xF4 the lower bound 0x80 holds as after any lead byte: a
    // smaller byte would swallow an ASCII character into the sequence.
    byte low = first == 0xE0 ? 0xA0 : first == 0xF0 ? 0x90 : 0x80;
    byte high = first == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
  }
  // Refuses continuation bytes as leads, C0 and C1, which could only start overlong forms, and
  // leads from F5 up, which lie beyond U+10FFFF.
  return (first < 0x80 || first > 0xC1) && first < 0xF5;
}

int vorna_utf8_is_legal_at(const uint8_t* sequence, const uint8_t* end) {
  if (!sequence || sequence >= end) return 0;
  uint32_t length = utf8_trailing[*sequence] + 1u;
  // Must come before the legality test, which reads length bytes without knowing where the buffer
  // ends.
  if (uint64_t(end - sequence) < length) return 0;
  return vorna_utf8_is_legal(sequence, int(length));
}
