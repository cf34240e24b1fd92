// Parsed media types such as a Content-Type value: "type/subtype" followed
// by ";"-separated parameters, compared with the string rules (wildcards,
// case) to match response types against configured lists.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_mempool;
struct vorna_nvlist;
struct vorna_string;

struct vorna_mediatype : vorna_object {
  vorna_string* type;        // type, "/" and subtype exactly as written
  vorna_nvlist* parameters;  // case-sensitive names, one entry per name, values unquoted
};

// Null when the text does not parse.
vorna_mediatype* vorna_mediatype_create(vorna_mempool* pool, uint32_t flags, const char* text);
vorna_mediatype* vorna_mediatype_new(const char* text);

// Replaces the content with the parse of the text. 0 with EINVAL for a null
// text or a syntax error, the content then being partial.
int vorna_mediatype_parse(vorna_mediatype* mediatype, const char* text);

// 0 when a matches b, -1 otherwise or when either is null. a's type is the
// left operand of the string compare (the pattern under
// VORNA_STRING_WILDCARD; VORNA_STRING_SWAP exchanges a and b), and every
// parameter of a must be found with an equal value in b.
int32_t vorna_mediatype_match(const vorna_mediatype* a, const vorna_mediatype* b, uint32_t flags);
