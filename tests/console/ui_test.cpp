// The UI description packed into the program against the class table and
// the English dictionary.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "console/console.h"
#include "console/dico.h"
#include "console/widget.h"
#include "console/xmlnode.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace {

class ui_description : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vorna_console_init(nullptr), 1); }
  void TearDown() override { vorna_console_shutdown(); }

  void each_obj(const std::function<void(vorna_xml_node*)>& visit) {
    std::function<void(vorna_xml_node*)> walk = [&](vorna_xml_node* node) {
      for (vorna_xml_node* child : vorna::console::child_elements(node)) {
        if (vorna_string_view(child->name) == "obj") visit(child);
        walk(child);
      }
    };
    walk(vorna_console_ui_root);
  }
};

// Every "@id;" of a caption.
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    size_t end = text.find_first_of("; ", at);
    ids.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  }
  return ids;
}

TEST_F(ui_description, parses_and_names_only_existing_classes) {
  ASSERT_NE(vorna_console_ui_root, nullptr);
  size_t count = 0;
  each_obj([&](vorna_xml_node* obj) {
    ++count;
    std::string class_name = vorna::console::attribute(obj, "class");
    EXPECT_TRUE(vorna_widget_class_exists(class_name)) << class_name;
  });
  EXPECT_GT(count, 10u);
}

TEST_F(ui_description, every_caption_has_an_english_text) {
  const vorna_dico* english = vorna_dico_langset_global.languages.at(0);
  each_obj([&](vorna_xml_node* obj) {
    for (const char* attribute : {"fname", "caption"})
      for (const std::string& id : ids_in(vorna::console::attribute(obj, attribute)))
        EXPECT_NE(vorna_dico_get(english, id), nullptr) << id;
  });
}

TEST_F(ui_description, names_are_unique_among_siblings) {
  each_obj([&](vorna_xml_node* obj) {
    std::set<std::string> names;
    for (vorna_xml_node* child :
         vorna::console::child_elements(vorna::console::first_child_element(obj, "children"), "obj"))
      EXPECT_TRUE(names.insert(vorna::console::attribute(child, "name")).second)
          << vorna::console::attribute(child, "name");
  });
}

}  // namespace
