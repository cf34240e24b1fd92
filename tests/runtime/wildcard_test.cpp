/*
 * Checks the case-folding string hash, the test for wildcard characters, the matcher and the
 * pattern checker, with one table for each. The matcher answers with a code that says why a match
 * failed, and its yes-or-no variant is run on the same rows to keep the two in agreement. The
 * checker looks at a pattern without a text and names the kind of fault.
 */
#include "runtime/wildcard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Bytes are lower-cased and added as signed values into an unsigned sum. Host gives 104 + 111 +
// 115 + 116 = 446. In the fourth letter of caf\xc3\xa9 the two bytes count as -61 and -87, so 298
// drops to 150, and a lone \xff is -1, which wraps to 4294967295.
TEST(StringHash, SumsLowerCasedSignedBytes) {
  struct row {
    const char* text;
    uint32_t hash;
  };
  // Expected sums computed with python3 over the bytes taken as signed.
  const std::vector<row> rows = {
      {"", 0},
      {"Host", 446},
      {"HOST", 446},
      {"Content-Type", 1258},
      {"caf\xc3\xa9", 150},
      {"\xff", 4294967295u},
  };
  for (const row& r : rows) EXPECT_EQ(vorna_string_hash(r.text), r.hash) << r.text;
  EXPECT_EQ(vorna_string_hash(nullptr), 0u);
}

// A star, a question mark, an opening bracket and a backslash count. A closing bracket, a hyphen
// and an exclamation mark mean something just inside a set, so a]b-c! is plain text.
TEST(Wildcard, HasWildcards) {
  struct row {
    const char* text;
    int expected;
  };
  const std::vector<row> rows = {
      {"/docs/index.html", 0}, {"", 0}, {"*.txt", 1}, {"a?c", 1}, {"[ab]", 1}, {"a\\b", 1}, {"a]b-c!", 0},
  };
  for (const row& r : rows) EXPECT_EQ(vorna_wildcard_has_wildcards(r.text), r.expected) << r.text;
  EXPECT_EQ(vorna_wildcard_has_wildcards(nullptr), 0);
}

TEST(Wildcard, Match) {
  struct row {
    const char* pattern;
    const char* text;
    uint32_t fold;
    int32_t expected;
  };
  // A star tries later and later starts, so when nothing fits the answer is TEXT_ENDED and not a
  // literal mismatch, as for *.txt on README.TXT without folding. Ranges work in both directions.
  // A set is read to its end even after a hit, which makes [abc malformed on the text a. The row
  // with many stars would take a naive backtracking matcher exponential time.
  const std::vector<row> rows = {
      // literals and the two "ended" results
      {"", "", 0, VORNA_WILDCARD_MATCH},
      {"abc", "abc", 0, VORNA_WILDCARD_MATCH},
      {"abc", "ab", 0, VORNA_WILDCARD_TEXT_ENDED},
      {"ab", "abc", 0, VORNA_WILDCARD_PATTERN_ENDED},
      {"a.txt", "a.TXT", 0, VORNA_WILDCARD_LITERAL_MISMATCH},
      {"a.txt", "A.TXT", 1, VORNA_WILDCARD_MATCH},
      {"?", "", 0, VORNA_WILDCARD_TEXT_ENDED},
      {"a?c", "abc", 0, VORNA_WILDCARD_MATCH},
      // stars
      {"*", "", 0, VORNA_WILDCARD_MATCH},
      {"a*", "a", 0, VORNA_WILDCARD_MATCH},
      {"a**", "a", 0, VORNA_WILDCARD_MATCH},
      {"a*?", "a", 0, VORNA_WILDCARD_TEXT_ENDED},
      {"*?", "", 0, VORNA_WILDCARD_TEXT_ENDED},
      {"*?", "x", 0, VORNA_WILDCARD_MATCH},
      {"*.txt", "README.TXT", 1, VORNA_WILDCARD_MATCH},
      {"*.txt", "README.TXT", 0, VORNA_WILDCARD_TEXT_ENDED},
      {"/docs/*", "/docs/a/b.html", 0, VORNA_WILDCARD_MATCH},
      {"*b*c", "abxbc", 0, VORNA_WILDCARD_MATCH},
      {"*ab", "aab", 0, VORNA_WILDCARD_MATCH},
      {"*[0-9]", "abc7", 0, VORNA_WILDCARD_MATCH},
      {"*[0-9]", "abc", 0, VORNA_WILDCARD_TEXT_ENDED},
      {"*\\*", "a*", 0, VORNA_WILDCARD_MATCH},
      {"*\\", "abc", 0, VORNA_WILDCARD_MALFORMED},
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, VORNA_WILDCARD_TEXT_ENDED},
      // sets
      {"[!a-c]x", "dx", 0, VORNA_WILDCARD_MATCH},
      {"[!a-c]x", "bx", 0, VORNA_WILDCARD_SET_MISMATCH},
      {"[^a-c]x", "bx", 0, VORNA_WILDCARD_SET_MISMATCH},
      {"[a-c]", "d", 0, VORNA_WILDCARD_SET_MISMATCH},
      {"[c-a]", "b", 0, VORNA_WILDCARD_MATCH},
      {"[a-c]", "B", 0, VORNA_WILDCARD_SET_MISMATCH},
      {"[a-c]", "B", 1, VORNA_WILDCARD_MATCH},
      {"[A-C]", "b", 1, VORNA_WILDCARD_MATCH},
      {"[xa-cy]z", "bz", 0, VORNA_WILDCARD_MATCH},
      {"[\\]]", "]", 0, VORNA_WILDCARD_MATCH},
      {"[a\\-z]", "-", 0, VORNA_WILDCARD_MATCH},
      {"[a\\-z]", "b", 0, VORNA_WILDCARD_SET_MISMATCH},
      {"[a-\\]]", "]", 0, VORNA_WILDCARD_MATCH},
      {"[\xc0-\xff]", "\xe9", 0, VORNA_WILDCARD_MATCH},
      // malformed patterns
      {"[]", "a", 0, VORNA_WILDCARD_MALFORMED},
      {"[!]", "a", 0, VORNA_WILDCARD_MALFORMED},
      {"[a-", "a", 0, VORNA_WILDCARD_MALFORMED},
      {"[a-]", "a", 0, VORNA_WILDCARD_MALFORMED},
      {"[abc", "a", 0, VORNA_WILDCARD_MALFORMED},
      {"[abc", "d", 0, VORNA_WILDCARD_MALFORMED},
      {"[a\\", "a", 0, VORNA_WILDCARD_MALFORMED},
      {"a\\", "a?", 0, VORNA_WILDCARD_MALFORMED},
      // escapes
      {"\\*", "*", 0, VORNA_WILDCARD_MATCH},
      {"\\*", "a", 0, VORNA_WILDCARD_LITERAL_MISMATCH},
  };
  for (const row& r : rows) {
    EXPECT_EQ(vorna_wildcard_match(r.pattern, r.text, r.fold), r.expected)
        << "pattern '" << r.pattern << "' text '" << r.text << "' fold " << r.fold;
    EXPECT_EQ(vorna_wildcard_matches(r.pattern, r.text, r.fold), r.expected == VORNA_WILDCARD_MATCH ? 1 : 0)
        << r.pattern;
  }
}

TEST(Wildcard, CheckPattern) {
  struct row {
    const char* pattern;
    int32_t fault;
  };
  const std::vector<row> rows = {
      {"", VORNA_WILDCARD_FAULT_NONE},
      {"*.txt", VORNA_WILDCARD_FAULT_NONE},
      {"[!a-c]x", VORNA_WILDCARD_FAULT_NONE},
      {"[a-\\]]", VORNA_WILDCARD_FAULT_NONE},
      {"a\\*", VORNA_WILDCARD_FAULT_NONE},
      {"a[b-]", VORNA_WILDCARD_FAULT_RANGE},
      {"[a-", VORNA_WILDCARD_FAULT_RANGE},
      {"a\\", VORNA_WILDCARD_FAULT_ESCAPE},
      {"[a-\\", VORNA_WILDCARD_FAULT_ESCAPE},
      {"[ab\\", VORNA_WILDCARD_FAULT_ESCAPE},
      {"[abc", VORNA_WILDCARD_FAULT_SET_END},
      {"[", VORNA_WILDCARD_FAULT_SET_END},
      {"[]", VORNA_WILDCARD_FAULT_EMPTY_SET},
      // the inversion mark alone leaves the set empty, as the matcher sees it
      {"[!]", VORNA_WILDCARD_FAULT_EMPTY_SET},
  };
  for (const row& r : rows) {
    // The checker must store a fault code for good patterns too; 99 would show that it did not.
    int32_t fault = 99;
    EXPECT_EQ(vorna_wildcard_check_pattern(r.pattern, &fault), r.fault == VORNA_WILDCARD_FAULT_NONE ? 1 : 0)
        << r.pattern;
    EXPECT_EQ(fault, r.fault) << r.pattern;
  }
}

}  // namespace
