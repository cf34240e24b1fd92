// String lists as a field of an enclosing list's elements: their joined
// values in the enclosing rows and their own rows on the element's page.
#include "console/stringlists.h"

#include <gtest/gtest.h>

#include "console/page_fixture.h"

namespace {

using vorna_test::served_page;

// Requests console pages for a list whose elements hold a string list, and checks the HTML, the
// redirect and the stored configuration. The fixture sets this description before each test; the
// test then configures its own rules and requests pages by console path. Both lists have an empty
// dpath, so the strings lie directly in the rule element, beside speed.
constexpr const char* rules_ui = R"(<root><children>
<obj class="wautoform" name="page" dpath="" fname="Page">
 <children>
  <obj class="wlist" name="rules" dpath="" single="rule" fname="Rules">
   <elements>
    <children>
     <obj class="wstringlist" name="paths" dpath="" joiner=" , " single="path" fname="Paths">
      <elements><children><obj class="wtext" name="path" dpath="" fname="Path" notempty="no"/></children></elements>
     </obj>
     <obj class="wtext" name="speed" fname="Speed"/>
    </children>
   </elements>
  </obj>
 </children>
</obj>
</children></root>)";

class string_lists : public vorna_test::console_page_test {
 protected:
  void SetUp() override {
    console_page_test::SetUp();
    describe(rules_ui);
  }
};

// An empty string adds neither text nor a joiner: /a, an empty path and /c give "/a , /c". A rule
// without paths shows a non-breaking space.
TEST_F(string_lists, values_join_into_the_enclosing_row) {
  struct row {
    const char* conf;
    const char* cell;
  } rows[] = {
      {"<root><rule><path>/a</path><path>/b&amp;c</path><speed>5</speed></rule></root>",
       "data-label=\"Paths\">/a , /b&amp;c</TD>"},
      {"<root><rule><path>/a</path><path></path><path>/c</path><speed>5</speed></rule></root>",
       "data-label=\"Paths\">/a , /c</TD>"},
      {"<root><rule><speed>5</speed></rule></root>", "data-label=\"Paths\">&nbsp;</TD>"},
  };
  for (const row& r : rows) {
    configure(r.conf);
    served_page page = request_page("/page");
    ASSERT_TRUE(page.found);
    EXPECT_NE(page.body.find(r.cell), std::string::npos) << r.conf;
  }
}

TEST_F(string_lists, an_element_being_added_is_no_value_yet) {
  configure("<root><rule><path>/a</path><speed>5</speed></rule></root>");
  // path@1 is one past the only stored path, so this is the page of a new element. The field is
  // posted without OK, so the enclosing row must not show it.
  std::string form = "/page/rules/rule@0/edit/paths/path@1/edit";
  request_page(form, {{form + "/path", "/typed"}});
  served_page page = request_page("/page");
  EXPECT_NE(page.body.find("data-label=\"Paths\">/a</TD>"), std::string::npos);
  EXPECT_EQ(page.body.find("/typed"), std::string::npos);
}

TEST_F(string_lists, elements_are_edited_on_the_enclosing_elements_page) {
  configure("<root><rule><path>/a</path><speed>5</speed></rule></root>");
  served_page page = request_page("/page/rules/rule@0/edit");
  ASSERT_TRUE(page.found);
  EXPECT_NE(page.body.find("<TITLE>Rules - Edit - /a</TITLE>"), std::string::npos);
  // The $2e is an escaped dot: the button belongs to path@0 and is drawn on the rule's own page.
  EXPECT_NE(page.body.find("NAME=\"/page/rules/rule@0/edit/paths/path@0/path@0$2ebedit\""), std::string::npos);
  std::string form = "/page/rules/rule@0/edit/paths/path@1/edit";
  served_page added = request_page(form, {{form + "/path", "/b"}, {ok(form), "OK"}});
  // OK leads back to the rule's page, and the new string is stored behind /a.
  EXPECT_EQ(added.location, "/page/rules/rule@0/edit");
  EXPECT_EQ(conf("root/rule/path@1"), "/b");
}

}  // namespace
