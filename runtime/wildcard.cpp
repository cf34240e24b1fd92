#include "runtime/wildcard.h"

#include <utility>

#include "runtime/ascii.h"

namespace {

using byte_cursor = const unsigned char*;


byte_cursor bytes_of(const char* text) { return reinterpret_cast<byte_cursor>(text ? text : ""); }

// A pattern rest made only of stars matches an exhausted text: "a**" matches
// "a" just as "a*" does.
bool only_stars(byte_cursor p) {
  if (*p != '*') return false;
  while (*p == '*') ++p;
  return *p == 0;
}

// Reads one set member character, taking the character after "\" literally.
// False at the end of the pattern.
bool read_member(byte_cursor& p, unsigned char& out) {
  if (*p == '\\') ++p;
  if (!*p) return false;
  out = *p++;
  return true;
}

class matcher {
 public:
  explicit matcher(bool fold) : fold_(fold) {}

  int32_t run(byte_cursor p, byte_cursor t) const {
    for (;; ++p, ++t) {
      if (!*p) return *t ? VORNA_WILDCARD_PATTERN_ENDED : VORNA_WILDCARD_MATCH;
      if (!*t) return only_stars(p) ? VORNA_WILDCARD_MATCH : VORNA_WILDCARD_TEXT_ENDED;
      switch (*p) {
        case '?':
          break;
        case '*':
          return star(p, t);
        case '[': {
          int32_t result = set(++p, *t);
          if (result != VORNA_WILDCARD_MATCH) return result;
          break;
        }
        case '\\':
          if (!*++p) return VORNA_WILDCARD_MALFORMED;
          [[fallthrough]];
        default:
          if (folded(*p) != folded(*t)) return VORNA_WILDCARD_LITERAL_MISMATCH;
      }
    }
  }

 private:
  unsigned char folded(unsigned char c) const { return fold_ ? (unsigned char)vorna_ascii_upper(char(c)) : c; }

  bool in_range(unsigned char low, unsigned char high, unsigned char c) const {
    if (low > high) std::swap(low, high);
    auto inside = [&](unsigned char x) { return x >= low && x <= high; };
    return fold_ ? inside((unsigned char)vorna_ascii_upper(char(c))) || inside((unsigned char)vorna_ascii_lower(char(c))) : inside(c);
  }

  // p is just past "["; on a match it is left on the closing "]".
  int32_t set(byte_cursor& p, unsigned char c) const {
    bool inverted = *p == '!' || *p == '^';
    if (inverted) ++p;
    if (*p == ']') return VORNA_WILDCARD_MALFORMED;
    bool hit = false;
    while (!hit && *p != ']') {
      unsigned char low = 0;
      unsigned char high = 0;
      if (!read_member(p, low)) return VORNA_WILDCARD_MALFORMED;
      high = low;
      if (*p == '-') {
        ++p;
        if (*p == ']' || !read_member(p, high)) return VORNA_WILDCARD_MALFORMED;
      }
      hit = in_range(low, high, c);
    }
    if (hit == inverted) return VORNA_WILDCARD_SET_MISMATCH;
    while (*p != ']') {
      if (!*p || (*p == '\\' && !*++p)) return VORNA_WILDCARD_MALFORMED;
      ++p;
    }
    return VORNA_WILDCARD_MATCH;
  }

  // p is on the first "*". Tries the rest of the pattern at every text
  // position where its first character could match. Running out of text in
  // one attempt means later (shorter) starts cannot match either.
  int32_t star(byte_cursor p, byte_cursor t) const {
    for (; *p == '*' || *p == '?'; ++p) {
      if (*p != '?') continue;
      if (!*t) return VORNA_WILDCARD_TEXT_ENDED;
      ++t;
    }
    if (!*p) return VORNA_WILDCARD_MATCH;
    unsigned char next = *p == '\\' ? p[1] : *p;
    if (!next) return VORNA_WILDCARD_MALFORMED;
    next = folded(next);
    for (; *t; ++t) {
      if (next != folded(*t) && next != '[') continue;
      int32_t result = run(p, t);
      if (result == VORNA_WILDCARD_MATCH || result == VORNA_WILDCARD_TEXT_ENDED || result == VORNA_WILDCARD_MALFORMED)
        return result;
    }
    return VORNA_WILDCARD_TEXT_ENDED;
  }

  bool fold_;
};

int32_t check_member(byte_cursor& p) {
  if (!*p) return VORNA_WILDCARD_FAULT_SET_END;
  if (*p == '\\' && !*++p) return VORNA_WILDCARD_FAULT_ESCAPE;
  ++p;
  return VORNA_WILDCARD_FAULT_NONE;
}

// p is just past "["; left past the closing "]".
int32_t check_set(byte_cursor& p) {
  // The inversion mark is not a member: "[!]" is as empty as "[]".
  if (*p == '!' || *p == '^') ++p;
  if (*p == ']') return VORNA_WILDCARD_FAULT_EMPTY_SET;
  while (*p != ']') {
    if (int32_t fault = check_member(p)) return fault;
    if (*p != '-') continue;
    ++p;
    if (!*p || *p == ']') return VORNA_WILDCARD_FAULT_RANGE;
    if (int32_t fault = check_member(p)) return fault;
  }
  ++p;
  return VORNA_WILDCARD_FAULT_NONE;
}

int32_t pattern_fault(byte_cursor p) {
  while (*p) {
    unsigned char c = *p++;
    if (c == '\\') {
      if (!*p++) return VORNA_WILDCARD_FAULT_ESCAPE;
    } else if (c == '[') {
      if (int32_t fault = check_set(p)) return fault;
    }
  }
  return VORNA_WILDCARD_FAULT_NONE;
}

}  // namespace

uint32_t vorna_string_hash(const char* text) {
  uint32_t sum = 0;
  for (byte_cursor p = bytes_of(text); *p; ++p) {
    // Bytes 128-255 count as negative, as they do where char is signed.
    int value = static_cast<signed char>(vorna_ascii_lower(char(*p)));
    sum += static_cast<uint32_t>(value);
  }
  return sum;
}

int vorna_wildcard_has_wildcards(const char* text) {
  for (byte_cursor p = bytes_of(text); *p; ++p)
    if (*p == '*' || *p == '?' || *p == '[' || *p == '\\') return 1;
  return 0;
}

int vorna_wildcard_check_pattern(const char* pattern, int32_t* fault) {
  int32_t found = pattern_fault(bytes_of(pattern));
  if (fault) *fault = found;
  return found == VORNA_WILDCARD_FAULT_NONE;
}

int32_t vorna_wildcard_match(const char* pattern, const char* text, uint32_t fold_case) {
  return matcher(fold_case != 0).run(bytes_of(pattern), bytes_of(text));
}

int vorna_wildcard_matches(const char* pattern, const char* text, uint32_t fold_case) {
  return vorna_wildcard_match(pattern, text, fold_case) == VORNA_WILDCARD_MATCH;
}
