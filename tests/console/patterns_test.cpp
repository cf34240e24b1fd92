/*
 * Checks the fields for wildcard patterns, regular expressions and file extensions by the error
 * text and value they hold after a post. All tests go through check(), which builds a form with a
 * single field, posts to it and validates it. Expected errors are dictionary ids that are
 * translated before they are compared.
 */
#include "console/patterns.h"

#include "console/dico.h"
#include "console/widget_fixture.h"

namespace {

using vorna_test::widget_test;

class patterns : public widget_test {
 protected:
  // Posts the value to a field of the class in a form and validates it;
  // the field's error text ("" when valid) and its value afterwards.
  std::pair<std::string, std::string> check(const char* class_name, const std::string& value, const char* extra = "") {
    std::string description = std::string("<root><children><obj class='wautoform' name='f' dpath='x'><children>") +
                              "<obj class='" + class_name + "' name='v' " + extra +
                              "/></children></obj></children></root>";
    tree(description, request());
    vorna_widget* field = at("/f/v");
    EXPECT_NE(field, nullptr);
    // The ASSERT macros return without a value and can't be used in a function that returns a
    // pair, so a missing field is reported above and left here.
    if (!field) return {};
    vorna::ref<vorna_nvlist> posted = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    vorna_nvlist_add(posted.get(), "/f/v", value.c_str());
    field->handle_post(posted.get());
    bool valid = field->validate();
    std::string error = field->error().value_or("");
    // The result of validate and the error text must agree: a refused value has to leave a text
    // behind.
    EXPECT_EQ(valid, error.empty()) << value;
    return {error, field->value().value_or("(none)")};
  }
};

TEST_F(patterns, wildcard_patterns) {
  // The C++ text "abc\\" ends in one backslash, which has nothing left to escape. "[a-]" opens a
  // range without an end, and "[]" is a set without members.
  struct row {
    const char* value;
    const char* error;
  } rows[] = {
      {"*.htm", ""},
      {"index.html", ""},
      {"[a-c]?.txt", ""},
      {"", "@empty_parameter"},
      {"[abc", "@pattern_end_error"},
      {"abc\\", "@pattern_escape_error"},
      {"[]", "@pattern_empty_error"},
      {"[a-]", "@pattern_range_error"},
  };
  for (const row& r : rows) {
    std::string expected = r.error[0] == '@' ? vorna_dico_translate(r.error, nullptr) : r.error;
    EXPECT_EQ(check("wpattern", r.value).first, expected) << r.value;
  }
  EXPECT_EQ(check("wpattern", "", "notempty='no'").first, "") << "an allowed empty value is no pattern";
}

TEST_F(patterns, regular_expressions) {
  EXPECT_EQ(check("wregex", "^/(.*)$").first, "");
  EXPECT_EQ(check("wregex", "", "notempty='no'").first, "");
  std::string refused = check("wregex", "(abc").first;
  // The reason after the prefix comes from the regular expression library, so the test asks for
  // the beginning and for some text after it, not for exact words.
  EXPECT_EQ(refused.rfind("Bad regular expression: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("Bad regular expression: ").size()) << "the compiler's reason follows";
}

TEST_F(patterns, extensions_are_stored_without_leading_dots_and_blanks) {
  // Blanks and dots are taken off the front in any mixture, while inner dots stay: ".tar.gz" gives
  // "tar.gz". The last row is refused but already holds "*.x[", so the value is trimmed before it
  // is checked as a pattern.
  struct row {
    const char* typed;
    const char* stored;
    const char* error;
  } rows[] = {
      {". php", "php", ""},
      {".tar.gz", "tar.gz", ""},
      {"  ..cgi ", "cgi", ""},
      {".*.x[", "*.x[", "@pattern_end_error"},
  };
  for (const row& r : rows) {
    auto [error, value] = check("wextension", r.typed);
    EXPECT_EQ(value, r.stored) << r.typed;
    EXPECT_EQ(error, r.error[0] ? vorna_dico_translate(r.error, nullptr) : std::string()) << r.typed;
  }
}

}  // namespace
