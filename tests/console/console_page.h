// Small widget trees for the console's class tests: the console set up
// without a file (its configuration copy starts as an empty "root"), a
// description from inline XML, and a request whose output the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "console/console.h"
#include "console/dico.h"
#include "console/widget.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace vorna_test {

class console_page : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vorna_console_init(nullptr), 1);
    host_ = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 9999, nullptr, "/"));
    ASSERT_TRUE(host_);
    trans_ = vorna::ref<vorna_trans>::adopt(
        vorna_trans_create_internal(nullptr, 0, "GET", "/", nullptr, 0, host_.get(), nullptr));
    ASSERT_TRUE(trans_);
    current_output = &output_;
    vorna_trans_set_output_hooks(trans_.get(), on_head, on_body, on_finish);
  }
  void TearDown() override {
    root_.reset();
    trans_.reset();
    host_.reset();
    current_output = nullptr;
    document_.reset();
    reader_.reset();
    vorna_console_shutdown();
  }

  // The description: a "root" element whose "children" hold the "obj"
  // elements given. A new description starts a new page tree (a request).
  void describe(const std::string& objs) {
    root_.reset();
    document_.reset();
    reader_ = vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_new());
    std::string text = "<root><children>" + objs + "</children></root>";
    ASSERT_EQ(vorna_xml_reader_parse(reader_.get(), text.c_str(), text.size()), 1) << text;
    ASSERT_EQ(vorna_xml_reader_parse(reader_.get(), nullptr, 0), 1);
    document_ = vorna::ref<vorna_xml_node>::adopt(vorna_xml_reader_document(reader_.get()));
  }

  // A new page tree over the description (as the next request would build
  // it), and the widget at the console path in it.
  vorna_widget* find(const std::string& path) {
    if (!root_) new_tree();
    return root_->find(vorna::console::split_console_path(path), 0);
  }
  void new_tree() {
    root_ = vorna_widget_create("wobject");
    root_->init(trans_.get(), "", nullptr, "root");
    vorna_widget_set_element(root_.get(), vorna::console::first_child_element(document_.get()));
  }

  template <typename T>
  T* find_as(const std::string& path) {
    vorna_widget* widget = find(path);
    EXPECT_NE(widget, nullptr) << path;
    auto* typed = dynamic_cast<T*>(widget);
    EXPECT_NE(typed, nullptr) << path;
    return typed;
  }

  // What the widget writes.
  std::string rendered(vorna_widget* widget) {
    output_.clear();
    widget->render();
    return output_;
  }

  // An empty text leaves an empty element, as a file may hold one.
  static void set(const std::string& path, const char* text) {
    if (text && !*text) vorna_conf_set(&vorna_console_conf, path.c_str(), "-", 0, 1);
    vorna_conf_set(&vorna_console_conf, path.c_str(), text, 0, 1);
  }
  // A fresh start for the next case: no value at the path, nothing pending.
  static void reset(const std::string& path) {
    vorna_conf_remove(&vorna_console_conf, path.c_str(), 0);
    vorna_console_pending_forget("/");
  }
  static std::string stored(const std::string& path, bool* present = nullptr) {
    auto value = vorna::ref<vorna_string>::adopt(vorna_conf_get(&vorna_console_conf, path.c_str(), nullptr));
    if (present) *present = value.get() != nullptr;
    return value ? std::string(vorna_string_view(value.get())) : std::string();
  }
  static bool exists(const std::string& path) { return vorna_conf_exists(&vorna_console_conf, path.c_str()) == 1; }
  static std::string english(const char* text) { return vorna_dico_translate(text, nullptr); }

  // A posted form.
  struct posted_form {
    vorna::ref<vorna_nvlist> list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    vorna_nvlist* get() { return list.get(); }
  };
  static posted_form form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    posted_form made;
    for (const auto& [name, value] : fields) vorna_nvlist_add(made.get(), name.c_str(), value.c_str());
    return made;
  }

 private:
  static inline std::string* current_output = nullptr;
  static int on_head(vorna_trans*, int) { return 1; }
  static int on_body(vorna_trans*, const void* bytes, uint64_t length) {
    if (current_output) current_output->append(static_cast<const char*>(bytes), length);
    return 1;
  }
  static int on_finish(vorna_trans*, int) { return 1; }

  vorna::ref<vorna_vhost> host_;
  vorna::ref<vorna_trans> trans_;
  vorna::ref<vorna_xml_reader> reader_;
  vorna::ref<vorna_xml_node> document_;
  vorna_widget_ptr root_;
  std::string output_;
};

}  // namespace vorna_test
