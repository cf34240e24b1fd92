/*
 * Checks how media type texts are split into a type and named parameters, and how two parsed
 * values are matched. Parsing fills a type string and a parameter list, which the tests read
 * straight from the object. Matching is one-sided: the first operand is the pattern, whose type
 * and parameters the second must meet, and flags choose wildcards, case folding and swapped roles.
 * The result is 0 for a match and -1 otherwise.
 */
#include "runtime/mediatype.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using parameters = std::vector<std::pair<std::string, std::string>>;

parameters parameters_of(const vorna_mediatype* mediatype) {
  parameters out;
  // Entries are copied out in stored order, so comparing with an expected list also checks the
  // order, and the copies stay valid when the object is parsed again.
  for (uint32_t i = 0; i < vorna_recarray_count(mediatype->parameters->entries); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(mediatype->parameters->entries, i);
    out.emplace_back(vorna_string_view(entry->name), vorna_string_view(entry->value));
  }
  return out;
}

// A refused text marks the test failed and yields an empty ref, so a caller that goes on to read
// the fields must test it first.
vorna::ref<vorna_mediatype> parsed(const char* text) {
  auto mediatype = vorna::ref<vorna_mediatype>::adopt(vorna_mediatype_new(text));
  EXPECT_TRUE(mediatype) << text;
  return mediatype;
}

TEST(mediatype_parse, texts_that_parse) {
  // A repeated name keeps its first position but takes the last value: x=1, X=2, x=3 gives x=3
  // before X=2. An unclosed quote runs to the end of the text, and a name without a value gets an
  // empty one.
  struct row {
    const char* text;
    const char* type;
    parameters expected;
  } rows[] = {
      {"text/html; charset=\"utf-8\"; q", "text/html", {{"charset", "utf-8"}, {"q", ""}}},
      {"text/html;;a=b", "text/html", {{"a", "b"}}},
      {" \tText/HTML \t", "Text/HTML", {}},  // case kept, blanks around dropped
      {"plain", "plain", {}},                 // no "/" needed
      {"a/b;x=1;X=2;x=3", "a/b", {{"x", "3"}, {"X", "2"}}},  // case-sensitive names, last value wins
      {"a/b; x=\"say \\\"hi\\\"\"", "a/b", {{"x", "say \\\"hi\\\""}}},  // escapes kept
      {"a/b; x=\"open", "a/b", {{"x", "open"}}},
      {"a/b; x=\"\"", "a/b", {{"x", ""}}},
      {"a/b; x=", "a/b", {{"x", ""}}},
      {"a/b; x ;", "a/b", {{"x", ""}}},
      {"a/b; x\t", "a/b", {{"x", ""}}},
      {"a/b; n=caf\xc3\xa9", "a/b", {{"n", "caf\xc3\xa9"}}},
      {"a/b;", "a/b", {}},
      {"a/b ; ; ", "a/b", {}},
  };
  for (const row& r : rows) {
    auto mediatype = parsed(r.text);
    if (!mediatype) continue;
    EXPECT_EQ(vorna_string_view(mediatype->type), r.type) << r.text;
    EXPECT_EQ(parameters_of(mediatype.get()), r.expected) << r.text;
  }
}

TEST(mediatype_parse, texts_that_do_not) {
  const char* rows[] = {
      "",
      " \t ",
      ";a=b",
      "text/html charset=x",     // only ";" may follow the type
      "a/b; x=\"v\"w",            // nothing may follow a quoted value but ";"
      "a/b; =x",
      "a/b; x y",
      "a/b; x=1 2",
      "a/b; x; y=1",              // ";" after a bare name ends that parameter and its separator
      "a/b\x01",
      "\x01" "a/b",
  };
  for (const char* text : rows) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_mediatype_new(text), nullptr) << text;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << text;
  }
  EXPECT_EQ(vorna_mediatype_new(nullptr), nullptr);
}

TEST(mediatype_parse, reparsing_replaces_the_content) {
  auto mediatype = parsed("text/html; charset=utf-8; level=1");
  ASSERT_EQ(vorna_mediatype_parse(mediatype.get(), "image/png; x=y"), 1);
  EXPECT_EQ(vorna_string_view(mediatype->type), "image/png");
  EXPECT_EQ(parameters_of(mediatype.get()), (parameters{{"x", "y"}}));
  // Parsing null fails but still empties the object, so a 0 from this call does not mean that the
  // earlier content is kept.
  EXPECT_EQ(vorna_mediatype_parse(mediatype.get(), nullptr), 0);
  EXPECT_EQ(vorna_string_view(mediatype->type), "");
  EXPECT_TRUE(parameters_of(mediatype.get()).empty());
  EXPECT_EQ(vorna_mediatype_parse(nullptr, "a/b"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST(mediatype_match, types_and_parameters_under_the_string_flags) {
  constexpr uint32_t wildcard = VORNA_STRING_WILDCARD, nocase = VORNA_STRING_NOCASE;
  // The nocase flag covers the type, the parameter names and their values; the wildcard flag
  // covers values as well as types. Parameters are looked up by name, so their order does not
  // matter: x=1; y=2 matches y=2; x=1 but not y=2; x=2.
  struct row {
    const char* a;
    const char* b;
    uint32_t flags;
    int32_t expected;
  } rows[] = {
      {"text/*", "text/html; charset=utf-8", wildcard | nocase, 0},
      {"text/*", "TEXT/html", wildcard | nocase, 0},
      {"text/*", "TEXT/html", wildcard, -1},
      {"text/html; charset=utf-8", "text/html", wildcard | nocase, -1},  // a's parameters must all be in b
      {"text/html", "text/html; charset=utf-8", 0, 0},                  // b's extra ones do not matter
      {"TEXT/HTML", "text/html", 0, -1},
      {"TEXT/HTML", "text/html", nocase, 0},
      {"a/b; charset=UTF-8", "a/b; charset=utf-8", 0, -1},
      {"a/b; charset=UTF-8", "a/b; charset=utf-8", nocase, 0},
      {"a/b; Charset=x", "a/b; charset=x", 0, -1},
      {"a/b; Charset=x", "a/b; charset=x", nocase, 0},
      {"a/b; charset=utf-*", "a/b; level=1; charset=utf-8", wildcard, 0},
      {"a/b; x=1; y=2", "a/b; y=2; x=1", 0, 0},
      {"a/b; x=1; y=2", "a/b; y=2; x=2", 0, -1},
      {"text/*", "text/html", 0, -1},  // "*" is literal without the wildcard flag
  };
  for (const row& r : rows) {
    auto a = parsed(r.a), b = parsed(r.b);
    EXPECT_EQ(vorna_mediatype_match(a.get(), b.get(), r.flags), r.expected) << r.a << " ~ " << r.b;
    // Swapping the operands through the flag is the same as passing them the other way round.
    EXPECT_EQ(vorna_mediatype_match(b.get(), a.get(), r.flags | VORNA_STRING_SWAP), r.expected)
        << r.a << " ~ " << r.b;
  }
  auto any = parsed("a/b");
  // A null operand on either side gives the same -1 as a mismatch.
  EXPECT_EQ(vorna_mediatype_match(any.get(), nullptr, 0), -1);
  EXPECT_EQ(vorna_mediatype_match(nullptr, any.get(), 0), -1);
}

}  // namespace
