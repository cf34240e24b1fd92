// Console pages served in-process: a UI description and a configuration
// written inline, one request at a time through the console's page routine,
// the page's markup and redirect captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/conutil.h"
#include "console/page.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace vorna_test {

struct served_page {
  bool found = false;
  int32_t status = 0;
  std::string location;  // empty without a redirect
  std::string body;
};

inline std::string* page_capture = nullptr;

class console_page_test : public scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    ASSERT_EQ(vorna_console_init(nullptr), 1);
    saved_root_ = vorna_console_ui_root;
    host_ = vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/");
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    vorna_console_ui_root = saved_root_;
    if (host_) vorna_object_release(host_);
    if (document_) vorna_object_release(document_);
    if (reader_) vorna_object_release(reader_);
    vorna_console_shutdown();
    scratch_folder_test::TearDown();
  }

  // The pages of the description replace the built-in ones.
  void describe(const char* xml) {
    reader_ = vorna_xml_reader_new();
    ASSERT_EQ(vorna_xml_reader_parse(reader_, xml, std::strlen(xml)), 1);
    ASSERT_EQ(vorna_xml_reader_parse(reader_, nullptr, 0), 1);
    document_ = vorna_xml_reader_document(reader_);
    vorna_console_ui_root = vorna::console::first_child_element(document_, "root");
    ASSERT_NE(vorna_console_ui_root, nullptr);
  }

  // The console's copy of the configuration holds the text; pending values
  // are forgotten.
  void configure(const std::string& xml) {
    put("vorna.conf", xml);
    ASSERT_EQ(vorna_conf_set_file(&vorna_console_conf, path("vorna.conf").c_str(), 0), 1);
    ASSERT_EQ(vorna_console_reset(), 1);
  }

  // The page at the console path, with the posted fields.
  served_page request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& posted = {}) {
    served_page page;
    vorna_trans* trans = vorna_trans_create_internal(nullptr, 0, posted.empty() ? "GET" : "POST", path.c_str(),
                                                     nullptr, 0, host_, nullptr);
    EXPECT_NE(trans, nullptr);
    if (!trans) return page;
    vorna_trans_set_output_hooks(trans, on_head, on_body, on_finish);
    vorna_nvlist* parameters = vorna_nvlist_new(0);
    for (const auto& [name, value] : posted) vorna_nvlist_add(parameters, name.c_str(), value.c_str());
    page_capture = &page.body;
    page.found = vorna_console_serve_page(trans, vorna::console::split_console_path(path), parameters, false);
    page_capture = nullptr;
    page.status = vorna_trans_status(trans);
    if (vorna_string* location = vorna_trans_response_header(trans, "Location")) {
      page.location = std::string(vorna_string_view(location));
      vorna_object_release(location);
    }
    vorna_object_release(parameters);
    vorna_object_release(trans);
    return page;
  }

  // The name under which a form at the path posts its OK button.
  static std::string ok(const std::string& form_path) { return form_path + "/" + vorna_console_token() + "bok"; }

  // The text at the path of the console's copy, "<absent>" when none.
  static std::string stored(const char* conf_path) {
    vorna_string* text = vorna_conf_get(&vorna_console_conf, conf_path, nullptr);
    std::string result = text ? std::string(vorna_string_view(text)) : "<absent>";
    if (text) vorna_object_release(text);
    return result;
  }

 private:
  static int on_head(vorna_trans*, int) { return 1; }
  static int on_body(vorna_trans*, const void* bytes, uint64_t length) {
    if (page_capture) page_capture->append(static_cast<const char*>(bytes), length);
    return 1;
  }
  static int on_finish(vorna_trans*, int) { return 1; }

  vorna_xml_node* saved_root_ = nullptr;
  vorna_vhost* host_ = nullptr;
  vorna_xml_reader* reader_ = nullptr;
  vorna_xml_node* document_ = nullptr;
};

// How often the text occurs in the page.
inline size_t occurrences(const std::string& page, const std::string& text) {
  size_t count = 0;
  for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++count;
  return count;
}

}  // namespace vorna_test
