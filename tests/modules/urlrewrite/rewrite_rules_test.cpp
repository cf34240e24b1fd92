/*
 * Checks the rewrite engine without a server: expansion of templates, evaluation of conditions,
 * and compilation of rules. Name/value lists stand in for request variables, and a lookup callback
 * feeds them to the expansion. The condition tests share one rule set holding a catch-all rule at
 * index 0. Each of them adds conditions to that rule and evaluates them directly, with an array
 * that receives captures and sometimes a trace that receives text. File operators run against real
 * files in a scratch folder.
 */
#include "modules/urlrewrite/rewrite_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

using array_ref = vorna::ref<vorna_array>;
using list_ref = vorna::ref<vorna_nvlist>;
using rules_ref = vorna::ref<vorna_recarray>;
using string_ref = vorna::ref<vorna_string>;

// Passing 0 for case_sensitive makes the names match in any case, which is how the variable lists
// are built here. The returned reference owns the list, so callers keep it alive for as long as
// they pass its raw pointer.
list_ref list_of(const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t case_sensitive = 1) {
  list_ref list = list_ref::adopt(vorna_nvlist_new(case_sensitive));
  for (const auto& [name, value] : pairs) vorna_nvlist_add(list.get(), name.c_str(), value.c_str());
  return list;
}

// Copies the name first because a string_view need not end in a null byte, while the list takes a
// C string. It appends to out and leaves earlier text in place; an unknown name adds nothing, as
// the %{UNKNOWN} row shows.
void lookup(void* argument, std::string_view name, std::string& out) {
  std::string key(name);
  out.append(vorna_string_view(vorna_nvlist_peek(static_cast<vorna_nvlist*>(argument), key.c_str())));
}

TEST(urlrewrite_expand, captures_variables_and_escapes) {
  // $3 is present but empty, so it expands to nothing. That differs from $7, which has no entry
  // and stays in the output as written.
  list_ref dollars = list_of({{"$0", "/old/a/b"}, {"$1", "a/b"}, {"$2", "x"}, {"$3", ""}});
  list_ref percents = list_of({{"%0", "abc"}, {"%1", "c"}});
  // The list ignores case, so %{HTTP_HOST} and %{http_host} both give example.com.
  list_ref variables = list_of({{"HTTP_HOST", "example.com"}, {"QUERY_STRING", "q=1"}}, 0);
  struct row {
    const char* template_text;
    const char* expanded;
  } rows[] = {
      {"/new/$1", "/new/a/b"},
      {"$0|$2|$3|", "/old/a/b|x||"},
      // A backslash keeps the byte after it, itself included.
      {"/new/\\$1", "/new/\\$1"},
      // No seventh capture: the reference stays as written.
      {"/x/$7", "/x/$7"},
      {"%1-%0-%5", "c-abc-%5"},
      {"//%{HTTP_HOST}/%{http_host}?%{QUERY_STRING}", "//example.com/example.com?q=1"},
      {"/%{UNKNOWN}end", "/end"},
      {"/%{HTTP_HOST", "/example.com"},
      {"/50%", "/50%"},
      {"", ""},
  };
  for (const row& r : rows) {
    string_ref text = string_ref::adopt(vorna_string_new(r.template_text));
    // The output starts with a marker, so a row passes only if the expansion appends to the string
    // and does not replace its content.
    string_ref out = string_ref::adopt(vorna_string_new("> "));
    ASSERT_EQ(
        vorna_urlrewrite_expand(out.get(), text.get(), dollars.get(), percents.get(), lookup, variables.get()), 1);
    EXPECT_EQ(vorna_string_view(out.get()), std::string("> ") + r.expanded) << r.template_text;
  }
  string_ref text = string_ref::adopt(vorna_string_new("$1"));
  // The template and the output may not be the same string: the call is refused with 0, as it is
  // for a null output or a null list of $ captures. A null template counts as empty and succeeds
  // with 1.
  EXPECT_EQ(vorna_urlrewrite_expand(text.get(), text.get(), dollars.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vorna_urlrewrite_expand(nullptr, text.get(), dollars.get(), nullptr, nullptr, nullptr), 0);
  string_ref out = string_ref::adopt(vorna_string_new(nullptr));
  EXPECT_EQ(vorna_urlrewrite_expand(out.get(), text.get(), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vorna_urlrewrite_expand(out.get(), nullptr, dollars.get(), nullptr, nullptr, nullptr), 1);
}

// Rule 0 exists before each test, because a condition can only be attached to a rule already in
// the set. The scratch folder holds a file with data, an empty file and a folder for the file
// operators.
class urlrewrite_conditions : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    rules_ = rules_ref::adopt(vorna_urlrewrite_rules_create(nullptr));
    vorna_urlrewrite_rule_spec spec{};
    spec.pattern = ".";
    std::string error;
    // On success the call returns the index of the new rule, so 0 here means the first rule, while
    // -1 would mean failure.
    ASSERT_EQ(vorna_urlrewrite_rules_add(rules_.get(), spec, error), 0) << error;
    put("full.txt", "data");
    put("empty.txt", "");
    std::filesystem::create_directory(path("folder"));
  }

  // The verdict of one condition on the variables below.
  bool holds(const char* variable, const char* op, const char* value, uint32_t case_sensitive = 1) {
    std::string error;
    // An EXPECT is used because ASSERT macros return from a void function and this one returns a
    // bool.
    EXPECT_EQ(vorna_urlrewrite_rules_add_condition(rules_.get(), 0, variable, op, value, case_sensitive, error), 1)
        << error;
    auto* rule = vorna_recarray_at<vorna_urlrewrite_rule>(rules_.get(), 0);
    // Every call adds one more condition to rule 0 and none is removed, so the one just added is
    // the last. Only that one is evaluated, and earlier rows cannot affect the verdict.
    uint32_t last = vorna_recarray_count(rule->conditions) - 1;
    auto* condition = vorna_recarray_at<vorna_urlrewrite_condition>(rule->conditions, last);
    // DOCUMENT_ROOT is the scratch folder, so relative values such as full.txt are looked up
    // beneath it, while ABS_FILE carries a full path. Names are matched in any case.
    list_ref variables = list_of({{"A", "abc"},
                                  {"N", "5"},
                                  {"BIG", "10"},
                                  {"WORD", "  +7 apples"},
                                  {"DOCUMENT_ROOT", root_},
                                  {"REL_FILE", "full.txt"},
                                  {"REL_EMPTY", "empty.txt"},
                                  {"REL_DIR", "folder"},
                                  {"ABS_FILE", path("full.txt")},
                                  {"MISSING", "nothing-here"}},
                                 0);
    // A fresh array for each call keeps the captures of one match out of the next verdict.
    array_ref captures = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
    return vorna_urlrewrite_test_condition(condition, variables.get(), captures.get(), nullptr) == 1;
  }

  rules_ref rules_;
};

TEST_F(urlrewrite_conditions, operators_hold_as_their_table_says) {
  // Text and number operators differ on the same values: 5 is below 10 for n_lt, although the text
  // "5" sorts after "10". The conversion skips leading spaces, accepts a sign and stops at the
  // first other character, so "  +7 apples" gives 7 and "abc" gives 0. Operator names work in any
  // case, and not_ inverts the result: abc is less than abd, so not_lt fails. An unset variable
  // compares as empty text, and a missing file counts as empty for isempty.
  struct row {
    const char* variable;
    const char* op;
    const char* value;
    uint32_t case_sensitive;
    bool holds;
  } rows[] = {
      {"A", "eq", "abc", 1, true},           {"A", "EQ", "ABC", 1, false},
      {"A", "eq", "ABC", 0, true},           {"A", "not_eq", "abc", 1, false},
      {"A", "Not_Eq", "abd", 1, true},       {"A", "ge", "abc", 1, true},
      {"A", "gt", "abc", 1, false},          {"A", "gt", "abb", 1, true},
      {"A", "lt", "abd", 1, true},           {"A", "lt", "abc", 1, false},
      {"A", "le", "abc", 1, true},           {"A", "not_lt", "abd", 1, false},
      {"UNSET", "eq", "", 1, true},          {"A", "whatever", "abc", 1, true},
      {"N", "n_lt", "10", 1, true},          {"BIG", "n_lt", "5", 1, false},
      {"BIG", "n_gt", "9", 1, true},         {"N", "n_le", "5", 1, true},
      {"N", "n_eq", "05", 1, true},          {"N", "n_ge", "6", 1, false},
      {"WORD", "n_eq", "7", 1, true},        {"A", "n_eq", "0", 1, true},
      {"A", "match", "^a(b)c$", 1, true},    {"A", "match", "^A", 1, false},
      {"A", "match", "^A", 0, true},         {"A", "not_match", "z", 1, true},
      {"REL_FILE", "isfile", "", 1, true},   {"REL_DIR", "isfile", "", 1, false},
      {"REL_DIR", "isdir", "", 1, true},     {"ABS_FILE", "isfile", "", 1, true},
      {"MISSING", "isfile", "", 1, false},   {"MISSING", "isempty", "", 1, true},
      {"REL_EMPTY", "isempty", "", 1, true}, {"REL_FILE", "isempty", "", 1, false},
      {"REL_FILE", "not_isdir", "", 1, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(holds(r.variable, r.op, r.value, r.case_sensitive), r.holds)
        << r.variable << " " << r.op << " [" << r.value << "]";
}

TEST_F(urlrewrite_conditions, match_keeps_its_captures_and_shows_them_in_the_trace) {
  std::string error;
  // The pattern has two groups, so a match yields three captures: the whole text as %0, www as %1
  // and example.com as %2.
  ASSERT_EQ(vorna_urlrewrite_rules_add_condition(rules_.get(), 0, "HTTP_HOST", "match", "^(www)\\.(.*)$", 1, error), 1);
  ASSERT_EQ(vorna_urlrewrite_rules_add_condition(rules_.get(), 0, "N", "n_lt", "3", 1, error), 1);
  auto* rule = vorna_recarray_at<vorna_urlrewrite_rule>(rules_.get(), 0);
  list_ref variables = list_of({{"HTTP_HOST", "www.example.com"}, {"N", "5"}}, 0);
  array_ref captures = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  vorna_urlrewrite_trace trace;
  trace.on = true;
  // The second condition fails because 5 is not below 3, so the whole set gives 0. The captures of
  // the first condition remain in the array all the same.
  EXPECT_EQ(vorna_urlrewrite_test_conditions(rule, variables.get(), captures.get(), &trace), 0);
  ASSERT_EQ(vorna_array_count(captures.get()), 3u);
  EXPECT_EQ(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(captures.get(), 2))), "example.com");
  // The trace shows both the raw value and the number it was converted to, and the order of the
  // lines follows the order in which the conditions were added.
  EXPECT_EQ(trace.text,
            "\tTesting the conditions:\r\n"
            "\t\tHTTP_HOST (value: [www.example.com]) matches with [^(www)\\.(.*)$] => TRUE\r\n"
            "\t\t\tMatching results:\r\n"
            "\t\t\t\t%0=www.example.com\r\n"
            "\t\t\t\t%1=www\r\n"
            "\t\t\t\t%2=example.com\r\n"
            "\t\tN (value: 5 converted from [5]) < 3 => FALSE\r\n"
            "\tThe conditions are not verified (FALSE).\r\n");
}

TEST_F(urlrewrite_conditions, credentials_never_reach_the_trace) {
  std::string error;
  ASSERT_EQ(vorna_urlrewrite_rules_add_condition(rules_.get(), 0, "HTTP_COOKIE", "match", "id=(.*)", 1, error), 1);
  ASSERT_EQ(vorna_urlrewrite_rules_add_condition(rules_.get(), 0, "HTTP_AUTHORIZATION", "not_eq", "", 1, error), 1);
  auto* rule = vorna_recarray_at<vorna_urlrewrite_rule>(rules_.get(), 0);
  list_ref variables = list_of({{"HTTP_COOKIE", "id=s3cr3t"}, {"HTTP_AUTHORIZATION", "Basic dXNlcjpwYXNz"}}, 0);
  array_ref captures = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  vorna_urlrewrite_trace trace;
  trace.on = true;
  // Both conditions hold, so the comparison works on the real values; only the text written to the
  // trace is masked.
  EXPECT_EQ(vorna_urlrewrite_test_conditions(rule, variables.get(), captures.get(), &trace), 1);
  EXPECT_EQ(trace.text.find("s3cr3t"), std::string::npos) << trace.text;
  EXPECT_EQ(trace.text.find("dXNlcjpwYXNz"), std::string::npos) << trace.text;
  EXPECT_NE(trace.text.find("HTTP_COOKIE (value: [(hidden)])"), std::string::npos) << trace.text;
}

TEST(urlrewrite_rules, patterns_bases_and_replacements_are_compiled) {
  rules_ref rules = rules_ref::adopt(vorna_urlrewrite_rules_create(nullptr));
  vorna_urlrewrite_rule_spec spec{};
  spec.label = "";
  spec.base = "\\app\\.\\";
  spec.pattern = "^(.*)$";
  // The replacement is split at the question mark. The query part keeps the mark, and its spaces
  // become plus signs, while $1 stays in place to be expanded for each request.
  spec.replacement = "index.php?p=$1 and more";
  spec.case_sensitive = 0;
  std::string error;
  ASSERT_EQ(vorna_urlrewrite_rules_add(rules.get(), spec, error), 0) << error;
  auto* rule = vorna_recarray_at<vorna_urlrewrite_rule>(rules.get(), 0);
  // An empty label is stored as null, so code that reads it must expect null and not an empty
  // string.
  EXPECT_EQ(rule->label, nullptr);
  EXPECT_EQ(vorna_string_view(rule->base), "/app/");
  EXPECT_EQ(vorna_string_view(rule->path_template), "index.php");
  EXPECT_EQ(vorna_string_view(rule->query_template), "?p=$1+and+more");

  spec.pattern = "(unclosed";
  EXPECT_EQ(vorna_urlrewrite_rules_add(rules.get(), spec, error), -1);
  EXPECT_NE(error.find("missing )"), std::string::npos) << error;
  error.clear();
  spec.pattern = ".";
  // The base climbs above the root, so the rule is rejected even though its pattern now compiles.
  spec.base = "/../above";
  EXPECT_EQ(vorna_urlrewrite_rules_add(rules.get(), spec, error), -1);
  EXPECT_NE(error.find("Bad base path [/../above]"), std::string::npos) << error;
  // Neither failed addition left a partly built rule behind; the set still holds the one that
  // succeeded.
  EXPECT_EQ(vorna_recarray_count(rules.get()), 1u);
  // Conditions report failure with 0, unlike rules, which use -1. The first fails on an unclosed
  // bracket, the second because no rule has index 4.
  EXPECT_EQ(vorna_urlrewrite_rules_add_condition(rules.get(), 0, "A", "match", "[", 1, error), 0);
  EXPECT_EQ(vorna_urlrewrite_rules_add_condition(rules.get(), 4, "A", "eq", "", 1, error), 0);
}

}  // namespace
