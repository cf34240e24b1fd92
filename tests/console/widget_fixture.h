// Widget trees built from inline UI descriptions over the console's copy of
// a configuration written inline, with a request whose page is gathered in
// memory, for the tests of the widget classes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/conutil.h"
#include "console/widget.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace vorna_test {

// A parsed document whose elements the widgets point at.
class ui_document {
 public:
  explicit ui_document(const std::string& text) : reader_(vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_new())) {
    EXPECT_EQ(vorna_xml_reader_parse(reader_.get(), text.c_str(), text.size()), 1) << text;
    EXPECT_EQ(vorna_xml_reader_parse(reader_.get(), nullptr, 0), 1) << text;
    document_ = vorna::ref<vorna_xml_node>::adopt(vorna_xml_reader_document(reader_.get()));
  }
  vorna_xml_node* root() { return vorna::console::first_child_element(document_.get()); }

 private:
  vorna::ref<vorna_xml_reader> reader_;
  vorna::ref<vorna_xml_node> document_;
};

class widget_test : public scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    ASSERT_EQ(vorna_console_init(nullptr), 1);
    console_host_ = vorna_vhost_create(nullptr, 0, "console", 9999, nullptr, "/srv");
    ASSERT_NE(console_host_, nullptr);
  }
  void TearDown() override {
    root_widget_.reset();
    if (server_) {
      vorna_server_remove_host(server_, console_host_);
      vorna_object_release(server_);
    }
    for (vorna_trans* trans : requests_) {
      pages().erase(trans);
      vorna_object_release(trans);
    }
    documents_.clear();
    vorna_object_release(console_host_);
    vorna_console_shutdown();
    scratch_folder_test::TearDown();
  }

  // Replaces the console's copy of the configuration with the text.
  void configure(const std::string& xml) {
    std::string file = path("vorna.conf");
    put("vorna.conf", xml);
    ASSERT_EQ(vorna_conf_set_file(&vorna_console_conf, file.c_str(), 0), 1);
    ASSERT_EQ(vorna_console_reset(), 1);
  }

  std::string conf(const std::string& at) {
    vorna_string* value = vorna_conf_get(&vorna_console_conf, at.c_str(), nullptr);
    std::string text = value ? std::string(vorna_string_view(value)) : std::string("(none)");
    if (value) vorna_object_release(value);
    return text;
  }

  // The entries name@0, name@1 ... under the path, in order.
  std::vector<std::string> entries(const std::string& at, const std::string& name) {
    std::vector<std::string> found;
    for (uint32_t i = 0;; ++i) {
      std::string entry = at + "/" + name + "@" + std::to_string(i);
      if (!vorna_conf_exists(&vorna_console_conf, entry.c_str())) return found;
      found.push_back(conf(entry));
    }
  }

  // A fresh request for the path; its page is gathered for page_of.
  vorna_trans* request(const char* uri = "/") {
    vorna_trans* trans = vorna_trans_create_internal(nullptr, 0, "GET", uri, nullptr, 0, console_host_, nullptr);
    EXPECT_NE(trans, nullptr);
    vorna_trans_set_output_hooks(
        trans, [](vorna_trans*, int) { return 1; },
        [](vorna_trans* t, const void* bytes, uint64_t length) {
          pages()[t].append(static_cast<const char*>(bytes), length);
          return 1;
        },
        [](vorna_trans*, int) { return 1; });
    requests_.push_back(trans);
    return trans;
  }

  // The root page of the description (its "root" element), for the
  // request, with the root's dpath "root" as the console's.
  vorna_widget* tree(const std::string& description, vorna_trans* trans) {
    documents_.push_back(std::make_unique<ui_document>(description));
    root_widget_ = vorna_widget_create("wobject");
    EXPECT_TRUE(root_widget_->init(trans, "", nullptr, "root"));
    vorna_widget_set_element(root_widget_.get(), documents_.back()->root());
    return root_widget_.get();
  }

  // The widget at the console URL, found (and loaded) the way the request
  // routine finds it; null when none answers.
  vorna_widget* at(const std::string& url) { return root_widget_->find(vorna::console::split_console_path(url), 0); }

  // Builds the tree and runs the page at the URL like the request routine:
  // the posted fields (names to values) taken, then served.
  vorna_widget* serve(const std::string& description, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& posted = {}) {
    vorna_trans* trans = request(url.c_str());
    tree(description, trans);
    vorna_widget* page = at(url);
    EXPECT_NE(page, nullptr) << url;
    if (!page) return nullptr;
    vorna::ref<vorna_nvlist> parameters = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    for (const auto& [name, value] : posted) vorna_nvlist_add(parameters.get(), name.c_str(), value.c_str());
    page->handle_post(parameters.get());
    page->serve();
    last_ = trans;
    return page;
  }

  std::string page() { return pages()[last_]; }
  std::string location() {
    vorna_string* value = last_ ? vorna_nvlist_peek(last_->response_headers, "Location") : nullptr;
    return value ? std::string(vorna_string_view(value)) : std::string();
  }
  uint32_t status() { return last_ ? last_->status : 0; }

  // A running virtual host with the id and flags, in the server of the
  // requests' host.
  void run_host(uint32_t id, uint32_t flags, const char* name = "example.com") {
    if (!server_) {
      server_ = vorna_server_create(nullptr, 0, 16);
      ASSERT_NE(server_, nullptr);
      ASSERT_EQ(vorna_server_set_host_index(server_, [](vorna_vhost* host) -> int64_t { return host_ids()[host]; }),
                1);
      ASSERT_EQ(vorna_server_add_host(server_, console_host_), 1);
    }
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, name, 80, nullptr, "/srv");
    ASSERT_NE(host, nullptr);
    host_ids()[host] = id;
    ASSERT_EQ(vorna_server_add_host(server_, host), 1);
    vorna_object_release(host);
    vorna_vhost_set_flags(host, flags);
  }

  static std::map<vorna_vhost*, int64_t>& host_ids() {
    static std::map<vorna_vhost*, int64_t> known;
    return known;
  }

  static std::map<vorna_trans*, std::string>& pages() {
    static std::map<vorna_trans*, std::string> gathered;
    return gathered;
  }

  // The host the requests are made for; a test that needs a server adds it
  // to one.
  vorna_vhost* console_host_ = nullptr;
  vorna_server* server_ = nullptr;
  vorna_widget_ptr root_widget_;
  std::vector<std::unique_ptr<ui_document>> documents_;
  std::vector<vorna_trans*> requests_;
  vorna_trans* last_ = nullptr;
};

}  // namespace vorna_test
