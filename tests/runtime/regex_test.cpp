/*
 * Exercises the regex object from compiling to matching: the stored error text and offset,
 * captures appended to an array, and the limits on deep recursion and endless backtracking. Tables
 * of rows run through one loop, with compiled(), string_array() and contents() doing the set-up
 * and the reading back. A failure shows as a 0 result plus a code in the runtime's error slot, so
 * loops that check codes clear the slot within each row first. The costly patterns go through
 * run_cases twice, on a small-stack thread and on the main one, and must end alike.
 */
#include "runtime/regex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

using strings = std::vector<std::string>;

// The reference from vorna_regex_new passes to the ref, which drops it. A pattern that fails to
// compile is reported here, yet the regex still comes back and later matches on it fail too.
vorna::ref<vorna_regex> compiled(const char* pattern, uint32_t options = 0) {
  auto regex = vorna::ref<vorna_regex>::adopt(vorna_regex_new());
  EXPECT_EQ(vorna_regex_compile(regex.get(), pattern, options), 1) << pattern;
  return regex;
}

// Strings pushed into this array are handed over, not shared, so it gets a callback to release
// them.
vorna::ref<vorna_array> string_array() {
  return vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
}

// Copies the bytes out, so the result outlives the array. The cast holds only for arrays of
// vorna_string.
strings contents(vorna_array* array) {
  strings out;
  for (uint32_t i = 0; i < vorna_array_count(array); ++i)
    out.emplace_back(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(array, i))));
  return out;
}

// Asking for the text succeeds even when there is no error; the string is then empty.
std::string error_text_of(vorna_regex* regex) {
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  EXPECT_EQ(vorna_regex_error_text(regex, text.get()), 1);
  return std::string(vorna_string_view(text.get()));
}

TEST(regex_compile, bad_patterns_fail_with_the_library_message_and_offset) {
  // Messages and offsets as the library itself reports them for these patterns.
  struct row {
    const char* pattern;
    const char* message;
    // Where in the pattern the library stopped: in "a{2,1}" 5 is the index of the closing brace,
    // and in "/(abc" 5 is the end of the pattern.
    int32_t offset;
  } rows[] = {
      {"/(abc", "missing )", 5},
      {"a\\qb", "unrecognized character follows \\", 2},  // unknown escapes are refused
      {"\xff", "invalid UTF-8 string", 0},                // patterns are UTF-8
      {"[a-", "missing terminating ] for character class", 3},
      {"a{2,1}", "numbers out of order in {} quantifier", 5},
  };
  // One object takes all the rows, so each failure must overwrite the text and offset of the one
  // before.
  auto regex = vorna::ref<vorna_regex>::adopt(vorna_regex_new());
  for (const row& r : rows) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_regex_compile(regex.get(), r.pattern, 0), 0) << r.pattern;
    EXPECT_EQ(vorna_error_get(), uint32_t(EACCES)) << r.pattern;
    EXPECT_EQ(error_text_of(regex.get()), r.message) << r.pattern;
    EXPECT_EQ(regex->error_offset, r.offset) << r.pattern;
    EXPECT_EQ(regex->pattern, nullptr);
    // A failed compile leaves nothing to match with.
    EXPECT_EQ(vorna_regex_match(regex.get(), "abc", 1, nullptr), 0);
    EXPECT_EQ(vorna_error_get(), uint32_t(EACCES));
  }
}

TEST(regex_compile, recompiling_replaces_pattern_and_clears_the_error) {
  auto regex = vorna::ref<vorna_regex>::adopt(vorna_regex_new());
  EXPECT_EQ(error_text_of(regex.get()), "");
  // Fails on purpose, so that the next compile has an error to clear.
  EXPECT_EQ(vorna_regex_compile(regex.get(), "(a", 0), 0);
  ASSERT_EQ(vorna_regex_compile(regex.get(), "^(\\w+)/(\\d+)?(x)?$", 0), 1);
  // Counts the groups written in the pattern, optional ones included, before anything is matched.
  EXPECT_EQ(regex->capture_count, 3u);
  EXPECT_EQ(regex->study, nullptr);
  EXPECT_EQ(error_text_of(regex.get()), "");
  ASSERT_EQ(vorna_regex_compile(regex.get(), "b+", 0), 1);  // the old pattern goes (the leak check sees it)
  EXPECT_EQ(regex->capture_count, 0u);
  EXPECT_EQ(vorna_regex_match(regex.get(), "abbc", 1, nullptr), 1);
}

TEST(regex_compile, null_arguments_are_refused) {
  auto regex = vorna::ref<vorna_regex>::adopt(vorna_regex_new());
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  struct row {
    const char* what;
    int result;
  } rows[] = {
      {"compile null regex", vorna_regex_compile(nullptr, "a", 0)},
      {"compile null pattern", vorna_regex_compile(regex.get(), nullptr, 0)},
      {"error text of null", vorna_regex_error_text(nullptr, text.get())},
      {"match null regex", vorna_regex_match(nullptr, "a", 1, nullptr)},
  };
  for (const row& r : rows) EXPECT_EQ(r.result, 0) << r.what;
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  // With a pattern in place, the null subject is the one thing left to refuse.
  ASSERT_EQ(vorna_regex_compile(regex.get(), "a", 0), 1);
  vorna_error_set(0);
  EXPECT_EQ(vorna_regex_match(regex.get(), nullptr, 1, nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// Captures keep their group's position. A group that took no part is dropped at the end of the
// list ("/docs/x" gives two strings) but becomes an empty string when a later group did match, as
// in "(a)|(b)" on "xbx".
TEST(regex_match, captures_counts_and_failures) {
  struct row {
    const char* pattern;
    uint32_t options;
    const char* subject;
    uint32_t maximum;
    int result;
    uint32_t error;
    strings expected;  // appended after the array's earlier entry "old"
  } rows[] = {
      {"^/(\\w+)/(\\d+)?", 0, "/docs/x", 10, 1, 0, {"/docs/", "docs"}},     // second group not taking part
      {"^/(\\w+)/(\\d+)?", 0, "/docs/42", 10, 1, 0, {"/docs/42", "docs", "42"}},
      {"(a)|(b)", 0, "xbx", 10, 1, 0, {"b", "", "b"}},                      // first group left out: empty
      {"^/(\\w+)/(\\d+)", 0, "/docs/42", 1, 1, 0, {"/docs/42"}},            // maximum 1: whole match only
      {"^/(\\w+)/(\\d+)", 0, "/docs/42", 2, 1, 0, {"/docs/42", "docs"}},
      {"(a)", 0, "a", 0, 1, 0, {}},                                           // maximum 0: answer only
      {"^abc$", 0, "abd", 10, 0, ENOENT, {}},
      {"^ABC$", VORNA_REGEX_CASELESS, "abc", 10, 1, 0, {"abc"}},
      {"^ABC$", 0, "abc", 10, 0, ENOENT, {}},
      {"^(.)(.)$", 0, "\xc3\xa9z", 10, 1, 0, {"\xc3\xa9z", "\xc3\xa9", "z"}},  // characters, not bytes
      {"^(.)(.)$", 0, "\xc3z", 10, 0, EACCES, {}},                             // invalid UTF-8 subject
      {"(x*)", 0, "", 10, 1, 0, {"", ""}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " on " + r.subject);
    auto regex = compiled(r.pattern, r.options);
    auto out = string_array();
    // An entry already present shows that a match appends, and that a failed match adds nothing.
    // The array takes over the new string's reference.
    vorna_array_push(out.get(), vorna_string_create(out->pool, VORNA_OBJECT_UNTRACKED, "old"));
    vorna_error_set(0);
    EXPECT_EQ(vorna_regex_match(regex.get(), r.subject, r.maximum, out.get()), r.result);
    if (r.result == 0) {
      EXPECT_EQ(vorna_error_get(), r.error);
    }
    strings expected{"old"};
    expected.insert(expected.end(), r.expected.begin(), r.expected.end());
    EXPECT_EQ(contents(out.get()), expected);
    // The array is optional: without it the answer must be the same.
    EXPECT_EQ(vorna_regex_match(regex.get(), r.subject, r.maximum, nullptr), r.result);
  }
}

TEST(regex_match, strings_are_made_in_the_array_pool_untracked) {
  auto regex = compiled("(b)");
  vorna_mempool* pool = vorna_context_push_pool(0);
  vorna_array* out = vorna_array_create(pool, 0, vorna_array_release_object, nullptr);
  ASSERT_EQ(vorna_regex_match(regex.get(), "abc", 2, out), 1);
  ASSERT_EQ(vorna_array_count(out), 2u);
  auto* first = static_cast<vorna_string*>(vorna_array_get(out, 0));
  EXPECT_EQ(first->pool, pool);
  EXPECT_EQ(first->tracker, nullptr);
  // The array goes before the pool it was created in.
  vorna_object_release(out);
  vorna_context_pop_pool();
}

// Patterns that make the matcher nest deeply or backtrack without end.
// Without limits the first crashes any thread by running off its stack; the
// others run for ages. A path of a few dozen segments must still match.
struct stack_case {
  const char* pattern;
  std::string subject;
  int expected_result;
  // Neither 0 nor 1, so a case that never ran cannot pass.
  int result = -1;
  uint32_t error = 0;
};

std::string path_of_segments(int n) {
  std::string path;
  for (int i = 0; i < n; ++i) path += "/seg" + std::to_string(i);
  return path;
}

// The first four subjects end in a character the pattern cannot take, so the matcher has to try
// every way of splitting what comes before. Forty letters under "(a+)+" can be split in 2^39 ways.
std::vector<stack_case> stack_cases() {
  return {
      {"^(a|b)*$", std::string(100000, 'a') + "c", 0},
      {"^(a|aa)+$", std::string(60, 'a') + "b", 0},
      {"^(a+)+$", std::string(40, 'a') + "b", 0},
      {"^(\\w+\\s?)*$", std::string(5000, 'x') + "!", 0},
      {"^(/[^/]+)*$", path_of_segments(40), 1},
  };
}

// Stores outcomes instead of checking them, so that expect_outcomes can do so on the main thread
// after the join.
void run_cases(std::vector<stack_case>& cases) {
  for (stack_case& c : cases) {
    vorna_regex* regex = vorna_regex_new();
    vorna_regex_compile(regex, c.pattern, 0);
    vorna_error_set(0);
    c.result = vorna_regex_match(regex, c.subject.c_str(), 1, nullptr);
    c.error = vorna_error_get();
    vorna_object_release(regex);
  }
}

// Returns its argument when the cases ran and null when no context could be attached; the join
// tells the two apart.
void* run_cases_on_thread(void* argument) {
  if (vorna_context_attach() != 1) return nullptr;
  run_cases(*static_cast<std::vector<stack_case>*>(argument));
  vorna_context_detach();
  return argument;
}

void expect_outcomes(const std::vector<stack_case>& cases) {
  for (const stack_case& c : cases) {
    EXPECT_EQ(c.result, c.expected_result) << c.pattern;
    // Running into a limit must give EACCES, not the ENOENT of an ordinary mismatch.
    EXPECT_EQ(c.error, c.expected_result ? 0u : uint32_t(EACCES)) << c.pattern;
  }
}

TEST(regex_match, hostile_subjects_fail_instead_of_crashing_a_small_stack_thread) {
#ifdef VORNA_SANITIZER_BUILD
  constexpr size_t stack_size = 512 * 1024;  // instrumented frames are larger
#else
  constexpr size_t stack_size = 128 * 1024;
#endif
  std::vector<stack_case> cases = stack_cases();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, run_cases_on_thread, &cases), 0);
  pthread_attr_destroy(&attributes);
  void* finished = nullptr;
  // The cases live on this stack, so the thread must have ended before they are read or go away.
  pthread_join(thread, &finished);
  ASSERT_EQ(finished, &cases);
  expect_outcomes(cases);
}

TEST(regex_match, hostile_subjects_fail_on_the_main_stack_too) {
  std::vector<stack_case> cases = stack_cases();
  run_cases(cases);
  expect_outcomes(cases);
}

}  // namespace
