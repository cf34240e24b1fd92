// The media-type table built into the program.
#include "control/mimetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(mime_table, every_extension_in_table_order) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The vector travels through the untyped argument. Answering 1 asks for the next entry.
  auto collect = [](void* argument, const char* extension, const char* media_type) {
    static_cast<decltype(seen)*>(argument)->emplace_back(extension, media_type);
    return 1;
  };
  ASSERT_EQ(vorna_mimetable_each(collect, &seen), 1);
  // Repeated extensions count as well, so adding or removing a table entry changes this number.
  ASSERT_EQ(seen.size(), 985u);
  EXPECT_EQ(seen.front(), (std::pair<std::string, std::string>{"ez", "application/andrew-inset"}));
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"ice", "x-conference/x-cooltalk"}));
  // Scans in table order and returns at the first match, so a repeated extension gives its earlier
  // type.
  auto first_type = [&](const std::string& extension) {
    for (const auto& [e, t] : seen)
      if (e == extension) return t;
    return std::string("<none>");
  };
  EXPECT_EQ(first_type("html"), "text/html");
  EXPECT_EQ(first_type("sub"), "image/vnd.dvb.subtitle");  // listed twice; the first wins
  EXPECT_EQ(first_type("deploy"), "application/octet-stream");
  EXPECT_EQ(first_type("mk3d"), "video/x-matroska");
  // A routine that stops ends the walk.
  int calls = 0;
  // Increments before comparing: the first two calls answer 1 and the third answers 0.
  auto stop_at_third = [](void* argument, const char*, const char*) {
    return ++*static_cast<int*>(argument) < 3 ? 1 : 0;
  };
  // The walk passes on the 0 of the routine that stopped it, and the count of 3 shows that nothing
  // was visited afterwards.
  EXPECT_EQ(vorna_mimetable_each(stop_at_third, &calls), 0);
  EXPECT_EQ(calls, 3);
}

TEST(mime_table, lines_with_their_extensions_joined) {
  std::vector<std::pair<std::string, std::string>> lines;
  auto collect = [](void* argument, const char* media_type, const char* extensions) {
    static_cast<decltype(lines)*>(argument)->emplace_back(media_type, extensions);
    return 1;
  };
  ASSERT_EQ(vorna_mimetable_each_line(collect, &lines), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), (std::pair<std::string, std::string>{"application/andrew-inset", "ez"}));
  size_t extensions = 0;
  for (const auto& [type, joined] : lines) {
    EXPECT_FALSE(joined.empty()) << type;
    EXPECT_EQ(joined.find_first_of("\t\r\n"), std::string::npos) << type;
    // The count below relies on single spaces: a doubled one would add an extension that is not
    // there.
    EXPECT_EQ(joined.find("  "), std::string::npos) << type;
    // Spaces plus one gives the number of extensions: "html htm" has one space and adds 2. An
    // empty string would wrongly add 1, hence the check for it above.
    extensions += 1 + size_t(std::count(joined.begin(), joined.end(), ' '));
  }
  // Must match the entry count of the first test, so a line that loses an extension shows up here.
  EXPECT_EQ(extensions, 985u) << "every extension of the table, one line each type";
  auto of = [&](const std::string& type) {
    for (const auto& [t, joined] : lines)
      if (t == type) return joined;
    return std::string("<none>");
  };
  EXPECT_EQ(of("text/html"), "html htm");
}

}  // namespace
