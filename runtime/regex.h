// Compiled Perl-compatible regular expressions over UTF-8 text. A match
// hands back the whole match and the captures as string objects; putting
// captures into replacement texts is the business of the callers.
#pragma once

#include <pcre.h>

#include <cstdint>

#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_string;

struct vorna_regex : vorna_object {
  pcre* pattern;       // null until a compile succeeds
  pcre_extra* study;   // patterns are never studied: always null
  const char* error_text;  // the library's static message of the last failed compile
  int32_t error_offset;    // byte offset of that error in the pattern
  uint32_t capture_count;
};

enum : uint32_t {
  VORNA_REGEX_CASELESS = PCRE_CASELESS,
};

vorna_regex* vorna_regex_create(vorna_mempool* pool, uint32_t flags);
vorna_regex* vorna_regex_new();

// Replaces the compiled pattern. Every pattern is UTF-8, and a backslash
// before a letter without an escape meaning is refused. 0 with EACCES when
// the pattern does not compile; the message stays for vorna_regex_error_text.
int vorna_regex_compile(vorna_regex* regex, const char* pattern, uint32_t options);
// Appends the last compile error's message (nothing when there is none).
int vorna_regex_error_text(vorna_regex* regex, vorna_string* destination);

// Matches the subject. With a destination, appends up to `maximum` strings
// made in the array's pool: the whole match, then the captures in order up
// to the last one that took part (empty for those that did not).
// 1 on a match; otherwise 0 with ENOENT (no match), ENOMEM, or EACCES for
// any failure of the matcher, an invalid UTF-8 subject or a subject that
// would take too much work or stack among them.
int vorna_regex_match(vorna_regex* regex, const char* subject, uint32_t maximum, vorna_array* destination);
