/*
 * Builds JSON texts and checks which projects projects_from_json makes of them. Text that is not
 * an array made up of objects gives an empty list, without an error. Inside a proper array, an
 * object with a missing or wrongly typed field is left out and its neighbours stay.
 */
#include "apps/helper/orvane_project.h"

#include <gtest/gtest.h>

namespace {

// The uid and title are placed between quotes without escaping, so a caller writes JSON escapes
// itself. The last argument goes in raw and brings its own quotes, which lets a case pass a bare
// number: project("2", "b", "1700000000") has a number under Modified.
std::string project(const std::string& uid, const std::string& title, const std::string& modified = "\"2024-01-02\"") {
  return "{\"UID\":\"" + uid + "\",\"Hash\":\"h" + uid + "\",\"Type\":\"Project\",\"IconClass\":\"icon\","
         "\"Color\":\"#ff0000\",\"Title\":\"" + title + "\",\"Desc\":\"d\",\"Modified\":" + modified + "}";
}

// Reduces a list to its uids in the same order, so one comparison covers which projects were kept,
// their order and their duplicates.
std::vector<std::string> uids(const std::vector<orvane::OrvaneProject>& projects) {
  std::vector<std::string> result;
  for (const auto& p : projects) result.push_back(p.uid);
  return result;
}

TEST(orvane_project_test, every_field_comes_from_its_key) {
  auto projects = orvane::projects_from_json("[" + project("7", "Garden \\u00e9") + "]");
  // Stops the test on any other size, as the next line would read past the end of an empty list.
  ASSERT_EQ(projects.size(), 1u);
  const orvane::OrvaneProject& p = projects[0];
  EXPECT_EQ(p.uid, "7");
  EXPECT_EQ(p.hash, "h7");
  EXPECT_EQ(p.type, "Project");
  EXPECT_EQ(p.iconClass, "icon");
  EXPECT_EQ(p.color, "#ff0000");
  EXPECT_EQ(p.title, "Garden \xc3\xa9");
  EXPECT_EQ(p.desc, "d");
  EXPECT_EQ(p.modified, "2024-01-02");
}

TEST(orvane_project_test, project_lists_of_every_shape) {
  struct shape {
    const char* name;
    std::string json;
    // The uids expected, in order. An item that is no object, such as 1 or null, empties the whole
    // list even beside a valid project, while an object with a bad field costs only itself: 1, 2
    // and 3 with a bad 2 give 1 and 3.
    std::vector<std::string> uids;
  } cases[] = {
      {"empty array", "[]", {}},
      {"object at the top", "{}", {}},
      {"a project object at the top", project("1", "a"), {}},
      {"an object and a number", "[" + project("1", "a") + ", 1]", {}},
      {"an object and null", "[" + project("1", "a") + ", null]", {}},
      {"a string at the top", "\"[]\"", {}},
      {"not JSON", "Traceback (most recent call last):", {}},
      {"cut short", "[" + project("1", "a"), {}},
      {"order and duplicates kept",
       "[" + project("3", "c") + "," + project("1", "a") + "," + project("3", "c") + "]",
       {"3", "1", "3"}},
      {"a number under Modified is skipped",
       "[" + project("1", "a") + "," + project("2", "b", "1700000000") + "," + project("3", "c") + "]",
       {"1", "3"}},
      {"null under Title is skipped",
       "[" +
           std::string(
               R"({"UID":"2","Hash":"","Type":"","IconClass":"","Color":"","Title":null,"Desc":"","Modified":""})") +
           "," + project("1", "a") + "]",
       {"1"}},
      {"a missing key is skipped",
       "[" + std::string(R"({"UID":"2","Hash":"","Type":"","IconClass":"","Color":"","Title":"t","Desc":""})") + "," +
           project("1", "a") + "]",
       {"1"}},
      {"keys compare with their case",
       "[" +
           std::string(
               R"({"uid":"2","Hash":"","Type":"","IconClass":"","Color":"","Title":"t","Desc":"","Modified":""})") +
           "]",
       {}},
      {"extra keys are fine",
       "[" +
           std::string(
               R"({"UID":"2","Hash":"","Type":"","IconClass":"","Color":"","Title":"t","Desc":"","Modified":"","More":[1]})") +
           "]",
       {"2"}},
      {"an empty object is skipped", "[{}, " + project("1", "a") + "]", {"1"}},
  };
  for (const shape& c : cases) EXPECT_EQ(uids(orvane::projects_from_json(c.json)), c.uids) << c.name;
}

}  // namespace
