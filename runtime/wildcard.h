// Two small services on plain NUL-terminated texts: the case-insensitive
// additive hash that lists and registries use to find names quickly, and
// shell-style wildcard patterns ("*", "?", "[...]", "\" escapes) for the
// path and name patterns of the configuration. Neither allocates nor records
// an error.
#pragma once

#include <cstdint>

// Results of vorna_wildcard_match.
enum : int32_t {
  VORNA_WILDCARD_MATCH = 1,
  VORNA_WILDCARD_PATTERN_ENDED = 2,  // the pattern ended before the text
  VORNA_WILDCARD_TEXT_ENDED = 3,     // the text ended before the pattern
  VORNA_WILDCARD_SET_MISMATCH = 4,   // a [...] set did not match
  VORNA_WILDCARD_LITERAL_MISMATCH = 5,
  VORNA_WILDCARD_MALFORMED = 6,
};

// Faults reported by vorna_wildcard_check_pattern.
enum : int32_t {
  VORNA_WILDCARD_FAULT_NONE = 0,
  VORNA_WILDCARD_FAULT_ESCAPE = -1,     // "\" at the end
  VORNA_WILDCARD_FAULT_RANGE = -2,      // "a-" without its range end
  VORNA_WILDCARD_FAULT_SET_END = -3,    // "[" without its closing "]"
  VORNA_WILDCARD_FAULT_EMPTY_SET = -4,  // "[]"
};

// Sum of the lower-cased bytes, each taken as a signed byte; texts that
// differ only in ASCII case hash alike. 0 for the empty or a null text.
uint32_t vorna_string_hash(const char* text);

// 1 when the text holds "*", "?", "[" or "\".
int vorna_wildcard_has_wildcards(const char* text);
// 1 and fault 0 for a well-formed pattern, else 0 and the fault.
int vorna_wildcard_check_pattern(const char* pattern, int32_t* fault);
// One of the VORNA_WILDCARD_* results; fold_case compares ignoring ASCII case.
int32_t vorna_wildcard_match(const char* pattern, const char* text, uint32_t fold_case);
// 1 when vorna_wildcard_match answers VORNA_WILDCARD_MATCH, else 0.
int vorna_wildcard_matches(const char* pattern, const char* text, uint32_t fold_case);
