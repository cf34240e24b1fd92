/*
 * Turns a UTF-8 host name into ASCII in three passes: decoding to code points, preparing the whole
 * name at once, then joining its labels one by one in a fixed buffer. The caller's string is
 * touched only after the last label has fitted, which is why a failure appends nothing.
 */
#include "runtime/idn.h"

// The library's header has no C++ linkage block of its own.
extern "C" {
#include <wind.h>
}

#include <cerrno>
#include <memory>
#include <new>

#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// Preparation may map one code point to several (case folding, then
// compatibility decomposition); this bounds the growth generously.
constexpr size_t prepared_growth = 4;

using code_points = std::unique_ptr<uint32_t[]>;

code_points allocate(size_t count) { return code_points(new (std::nothrow) uint32_t[count ? count : 1]); }

// The joined ASCII form, never longer than VORNA_IDN_MAX_ASCII.
class ascii_buffer {
 public:
  // The length check comes first because a label may have filled the buffer exactly.
  bool append_dot() {
    if (length_ == VORNA_IDN_MAX_ASCII) return false;
    text_[length_++] = '.';
    return true;
  }

  // Hands the label to the encoder with the room that is left.
  bool append_encoded(const uint32_t* label, size_t count) {
    // The encoder takes the free space in room and leaves the written length there, so room is
    // checked again before it moves length_.
    size_t room = VORNA_IDN_MAX_ASCII - length_;
    if (wind_punycode_label_toascii(label, count, text_ + length_, &room) != 0) return false;
    if (room > VORNA_IDN_MAX_ASCII - length_) return false;
    length_ += room;
    return true;
  }

  // One code point from 0x80 up sends the whole label to the encoder; a plain ASCII label is
  // copied unchanged and each cast to char fits.
  bool append_label(const uint32_t* label, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (label[i] >= 0x80) return append_encoded(label, count);
    if (count > VORNA_IDN_MAX_ASCII - length_) return false;
    for (size_t i = 0; i < count; ++i) text_[length_++] = char(label[i]);
    return true;
  }

  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char text_[VORNA_IDN_MAX_ASCII + 1];
  size_t length_ = 0;
};

// Runs one step past the end so that the last label is flushed like the others. For "a.b" the
// labels end at 1 and 3; start is 0 only for the first label, which therefore gets no dot. Empty
// labels are kept, so "a." stays "a.".
bool join_labels(const uint32_t* points, size_t count, ascii_buffer& ascii) {
  size_t start = 0;
  for (size_t i = 0; i <= count; ++i) {
    if (i < count && !vorna_idn_is_label_separator(points[i])) continue;
    if (start > 0 && !ascii.append_dot()) return false;
    if (!ascii.append_label(points + start, i - start)) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

int vorna_idn_host_to_ascii(vorna_string* destination, const char* host) {
  if (!destination || !host) return vorna_fail(EINVAL);
  size_t count = 0;
  if (wind_utf8ucs4_length(host, &count) != 0) return vorna_fail(EINVAL);
  code_points decoded = allocate(count);
  if (!decoded) return vorna_fail(ENOMEM);
  size_t decoded_count = count;
  if (wind_utf8ucs4(host, decoded.get(), &decoded_count) != 0) return vorna_fail(EINVAL);

  // Capacity on the way in, actual length on the way out: 10 code points get room for 56.
  size_t prepared_count = decoded_count * prepared_growth + 16;
  code_points prepared = allocate(prepared_count);
  if (!prepared) return vorna_fail(ENOMEM);
  if (wind_stringprep(decoded.get(), decoded_count, prepared.get(), &prepared_count, WIND_PROFILE_NAME) != 0)
    return vorna_fail(EINVAL);

  ascii_buffer ascii;
  if (!join_labels(prepared.get(), prepared_count, ascii)) return vorna_fail(EINVAL);
  return vorna_string_append_bytes(destination, ascii.text(), ascii.length());
}

int vorna_idn_is_label_separator(uint32_t code_point) { return code_point == 0x2e || code_point == 0x3002; }
