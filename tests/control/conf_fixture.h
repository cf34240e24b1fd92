// A cursor over a configuration written into a scratch folder, with a fresh
// error list, for the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace vorna_test {

// A file of tests/control/data.
inline std::string data_file(const std::string& name) {
  std::ifstream in(std::string(std::getenv("VORNA_TEST_DATA")) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string text_of(vorna_string* string) { return std::string(vorna_string_view(string)); }

// One error record as "severity message (key, file, line, column)", the
// file by its last path component.
inline std::string record_line(const vorna_conf_error& record) {
  std::string file = record.file ? text_of(record.file) : "-";
  file = file.substr(file.find_last_of('/') + 1);
  return std::to_string(record.severity) + " " + text_of(record.message) + " (" +
         (record.key ? text_of(record.key) : "-") + ", " + file + ", " + std::to_string(record.line) + ", " +
         std::to_string(record.column) + ")";
}

inline std::vector<std::string> recorded_errors() {
  std::vector<std::string> lines;
  vorna_conf_error record{};
  for (uint32_t i = 0; vorna_conferr_get(i, &record); ++i) {
    lines.push_back(record_line(record));
    vorna_conf_error_clear(&record);
  }
  return lines;
}

class conf_test : public scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    ASSERT_EQ(vorna_conferr_list_create(), 1);
    ASSERT_EQ(vorna_conf_open(&cursor, nullptr), 1);
  }
  void TearDown() override {
    vorna_conf_close(&cursor);
    vorna_conferr_list_free();
    scratch_folder_test::TearDown();
  }

  // Binds the cursor to a file holding the text and loads it.
  void load(std::string_view xml, std::string_view name = "vorna.conf") {
    put(name, xml);
    ASSERT_EQ(vorna_conf_set_file(&cursor, path(name).c_str(), 0), 1);
    ASSERT_EQ(vorna_conf_load_file(&cursor), 1);
  }

  std::string current_path() const { return text_of(cursor.current_path); }

  // The text at a path, "<absent>" when there is none.
  std::string value_at(const char* path) {
    vorna_string* text = vorna_conf_get(&cursor, path, nullptr);
    std::string result = text ? text_of(text) : "<absent>";
    if (text) vorna_object_release(text);
    return result;
  }

  std::string saved() {
    EXPECT_EQ(vorna_conf_save_file(&cursor), 1);
    return content("vorna.conf");
  }

  vorna_conf_cursor cursor{};
};

}  // namespace vorna_test
