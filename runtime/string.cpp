/*
 * Implements a growable byte string on top of the runtime's pooled, reference-counted objects,
 * together with searching, comparing, splitting, shell quoting and table substitution. A string is
 * in one of two states: no buffer, with length and capacity 0, or a buffer whose capacity exceeds
 * the length and which holds a NUL right after the content. Growth goes through ensure_room, which
 * may move the buffer, so pointers into the content do not outlive a call that adds bytes.
 * Appending, assigning and splicing are built on that step, and the public functions add argument
 * checks and clamping around them. The substitution functions at the end read one string and
 * append to another, which is why the two must differ.
 */
#include "runtime/string.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/wildcard.h"

namespace {

// Far beyond any real string; keeps length arithmetic from wrapping.
constexpr uint64_t longest_string = UINT64_MAX / 4;

// What vorna_string_text and text_from answer when there is nothing to point at, so their callers
// can hand the result to C text functions without a null check.
const char empty_text[1] = "";

// Bytes from 0x80 up pass through unchanged whatever the locale is. The comparisons use strcasecmp
// and strncasecmp, which do follow the locale; they fold the same letters as this because
// vorna_runtime_init sets the "C" locale.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
bool is_white_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// A set given as a C text can never hold the NUL byte.
bool in_set(const char* set, unsigned char c) { return c && std::strchr(set, c); }

// Rounds up to a multiple of 16 that is larger than n + 1, so the NUL fits with at least one byte
// to spare: 0 and 14 give 16, while 15 already gives 32. The sum does not wrap as long as n was
// checked against longest_string first.
uint64_t capacity_for(uint64_t n) { return ((n + 1) / 16 + 1) * 16; }

// A string made with its bytes has its first buffer in the same block as
// itself, right after the object: one allocation instead of two.
// Only a string whose block was made with room for bytes can hold them
// there; the address after a bare string object may be another block's.
char* inline_buffer(vorna_string* string) { return reinterpret_cast<char*>(string + 1); }
// The payload size of a string object with no bytes behind it. A larger payload_size is the mark
// that the block was made with room for content.
constexpr uint32_t bare_payload = sizeof(vorna_string) - sizeof(vorna_object);
// Both tests are needed: the first tells whether the block has room at all, the second whether the
// content is still there, as growing may have moved it to a separate buffer.
bool has_inline_buffer(vorna_string* string) {
  return string->payload_size > bare_payload && string->data == inline_buffer(string);
}

// A buffer that has to grow at least doubles: a string built piece by piece
// (a header repeated thousands of times, joined into one value) is then
// copied a bounded number of times per byte instead of once per piece.
uint64_t grown_capacity(const vorna_string* string, uint64_t wanted) {
  // With no buffer there is nothing to double, and past half the limit doubling would exceed
  // longest_string, so the request is taken as it is. Otherwise a string with capacity 32 that
  // needs 48 gets 64.
  if (string->capacity == 0 || string->capacity > longest_string / 2) return wanted;
  return std::max(wanted, string->capacity * 2);
}

// Amortised growth suits content that arrives in pieces; exact is for vorna_string_reserve, where
// the caller has named the size it needs.
enum class room { amortised, exact };

// Makes room for n content bytes and the NUL; the content stays as it was
// when that fails.
bool ensure_room(vorna_string* string, uint64_t n, room kind = room::amortised) {
  // This check has to come before capacity_for, whose n + 1 and rounding rely on a bounded n.
  if (n > longest_string) return vorna_fail(ENOMEM);
  uint64_t needed = capacity_for(n);
  if (string->capacity >= needed) return true;
  uint64_t wanted = kind == room::exact ? needed : grown_capacity(string, needed);
  void* grown = nullptr;
  if (has_inline_buffer(string) && !string->pool) {
    // The heap cannot resize a buffer that sits inside the string's block.
    grown = vorna_mempool_alloc(nullptr, wanted);
    // The extra byte carries the NUL along. The old bytes are not freed here, since they are part
    // of the string's own block and go when that does.
    if (grown) std::memcpy(grown, string->data, string->length + 1);
  } else {
    grown = vorna_mempool_realloc(string->pool, string->data, string->capacity, wanted);
  }
  // No field has been changed yet, so a failed growth leaves the string usable with its old
  // buffer.
  if (!grown) return false;
  bool first_buffer = !string->data;
  string->data = static_cast<char*>(grown);
  string->capacity = wanted;
  // A string that had no buffer has length 0, so one NUL at the front makes the new memory valid
  // empty content.
  if (first_buffer) string->data[0] = 0;
  return true;
}

// Needs a buffer with a capacity above `length`; it neither checks nor grows. Callers make room
// first or only shorten.
void set_end(vorna_string* string, uint64_t length) {
  string->length = length;
  string->data[length] = 0;
}

// Compares addresses as integers because ordering pointers into unrelated blocks has no defined
// meaning in C++. The range is the whole capacity, not just the content, and a string without a
// buffer contains nothing.
bool inside_buffer(const vorna_string* string, const void* bytes) {
  auto address = reinterpret_cast<uintptr_t>(bytes);
  auto start = reinterpret_cast<uintptr_t>(string->data);
  return string->data && address >= start && address < start + string->capacity;
}

// Appends bytes that may come from the string's own buffer, which growing
// can move.
int append_raw(vorna_string* string, const char* bytes, uint64_t count) {
  // Returning before ensure_room keeps a string without a buffer that way, and lets callers pass a
  // null pointer with a count of 0.
  if (count == 0) return 1;
  // Written as a subtraction so that length + count cannot wrap before it is compared.
  if (count > longest_string - string->length) return vorna_fail(ENOMEM);
  // The offset is taken while the old buffer is still valid. After ensure_room the source pointer
  // is rebuilt from it, because the old address may no longer belong to the string.
  bool own = inside_buffer(string, bytes);
  uint64_t offset = own ? uint64_t(bytes - string->data) : 0;
  if (!ensure_room(string, string->length + count)) return 0;
  if (own) bytes = string->data + offset;
  std::memmove(string->data + string->length, bytes, count);
  set_end(string, string->length + count);
  return 1;
}

// Replaces the content and keeps the buffer. Bytes taken from the string's own buffer already fit
// in it, so that case skips growing, which could move the source; memmove then copes with the
// overlap. This is what lets a string be assigned to itself or to a tail of its own text.
int assign_raw(vorna_string* string, const char* bytes, uint64_t count) {
  if (count == 0) {
    vorna_string_clear(string);
    return 1;
  }
  if (!inside_buffer(string, bytes) && !ensure_room(string, count)) return 0;
  std::memmove(string->data, bytes, count);
  set_end(string, count);
  return 1;
}

// Replaces `removed` bytes at `position` by `count` bytes from outside the
// string's buffer.
bool splice(vorna_string* string, uint64_t position, uint64_t removed, const char* bytes, uint64_t count) {
  // Needs position + removed to be at most the length. Replacing 2 bytes at position 1 of "abcd"
  // by 3 gives length 5, and the tail move shifts 4 - 1 - 2 + 1 = 2 bytes, the 'd' and the NUL. As
  // the NUL travels with the tail, set_end is not needed. The tail must move before the new bytes
  // are copied, or they would overwrite it.
  uint64_t new_length = string->length - removed + count;
  if (count > removed && !ensure_room(string, new_length)) return false;
  char* at = string->data + position;
  std::memmove(at + count, at + removed, string->length - position - removed + 1);
  if (count) std::memcpy(at, bytes, count);
  string->length = new_length;
  return true;
}

// Only a separate heap buffer is freed here. An inline buffer is part of the object's block and a
// pool buffer belongs to the pool, so freeing either would release memory this string does not own
// by itself.
void destroy_string(vorna_object* object) {
  auto* string = static_cast<vorna_string*>(object);
  if (!string->pool && !has_inline_buffer(string)) vorna_mempool_free(nullptr, string->data);
  string->data = nullptr;
  string->length = 0;
  string->capacity = 0;
}

// A string in a pool gives nothing back when it goes: its buffers go with
// the pool. Unless it joins a tracker (which is what setting the routines
// does) it needs no destroy routine, and its creation and last release then
// cost no call for one. Strings are the objects a request makes most.
vorna_string* finish_string(vorna_string* string) {
  if (string->pool && !string->tracker) return string;
  if (!vorna_object_set_destructor(string, destroy_string, nullptr)) {
    destroy_string(string);
    vorna_object_release(string);
    return nullptr;
  }
  return string;
}

// The block a string made with `count` bytes takes: the object and its
// first buffer. 0 when no block can hold them.
uint64_t block_size_for(uint64_t count) {
  // The payload is stored in 32 bits, so a string cannot be created with content near 4 GiB even
  // though longest_string is far larger. A count of 0 adds no room, which leaves the payload at
  // bare_payload and has_inline_buffer false; 5 bytes add 16.
  if (count > longest_string) return 0;
  uint64_t payload = bare_payload + (count ? capacity_for(count) : 0);
  return payload > UINT32_MAX ? 0 : sizeof(vorna_object) + payload;
}

// Fills a block of block_size_for(count) bytes whose header is made.
vorna_string* fill_with_bytes(vorna_string* string, const char* bytes, uint64_t count) {
  string->length = 0;
  // Has to be the same formula as in block_size_for, as the capacity describes room that was
  // already allocated with the block.
  string->capacity = count ? capacity_for(count) : 0;
  string->data = nullptr;
  if (count) {
    string->data = inline_buffer(string);
    std::memcpy(string->data, bytes, count);
    set_end(string, count);
  }
  return finish_string(string);
}

// Allocates object and content together. With a count of 0 the string starts without a buffer, and
// the first bytes added later allocate one.
vorna_string* create_from_bytes(vorna_mempool* pool, uint32_t flags, const char* bytes, uint64_t count) {
  uint64_t size = block_size_for(count);
  if (!size) return vorna_fail(ENOMEM), nullptr;
  auto* string =
      static_cast<vorna_string*>(vorna_object_create(pool, uint32_t(size - sizeof(vorna_object)), flags));
  return string ? fill_with_bytes(string, bytes, count) : nullptr;
}

// `size` is block_size_for(bytes.size()), which the caller has measured.
vorna_string* init_with_bytes(void* storage, uint64_t size, vorna_mempool* pool, uint32_t flags,
                              std::string_view bytes) {
  auto* string = static_cast<vorna_string*>(storage);
  uint32_t payload = uint32_t(size - sizeof(vorna_object));
  if (vorna_object_is_plain_kind(flags))
    vorna_object_init_plain(string, pool, payload, flags);
  else
    vorna_object_init(string, pool, payload, flags);
  return fill_with_bytes(string, bytes.data(), bytes.size());
}

// Bytes of the string from the offset as a C text; "" beyond the end.
const char* text_from(const vorna_string* string, uint64_t offset) {
  return offset < vorna_string_length(string) ? string->data + offset : empty_text;
}

// `left` is the prefix. The answer is 0 when the texts are equal, 1 when `right` goes on at a '/'
// boundary, and -1 otherwise: "/a" against "/a/b" gives 1, as does "/a/", but "/a" against "/ab"
// gives -1. Reading right[n] is valid because the first n bytes have just matched, so `right` is
// at least n long. An empty prefix matches only an empty text.
int compare_prefix(const char* left, const char* right, bool nocase) {
  size_t n = std::strlen(left);
  if ((nocase ? strncasecmp(left, right, n) : std::strncmp(left, right, n)) != 0) return -1;
  if (right[n] == 0) return 0;
  return n > 0 && (left[n - 1] == '/' || right[n] == '/') ? 1 : -1;
}

// Going backwards, `position` is an exclusive upper bound: 5 looks at index 4 first, 0 finds
// nothing, and a value beyond the length starts at the last byte. Going forwards, it is the first
// index looked at.
template <class Accepts>
uint64_t find_byte_where(const vorna_string* string, uint64_t position, bool reverse, Accepts accepts) {
  if (!string || !string->data) return VORNA_STRING_NPOS;
  if (reverse) {
    for (uint64_t i = std::min(position, string->length); i-- > 0;)
      if (accepts(static_cast<unsigned char>(string->data[i]))) return i;
    return VORNA_STRING_NPOS;
  }
  for (uint64_t i = position; i < string->length; ++i)
    if (accepts(static_cast<unsigned char>(string->data[i]))) return i;
  return VORNA_STRING_NPOS;
}

constexpr char shell_specials[] = " \"'&|*?()\\";

}  // namespace

// File names compare without regard to case, so the FILENAME flag brings NOCASE with it. Functions
// that test NOCASE pass their flags through here first.
uint32_t vorna_string_effective_flags(uint32_t flags) {
  return (flags & VORNA_STRING_FILENAME) ? flags | VORNA_STRING_NOCASE : flags;
}

// ---- creation and access ----

vorna_string* vorna_string_create(vorna_mempool* pool, uint32_t flags, const char* text) {
  return create_from_bytes(pool, flags, text, text ? std::strlen(text) : 0);
}

vorna_string* vorna_string_create_bytes(vorna_mempool* pool, uint32_t flags, const char* bytes, uint64_t count) {
  return create_from_bytes(pool, flags, bytes, bytes ? count : 0);
}

// Sets up a string in memory the caller provides. The payload is given as bare_payload, so
// whatever follows the storage, such as the next string of a run, is not taken for an inline
// buffer.
vorna_string* vorna_string_init(vorna_string* storage, vorna_mempool* pool, uint32_t flags) {
  if (!storage || !pool) return vorna_fail(EINVAL), nullptr;
  vorna_object_init(storage, pool, bare_payload, flags);
  storage->length = 0;
  storage->capacity = 0;
  storage->data = nullptr;
  return finish_string(storage);
}

// Sets up `count` adjacent strings. When one of them cannot be made, the ones before it are
// released from last to first and the call fails, so the caller gets either the whole run or none
// of it.
int vorna_string_init_run(vorna_string* storage, uint32_t count, vorna_mempool* pool, uint32_t flags) {
  if (!storage || !pool) return vorna_fail(EINVAL);
  if (count == 0) return 1;
  if (!vorna_string_init(storage, pool, flags)) return 0;
  // A transaction makes a row of empty strings per request. An empty string
  // that needed no routines (no tracker took it) is the same header and
  // fields in every copy, so the others are copies of the first; one that
  // joined a tracker has a place of its own there, so each is made alone.
  bool plain = !storage->destroy && !storage->tracker;
  for (uint32_t i = 1; i < count; ++i) {
    if (plain) {
      std::memcpy(static_cast<void*>(&storage[i]), &storage[0], sizeof(vorna_string));
    } else if (!vorna_string_init(&storage[i], pool, flags)) {
      while (i-- > 0) vorna_object_release(&storage[i]);
      return 0;
    }
  }
  return 1;
}

// Puts two strings with their content in one pool allocation. Each size is sizeof(vorna_string)
// plus a multiple of 16, so the second object starts suitably aligned right behind the first one's
// buffer. If the second cannot be finished, the first is released and made[0] goes back to null;
// the block itself stays with the pool.
int vorna_string_create_two(vorna_mempool* pool, uint32_t flags, std::string_view first, std::string_view second,
                            vorna_string** made) {
  if (!pool || !made) return vorna_fail(EINVAL);
  uint64_t first_size = block_size_for(first.size()), second_size = block_size_for(second.size());
  if (!first_size || !second_size) return vorna_fail(ENOMEM);
  auto* block = static_cast<char*>(vorna_mempool_alloc(pool, first_size + second_size));
  if (!block) return 0;
  made[0] = init_with_bytes(block, first_size, pool, flags, first);
  if (!made[0]) return 0;
  made[1] = init_with_bytes(block + first_size, second_size, pool, flags, second);
  if (!made[1]) {
    vorna_object_release(std::exchange(made[0], nullptr));
    return 0;
  }
  return 1;
}

vorna_string* vorna_string_new(const char* text) { return vorna_string_create(vorna_context_default_pool(), 0, text); }

vorna_string* vorna_string_new_view(std::string_view bytes) {
  return create_from_bytes(vorna_context_default_pool(), 0, bytes.data(), bytes.size());
}

vorna_string* vorna_string_create_substring(vorna_mempool* pool, uint32_t flags, const vorna_string* source,
                                            uint64_t start, uint64_t length) {
  vorna_string* string = vorna_string_create(pool, flags, nullptr);
  if (!string) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  if (!vorna_string_append_substring(string, source, start, length)) {
    vorna_object_release(string);
    return nullptr;
  }
  return string;
}

vorna_string* vorna_string_new_substring(const vorna_string* source, uint64_t start, uint64_t length) {
  return vorna_string_create_substring(vorna_context_default_pool(), 0, source, start, length);
}

vorna_string* vorna_string_create_joined(vorna_mempool* pool, uint32_t flags, vorna_array* strings,
                                         const char* separator) {
  vorna_string* string = vorna_string_create(pool, flags, nullptr);
  if (string && !vorna_string_append_joined(string, strings, separator)) {
    vorna_object_release(string);
    return nullptr;
  }
  return string;
}

vorna_string* vorna_string_new_joined(vorna_array* strings, const char* separator) {
  return vorna_string_create_joined(vorna_context_default_pool(), 0, strings, separator);
}

uint64_t vorna_string_length(const vorna_string* string) { return string ? string->length : 0; }

const char* vorna_string_text(const vorna_string* string) {
  return string && string->data ? string->data : empty_text;
}

// A failure comes back in the same type as a byte, so a caller that must tell it from content
// should compare the index with the length first.
int8_t vorna_string_char_at(const vorna_string* string, uint64_t index) {
  if (!string || index >= string->length) return int8_t(vorna_fail(EINVAL));
  return static_cast<int8_t>(string->data[index]);
}

// Skips the doubling but still rounds up: reserving 100 bytes gives a capacity of 112. It does not
// shrink a larger buffer, and the length stays as it was.
int vorna_string_reserve(vorna_string* string, uint64_t n) {
  if (!string) return vorna_fail(EINVAL);
  return ensure_room(string, n, room::exact);
}

int vorna_string_set_length(vorna_string* string, uint64_t n) {
  if (!string) return 0;
  // VORNA_STRING_NPOS means "leave the length alone" and counts as success.
  if (n == VORNA_STRING_NPOS) return 1;
  // Tests the capacity directly, so a length of 15 is accepted in a 16-byte buffer, where
  // ensure_room would ask for 32. A string without a buffer has capacity 0 and therefore gets one
  // even for n = 0, which set_end needs.
  if (n >= string->capacity && !ensure_room(string, n)) return 0;
  // Growing must not show what an earlier, longer content left in the buffer.
  if (n > string->length) std::memset(string->data + string->length, 0, n - string->length);
  set_end(string, n);
  return 1;
}

// Keeps the buffer so that the next content can reuse it. Without a buffer the length is already 0
// and there is no byte to write.
void vorna_string_clear(vorna_string* string) {
  if (string && string->data) set_end(string, 0);
}

// ---- changing content ----

int vorna_string_assign_text(vorna_string* string, const char* text) {
  if (!string) return vorna_fail(EINVAL);
  return assign_raw(string, text, text ? std::strlen(text) : 0);
}

int vorna_string_assign(vorna_string* string, const vorna_string* other) {
  if (!string) return vorna_fail(EINVAL);
  if (!other || !other->data) return assign_raw(string, nullptr, 0);
  return assign_raw(string, other->data, other->length);
}

int vorna_string_append_text(vorna_string* string, const char* text) {
  if (!string) return vorna_fail(EINVAL);
  return text ? append_raw(string, text, std::strlen(text)) : 1;
}

int vorna_string_append_bytes(vorna_string* string, const void* bytes, uint64_t count) {
  if (!string) return vorna_fail(EINVAL);
  return bytes ? append_raw(string, static_cast<const char*>(bytes), count) : 1;
}

int vorna_string_append_binary(vorna_string* string, const void* bytes, uint64_t count) {
  return vorna_string_append_bytes(string, bytes, count);
}

int vorna_string_append(vorna_string* string, const vorna_string* other) {
  // Appending a string to itself is refused here, although append_raw could do it;
  // vorna_string_append_joined calls append_raw directly for that reason.
  if (!string || string == other) return vorna_fail(EINVAL);
  if (!other || !other->data) return 1;
  return append_raw(string, other->data, other->length);
}

int vorna_string_append_substring(vorna_string* string, const vorna_string* source, uint64_t start, uint64_t length) {
  if (!string || string == source) return vorna_fail(EINVAL);
  if (!source || start >= source->length) return 1;
  // Clamping against the rest avoids computing start + length, which could wrap. With a source of
  // 10 bytes, start 7 and length 5, 3 bytes are appended. A start at or past the end appends
  // nothing and still succeeds.
  uint64_t rest = source->length - start;
  if (length == VORNA_STRING_NPOS || length > rest) length = rest;
  return append_raw(string, source->data + start, length);
}

// Measures everything first and grows once. The parts "a", "bc" and "" with ", " need 2 x 2 + 3 =
// 7 bytes. A null part adds no bytes but keeps its separators.
int vorna_string_append_joined(vorna_string* string, vorna_array* strings, const char* separator) {
  if (!string) return vorna_fail(EINVAL);
  uint32_t count = vorna_array_count(strings);
  uint64_t separator_length = separator ? std::strlen(separator) : 0;
  uint64_t total = count ? separator_length * (count - 1) : 0;
  for (uint32_t i = 0; i < count; ++i) total += vorna_string_length(static_cast<vorna_string*>(strings->items[i]));
  if (total == 0) return 1;
  if (!ensure_room(string, string->length + total)) return 0;
  // The string may be one of the parts; it then contributes its old content.
  uint64_t own_length = string->length;
  // The results of append_raw can be ignored in this loop because the room for the full total was
  // made above, so none of these calls has to grow the buffer.
  for (uint32_t i = 0; i < count; ++i) {
    auto* part = static_cast<vorna_string*>(strings->items[i]);
    if (i > 0) append_raw(string, separator, separator_length);
    if (part == string) append_raw(string, string->data, own_length);
    else if (part && part->data) append_raw(string, part->data, part->length);
  }
  return 1;
}

// A count that runs past the end is cut to what is left, so a very large count erases the whole
// tail. Splicing in nothing needs no room and so cannot fail.
void vorna_string_erase(vorna_string* string, uint64_t position, uint64_t count) {
  if (!string || position >= string->length || count == 0) return;
  count = std::min(count, string->length - position);
  splice(string, position, count, nullptr, 0);
}

int vorna_string_set_char(vorna_string* string, uint64_t index, char byte) {
  if (!string) return vorna_fail(EINVAL);
  if (index < string->length) {
    string->data[index] = byte;
    return 1;
  }
  if (index >= longest_string) return vorna_fail(ENOMEM);
  if (!ensure_room(string, index + 1)) return 0;
  // The gap between the old end and the index is filled with spaces, unlike
  // vorna_string_set_length, which fills with zero bytes: setting index 4 of "ab" to 'x' gives "ab
  // x".
  std::memset(string->data + string->length, ' ', index - string->length);
  string->data[index] = byte;
  set_end(string, index + 1);
  return 1;
}

int vorna_string_replace_char(vorna_string* string, char a, char b) {
  if (!string) return vorna_fail(EINVAL);
  std::replace(string->data, string->data + string->length, a, b);
  return 1;
}

// Looks at whole 16-bit units at even offsets, in the machine's byte order. A match that straddles
// two units is not seen, and an odd last byte is left alone. The memcpy calls avoid reading the
// char buffer through a uint16_t pointer.
int vorna_string_replace_char16(vorna_string* string, uint16_t a, uint16_t b) {
  if (!string) return vorna_fail(EINVAL);
  for (uint64_t i = 0; i + 1 < string->length; i += 2) {
    uint16_t unit;
    std::memcpy(&unit, string->data + i, sizeof unit);
    if (unit == a) std::memcpy(string->data + i, &b, sizeof b);
  }
  return 1;
}

int vorna_string_replace_all(vorna_string* string, uint64_t start, const char* find, const char* replacement) {
  if (!string || !find || !replacement) return vorna_fail(EINVAL);
  if (!*find) return 1;
  // Copies, as either text may point into the string being changed.
  const std::string needle(find);
  const std::string substitute(replacement);
  // The search resumes behind the inserted text, so a replacement that contains the needle does
  // not loop: "a" to "aa" turns "aba" into "aabaa". If a splice runs out of memory, the
  // replacements made so far remain.
  for (uint64_t at = vorna_string_find_text(string, start, needle.c_str()); at != VORNA_STRING_NPOS;
       at = vorna_string_find_text(string, at + substitute.size(), needle.c_str())) {
    if (!splice(string, at, needle.size(), substitute.data(), substitute.size())) return 0;
  }
  return 1;
}

int vorna_string_trim_right(vorna_string* string, const char* characters) {
  if (!string || !characters) return vorna_fail(EINVAL);
  uint64_t end = string->length;
  while (end > 0 && in_set(characters, static_cast<unsigned char>(string->data[end - 1]))) --end;
  // Besides saving a write, the test keeps set_end away from a string without a buffer, whose
  // length and end are both 0.
  if (end < string->length) set_end(string, end);
  return 1;
}

int vorna_string_trim_left(vorna_string* string, const char* characters) {
  if (!string || !characters) return vorna_fail(EINVAL);
  uint64_t start = 0;
  while (start < string->length && in_set(characters, static_cast<unsigned char>(string->data[start]))) ++start;
  // The start is found first and the rest moved once, instead of shifting the content for each
  // byte trimmed.
  if (start > 0) splice(string, 0, start, nullptr, 0);
  return 1;
}

// Works in place, since the write index cannot overtake the read index. A blank is only noted, and
// written when a later non-blank byte follows. Leading blanks are dropped because nothing has been
// kept yet, and trailing ones because nothing comes after them: " a \t b " becomes "a b".
int vorna_string_collapse_blanks(vorna_string* string) {
  if (!string) return vorna_fail(EINVAL);
  uint64_t kept = 0;
  bool blank_pending = false;
  for (uint64_t i = 0; i < string->length; ++i) {
    char c = string->data[i];
    if (is_white_space(static_cast<unsigned char>(c))) {
      blank_pending = kept > 0;
      continue;
    }
    if (blank_pending) string->data[kept++] = ' ';
    string->data[kept++] = c;
    blank_pending = false;
  }
  if (string->data) set_end(string, kept);
  return 1;
}

int vorna_string_to_upper(vorna_string* string) {
  if (!string) return 1;
  for (uint64_t i = 0; i < string->length; ++i)
    string->data[i] = static_cast<char>(ascii_upper(static_cast<unsigned char>(string->data[i])));
  return 1;
}

// Appends the escaped source to the destination. The specials are counted first so that the buffer
// grows once, before `out` is taken; growing later would leave that pointer dangling. The two
// strings must differ because that growth could also move the text being read.
int vorna_string_shell_escape(vorna_string* destination, const vorna_string* source) {
  if (!destination || destination == source) return vorna_fail(EINVAL);
  std::string_view text = vorna_string_view(source);
  uint64_t escaped = std::count_if(text.begin(), text.end(), [](char c) { return in_set(shell_specials, c); });
  if (text.empty()) return 1;
  if (!ensure_room(destination, destination->length + text.size() + escaped)) return 0;
  char* out = destination->data + destination->length;
  for (char c : text) {
    if (in_set(shell_specials, c)) *out++ = '\\';
    *out++ = c;
  }
  set_end(destination, uint64_t(out - destination->data));
  return 1;
}

int vorna_string_shell_unescape(vorna_string* string) {
  if (!string) return vorna_fail(EINVAL);
  // This pass only looks for a backslash with nothing after it. Doing so before any byte is moved
  // means an ERANGE failure leaves the string unchanged, and lets the second loop step over a
  // backslash without checking the end.
  for (uint64_t i = 0; i < string->length; i += string->data[i] == '\\' ? 2 : 1)
    if (string->data[i] == '\\' && i + 1 == string->length) return vorna_fail(ERANGE);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < string->length; ++i) {
    if (string->data[i] == '\\') ++i;
    string->data[kept++] = string->data[i];
  }
  if (string->data) set_end(string, kept);
  return 1;
}

// ---- searching and splitting ----

uint64_t vorna_string_find_text(const vorna_string* string, uint64_t position, const char* text) {
  // A position at or past the end finds nothing, not even an empty text. Within the string the
  // search covers the full length, so a NUL in the content does not stop it.
  if (!string || !string->data || !text || position >= string->length) return VORNA_STRING_NPOS;
  size_t found = vorna_string_view(string).find(text, position);
  return found == std::string_view::npos ? VORNA_STRING_NPOS : found;
}

uint64_t vorna_string_find_char(const vorna_string* string, uint64_t position, char byte, uint32_t flags) {
  flags = vorna_string_effective_flags(flags);
  auto wanted = static_cast<unsigned char>(byte);
  bool reverse = flags & VORNA_STRING_REVERSE;
  if (flags & VORNA_STRING_NOCASE)
    return find_byte_where(string, position, reverse,
                           [&](unsigned char c) { return ascii_lower(c) == ascii_lower(wanted); });
  return find_byte_where(string, position, reverse, [&](unsigned char c) { return c == wanted; });
}

// Bytes up to and including the space count as blank, control bytes too. A backslash is passed
// over along with the byte after it, so two spaces, a backslash, a newline and "x" give position
// 4.
uint64_t vorna_string_skip_blanks(const vorna_string* string, uint64_t position) {
  if (!string || !string->data) return VORNA_STRING_NPOS;
  for (uint64_t i = position; i < string->length;) {
    unsigned char c = string->data[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c > ' ') return i;
    ++i;
  }
  return VORNA_STRING_NPOS;
}

uint64_t vorna_string_word_length(const vorna_string* string, uint64_t position) {
  uint64_t length = vorna_string_length(string);
  uint64_t i = position;
  while (i < length) {
    unsigned char c = string->data[i];
    if (c <= ' ') break;
    i += c == '\\' ? 2 : 1;
  }
  return i > position ? std::min(i, length) - position : 0;
}

// Answers the word's length from `position`, not the index of its end. A word that opens with a
// quote runs through its closing quote, blanks included: `"a b" c` gives 5. Without a closing
// quote it runs to the end of the string.
uint64_t vorna_string_word_end(const vorna_string* string, uint64_t position, int escapes) {
  uint64_t length = vorna_string_length(string);
  if (position >= length) return 0;
  const char* data = string->data;
  bool quoted = data[position] == '"';
  uint64_t i = position + (quoted ? 1 : 0);
  for (; i < length; ++i) {
    if (escapes && data[i] == '\\') {
      ++i;
      continue;
    }
    if (quoted ? data[i] == '"' : static_cast<unsigned char>(data[i]) <= ' ') break;
  }
  if (quoted && i < length) ++i;  // the closing quote belongs to the word
  return std::min(i, length) - position;
}

// Yields one piece more than there are separators, keeping empty ones: "a,,b" gives "a", "" and
// "b", and an empty string gives a single empty piece.
vorna_array* vorna_string_split_ex(const vorna_string* string, char separator, vorna_mempool* pool, uint32_t flags) {
  if (!string) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  auto pieces = vorna::ref<vorna_array>::adopt(vorna_array_create(pool, flags, vorna_array_release_object, nullptr));
  if (!pieces) return nullptr;
  std::string_view rest = vorna_string_view(string);
  for (;;) {
    size_t cut = rest.find(separator);
    std::string_view piece = rest.substr(0, cut);
    vorna_string* made = create_from_bytes(pool, VORNA_OBJECT_UNTRACKED, piece.data(), piece.size());
    if (!made) return nullptr;
    // The array has not taken the piece when the push fails, so it must be released here by hand.
    if (!vorna_array_push(pieces.get(), made)) {
      vorna_object_release(made);
      return nullptr;
    }
    if (cut == std::string_view::npos) return pieces.release();
    rest.remove_prefix(cut + 1);
  }
}

vorna_array* vorna_string_split(const vorna_string* string, char separator) {
  return vorna_string_split_ex(string, separator, vorna_context_default_pool(), 0);
}

// ---- comparing ----

int32_t vorna_string_compare_text(const vorna_string* string, const char* text, uint32_t flags) {
  flags = vorna_string_effective_flags(flags);
  const char* left = vorna_string_text(string);
  const char* right = text ? text : empty_text;
  // The left side plays the pattern or prefix in the tests below. That is the string by default
  // and `text` with SWAP, so the exchange has to come before the wildcard check.
  if (flags & VORNA_STRING_SWAP) std::swap(left, right);
  bool nocase = flags & VORNA_STRING_NOCASE;
  // With WILDCARD and PREFIX together, the left side is matched as a pattern only if it contains
  // wildcards; a plain one falls through to the prefix comparison. A pattern match answers only 0
  // or -1, so its sign is no use for sorting.
  bool as_pattern = (flags & VORNA_STRING_WILDCARD) &&
                    (!(flags & VORNA_STRING_PREFIX) || vorna_wildcard_has_wildcards(left));
  if (as_pattern) return vorna_wildcard_matches(left, right, nocase) ? 0 : -1;
  if (flags & VORNA_STRING_PREFIX) return compare_prefix(left, right, nocase);
  return nocase ? strcasecmp(left, right) : std::strcmp(left, right);
}

int32_t vorna_string_compare(const vorna_string* a, const vorna_string* b, uint32_t flags) {
  return vorna_string_compare_text(a, vorna_string_text(b), flags);
}

// Of the flags only NOCASE and FILENAME have an effect here. An offset past the end compares as an
// empty text, and a NUL in the content ends the comparison early.
int32_t vorna_string_compare_at(const vorna_string* string, uint64_t offset, const char* text, uint64_t n,
                                uint32_t flags) {
  const char* left = text_from(string, offset);
  const char* right = text ? text : empty_text;
  if (vorna_string_effective_flags(flags) & VORNA_STRING_NOCASE) return strncasecmp(left, right, n);
  return std::strncmp(left, right, n);
}

int32_t vorna_string_compare_range(const vorna_string* a, uint64_t offset_a, const vorna_string* b, uint64_t offset_b,
                                   uint64_t n, uint32_t flags) {
  // Capping n at the length of b makes this a "starts with" test when offset_b is 0: a longer a
  // still compares equal. An empty b gives n = 0 and so equals anything.
  return vorna_string_compare_at(a, offset_a, text_from(b, offset_b), std::min(n, vorna_string_length(b)), flags);
}

// ---- table replacement ----

namespace {

// How vorna_string_expand_template hands placeholders to its callback.
struct placeholder_rule {
  std::string_view open;
  std::string_view close;
  vorna_string_template_fn callback;
  void* argument;
  // Holds the text between the markers while the callback runs, and is overwritten for each
  // placeholder.
  vorna_string* scratch;
};

// The first entry, in list order, whose name starts the source at the
// position; null when none does.
const vorna_nvlist_entry* entry_at(vorna_nvlist* table, const vorna_string* source, uint64_t position,
                                   uint32_t flags) {
  // The first match wins, not the longest. With "a" listed before "ab", the entry for "ab" is not
  // reached, so longer names have to come first in the table.
  uint32_t count = vorna_recarray_count(table->entries);
  for (uint32_t i = 0; i < count; ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(table->entries, i);
    uint64_t name_length = vorna_string_length(entry->name);
    // An empty name would match everywhere and never move the scan on.
    if (name_length && vorna_string_compare_range(source, position, entry->name, 0, name_length, flags) == 0)
      return entry;
  }
  return nullptr;
}

// Hands the placeholder opening at `position` to the callback; answers the
// position after its close marker (the end when it has none), or npos when
// the callback failed.
uint64_t expand_placeholder(vorna_string* destination, std::string_view text, uint64_t position,
                            const placeholder_rule& rule) {
  uint64_t inner = position + rule.open.size();
  // An empty close marker is found right at `inner`, so the callback then gets an empty text and
  // the scan goes on directly behind the open marker.
  uint64_t close = text.find(rule.close, inner);
  uint64_t inner_end = close == std::string_view::npos ? text.size() : close;
  uint64_t resume = close == std::string_view::npos ? text.size() : close + rule.close.size();
  if (!assign_raw(rule.scratch, text.data() + inner, inner_end - inner)) return std::string_view::npos;
  if (!rule.callback(rule.argument, rule.scratch, destination)) return std::string_view::npos;
  return resume;
}

// Scans the source once, copying untouched stretches in one go when a match or the end is reached.
// `text` views the source's buffer, so the source must stay unchanged until the end, also by the
// callback. On failure the destination keeps what was appended so far.
int substitute(vorna_string* destination, const vorna_string* source, vorna_nvlist* table, uint32_t flags,
               const placeholder_rule* rule) {
  std::string_view text = vorna_string_view(source);
  if (text.empty()) return 1;
  if (!ensure_room(destination, destination->length + text.size())) return 0;
  uint64_t copied_up_to = 0;  // bytes before this are in the destination
  auto copy_until = [&](uint64_t end) {
    bool ok = append_raw(destination, text.data() + copied_up_to, end - copied_up_to);
    copied_up_to = end;
    return ok;
  };
  uint64_t position = 0;
  while (position < text.size()) {
    // A backslash protects the next byte from starting a match. Both bytes stay in the output,
    // since copied_up_to is not moved; the min handles a backslash at the very end.
    if (text[position] == '\\') {
      position = std::min<uint64_t>(position + 2, text.size());
      continue;
    }
    // Table entries are tried before the placeholder marker, so a name that begins like the marker
    // wins. Values go straight to the destination and are not scanned again: with a to b and b to
    // c, "ab" becomes "bc".
    if (const vorna_nvlist_entry* entry = entry_at(table, source, position, flags)) {
      if (!copy_until(position) || !vorna_string_append(destination, entry->value)) return 0;
      position += entry->name->length;
      copied_up_to = position;
      continue;
    }
    if (rule && text.substr(position).starts_with(rule->open)) {
      if (!copy_until(position)) return 0;
      position = expand_placeholder(destination, text, position, *rule);
      if (position == std::string_view::npos) return 0;
      copied_up_to = position;
      continue;
    }
    ++position;
  }
  return copy_until(text.size());
}

}  // namespace

int vorna_string_replace_table(vorna_string* destination, const vorna_string* source, vorna_nvlist* table,
                               uint32_t flags) {
  if (!destination || !table || destination == source) return vorna_fail(EINVAL);
  return substitute(destination, source, table, flags, nullptr);
}

int vorna_string_expand_template(vorna_string* destination, const vorna_string* source, vorna_nvlist* table,
                                 uint32_t flags, const char* open_marker, const char* close_marker,
                                 vorna_string_template_fn callback, void* argument, vorna_string* scratch) {
  if (!destination || !table || destination == source) return vorna_fail(EINVAL);
  // An empty open marker would open a placeholder at every byte.
  if (!callback || !open_marker || !*open_marker) return substitute(destination, source, table, flags, nullptr);
  // The scratch string is overwritten for each placeholder. Sharing it with the source would
  // destroy the text being read, and sharing it with the destination would destroy the output
  // built so far.
  if (!scratch || scratch == source || scratch == destination) return vorna_fail(EINVAL);
  placeholder_rule rule{open_marker, close_marker ? close_marker : "", callback, argument, scratch};
  return substitute(destination, source, table, flags, &rule);
}

// Builds a one-entry table for the length of the call, so the result is appended to the
// destination and backslashes protect bytes just as in vorna_string_replace_table.
int vorna_string_replace_pair(vorna_string* destination, const vorna_string* source, const char* name,
                              const char* value, uint32_t flags) {
  vorna_nvlist* made = vorna_nvlist_create(vorna_context_default_pool(), VORNA_OBJECT_UNTRACKED, 1);
  auto table = vorna::ref<vorna_nvlist>::adopt(made);
  if (!table || !vorna_nvlist_add(table.get(), name, value)) return 0;
  return vorna_string_replace_table(destination, source, table.get(), flags);
}
