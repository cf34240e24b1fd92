// The server's text type: a growable, always NUL-terminated byte string whose
// buffer lives in the string object's pool. UTF-8 by convention.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_nvlist;

struct vorna_string : vorna_object {
  uint64_t length;
  uint64_t capacity;
  char* data;
};

constexpr uint64_t VORNA_STRING_NPOS = 0xFFFFFFFFu;

enum : uint32_t {
  VORNA_STRING_REVERSE = 1,
  VORNA_STRING_NOCASE = 2,
  VORNA_STRING_FILENAME = 4,
  VORNA_STRING_PREFIX = 8,
  VORNA_STRING_WILDCARD = 16,
  VORNA_STRING_SWAP = 32,
  VORNA_UTF_STRICT = 64,
};

// Called for each placeholder of vorna_string_expand_template: appends what it
// wants to the destination for the placeholder's inner text.
using vorna_string_template_fn = int (*)(void* argument, vorna_string* inner, vorna_string* destination);

uint32_t vorna_string_effective_flags(uint32_t flags);

vorna_string* vorna_string_create(vorna_mempool* pool, uint32_t flags, const char* text);
// The bytes (NUL bytes included) in one allocation.
vorna_string* vorna_string_create_bytes(vorna_mempool* pool, uint32_t flags, const char* bytes, uint64_t count);
// An empty string made in storage cut from `pool` (never the process heap),
// for a record that makes several strings in one block; see
// vorna_object_init.
vorna_string* vorna_string_init(vorna_string* storage, vorna_mempool* pool, uint32_t flags);
// `count` empty strings side by side in storage, as vorna_string_init makes
// each: 1, or 0 with none of them made.
int vorna_string_init_run(vorna_string* storage, uint32_t count, vorna_mempool* pool, uint32_t flags);
// Two strings with their bytes (NUL bytes included) in one block of `pool`
// (never the process heap), stored in made[0] and made[1]: a name and its
// value are made together. Each is an object of its own.
int vorna_string_create_two(vorna_mempool* pool, uint32_t flags, std::string_view first, std::string_view second,
                            vorna_string** made);
vorna_string* vorna_string_new(const char* text);
// The bytes of the view (NUL bytes included) in the current pool.
vorna_string* vorna_string_new_view(std::string_view bytes);
vorna_string* vorna_string_create_substring(vorna_mempool* pool, uint32_t flags, const vorna_string* source,
                                            uint64_t start, uint64_t length);
vorna_string* vorna_string_new_substring(const vorna_string* source, uint64_t start, uint64_t length);
vorna_string* vorna_string_create_joined(vorna_mempool* pool, uint32_t flags, vorna_array* strings,
                                         const char* separator);
vorna_string* vorna_string_new_joined(vorna_array* strings, const char* separator);
uint64_t vorna_string_length(const vorna_string* string);
const char* vorna_string_text(const vorna_string* string);
int8_t vorna_string_char_at(const vorna_string* string, uint64_t index);
int vorna_string_reserve(vorna_string* string, uint64_t n);
int vorna_string_set_length(vorna_string* string, uint64_t n);
void vorna_string_clear(vorna_string* string);

int vorna_string_assign_text(vorna_string* string, const char* text);
int vorna_string_assign(vorna_string* string, const vorna_string* other);
int vorna_string_append_text(vorna_string* string, const char* text);
int vorna_string_append_bytes(vorna_string* string, const void* bytes, uint64_t count);
int vorna_string_append_binary(vorna_string* string, const void* bytes, uint64_t count);
int vorna_string_append(vorna_string* string, const vorna_string* other);
int vorna_string_append_substring(vorna_string* string, const vorna_string* source, uint64_t start, uint64_t length);
int vorna_string_append_joined(vorna_string* string, vorna_array* strings, const char* separator);
void vorna_string_erase(vorna_string* string, uint64_t position, uint64_t count);
int vorna_string_set_char(vorna_string* string, uint64_t index, char byte);
int vorna_string_replace_char(vorna_string* string, char a, char b);
int vorna_string_replace_char16(vorna_string* string, uint16_t a, uint16_t b);
int vorna_string_replace_all(vorna_string* string, uint64_t start, const char* find, const char* replacement);
int vorna_string_replace_table(vorna_string* destination, const vorna_string* source, vorna_nvlist* table,
                               uint32_t flags);
int vorna_string_expand_template(vorna_string* destination, const vorna_string* source, vorna_nvlist* table,
                                 uint32_t flags, const char* open_marker, const char* close_marker,
                                 vorna_string_template_fn callback, void* argument, vorna_string* scratch);
int vorna_string_replace_pair(vorna_string* destination, const vorna_string* source, const char* name,
                              const char* value, uint32_t flags);
int vorna_string_trim_right(vorna_string* string, const char* characters);
int vorna_string_trim_left(vorna_string* string, const char* characters);
int vorna_string_collapse_blanks(vorna_string* string);
int vorna_string_to_upper(vorna_string* string);
int vorna_string_shell_escape(vorna_string* destination, const vorna_string* source);
int vorna_string_shell_unescape(vorna_string* string);

uint64_t vorna_string_find_text(const vorna_string* string, uint64_t position, const char* text);
uint64_t vorna_string_find_char(const vorna_string* string, uint64_t position, char byte, uint32_t flags);
uint64_t vorna_string_skip_blanks(const vorna_string* string, uint64_t position);
uint64_t vorna_string_word_length(const vorna_string* string, uint64_t position);
uint64_t vorna_string_word_end(const vorna_string* string, uint64_t position, int escapes);
vorna_array* vorna_string_split_ex(const vorna_string* string, char separator, vorna_mempool* pool, uint32_t flags);
vorna_array* vorna_string_split(const vorna_string* string, char separator);

int32_t vorna_string_compare_text(const vorna_string* string, const char* text, uint32_t flags);
int32_t vorna_string_compare(const vorna_string* a, const vorna_string* b, uint32_t flags);
int32_t vorna_string_compare_at(const vorna_string* string, uint64_t offset, const char* text, uint64_t n,
                                uint32_t flags);
int32_t vorna_string_compare_range(const vorna_string* a, uint64_t offset_a, const vorna_string* b, uint64_t offset_b,
                                   uint64_t n, uint32_t flags);

// A view of the content (NUL bytes included) for C++ callers.
inline std::string_view vorna_string_view(const vorna_string* string) {
  return string && string->data ? std::string_view(string->data, string->length) : std::string_view();
}
