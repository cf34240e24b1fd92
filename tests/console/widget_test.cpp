/*
 * Exercises the console's widget tree: the paths, element ids and help links that widgets derive
 * from their ancestors, plus free functions for conditions, restart delays, pending values and
 * loopback addresses. Trees come about in two ways: by hand, with made() passing a widget on to
 * attach(), or from XML, where the root gets an element and find() is asked for paths below it. A
 * parent takes over its children, so the raw pointers kept here are good only while the root
 * lives.
 */
#include "console/widget.h"

#include <gtest/gtest.h>

#include <cstring>

#include "console/console.h"
#include "console/xmlnode.h"
#include "runtime/ipaddr.h"
#include "runtime/object.h"
#include "runtime/xml.h"

namespace {

// A parsed document whose elements the widgets point at.
class description {
 public:
  explicit description(const char* text) : reader_(vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_new())) {
    // The whole text goes in with one call, and a call with null and length zero follows before
    // the document is taken. A failed parse is reported but does not stop the constructor.
    EXPECT_EQ(vorna_xml_reader_parse(reader_.get(), text, std::strlen(text)), 1);
    EXPECT_EQ(vorna_xml_reader_parse(reader_.get(), nullptr, 0), 1);
    document_ = vorna::ref<vorna_xml_node>::adopt(vorna_xml_reader_document(reader_.get()));
  }
  vorna_xml_node* root() { return vorna::console::first_child_element(document_.get()); }

 private:
  vorna::ref<vorna_xml_reader> reader_;
  // Declared after the reader, so it is released first.
  vorna::ref<vorna_xml_node> document_;
};

// A null dpath and an empty one differ: null lets the name stand in the configuration path, while
// "" adds nothing to it. EXPECT is used because ASSERT cannot return from a function that has a
// result; a class that cannot be made gives back an empty pointer.
vorna_widget_ptr made(const char* class_name, const char* name, const char* dpath = nullptr) {
  vorna_widget_ptr widget = vorna_widget_create(class_name);
  EXPECT_TRUE(widget) << class_name;
  if (widget) {
    EXPECT_TRUE(widget->init(nullptr, name, nullptr, dpath));
  }
  return widget;
}

vorna_widget* attach(vorna_widget* parent, vorna_widget_ptr child) {
  // Taken before the move, since child no longer holds the widget afterwards.
  vorna_widget* raw = child.get();
  parent->add_child(std::move(child));
  return raw;
}

TEST(widget, url_and_configuration_paths) {
  vorna_widget_ptr root = made("wobject", "", "root");
  vorna_widget* console = attach(root.get(), made("wobject", "console", ""));
  vorna_widget* language = attach(console, made("wobject", "language"));
  vorna_widget* unnamed = attach(console, made("wobject", ""));
  vorna_widget* hosts = attach(root.get(), made("wobject", "hosts", "server"));
  // A dpath starting with "@" is joined without a slash: "root/server" and "@2" give
  // "root/server@2".
  vorna_widget* host = attach(hosts, made("wobject", "host@2", "@2"));
  // The ".." stays in the configuration path as written; it is not folded here.
  vorna_widget* sibling = attach(host, made("wobject", "x", "../rpaf"));
  // The dot becomes $2e, its hex code, in the URL and the id but stays plain in the configuration
  // path. Ids also turn "/" into "_" and "@" into "Q".
  vorna_widget* odd = attach(host, made("wobject", "a.b"));
  struct row {
    vorna_widget* widget;
    const char* url;
    const char* conf;
    const char* id;
  } rows[] = {
      {root.get(), "", "root", ""},
      {console, "/console", "root", "_console"},
      {language, "/console/language", "root/language", "_console_language"},
      {unnamed, "/console", "root", "_console"},
      {hosts, "/hosts", "root/server", "_hosts"},
      {host, "/hosts/host@2", "root/server@2", "_hosts_hostQ2"},
      {sibling, "/hosts/host@2/x", "root/server@2/../rpaf", "_hosts_hostQ2_x"},
      {odd, "/hosts/host@2/a$2eb", "root/server@2/a.b", "_hosts_hostQ2_a$2eb"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.widget->url_path(), r.url);
    EXPECT_EQ(r.widget->conf_path(), r.conf) << r.url;
    EXPECT_EQ(vorna_widget_element_id(r.widget), r.id) << r.url;
  }
  EXPECT_FALSE(attach(root.get(), made("wobject", "$ishttps"))->listable());
  EXPECT_TRUE(language->listable());
}

TEST(widget, help_links) {
  // Declared before the root widget so that the elements outlive the widgets pointing at them.
  description doc(
      "<root><children>"
      "<obj class='wautoform' name='f' hpage='consoleconfig' hanchor='&gt;&gt;'><children>"
      "<obj class='wtext' name='port'/>"
      "<obj class='wtext' name='star' hanchor='*'/>"
      "<obj class='wtext' name='named' hanchor='Other'/>"
      "<obj class='wautoform' name='sub'><children><obj class='wtext' name='deep'/></children></obj>"
      "</children></obj>"
      "<obj class='wautoform' name='nopage'><children><obj class='wtext' name='x' hanchor='*'/></children></obj>"
      "</children></root>");
  vorna_widget_ptr root = made("wobject", "", "root");
  vorna_widget_set_element(root.get(), doc.root());
  std::vector<vorna::console::path_pair> path = vorna::console::split_console_path("/f/sub/deep");
  vorna_widget* deep = root->find(path, 0);
  ASSERT_NE(deep, nullptr);
  vorna_widget* form = root->find(vorna::console::split_console_path("/f"), 0);
  ASSERT_NE(form, nullptr);
  // Looks at direct children only and gives null for an unknown name.
  auto child = [&](vorna_widget* parent, const char* name) -> vorna_widget* {
    for (auto& c : parent->children)
      if (c->name == name) return c.get();
    return nullptr;
  };
  // No hanchor: the widget's own name in upper case is the anchor, and the page comes from the
  // form above.
  EXPECT_EQ(vorna_widget_help_url(child(form, "port")).value_or("-"), "/doc/consoleconfig.html#PORT");
  EXPECT_FALSE(vorna_widget_help_url(child(form, "star"))) << "'*' on the widget itself ends the walk there";
  EXPECT_EQ(vorna_widget_help_url(child(form, "named")).value_or("-"), "/doc/consoleconfig.html#OTHER");
  // Names met on the way up are joined with "-": deep, then sub, then the form, whose ">>" adds no
  // part of its own.
  EXPECT_EQ(vorna_widget_help_url(deep).value_or("-"), "/doc/consoleconfig.html#SUB-DEEP");
  vorna_widget* lone = root->find(vorna::console::split_console_path("/nopage/x"), 0);
  ASSERT_NE(lone, nullptr);
  EXPECT_FALSE(vorna_widget_help_url(lone)) << "the walk stops at a '*' anchor of the widget itself";
}

TEST(widget, conditions) {
  // Null and empty conditions hold. A leading "!" does not turn a word round: both "win32" and
  // "!win32" are expected to fail, while "bogus" holds.
  struct row {
    const char* condition;
    bool holds;
  } rows[] = {
      {nullptr, true},   {"", true},       {"ssl", true},          {"unix", true},       {"SSL unix", true},
      {"npipes", true},  {"win32", false}, {"macosx linux", false}, {"macosx", true},    {"aspnet", false},
      {"bogus", true},   {"!win32", false}, {"all", false},
  };
  for (const row& r : rows) EXPECT_EQ(vorna_widget_eval_system(r.condition), r.holds) << (r.condition ? r.condition : "null");
}

TEST(widget, restart_delay) {
  EXPECT_EQ(vorna_widget_restart_delay(3), 16u);
  EXPECT_EQ(vorna_widget_restart_delay(10), 26u);
  EXPECT_EQ(vorna_widget_restart_delay(0), 16u) << "never less than three seconds of start-up";
}

TEST(widget, forgetting_pending_values_follows_paths) {
  vorna_console_pending_set("/hosts/host@0/edit/port", "80");
  vorna_console_pending_set("/hostsx", "1");
  vorna_console_pending_set("/hosts", "2");
  // Matching goes by whole path parts: "/hosts" takes itself and what lies below "/hosts/", but
  // "/hostsx" merely begins with the same letters.
  vorna_console_pending_forget("/hosts");
  std::string text;
  EXPECT_FALSE(vorna_console_pending_get("/hosts/host@0/edit/port", &text));
  EXPECT_FALSE(vorna_console_pending_get("/hosts", &text));
  EXPECT_TRUE(vorna_console_pending_get("/hostsx", &text));
  // "/" covers the one value left, so this test leaves none of its pending values to later ones.
  vorna_console_pending_forget("/");
  EXPECT_FALSE(vorna_console_pending_get("/hostsx", &text));
}

TEST(widget, unknown_classes_are_not_made) {
  EXPECT_FALSE(vorna_widget_create("wnosuch"));
  EXPECT_FALSE(vorna_widget_create("WTEXT")) << "class names are exact";
}

TEST(console, loopback_addresses) {
  struct row {
    const char* text;
    int loopback;
  } rows[] = {{"127.0.0.1", 1}, {"127.5.6.7", 1}, {"::1", 1},      {"::ffff:127.0.0.1", 1},
              {"10.0.0.1", 0},  {"::2", 0},       {"fe80::1", 0},  {"::ffff:10.0.0.1", 0}};
  for (const row& r : rows) {
    vorna_ipaddr_value value{};
    // Stops the test on a parse failure, as the zeroed value would otherwise be judged in place of
    // the address. The mapped IPv6 forms are expected to follow the IPv4 address inside them.
    ASSERT_EQ(vorna_ipaddr_value_parse(&value, r.text), 1) << r.text;
    EXPECT_EQ(vorna_console_is_loopback(&value), r.loopback) << r.text;
  }
}

}  // namespace
