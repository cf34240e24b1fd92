// The UI description packed into the program against the class table, the
// English dictionary and the console's resources.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "console/console.h"
#include "console/dico.h"
#include "console/widget.h"
#include "console/xmlnode.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace {

using vorna::console::attribute;
using vorna::console::child_elements;

class ui_description : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vorna_console_init(nullptr), 1); }
  void TearDown() override { vorna_console_shutdown(); }

  // Every element below the root, a parent before its children.
  void each_element(const std::function<void(vorna_xml_node*)>& visit) {
    std::function<void(vorna_xml_node*)> walk = [&](vorna_xml_node* node) {
      for (vorna_xml_node* child : child_elements(node)) {
        visit(child);
        walk(child);
      }
    };
    walk(vorna_console_ui_root);
  }

  void each_obj(const std::function<void(vorna_xml_node*)>& visit) {
    each_element([&](vorna_xml_node* node) {
      if (vorna_string_view(node->name) == "obj") visit(node);
    });
  }
};

// Every "@id" of a text that the console translates ("@@" is a plain "@").
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    size_t end = text.find_first_of("; )\t", at + 1);
    std::string id = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (id == "@" || id.empty()) continue;
    ids.push_back(id);
  }
  return ids;
}

// The console's resources folder of the source tree (the test data folder
// is tests/console/data of that tree, whether or not it exists).
std::string resources_folder() {
  const char* data = std::getenv("VORNA_TEST_DATA");
  std::string tree = data ? data : "";
  size_t tests = tree.rfind("/tests/");
  return (tests == std::string::npos ? std::string(".") : tree.substr(0, tests)) + "/console/resources";
}

bool file_exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

TEST_F(ui_description, parses_and_names_only_existing_classes) {
  ASSERT_NE(vorna_console_ui_root, nullptr);
  size_t count = 0;
  each_element([&](vorna_xml_node* node) {
    std::string element(vorna_string_view(node->name));
    if (element == "obj") {
      ++count;
      EXPECT_TRUE(vorna_widget_class_exists(attribute(node, "class"))) << attribute(node, "name");
    }
    // The classes a list, a sub-page button or a free-entry field creates.
    for (const char* name : {"itemclass", "editclass", "delclass"}) {
      bool present = false;
      std::string class_name = attribute(node, name, &present);
      if (present) {
        EXPECT_TRUE(vorna_widget_class_exists(class_name)) << name << "=" << class_name;
      }
    }
    if (element == "other") {
      bool present = false;
      std::string class_name = attribute(node, "class", &present);
      if (present) {
        EXPECT_TRUE(vorna_widget_class_exists(class_name)) << "other " << class_name;
      }
    }
  });
  EXPECT_GT(count, 100u);
}

// Captions, units, option captions, link texts and separators are all
// translated when a page is written: each id they name has an English text.
TEST_F(ui_description, every_translated_text_has_an_english_text) {
  const vorna_dico* english = vorna_dico_langset_global.languages.at(0);
  size_t checked = 0;
  each_element([&](vorna_xml_node* node) {
    std::string element(vorna_string_view(node->name));
    std::vector<const char*> attributes = {"fname", "caption", "unit", "sep"};
    if (element == "option") attributes.push_back("value");
    if (element == "url") attributes.push_back("description");
    for (const char* name : attributes)
      for (const std::string& id : ids_in(attribute(node, name))) {
        ++checked;
        EXPECT_NE(vorna_dico_get(english, id), nullptr) << element << " " << name << ": @" << id;
      }
  });
  EXPECT_GT(checked, 100u);
}

TEST_F(ui_description, names_are_unique_among_siblings) {
  each_element([&](vorna_xml_node* node) {
    std::set<std::string> names;
    for (vorna_xml_node* child : child_elements(node, "obj"))
      EXPECT_TRUE(names.insert(attribute(child, "name")).second) << attribute(child, "name");
  });
}

// Help links lead to "/doc/<hpage>.html" and icons show pictures under
// "/rsrc": both must be among the console's resources.
TEST_F(ui_description, help_pages_and_pictures_exist) {
  const std::string help = resources_folder() + "/Vorna Web Server.help/Contents/Resources/en.lproj/";
  const std::string pictures = resources_folder() + "/console/";
  EXPECT_TRUE(file_exists(help + "index.html"));
  size_t pages = 0, icons = 0;
  each_element([&](vorna_xml_node* node) {
    bool present = false;
    std::string page = attribute(node, "hpage", &present);
    if (present && !page.empty()) {
      ++pages;
      EXPECT_TRUE(file_exists(help + page + ".html")) << page;
    }
    if (vorna_string_view(node->name) == "icon") {
      ++icons;
      std::string picture = attribute(node, "img");
      ASSERT_EQ(picture.rfind("/rsrc/", 0), 0u) << picture;
      EXPECT_TRUE(file_exists(pictures + picture.substr(6))) << picture;
    }
  });
  EXPECT_GT(pages, 3u);
  EXPECT_GT(icons, 10u);
}

// A list's element pages need a description: every list names its
// elements' name and describes them.
TEST_F(ui_description, lists_name_and_describe_their_elements) {
  each_obj([&](vorna_xml_node* obj) {
    std::string class_name = attribute(obj, "class");
    vorna_widget_ptr widget = vorna_widget_create(class_name);
    if (!widget || !widget->is_a("wlist")) return;
    bool present = false;
    attribute(obj, "single", &present);
    EXPECT_TRUE(present) << attribute(obj, "name");
    EXPECT_NE(vorna::console::first_child_element(obj, "elements"), nullptr) << attribute(obj, "name");
  });
}

// Other elements refer to these by name: two of one name would make a
// rename or a deletion act on the wrong one.
TEST_F(ui_description, names_that_are_referred_to_are_unique_in_their_lists) {
  const std::set<std::string> referred = {"user", "group", "pkey", "cert", "account"};
  size_t lists = 0;
  each_obj([&](vorna_xml_node* obj) {
    if (attribute(obj, "class") != "wlist" || !referred.count(attribute(obj, "single"))) return;
    ++lists;
    vorna_xml_node* elements = vorna::console::first_child_element(obj, "elements");
    for (vorna_xml_node* described : {elements, vorna::console::first_child_element(elements, "add")}) {
      if (!described) continue;
      for (vorna_xml_node* field : child_elements(vorna::console::first_child_element(described, "children"), "obj"))
        if (attribute(field, "name") == "name") {
          EXPECT_EQ(attribute(field, "listkey"), "yes") << attribute(obj, "name");
        }
    }
  });
  EXPECT_GE(lists, referred.size());
}

}  // namespace
