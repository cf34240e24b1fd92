/*
 * Checks the runtime's byte strings through their C functions: growth, editing, searching,
 * splitting, comparing and expanding templates, on the heap and in memory pools. A typical test
 * makes a string, changes it through one function and compares a copy of its bytes with the
 * expected text, often row by row from a table. Functions report success as 1 and failure as 0,
 * with the reason left in a shared error value, so a test clears that value before a call whose
 * error it reads. Tests that put their own object tracker in the current context first save the
 * old one and set it back once their strings are made.
 */
#include "runtime/string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"

namespace {

using namespace std::string_literals;

// Adopting takes over the reference the new string comes with, so it is released when the ref
// leaves scope. The text is a C text and ends at its first NUL; strings with NUL bytes inside are
// built with a byte count instead. A null text still makes a valid string, one without a buffer.
vorna::ref<vorna_string> make(const char* text) { return vorna::ref<vorna_string>::adopt(vorna_string_new(text)); }

// Copies by length, not up to a terminator, so NUL bytes take part in comparisons. The copy also
// stays valid when the string later moves its buffer.
std::string content(const vorna_string* string) { return std::string(vorna_string_view(string)); }

// Its sense depends on the place: as a count it means up to the end, as the start of a reverse
// search it means from the end, and as a search result it means not found.
constexpr uint64_t npos = VORNA_STRING_NPOS;

TEST(String, CreationAndCapacityGrowth) {
  auto s = make("abc");
  ASSERT_TRUE(s);
  EXPECT_EQ(vorna_string_length(s.get()), 3u);
  EXPECT_EQ(s->capacity, 16u);
  ASSERT_EQ(vorna_string_append_text(s.get(), "defghijklmno"), 1);
  EXPECT_EQ(vorna_string_length(s.get()), 15u);
  // Fifteen bytes and their terminator come to exactly 16, yet 32 is expected here, so a change to
  // the growth rule shows up at this edge.
  EXPECT_EQ(s->capacity, 32u);
  EXPECT_STREQ(vorna_string_text(s.get()), "abcdefghijklmno");

  auto empty = make(nullptr);
  ASSERT_TRUE(empty);
  // A null text allocates no buffer, but the text accessor still hands out an empty C text, for
  // such a string and for a null string alike, so callers can print either without a test.
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_STREQ(vorna_string_text(empty.get()), "");
  EXPECT_EQ(vorna_string_length(empty.get()), 0u);
  EXPECT_STREQ(vorna_string_text(nullptr), "");
  EXPECT_EQ(vorna_string_length(nullptr), 0u);
}

// A value built from thousands of small pieces (a header field repeated
// in one request) must not be copied once per piece: that cost grew with
// the square of its length.
TEST(String, PiecewiseGrowthMovesTheBufferRarely) {
  auto s = make(nullptr);
  ASSERT_TRUE(s);
  std::vector<const char*> buffers;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(vorna_string_append_text(s.get(), ", a"), 1);
    // Notes a buffer only when its address differs from the last one, which counts the moves.
    // Doubling from 16 bytes passes 60000 at 65536, after 12 steps, well under the limit of 20;
    // growing by 16 bytes a time would need thousands of steps.
    if (buffers.empty() || buffers.back() != s->data) buffers.push_back(s->data);
  }
  EXPECT_EQ(vorna_string_length(s.get()), 60000u);
  EXPECT_LE(buffers.size(), 20u);
  // The other side of the bargain: growing ahead of need may waste about as much as the text
  // itself, but no more.
  EXPECT_LE(s->capacity, 2 * 60000u + 16);
  // An explicit reservation takes what it asks for.
  auto reserved = make("abc");
  ASSERT_EQ(vorna_string_reserve(reserved.get(), 1000), 1);
  // 1000 is rounded up to the next multiple of 16, 63 * 16 = 1008. Doubling from 16 would have
  // ended at 1024, so this tells the two ways of growing apart.
  EXPECT_EQ(reserved->capacity, 1008u);
}

// A string made with its bytes holds them in its own block; growing moves
// them out, in a pool as on the heap, and keeps every byte.
TEST(String, MadeWithBytesGrowsInPoolAndOnHeap) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  // Runs once with no pool, which means the heap, and once with the pool. The cast gives both list
  // entries the same type; a bare nullptr would leave the list's type undeducible.
  for (vorna_mempool* where : {static_cast<vorna_mempool*>(nullptr), pool}) {
    // The count of 4 is passed because the literal has a NUL in the middle; measured as a C text
    // it would be 2 bytes long.
    auto s = vorna::ref<vorna_string>::adopt(vorna_string_create_bytes(where, 0, "ab\0c", 4));
    ASSERT_TRUE(s);
    EXPECT_EQ(content(s.get()), "ab\0c"s);
    EXPECT_EQ(s->capacity, 16u);
    std::string expected = "ab\0c"s;
    // Fifty pieces of 10 bytes bring the length from 4 to 504, so the bytes must leave the 16-byte
    // first buffer and then move again as the text grows.
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(vorna_string_append_text(s.get(), "0123456789"), 1);
      expected += "0123456789";
    }
    EXPECT_EQ(content(s.get()), expected);
    // Shrinking to one byte and then reserving 2000 makes the buffer grow while its content is far
    // shorter than it once was; the one live byte must come through.
    ASSERT_EQ(vorna_string_assign_text(s.get(), "x"), 1);
    ASSERT_EQ(vorna_string_reserve(s.get(), 2000), 1);
    EXPECT_EQ(content(s.get()), "x");
  }
  // The pool goes last: the string made in it was released at the end of its loop pass, while its
  // memory still existed.
  vorna_object_release(pool);
}

TEST(String, CharAt) {
  auto s = make("a\xe9");
  EXPECT_EQ(vorna_string_char_at(s.get(), 0), 'a');
  // Bytes come back signed: 0xe9 is 233, and 233 - 256 = -23. A caller using the result as a table
  // index has to convert it first.
  EXPECT_EQ(vorna_string_char_at(s.get(), 1), -23);
  vorna_error_set(0);
  // Position 2 is the length, one past the last byte. The 0 returned could also be a real NUL
  // byte, so the error value is what tells the two apart.
  EXPECT_EQ(vorna_string_char_at(s.get(), 2), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  EXPECT_EQ(vorna_string_char_at(nullptr, 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST(String, SetLengthNeverShowsOldBytes) {
  auto s = make("abcdef");
  ASSERT_EQ(vorna_string_set_length(s.get(), 2), 1);
  EXPECT_EQ(content(s.get()), "ab");
  // Shortening to 2 leaves "cdef" behind in the buffer. Growing back to 6 must clear those places,
  // or text already cut off would reappear.
  ASSERT_EQ(vorna_string_set_length(s.get(), 6), 1);
  EXPECT_EQ(content(s.get()), "ab\0\0\0\0"s);
  ASSERT_EQ(vorna_string_set_length(s.get(), 40), 1);
  EXPECT_EQ(content(s.get()), "ab"s + std::string(38, '\0'));
  EXPECT_EQ(s->data[40], 0);
  // The largest value is no request for a huge string: it leaves the length at 40 and counts as
  // success.
  EXPECT_EQ(vorna_string_set_length(s.get(), npos), 1);
  EXPECT_EQ(vorna_string_length(s.get()), 40u);

  auto fresh = make(nullptr);
  ASSERT_EQ(vorna_string_set_length(fresh.get(), 0), 1);
  EXPECT_STREQ(vorna_string_text(fresh.get()), "");

  vorna_error_set(0);
  // Unlike many functions here, a null string gives 0 without setting an error, so callers can't
  // rely on the error value in this case.
  EXPECT_EQ(vorna_string_set_length(nullptr, 3), 0);
  EXPECT_EQ(vorna_error_get(), 0u);
}

TEST(String, AppendSubstring) {
  struct row {
    uint64_t start;
    uint64_t length;
    const char* expected;
  };
  // A start at or past the end (5 or 6 in "hello") gives an empty piece and still succeeds, and a
  // length that is too large is cut: from 1, a length of 100 yields the 4 bytes "ello".
  const std::vector<row> rows = {
      {2, npos, "llo"}, {5, npos, ""}, {6, 1, ""}, {1, 2, "el"}, {1, 100, "ello"}, {4, 1, "o"}, {0, 0, ""},
  };
  auto source = make("hello");
  for (const row& r : rows) {
    auto s = make("<");
    EXPECT_EQ(vorna_string_append_substring(s.get(), source.get(), r.start, r.length), 1);
    EXPECT_EQ(content(s.get()), "<"s + r.expected) << r.start << "," << r.length;
    // The same rows go through the function that makes a new string, so both must cut ranges
    // alike. An empty piece has to be an empty string, not a null result.
    auto made = vorna::ref<vorna_string>::adopt(vorna_string_new_substring(source.get(), r.start, r.length));
    ASSERT_TRUE(made);
    EXPECT_EQ(content(made.get()), r.expected);
  }
  vorna_error_set(0);
  // Source and destination must be different strings, even for a range that would fit. A null
  // source, by contrast, just adds nothing and succeeds.
  EXPECT_EQ(vorna_string_append_substring(source.get(), source.get(), 0, 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_append_substring(source.get(), nullptr, 0, 1), 1);
}

TEST(String, NewFromAViewKeepsEveryByte) {
  // The default view has a null data pointer, while the view of "" points at real memory; both
  // must give a valid empty string with a readable terminator.
  for (std::string_view bytes : {std::string_view("a\0b", 3), std::string_view(""), std::string_view()}) {
    auto made = vorna::ref<vorna_string>::adopt(vorna_string_new_view(bytes));
    ASSERT_TRUE(made);
    EXPECT_EQ(vorna_string_view(made.get()), bytes);
    EXPECT_EQ(vorna_string_text(made.get())[bytes.size()], '\0');
  }
}

TEST(String, AppendAndAssign) {
  auto s = make("ab");
  EXPECT_EQ(vorna_string_append_bytes(s.get(), "c\0d", 3), 1);
  EXPECT_EQ(content(s.get()), "abc\0d"s);
  EXPECT_EQ(vorna_string_append_binary(s.get(), "\x01", 1), 1);
  EXPECT_EQ(vorna_string_length(s.get()), 6u);
  // A null pointer adds nothing whatever the count says, so the 5 isn't used to read memory; the
  // length stays at 6.
  EXPECT_EQ(vorna_string_append_bytes(s.get(), nullptr, 5), 1);
  EXPECT_EQ(vorna_string_append_text(s.get(), nullptr), 1);
  EXPECT_EQ(vorna_string_length(s.get()), 6u);

  vorna_error_set(0);
  // Appending a string object to itself is refused, though passing a pointer to its own text is
  // allowed, as the next test shows.
  EXPECT_EQ(vorna_string_append(s.get(), s.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_append(s.get(), nullptr), 1);
  EXPECT_EQ(vorna_string_append_text(nullptr, "x"), 0);

  auto other = make("xyz");
  EXPECT_EQ(vorna_string_assign(s.get(), other.get()), 1);
  EXPECT_EQ(content(s.get()), "xyz");
  // Assigning from a string without a buffer has to empty the target. Treating it as nothing to
  // copy would leave "xyz" standing.
  auto bufferless = make(nullptr);
  EXPECT_EQ(vorna_string_assign(s.get(), bufferless.get()), 1);
  EXPECT_EQ(content(s.get()), "");
  EXPECT_STREQ(vorna_string_text(s.get()), "");
  EXPECT_EQ(vorna_string_assign_text(s.get(), "hello"), 1);
  EXPECT_EQ(vorna_string_assign_text(s.get(), nullptr), 1);
  EXPECT_EQ(content(s.get()), "");
}

TEST(String, OwnTextAsArgument) {
  auto s = make("0123456789abcde");  // capacity 16: the next append must move the buffer
  // The argument points into the buffer that this append outgrows, so its 15 bytes must be read
  // before the old buffer is given up, or found again in the new one.
  ASSERT_EQ(vorna_string_append_text(s.get(), vorna_string_text(s.get())), 1);
  EXPECT_EQ(content(s.get()), "0123456789abcde0123456789abcde");
  // Of the 30 bytes, offset 25 starts the last "abcde". Source and target share one buffer, so the
  // tail has to reach the front before anything overwrites or cuts it off.
  ASSERT_EQ(vorna_string_assign_text(s.get(), vorna_string_text(s.get()) + 25), 1);
  EXPECT_EQ(content(s.get()), "abcde");
  // The text to find is "bcde" inside the very string being edited. It must stay intact until the
  // search is over, although the edit changes those bytes.
  ASSERT_EQ(vorna_string_replace_all(s.get(), 0, vorna_string_text(s.get()) + 1, "-"), 1);
  EXPECT_EQ(content(s.get()), "a-");
}

TEST(String, Join) {
  // With this release routine the array takes over the reference of each string pushed, so nothing
  // else releases the parts. The arrays further down get no routine, because a ref already owns
  // the string they hold.
  auto parts = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  for (const char* text : {"a", "", "bc"}) vorna_array_push(parts.get(), vorna_string_new(text));
  auto joined = vorna::ref<vorna_string>::adopt(vorna_string_new_joined(parts.get(), ", "));
  ASSERT_TRUE(joined);
  // An empty part still gets its separators: "a" + ", " + "" + ", " + "bc" makes 7 bytes.
  EXPECT_EQ(content(joined.get()), "a, , bc");
  EXPECT_EQ(joined->capacity, 16u);  // grown once for the whole result

  auto s = make("x");
  EXPECT_EQ(vorna_string_append_joined(s.get(), parts.get(), nullptr), 1);
  EXPECT_EQ(content(s.get()), "xabc");

  // The string itself among the parts contributes its content from before.
  auto self = make("s");
  auto with_self = vorna::ref<vorna_array>::adopt(vorna_array_new(nullptr, nullptr));
  vorna_array_push(with_self.get(), self.get());
  vorna_array_push(with_self.get(), self.get());
  EXPECT_EQ(vorna_string_append_joined(self.get(), with_self.get(), "+"), 1);
  // The parts are read as they stood before the call: "s" followed by "s" + "+" + "s" is "ss+s".
  // If the second part were read from the growing string, the result would be longer.
  EXPECT_EQ(content(self.get()), "ss+s");

  auto nothing = vorna::ref<vorna_array>::adopt(vorna_array_new(nullptr, nullptr));
  auto empty = vorna::ref<vorna_string>::adopt(vorna_string_new_joined(nothing.get(), ","));
  ASSERT_TRUE(empty);
  // Joining no parts gives an empty string without a buffer, not a null result, so callers can
  // tell it from a failure.
  EXPECT_EQ(empty->data, nullptr);
}

TEST(String, EraseAndSetChar) {
  struct erase_row {
    uint64_t position;
    uint64_t count;
    const char* expected;
  };
  // A count beyond the end is cut: from 3, 100 takes just the last two bytes. A position at or
  // past the end (5 or 9) changes nothing, and the function has no result with which to report it.
  const std::vector<erase_row> erases = {
      {1, 2, "hlo"}, {3, 100, "hel"}, {0, npos, ""}, {5, 1, "hello"}, {9, 1, "hello"}, {0, 0, "hello"},
  };
  for (const erase_row& r : erases) {
    auto s = make("hello");
    vorna_string_erase(s.get(), r.position, r.count);
    EXPECT_EQ(content(s.get()), r.expected) << r.position << "," << r.count;
    EXPECT_EQ(vorna_string_text(s.get())[vorna_string_length(s.get())], 0);
  }
  vorna_string_erase(nullptr, 0, 1);

  auto s = make("ab");
  // Position 5 lies beyond the 2 bytes of "ab", so places 2 to 4 are filled with spaces, giving 6
  // bytes. Growing through the length function fills with NUL bytes instead.
  EXPECT_EQ(vorna_string_set_char(s.get(), 5, 'x'), 1);
  EXPECT_EQ(content(s.get()), "ab   x");
  EXPECT_EQ(vorna_string_set_char(s.get(), 0, 'A'), 1);
  EXPECT_EQ(content(s.get()), "Ab   x");
  auto fresh = make(nullptr);
  EXPECT_EQ(vorna_string_set_char(fresh.get(), 0, 'z'), 1);
  EXPECT_EQ(content(fresh.get()), "z");
}

TEST(String, ReplaceAll) {
  struct row {
    const char* text;
    uint64_t start;
    const char* find;
    const char* replacement;
    const char* expected;
  };
  // Inserted text isn't searched again, so "aaa" with "a" to "aa" ends at 6 bytes instead of
  // growing forever. In "abcabc" a start of 1 passes over the match at 0 and replaces the one at
  // 3. An empty text to find leaves the string as it is and succeeds.
  const std::vector<row> rows = {
      {"a.b.c", 0, ".", "..", "a..b..c"},
      {"aaa", 0, "a", "aa", "aaaaaa"},
      {"abcabc", 1, "abc", "x", "abcx"},
      {"hello world", 0, "o", "", "hell wrld"},
      {"abc", 0, "", "x", "abc"},
      {"abc", 3, "c", "x", "abc"},
      {"", 0, "a", "b", ""},
      {"xx", 0, "x", "a long replacement that grows", "a long replacement that growsa long replacement that grows"},
  };
  for (const row& r : rows) {
    auto s = make(r.text);
    EXPECT_EQ(vorna_string_replace_all(s.get(), r.start, r.find, r.replacement), 1) << r.text;
    EXPECT_EQ(content(s.get()), r.expected) << r.text << " / " << r.find;
  }
  auto s = make("abc");
  vorna_error_set(0);
  // Null differs from empty: an empty text to find is a harmless no-op, and an empty replacement
  // deletes the matches, but null for either makes the call fail.
  EXPECT_EQ(vorna_string_replace_all(s.get(), 0, nullptr, "x"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_replace_all(s.get(), 0, "a", nullptr), 0);
}

TEST(String, ReplaceChars) {
  auto s = make("a/b/c");
  EXPECT_EQ(vorna_string_replace_char(s.get(), '/', '\\'), 1);
  EXPECT_EQ(content(s.get()), "a\\b\\c");

  auto wide = make(nullptr);
  const uint16_t units[] = {'a', '/', 'b', '/'};
  vorna_string_append_bytes(wide.get(), units, sizeof units);
  vorna_string_append_bytes(wide.get(), "/", 1);  // a trailing odd byte stays
  // Works on whole 16-bit units: the 9 bytes hold 4 units, and the ninth byte is left alone even
  // though it equals '/'.
  EXPECT_EQ(vorna_string_replace_char16(wide.get(), '/', '\\'), 1);
  const uint16_t expected[] = {'a', '\\', 'b', '\\'};
  // Both sides are taken from 16-bit values as they lie in memory, so the check holds for either
  // byte order.
  EXPECT_EQ(content(wide.get()), std::string(reinterpret_cast<const char*>(expected), sizeof expected) + "/");
}

TEST(String, TrimAndBlanks) {
  struct row {
    const char* text;
    const char* left;
    const char* right;
    const char* collapsed;
  };
  // The trims use the set passed in, while collapsing has its own: the last row's vertical tab
  // isn't in the passed set yet becomes a space. That row's literal is split because "\x0bc" would
  // be read as one long hex escape. Collapsing also drops blanks at both ends instead of leaving
  // one space there.
  const std::vector<row> rows = {
      {"  a \t\n b  ", "a \t\n b  ", "  a \t\n b", "a b"},
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"x", "x", "x", "x"},
      {"a  b\x0b" "c", "a  b\x0b" "c", "a  b\x0b" "c", "a b c"},
  };
  const char* blanks = " \t\n";
  for (const row& r : rows) {
    auto left = make(r.text);
    auto right = make(r.text);
    auto collapsed = make(r.text);
    EXPECT_EQ(vorna_string_trim_left(left.get(), blanks), 1);
    EXPECT_EQ(vorna_string_trim_right(right.get(), blanks), 1);
    EXPECT_EQ(vorna_string_collapse_blanks(collapsed.get()), 1);
    EXPECT_EQ(content(left.get()), r.left) << r.text;
    EXPECT_EQ(content(right.get()), r.right) << r.text;
    EXPECT_EQ(content(collapsed.get()), r.collapsed) << r.text;
  }
  // A string holding NUL bytes: the set (a C text) never contains NUL.
  auto zeros = make(nullptr);
  vorna_string_append_bytes(zeros.get(), "a\0 ", 3);
  // The space goes and the scan stops at the NUL. A lookup that counted the set's own terminator
  // as a member would strip the NUL too and leave "a".
  EXPECT_EQ(vorna_string_trim_right(zeros.get(), " "), 1);
  EXPECT_EQ(content(zeros.get()), "a\0"s);

  vorna_error_set(0);
  EXPECT_EQ(vorna_string_trim_left(zeros.get(), nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_trim_right(nullptr, " "), 0);
}

TEST(String, UpperAndShellEscapes) {
  // Only the ASCII letters change; the byte 0xe9 stays as it is.
  auto s = make("abc-\xe9z");
  EXPECT_EQ(vorna_string_to_upper(s.get()), 1);
  EXPECT_EQ(content(s.get()), "ABC-\xe9Z");
  // A null string counts as success here, unlike in the functions listed in the test of null
  // arguments.
  EXPECT_EQ(vorna_string_to_upper(nullptr), 1);

  auto source = make("a b\"c'&|*?()\\d");
  auto escaped = make(">");
  // Escaping appends to the destination, so the ">" already there stays first. Undoing the escapes
  // then works in place on the whole string, and must give back the source behind it.
  EXPECT_EQ(vorna_string_shell_escape(escaped.get(), source.get()), 1);
  EXPECT_EQ(content(escaped.get()), ">a\\ b\\\"c\\'\\&\\|\\*\\?\\(\\)\\\\d");
  EXPECT_EQ(vorna_string_shell_unescape(escaped.get()), 1);
  EXPECT_EQ(content(escaped.get()), ">" + content(source.get()));
  vorna_error_set(0);
  EXPECT_EQ(vorna_string_shell_escape(source.get(), source.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));

  struct row {
    const char* text;
    int result;
    const char* expected;
  };
  // A backslash at the end has nothing to escape, which fails with ERANGE. In the row with three
  // backslashes the first two form a pair and the third is left over; the text must come back
  // unchanged, not half converted.
  const std::vector<row> rows = {
      {"a\\\\", 1, "a\\"},
      {"\\a\\b", 1, "ab"},
      {"abc\\", 0, "abc\\"},
      {"a\\\\\\", 0, "a\\\\\\"},
      {"", 1, ""},
  };
  for (const row& r : rows) {
    auto t = make(r.text);
    vorna_error_set(0);
    EXPECT_EQ(vorna_string_shell_unescape(t.get()), r.result) << r.text;
    EXPECT_EQ(content(t.get()), r.expected) << r.text;
    EXPECT_EQ(vorna_error_get(), r.result ? 0u : uint32_t(ERANGE)) << r.text;
  }
}

TEST(String, FindText) {
  struct row {
    const char* text;
    uint64_t position;
    const char* find;
    uint64_t expected;
  };
  // An empty text is found right at the start position (1 in "abc"), but not in an empty string.
  // From 9 in "hello hello" just "lo" is left, too short for "llo", so the search must not read on
  // past the end.
  const std::vector<row> rows = {
      {"hello hello", 0, "llo", 2}, {"hello hello", 3, "llo", 8}, {"hello hello", 11, "h", npos},
      {"hello hello", 9, "llo", npos}, {"abc", 0, "x", npos}, {"abc", 1, "", 1},
      {"", 0, "", npos},
  };
  for (const row& r : rows) {
    auto s = make(r.text);
    EXPECT_EQ(vorna_string_find_text(s.get(), r.position, r.find), r.expected) << r.text << " @" << r.position;
  }
  EXPECT_EQ(vorna_string_find_text(nullptr, 0, "a"), npos);
}

TEST(String, FindChar) {
  struct row {
    const char* text;
    uint64_t position;
    char byte;
    uint32_t flags;
    uint64_t expected;
  };
  // A reverse search looks strictly before its position: from 3 in "a/b/c" it passes over the
  // slash at 3 and finds the one at 1, and from 1 it finds nothing. Feeding each result back in
  // thus walks to the front without repeating. The file name flag ignores case too.
  const std::vector<row> rows = {
      {"a/b/c", npos, '/', VORNA_STRING_REVERSE, 3},
      {"a/b/c", 3, '/', VORNA_STRING_REVERSE, 1},
      {"a/b/c", 1, '/', VORNA_STRING_REVERSE, npos},
      {"a/b/c", 0, '/', 0, 1},
      {"a/b/c", 2, '/', 0, 3},
      {"a/b/c", 4, '/', 0, npos},
      {"a/b/c", 9, '/', 0, npos},
      {"ABC", 0, 'b', 0, npos},
      {"ABC", 0, 'b', VORNA_STRING_NOCASE, 1},
      {"ABC", 0, 'b', VORNA_STRING_FILENAME, 1},
      {"ABCb", npos, 'B', VORNA_STRING_REVERSE | VORNA_STRING_NOCASE, 3},
      {"x\xe9y", 0, '\xe9', 0, 1},
  };
  for (const row& r : rows) {
    auto s = make(r.text);
    EXPECT_EQ(vorna_string_find_char(s.get(), r.position, r.byte, r.flags), r.expected)
        << r.text << " @" << r.position << " flags " << r.flags;
  }
  auto empty = make(nullptr);
  EXPECT_EQ(vorna_string_find_char(empty.get(), 0, 'a', 0), npos);
}

TEST(String, WordScanning) {
  struct row {
    const char* text;
    uint64_t position;
    uint64_t skip;
    uint64_t word_length;
    uint64_t word_end;          // without escapes
    uint64_t word_end_escaped;  // with escapes
  };
  const std::vector<row> rows = {
      {"abc def", 0, 0, 3, 3, 3},
      {"abc def", 3, 4, 0, 0, 0},
      {"  \t x", 0, 4, 0, 0, 0},
      {"   ", 0, npos, 0, 0, 0},
      {" \\ x", 0, 3, 0, 0, 0},
      {"a\\ b c", 0, 0, 4, 2, 4},
      {"\xe9\xe9 x", 0, 0, 2, 2, 2},
      {"\"a b\" c", 0, 0, 2, 5, 5},
      {"\"a\\\"b\" c", 0, 0, 6, 4, 6},
      {"\"abc", 0, 0, 4, 4, 4},
      {"ab\\", 0, 0, 3, 3, 3},
      {"abc", 3, npos, 0, 0, 0},
      {"abc", 7, npos, 0, 0, 0},
  };
  for (const row& r : rows) {
    auto s = make(r.text);
    EXPECT_EQ(vorna_string_skip_blanks(s.get(), r.position), r.skip) << r.text;
    EXPECT_EQ(vorna_string_word_length(s.get(), r.position), r.word_length) << r.text;
    EXPECT_EQ(vorna_string_word_end(s.get(), r.position, 0), r.word_end) << r.text;
    EXPECT_EQ(vorna_string_word_end(s.get(), r.position, 1), r.word_end_escaped) << r.text;
  }
  EXPECT_EQ(vorna_string_skip_blanks(nullptr, 0), npos);
  EXPECT_EQ(vorna_string_word_length(nullptr, 0), 0u);
  EXPECT_EQ(vorna_string_word_end(nullptr, 0, 1), 0u);
}

TEST(String, Split) {
  struct row {
    const char* text;
    std::vector<std::string> pieces;
  };
  // There is one piece more than there are separators, and empty pieces are kept, so "x,y," gives
  // three. Even a string without a buffer yields one empty piece, never an empty array.
  const std::vector<row> rows = {
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {nullptr, {""}},
      {"abc", {"abc"}},
      {",", {"", ""}},
      {"x,y,", {"x", "y", ""}},
  };
  for (const row& r : rows) {
    auto s = make(r.text);
    auto pieces = vorna::ref<vorna_array>::adopt(vorna_string_split(s.get(), ','));
    ASSERT_TRUE(pieces);
    ASSERT_EQ(vorna_array_count(pieces.get()), r.pieces.size()) << (r.text ? r.text : "(null)");
    for (uint32_t i = 0; i < r.pieces.size(); ++i) {
      auto* piece = static_cast<vorna_string*>(vorna_array_get(pieces.get(), i));
      EXPECT_EQ(content(piece), r.pieces[i]);
      // A piece must not have joined a tracker; the array that holds it is what keeps it alive.
      EXPECT_EQ(piece->tracker, nullptr);
    }
  }
  auto binary = make(nullptr);
  vorna_string_append_bytes(binary.get(), "a\0b:c", 5);
  auto pieces = vorna::ref<vorna_array>::adopt(vorna_string_split(binary.get(), ':'));
  ASSERT_EQ(vorna_array_count(pieces.get()), 2u);
  EXPECT_EQ(content(static_cast<vorna_string*>(vorna_array_get(pieces.get(), 0))), "a\0b"s);
  vorna_error_set(0);
  // The result is a pointer, so failure shows as null instead of 0.
  EXPECT_EQ(vorna_string_split(nullptr, ','), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// Reduces a comparison result to -1, 0 or 1, because the tests fix the sign and not the size: -23
// becomes 0 - 1 = -1.
int sign(int32_t value) { return (value > 0) - (value < 0); }

TEST(String, CompareText) {
  constexpr uint32_t prefix = VORNA_STRING_PREFIX;
  constexpr uint32_t wildcard = VORNA_STRING_WILDCARD;
  constexpr uint32_t nocase = VORNA_STRING_NOCASE;
  constexpr uint32_t filename = VORNA_STRING_FILENAME;
  constexpr uint32_t swap = VORNA_STRING_SWAP;
  struct row {
    const char* left;
    const char* right;
    uint32_t flags;
    int expected_sign;
  };
  // With the prefix flag the result isn't an ordering: 0 means equal, 1 means the right path lies
  // below the left, and -1 means neither. The prefix must end at a slash, so "/docs" covers
  // "/docs/a" but not "/docsx", and an empty left side covers nothing. A pattern with a star must
  // match the whole text even with the prefix flag. Swapping exchanges the two sides first, so the
  // pattern or prefix may then stand on the right.
  const std::vector<row> rows = {
      {"abc", "abc", 0, 0},
      {"abc", "abd", 0, -1},
      {"abd", "abc", 0, 1},
      {"ABC", "abc", 0, -1},
      {"ABC", "abc", nocase, 0},
      {"ABC", "abc", filename, 0},
      {"abc", nullptr, 0, 1},
      {"", nullptr, 0, 0},
      {"abc", "abd", swap, 1},
      // path prefixes
      {"/docs", "/docs", prefix, 0},
      {"/docs", "/docs/a", prefix, 1},
      {"/docs", "/docsx", prefix, -1},
      {"/docs/", "/docs/a", prefix, 1},
      {"", "/x", prefix, -1},
      {"/docs", "/doc", prefix, -1},
      {"/docs", "/other", prefix, -1},
      {"/DOCS", "/docs/a", prefix | filename, 1},
      {"/DOCS", "/docs/a", prefix, -1},
      {"/docs/a", "/docs", prefix | swap, 1},
      // wildcard patterns on the left
      {"*.html", "INDEX.HTML", wildcard, -1},
      {"*.html", "INDEX.HTML", wildcard | nocase, 0},
      {"*.html", "INDEX.HTML", wildcard | filename, 0},
      {"/docs", "/docs/a", wildcard, -1},
      {"/docs", "/docs/a", wildcard | prefix, 1},
      {"/docs", "/docsx", wildcard | prefix, -1},
      {"/d*/a", "/docs/a", wildcard | prefix, 0},
      {"/d*/a", "/docs/a/b", wildcard | prefix, -1},
      {"index.html", "*.html", wildcard | swap, 0},
  };
  for (const row& r : rows) {
    auto left = make(r.left);
    EXPECT_EQ(sign(vorna_string_compare_text(left.get(), r.right, r.flags)), r.expected_sign)
        << "'" << r.left << "' vs '" << (r.right ? r.right : "(null)") << "' flags " << r.flags;
    // Repeats the row with a string object on the right. For the rows with a null text that is a
    // string without a buffer, which must compare as empty.
    auto right = make(r.right);
    EXPECT_EQ(sign(vorna_string_compare(left.get(), right.get(), r.flags)), r.expected_sign) << r.left;
  }
}

TEST(String, CompareAtAndRange) {
  auto s = make("Content-Type: text");
  EXPECT_EQ(vorna_string_compare_at(s.get(), 8, "Type", 4, 0), 0);
  EXPECT_NE(vorna_string_compare_at(s.get(), 8, "type", 4, 0), 0);
  EXPECT_EQ(vorna_string_compare_at(s.get(), 8, "type", 4, VORNA_STRING_NOCASE), 0);
  EXPECT_EQ(vorna_string_compare_at(s.get(), 8, "TYPE", 4, VORNA_STRING_FILENAME), 0);
  // Only 3 bytes are compared, so "Typo" equals "Type" here.
  EXPECT_EQ(vorna_string_compare_at(s.get(), 8, "Typo", 3, 0), 0);
  // A position past the end reads as empty text: less than "x", and equal to "" in the next check
  // although the count is 1.
  EXPECT_LT(vorna_string_compare_at(s.get(), 99, "x", 1, 0), 0);
  EXPECT_EQ(vorna_string_compare_at(s.get(), 99, "", 1, 0), 0);

  auto name = make("$a");
  auto source = make("k$a\\$a");
  EXPECT_NE(vorna_string_compare_range(source.get(), 0, name.get(), 0, 2, 0), 0);
  EXPECT_EQ(vorna_string_compare_range(source.get(), 1, name.get(), 0, 2, 0), 0);
  // The backslash before the "$" at 4 plays no part here. Honouring escapes is left to the
  // functions that replace names, which copy an escaped name unchanged.
  EXPECT_EQ(vorna_string_compare_range(source.get(), 4, name.get(), 0, 2, 0), 0);
  // n beyond b's length is cut to it: "$a" still matches at "$ab".
  auto longer = make("$ab");
  EXPECT_EQ(vorna_string_compare_range(longer.get(), 0, name.get(), 0, 100, 0), 0);
}

TEST(String, NullStringArgumentsAreRejected) {
  struct row {
    const char* name;
    int result;
  };
  vorna_error_set(0);
  // The calls run while this list is being built, so the error value has to be cleared above it.
  const std::vector<row> rows = {
      {"assign_text", vorna_string_assign_text(nullptr, "x")},
      {"assign", vorna_string_assign(nullptr, nullptr)},
      {"append_bytes", vorna_string_append_bytes(nullptr, "x", 1)},
      {"append", vorna_string_append(nullptr, nullptr)},
      {"append_substring", vorna_string_append_substring(nullptr, nullptr, 0, 1)},
      {"append_joined", vorna_string_append_joined(nullptr, nullptr, ",")},
      {"set_char", vorna_string_set_char(nullptr, 0, 'x')},
      {"replace_char", vorna_string_replace_char(nullptr, 'a', 'b')},
      {"replace_char16", vorna_string_replace_char16(nullptr, 'a', 'b')},
      {"replace_all", vorna_string_replace_all(nullptr, 0, "a", "b")},
      {"collapse_blanks", vorna_string_collapse_blanks(nullptr)},
      {"shell_escape", vorna_string_shell_escape(nullptr, nullptr)},
      {"shell_unescape", vorna_string_shell_unescape(nullptr)},
      {"reserve", vorna_string_reserve(nullptr, 4)},
  };
  for (const row& r : rows) EXPECT_EQ(r.result, 0) << r.name;
  // The error value holds just the latest code, so this shows what the whole run of calls left
  // behind, not what a single one set.
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST(String, CreatedInAGivenPoolUntracked) {
  auto pool = vorna::ref<vorna_mempool>::adopt(vorna_mempool_create(nullptr, 0, 0));
  ASSERT_TRUE(pool);
  vorna_string* s = vorna_string_create(pool.get(), VORNA_OBJECT_UNTRACKED, "pooled text that outgrows a block");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pool, pool.get());
  EXPECT_EQ(s->tracker, nullptr);
  EXPECT_EQ(vorna_string_append_text(s, " and grows again"), 1);
  EXPECT_STREQ(vorna_string_text(s), "pooled text that outgrows a block and grows again");
  // No ref owns this string, so it is released by hand, before the pool it lives in goes at the
  // end of the scope.
  vorna_object_release(s);
}

// Strings made together in one block of a pool are objects of their own:
// one may be kept and grow after the others went, and no last release gives
// the shared block back.
TEST(String, MadeInGivenStorageLiveAndGrowApart) {
  auto pool = vorna::ref<vorna_mempool>::adopt(vorna_mempool_create(nullptr, 0, 0));
  ASSERT_TRUE(pool);
  auto* block = static_cast<vorna_string*>(vorna_mempool_alloc(pool.get(), 3 * sizeof(vorna_string)));
  ASSERT_NE(block, nullptr);
  const std::string texts[] = {"first", std::string(100, 'b'), "third"};
  for (int i = 0; i < 3; ++i) {
    // Builds the string in the place given and returns that same address. The bytes from the pool
    // aren't a string until this has run, so it must come before the other calls.
    ASSERT_EQ(vorna_string_init(&block[i], pool.get(), VORNA_OBJECT_UNTRACKED), &block[i]);
    EXPECT_EQ(vorna_string_length(&block[i]), 0u);
    EXPECT_STREQ(vorna_string_text(&block[i]), "");
    ASSERT_EQ(vorna_string_append_text(&block[i], texts[i].c_str()), 1);
  }
  // The extra reference brings the middle string to two, so the loop below ends its neighbours but
  // leaves it alive with one. It must then still be able to grow beside their dead places in the
  // block.
  vorna_object_retain(&block[1]);
  for (int i = 0; i < 3; ++i) vorna_object_release(&block[i]);
  EXPECT_EQ(content(&block[1]), texts[1]);
  ASSERT_EQ(vorna_string_append_text(&block[1], " and more"), 1);
  EXPECT_EQ(content(&block[1]), texts[1] + " and more");
  vorna_object_release(&block[1]);

  vorna_string storage;
  vorna_error_set(0);
  // Storage without a pool is refused, so a string can't be set up in a local variable this way.
  EXPECT_EQ(vorna_string_init(&storage, nullptr, 0), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// A row of empty strings made at once behaves as strings made one by one:
// untracked, each grows and goes on its own; under a current tracker, each
// joins it in a place of its own and leaves it alone.
TEST(String, RowMadeInGivenStorageLivesApart) {
  ASSERT_EQ(vorna_context_attach(), 1);
  auto pool = vorna::ref<vorna_mempool>::adopt(vorna_mempool_create(nullptr, 0, 0));
  ASSERT_TRUE(pool);
  constexpr uint32_t count = 4;
  // The first pass keeps the strings out of the tracker and the second, with no flags, lets them
  // join it; the checks below choose the expected answer by the flags.
  for (uint32_t flags : {uint32_t(VORNA_OBJECT_UNTRACKED), 0u}) {
    vorna_object_tracker* tracker = vorna_object_tracker_create(nullptr);
    vorna_object_tracker* saved = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
    // Holds the old tracker while another one is current, since the context may drop its own
    // reference when it is replaced.
    if (saved) vorna_object_retain(saved);
    vorna_context_set_tracker(tracker, VORNA_CONTEXT_CURRENT);
    auto* row = static_cast<vorna_string*>(vorna_mempool_alloc(pool.get(), count * sizeof(vorna_string)));
    ASSERT_EQ(vorna_string_init_run(row, count, pool.get(), flags), 1);
    // The old tracker is back before the checks start, so just the strings made in between can
    // have joined the new one.
    vorna_context_set_tracker(saved, VORNA_CONTEXT_CURRENT);
    if (saved) vorna_object_release(saved);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_STREQ(vorna_string_text(&row[i]), "") << i;
      EXPECT_EQ(vorna_object_tracker_contains(tracker, &row[i]), flags ? 0 : 1) << i;
      // Gives the four strings 20, 40, 60 and 80 bytes of different letters, enough to outgrow a
      // 16-byte buffer. They are read back in a loop of their own, after the last has grown, so
      // one writing over another would show.
      ASSERT_EQ(vorna_string_append_text(&row[i], std::string(20 * (i + 1), char('a' + i)).c_str()), 1);
    }
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(content(&row[i]), std::string(20 * (i + 1), char('a' + i))) << i;
    // Takes out one from the middle of the row: it must leave the tracker without cutting off the
    // strings on either side.
    vorna_object_release(&row[1]);
    EXPECT_EQ(vorna_object_tracker_contains(tracker, &row[1]), 0);
    EXPECT_EQ(vorna_object_tracker_contains(tracker, &row[2]), flags ? 0 : 1);
    for (uint32_t i : {0u, 2u, 3u}) EXPECT_EQ(vorna_object_release(&row[i]), 1) << i;
    // The tracker goes after its strings; released earlier, it would have let go of those still in
    // it, and the releases above would then be one too many.
    vorna_object_release(tracker);
  }
  vorna_error_set(0);
  EXPECT_EQ(vorna_string_init_run(nullptr, 2, pool.get(), 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// A name and its value made in one block: either may be empty or hold NUL
// bytes, each grows out of its first buffer without touching the other, and
// one kept alone outlives the other.
TEST(String, TwoMadeInOneBlockStayApart) {
  auto pool = vorna::ref<vorna_mempool>::adopt(vorna_mempool_create(nullptr, 0, 0));
  ASSERT_TRUE(pool);
  const std::pair<std::string, std::string> rows[] = {
      {"Content-Type", "text/html"}, {"X-Empty", ""}, {"", "value"}, {"a\0b"s, std::string(40, 'v')}};
  for (const auto& [first, second] : rows) {
    vorna_string* made[2] = {};
    ASSERT_EQ(vorna_string_create_two(pool.get(), VORNA_OBJECT_UNTRACKED, first, second, made), 1);
    EXPECT_EQ(content(made[0]), first);
    EXPECT_EQ(content(made[1]), second);
    // These 40 bytes push the name out of its first buffer. The value is checked next, before it
    // changes itself, because an overrun from the name would land in the shared block.
    ASSERT_EQ(vorna_string_append_text(made[0], "-grown-past-the-first-buffer-of-the-name"), 1);
    EXPECT_EQ(content(made[1]), second);
    ASSERT_EQ(vorna_string_append_text(made[1], "+more"), 1);
    EXPECT_EQ(content(made[0]), first + "-grown-past-the-first-buffer-of-the-name");
    vorna_object_release(made[0]);
    EXPECT_EQ(content(made[1]), second + "+more");
    vorna_object_release(made[1]);
  }
  vorna_string* made[2] = {};
  vorna_error_set(0);
  // Like setting up strings in given storage, making two in one block needs a pool; the heap isn't
  // used in its place.
  EXPECT_EQ(vorna_string_create_two(nullptr, 0, "a", "b", made), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// A string in a pool needs no destroy routine of its own, but one made
// under a current tracker still joins it: the tracker releases it when the
// maker forgot it, and one also held elsewhere lives on.
TEST(String, PooledStringsStillJoinTheCurrentTracker) {
  ASSERT_EQ(vorna_context_attach(), 1);
  auto pool = vorna::ref<vorna_mempool>::adopt(vorna_mempool_create(nullptr, 0, 0));
  vorna_object_tracker* tracker = vorna_object_tracker_create(nullptr);
  ASSERT_TRUE(pool && tracker);
  vorna_object_tracker* saved = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  if (saved) vorna_object_retain(saved);
  vorna_context_set_tracker(tracker, VORNA_CONTEXT_CURRENT);
  vorna_string* forgotten = vorna_string_create(pool.get(), 0, "forgotten");
  vorna_string* kept = vorna_string_create_bytes(pool.get(), 0, "kept", 4);
  vorna_string* untracked = vorna_string_create(pool.get(), VORNA_OBJECT_UNTRACKED, "untracked");
  vorna_context_set_tracker(saved, VORNA_CONTEXT_CURRENT);
  if (saved) vorna_object_release(saved);
  ASSERT_TRUE(forgotten && kept && untracked);
  EXPECT_EQ(vorna_object_tracker_contains(tracker, forgotten), 1);
  EXPECT_EQ(vorna_object_tracker_contains(tracker, kept), 1);
  EXPECT_EQ(vorna_object_tracker_contains(tracker, untracked), 0);
  // The second reference stands for another holder. When the tracker goes it gives up one
  // reference of each string in it: this one falls from 2 to 1, the forgotten one from 1 to 0.
  vorna_object_retain(kept);
  vorna_object_release(tracker);
  // The count of a destroyed string can be read here just because the pool still holds the memory;
  // with a string on the heap this would be a read of freed memory.
  EXPECT_EQ(forgotten->reference_count, 0u);  // destroyed; its block stays with the pool
  EXPECT_EQ(kept->reference_count, 1u);
  EXPECT_EQ(content(kept), "kept");
  // The link to the tracker must be cleared when the tracker goes, or the release below would
  // reach into a dead object.
  EXPECT_EQ(kept->tracker, nullptr);
  vorna_object_release(kept);
  vorna_object_release(untracked);
}

using table_rows = std::vector<std::pair<const char*, const char*>>;

// Adds the entries in the order given, which matters: where two names match at the same place, the
// earlier one wins.
vorna::ref<vorna_nvlist> table_of(const table_rows& entries) {
  auto table = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  for (const auto& [name, value] : entries) vorna_nvlist_add(table.get(), name, value);
  return table;
}

TEST(String, ReplaceTable) {
  struct row {
    table_rows entries;
    const char* source;
    uint32_t flags;
    const char* expected;
  };
  // At each place the names are tried in table order. In "aab" with "ab" first, the scan gives 2
  // for "a" and then 1 for "ab"; with "a" first it gives 2, 2 and a plain "b". Inserted values
  // aren't scanned again, so the "%m" that "%c" brings in stays. A backslash is copied together
  // with the byte after it, unmatched, so even a name that is itself a backslash isn't found.
  const std::vector<row> rows = {
      {{{"$a", "9"}}, "k$a\\$a", 0, "k9\\$a"},
      {{{"ab", "1"}, {"a", "2"}}, "aab", 0, "21"},
      {{{"a", "2"}, {"ab", "1"}}, "aab", 0, "22b"},
      {{{"%X", "T"}}, "%x%X", 0, "%xT"},
      {{{"%X", "T"}}, "%x%X", VORNA_STRING_NOCASE, "TT"},
      {{{"%c", "%m/%d/%y %H:%M:%S"}, {"%x", "%m/%d/%y"}, {"%X", "%H:%M:%S"}},
       "%c|%x|\\%X",
       0,
       "%m/%d/%y %H:%M:%S|%m/%d/%y|\\%X"},
      {{{"\r\n", "\n"}, {"\r", "\n"}}, "a\r\nb\rc\n", 0, "a\nb\nc\n"},
      // an empty name never matches (it would never move the scan on)
      {{{"", "z"}, {"b", "B"}}, "abc", 0, "aBc"},
      {{{"b", ""}}, "abcb", 0, "ac"},
      {{{"\\", "x"}}, "a\\", 0, "a\\"},
      {{}, "plain", 0, "plain"},
      {{{"a", "b"}}, "", 0, ""},
  };
  for (const row& r : rows) {
    auto table = table_of(r.entries);
    auto source = make(r.source);
    // The text already there shows that the result is appended, not assigned.
    auto destination = make("pre:");
    EXPECT_EQ(vorna_string_replace_table(destination.get(), source.get(), table.get(), r.flags), 1) << r.source;
    EXPECT_EQ(content(destination.get()), "pre:"s + r.expected) << r.source;
  }

  auto table = table_of({{"a", "b"}});
  auto s = make("abc");
  // A null source adds nothing and succeeds. It doesn't mean working in place, which would have
  // turned "abc" into "bbc".
  EXPECT_EQ(vorna_string_replace_table(s.get(), nullptr, table.get(), 0), 1);
  EXPECT_EQ(content(s.get()), "abc");
  vorna_error_set(0);
  EXPECT_EQ(vorna_string_replace_table(s.get(), s.get(), table.get(), 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  EXPECT_EQ(vorna_string_replace_table(s.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_replace_table(nullptr, s.get(), table.get(), 0), 0);
}

TEST(String, ReplacePair) {
  auto source = make("x$ay$A\\$a");
  auto destination = make(nullptr);
  EXPECT_EQ(vorna_string_replace_pair(destination.get(), source.get(), "$a", "1", 0), 1);
  EXPECT_EQ(content(destination.get()), "x1y$A\\$a");
  // The result is appended, so the destination has to be emptied before the second run.
  vorna_string_clear(destination.get());
  EXPECT_EQ(vorna_string_replace_pair(destination.get(), source.get(), "$a", "1", VORNA_STRING_NOCASE), 1);
  EXPECT_EQ(content(destination.get()), "x1y1\\$a");
  EXPECT_EQ(vorna_string_replace_pair(source.get(), source.get(), "$a", "1", 0), 0);
}

// Counts its calls through the argument and wraps the text found between the marks in angle
// brackets, which shows exactly what was passed in. A failed append makes it return 0, which is
// how a callback reports failure.
int bracket_placeholder(void* argument, vorna_string* inner, vorna_string* destination) {
  ++*static_cast<int*>(argument);
  return vorna_string_append_text(destination, "<") && vorna_string_append(destination, inner) &&
         vorna_string_append_text(destination, ">");
}

int failing_placeholder(void*, vorna_string*, vorna_string*) { return 0; }

TEST(String, ExpandTemplate) {
  struct row {
    const char* source;
    const char* open;
    const char* close;
    const char* expected;
    int calls;
  };
  // An escaped open mark is copied as plain text, and an open mark without a close one takes the
  // rest, so "{open" becomes "<open>". An empty close mark ends the placeholder at once with empty
  // inner text. An empty or null open mark turns placeholders off. The inner text reaches the
  // callback raw: "$a" stays "$a" there, though the table turns it into 9 outside.
  const std::vector<row> rows = {
      {"x{name}y$a\\{z}{open", "{", "}", "x<name>y9\\{z}<open>", 2},
      {"a${b}}c${}}", "${", "}}", "a<b>c<>", 2},
      {"{a}{b}", "{", "", "<>a}<>b}", 2},
      {"{a}", "", "}", "{a}", 0},
      {"{a}", nullptr, "}", "{a}", 0},
      {"{$a}", "{", "}", "<$a>", 1},
  };
  auto table = table_of({{"$a", "9"}});
  for (const row& r : rows) {
    auto source = make(r.source);
    auto destination = make(nullptr);
    auto scratch = make(nullptr);
    int calls = 0;
    EXPECT_EQ(vorna_string_expand_template(destination.get(), source.get(), table.get(), 0, r.open, r.close,
                                           bracket_placeholder, &calls, scratch.get()),
              1)
        << r.source;
    EXPECT_EQ(content(destination.get()), r.expected) << r.source;
    EXPECT_EQ(calls, r.calls) << r.source;
  }

  auto source = make("a{b}c");
  auto destination = make(nullptr);
  auto scratch = make(nullptr);
  // Without a callback the braces are ordinary text, and the scratch string may then be null as
  // well.
  EXPECT_EQ(vorna_string_expand_template(destination.get(), source.get(), table.get(), 0, "{", "}", nullptr, nullptr,
                                         nullptr),
            1);
  EXPECT_EQ(content(destination.get()), "a{b}c");
  // The callback's 0 ends the expansion and becomes its result.
  EXPECT_EQ(vorna_string_expand_template(destination.get(), source.get(), table.get(), 0, "{", "}",
                                         failing_placeholder, nullptr, scratch.get()),
            0);
  vorna_error_set(0);
  // The scratch string must not be the source. The refusal has to come before the callback runs,
  // since this callback would write through the null argument passed here.
  EXPECT_EQ(vorna_string_expand_template(destination.get(), source.get(), table.get(), 0, "{", "}",
                                         bracket_placeholder, nullptr, source.get()),
            0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
