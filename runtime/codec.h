// Text encodings on top of vorna_string: base64, percent encoding of URLs
// and forms, HTML escaping, and conversions between UTF-8, UTF-16, UTF-32
// and ISO-8859-1. Producers append to a destination string; the in-place
// decoders rewrite the string they are given.
#pragma once

#include <cstdint>

struct vorna_string;

// Results of the cursor converters. On SOURCE_ILLEGAL and TARGET_EXHAUSTED
// the source cursor stays at the start of the sequence that was not
// converted; on SOURCE_EXHAUSTED at the incomplete sequence; on
// UNREPRESENTABLE after the character.
enum : int {
  VORNA_UTF_OK = 1,
  VORNA_UTF_SOURCE_EXHAUSTED = 2,
  VORNA_UTF_SOURCE_ILLEGAL = 3,
  VORNA_UTF_TARGET_EXHAUSTED = 4,
  VORNA_UTF_UNREPRESENTABLE = 5,
};

constexpr uint32_t VORNA_UTF_INVALID_COUNT = 0xFFFFFFFFu;

// whole_groups only promises that the bytes are a string's own buffer; the
// output does not depend on it.
int vorna_codec_base64_append(vorna_string* destination, const void* bytes, uint64_t count, int pad, int url_safe,
                              int whole_groups);
int vorna_codec_base64_encode(vorna_string* destination, const vorna_string* source);
// Skips every byte outside the standard alphabet, padding included.
int vorna_codec_base64_decode(vorna_string* destination, const vorna_string* source);

int vorna_codec_percent_encode(vorna_string* destination, const vorna_string* source);
// On a malformed or NUL escape: 0 with ERANGE, the string left unchanged.
int vorna_codec_percent_decode_ex(vorna_string* string, int plus_as_space);
int vorna_codec_form_decode(vorna_string* string);
int vorna_codec_percent_decode(vorna_string* string);

int vorna_codec_html_escape(vorna_string* destination, const vorna_string* source);

int vorna_utf_is_valid(const vorna_string* string, uint32_t flags);
uint32_t vorna_utf_char_count(const vorna_string* string);
int vorna_utf_append_latin1(vorna_string* destination, const void* utf8, uint64_t count, uint32_t flags,
                            uint8_t replacement);
int vorna_utf_append_from_latin1(vorna_string* destination, const void* latin1, uint64_t count);
// The output is terminated by a zero unit, as if the source's NUL followed
// the count bytes.
int vorna_utf_append_utf16_from_utf8(vorna_string* destination, const void* utf8, uint64_t count, uint32_t flags);
int vorna_utf_string_to_utf16(vorna_string* destination, const vorna_string* source, uint32_t flags);
int vorna_utf_append_utf8_from_utf16(vorna_string* destination, const void* utf16, uint64_t size, uint32_t flags);

// Cursor converters: both cursors advance; the result is one of VORNA_UTF_*.
int vorna_utf8_to_utf16(const uint8_t** source, const uint8_t* source_end, uint16_t** target, uint16_t* target_end,
                        int strict);
int vorna_utf8_to_utf32(const uint8_t** source, const uint8_t* source_end, uint32_t** target, uint32_t* target_end,
                        int strict);
int vorna_utf16_to_utf8(const uint16_t** source, const uint16_t* source_end, uint8_t** target, uint8_t* target_end,
                        int strict);
int vorna_utf16_to_utf32(const uint16_t** source, const uint16_t* source_end, uint32_t** target,
                         uint32_t* target_end, int strict);
int vorna_utf32_to_utf16(const uint32_t** source, const uint32_t* source_end, uint16_t** target,
                         uint16_t* target_end, int strict);
int vorna_utf32_to_utf8(const uint32_t** source, const uint32_t* source_end, uint8_t** target, uint8_t* target_end,
                        int strict);
int vorna_utf8_to_latin1(const uint8_t** source, const uint8_t* source_end, uint8_t** target, uint8_t* target_end,
                         int strict, uint8_t replacement);

int vorna_utf8_validate(const uint8_t* start, const uint8_t* end, int strict);
int vorna_utf8_count(const uint8_t* start, const uint8_t* end, uint32_t* count);
int vorna_utf8_is_legal(const uint8_t* sequence, int length);
int vorna_utf8_is_legal_at(const uint8_t* sequence, const uint8_t* end);
