// Panes: the chosen pane alone is shown, checked and saved, its fields
// stored beside the chooser; the first choice of the two variants; the page
// script's table of rows inside panes.
#include "console/panes.h"

#include "console_page.h"

namespace {

using vorna_test::console_page;

class panes : public console_page {};

// The 'type' chooser has one pane with a count of at most 10, and one with a path and a second
// chooser, 'unit', whose option 'k' opens a third level. Option 'm' has no pane element. Option
// '2' is tagged system='win32', and the tests expect neither a pane nor an OPTION for it.
const char* rotation =
    "<obj class='wautoform' name='f'><children>"
    "<obj class='wmultipane' name='type' fname='Rotation'><options>"
    "<option key='0' value='Off'><pane><children><obj class='wnumber' name='count' max='10'/></children></pane></option>"
    "<option key='1' value='By size'><pane><children><obj class='wtext' name='path'/>"
    "<obj class='wmultipane' name='unit'><options>"
    "<option key='k' value='KB'><pane><children><obj class='wnumber' name='sizek'/></children></pane></option>"
    "<option key='m' value='MB'/>"
    "</options></obj></children></pane></option>"
    "<option key='2' value='Never here' system='win32'><pane/></option>"
    "</options></obj></children></obj>";

TEST_F(panes, only_the_chosen_pane_is_checked_and_saved) {
  describe(rotation);
  set("root/f/type", "0");
  set("root/f/count", "5");
  vorna_widget* page = find("/f");
  ASSERT_NE(page, nullptr);
  auto* chooser = find_as<vorna_wmultipane>("/f/type");
  ASSERT_NE(chooser, nullptr);
  std::vector<std::string> names;
  // A pane is named after its option's key, but its conf_path is the form's own, root/f. That is
  // why count is stored as root/f/count while its form name is /f/type/0Pane/count.
  for (auto& child : chooser->children) names.push_back(child->name + "=" + child->conf_path());
  EXPECT_EQ(names, (std::vector<std::string>{"0Pane=root/f", "1Pane=root/f"}));
  EXPECT_EQ(chooser->selected_pane(), chooser->children[0].get());

  // Both panes get a bad value: 999 is over the maximum of 10 in pane 0, and "abc" is no number in
  // the pane reached through 1 and then k. The post also moves the choice from 0 to 1, so the
  // error found must be that of sizek and not of count.
  page->handle_post(form({{"/f/type", "1"},
                          {"/f/type/0Pane/count", "999"},
                          {"/f/type/1Pane/path", "logs"},
                          {"/f/type/1Pane/unit", "k"},
                          {"/f/type/1Pane/unit/kPane/sizek", "abc"}})
                        .get());
  EXPECT_EQ(chooser->selected_pane(), chooser->children[1].get());
  EXPECT_FALSE(page->validate()) << "the chosen pane's own chosen pane is checked";
  EXPECT_EQ(vorna_widget_find_error(page), find("/f/type/1Pane/unit/kPane/sizek"));

  // This form names the unit alone. The type and path posted before must outlast it, since the
  // save below stores "1" and "logs".
  page->handle_post(form({{"/f/type/1Pane/unit", "m"}}).get());
  // The error left by the first validate is removed by hand. No good value is posted for sizek, so
  // it passes because its pane is no longer chosen.
  find("/f/type/1Pane/unit/kPane/sizek")->clear_error();
  EXPECT_TRUE(page->validate()) << "a field of a pane not chosen blocks nothing";
  page->save_children();
  EXPECT_EQ(stored("root/f/type"), "1");
  EXPECT_EQ(stored("root/f/path"), "logs");
  EXPECT_EQ(stored("root/f/unit"), "m");
  // The form was given 999 for count, so a save that also walked the other pane would overwrite
  // the 5.
  EXPECT_EQ(stored("root/f/count"), "5") << "the other pane's stored value stays";
  EXPECT_FALSE(exists("root/f/sizek"));
}

TEST_F(panes, first_choice_of_the_variants) {
  describe(
      "<obj class='wautoform' name='f'><children>"
      "<obj class='wboolpane' name='$https' testdpath='certificate'><options>"
      "<option key='no' value='HTTP'/><option key='yes' value='HTTPS'/></options></obj>"
      "<obj class='wtripane' name='$protocol' testdpath='port' testdpath2='secureport'><options>"
      "<option key='0' value='HTTP'/><option key='1' value='HTTPS'/><option key='2' value='Both'/></options></obj>"
      "</children></obj>");
  // A certificate gives https "yes". The protocol follows from the ports: 80 alone gives 0, 443
  // alone gives 1, both give 2, and neither falls back to 0. A nullptr means that the value is
  // absent from the configuration.
  struct row {
    const char* certificate;
    const char* port;
    const char* secureport;
    const char* https;
    const char* protocol;
  } rows[] = {
      {nullptr, "80", nullptr, "no", "0"},
      {"c1", nullptr, "443", "yes", "1"},
      {nullptr, "80", "443", "no", "2"},
      {nullptr, nullptr, nullptr, "no", "0"},
  };
  for (const row& r : rows) {
    // All three are removed first, because a nullptr in the row sets nothing. Otherwise c1 of the
    // second row would still be there for the third and turn its "no" into "yes".
    for (const char* name : {"certificate", "port", "secureport"}) reset(std::string("root/f/") + name);
    if (r.certificate) set("root/f/certificate", r.certificate);
    if (r.port) set("root/f/port", r.port);
    if (r.secureport) set("root/f/secureport", r.secureport);
    new_tree();
    std::string label = std::string(r.port ? r.port : "-") + "/" + (r.secureport ? r.secureport : "-");
    // $24 is the escaped "$" (hex 24) that begins both widget names.
    EXPECT_EQ(find("/f/$24https")->value().value_or("-"), r.https) << label;
    EXPECT_EQ(find("/f/$24protocol")->value().value_or("-"), r.protocol) << label;
  }
  // What the form holds counts before what is stored; a choice the user
  // made stays.
  reset("root/f/port");
  set("root/f/secureport", "443");
  // The stored 443 by itself would give 1, as in the second row. The pending 8080 counts as a port
  // too, so the result is 2.
  vorna_console_pending_set("/f/port", "8080");
  new_tree();
  EXPECT_EQ(find("/f/$24protocol")->value().value_or("-"), "2");
  // With both ports present the derived choice would again be 2. The 1 read from the next tree
  // therefore comes from the posted choice, which outlives the tree it was posted to.
  find("/f/$24protocol")->handle_post(form({{"/f/$24protocol", "1"}}).get());
  new_tree();
  EXPECT_EQ(find("/f/$24protocol")->value().value_or("-"), "1");
}

TEST_F(panes, markup_of_a_chooser_and_its_panes) {
  describe(rotation);
  set("root/f/type", "1");
  vorna_widget* chooser = find("/f/type");
  ASSERT_NE(chooser, nullptr);
  std::string page = rendered(chooser);
  // Pane 0 is written out even though the stored type is 1; showing the right pane is left to
  // update() in the browser. The ids are the widget paths with "/" turned into "_".
  std::string expected_head =
      "<DIV CLASS=\"wform_multipane\"><DIV CLASS=\"wform_frame\"><DIV  ID=\"_f_type_Pane\" ><DIV "
      "CLASS=\"wform_item_name\"><LABEL FOR=\"_f_type\" >Rotation</LABEL></DIV><DIV "
      "CLASS=\"wform_item_content\"><SPAN DIR='LTR'><SELECT CLASS=\"wdropdown\" NAME=\"/f/type\"  ID=\"_f_type\"  "
      "onchange=\"update()\"><OPTION VALUE=\"0\">Off </OPTION><OPTION VALUE=\"1\" SELECTED>By size </OPTION>"
      "</SELECT></SPAN></DIV></DIV></DIV><DIV CLASS=\"wform_item_single\"  ID=\"_f_type_0Pane_Pane\" >"
      "<DIV CLASS=\"wform_pane_header\"  ID=\"_f_type_0Pane_Pane_QHeader\" >";
  EXPECT_EQ(page.substr(0, expected_head.size()), expected_head);
  // The header names the option's caption, "By size", and not its key. The text is built through
  // the dictionary and escaped here as well, so the test doesn't depend on the dictionary's
  // wording.
  std::string header = vorna_html_escape(vorna_dico_format("@parameters_for", nullptr, {"By size"}));
  EXPECT_NE(page.find("ID=\"_f_type_1Pane_Pane_QHeader\" >" + header + "</DIV>"), std::string::npos) << page;
  EXPECT_NE(page.find("NAME=\"/f/type/1Pane/path\""), std::string::npos) << page;
  EXPECT_EQ(page.substr(page.size() - 6), "</DIV>");
}

TEST_F(panes, the_page_script_lists_rows_inside_panes) {
  describe(rotation);
  vorna_widget* page = find("/f");
  ASSERT_NE(page, nullptr);
  // A row id is followed by the chooser and key pairs it depends on, the innermost first. The
  // sizek row lists unit "k" and also type "1", so it depends on the outer choice as well. Option
  // 'm' gets a pane row although its description has no pane.
  EXPECT_EQ(vorna_wpane_visibility_list(page),
            "'_f_type_0Pane_Pane', [ '_f_type', '0'], "
            "'_f_type_0Pane_count_Pane', [ '_f_type', '0'], "
            "'_f_type_1Pane_Pane', [ '_f_type', '1'], "
            "'_f_type_1Pane_path_Pane', [ '_f_type', '1'], "
            "'_f_type_1Pane_unit_Pane', [ '_f_type', '1'], "
            "'_f_type_1Pane_unit_kPane_Pane', [ '_f_type_1Pane_unit', 'k', '_f_type', '1'], "
            "'_f_type_1Pane_unit_kPane_sizek_Pane', [ '_f_type_1Pane_unit', 'k', '_f_type', '1'], "
            "'_f_type_1Pane_unit_mPane_Pane', [ '_f_type_1Pane_unit', 'm', '_f_type', '1']");

  std::string html = rendered(page);
  // The page carries the same table inside update(), which the SELECT calls on change. The onload
  // call applies it once before the user has changed anything.
  EXPECT_NE(html.find("function update() { updateItems([" + vorna_wpane_visibility_list(page) + "]); }"),
            std::string::npos);
  EXPECT_NE(html.find("function updateItems(items) {"), std::string::npos);
  EXPECT_NE(html.find("<BODY  DIR='LTR'  onload=\"update()\">"), std::string::npos) << html.substr(0, 3000);
}

}  // namespace

namespace {

// A second fixture class gives the test its own suite name; the setup is that of console_page.
class pane_form : public vorna_test::console_page {};

TEST_F(pane_form, ok_stores_the_chosen_pane_beside_the_chooser) {
  describe(rotation);
  set("root/f/type", "0");
  set("root/f/count", "5");
  vorna_widget* page = find("/f");
  ASSERT_NE(page, nullptr);
  // The name of the OK button contains the console token. The bad count lies in the pane not
  // chosen and must not stop the save, and the blanks around "logs" are gone once it is stored.
  page->handle_post(form({{"/f/" + vorna_console_token() + "bok", "OK"},
                          {"/f/type", "1"},
                          {"/f/type/0Pane/count", "bad"},
                          {"/f/type/1Pane/path", " logs "},
                          {"/f/type/1Pane/unit", "m"}})
                        .get());
  EXPECT_TRUE(page->serve());
  EXPECT_EQ(vorna_widget_find_error(page), nullptr);
  EXPECT_EQ(stored("root/f/type"), "1");
  EXPECT_EQ(stored("root/f/path"), "logs");
  EXPECT_EQ(stored("root/f/count"), "5");
  std::string text;
  EXPECT_FALSE(vorna_console_pending_get("/f/type", &text)) << "OK forgets what the form held";
}

}  // namespace
