// Lists of configuration elements served as console pages: rows, the
// element pages, adding, editing, deleting and moving elements, duplicate
// keys and the defaults of new elements.
#include "console/lists.h"

#include <gtest/gtest.h>

#include "console/page_fixture.h"

namespace {

using vorna_test::occurrences;
using vorna_test::served_page;

// aliases has a form of its own for new elements under add, with a version field that the edit
// form lacks and init defaults that depend on it. virtual is the list key in both forms. plain has
// no element name, ifaces chooses its fields by pane and fixed is read-only.
constexpr const char* aliases_ui = R"(<root><children>
<obj class="wautoform" name="page" dpath="" fname="Page">
 <children>
  <obj class="wlist" name="aliases" dpath="" single="alias" fname="Aliases" ordered="yes">
   <elements>
    <children>
     <obj class="wtext" name="virtual" fname="Virtual" listkey="yes"/>
     <obj class="wtext" name="real" fname="Real" notempty="no"/>
     <obj class="wtext" name="$secret" fname="Secret" default="unseen"/>
     <obj class="wtext" name="note" fname="Note" listable="no" default="unlisted"/>
    </children>
    <add>
     <children>
      <obj class="wtext" name="virtual" fname="Virtual" listkey="yes"/>
      <obj class="wtext" name="real" fname="Real" notempty="no"/>
      <obj class="wtext" name="version" fname="Version" notempty="no"/>
     </children>
     <init dpath="kind" value="plain"/>
     <init dpath="modern" value="yes" if="version" geq="2.0"/>
     <init dpath="legacy" value="yes" if="version" eq="1"/>
     <init dpath="tags/tag@-" value="first"/>
     <init dpath="tags/tag@-" value="second"/>
     <init dpath="never" value="yes" system="win32"/>
    </add>
   </elements>
  </obj>
  <obj class="wlist" name="plain" dpath="plain" humanidindex="1" fname="Plain">
   <elements><children>
    <obj class="wtext" name="a" fname="A"/><obj class="wtext" name="b" fname="B"/>
   </children></elements>
  </obj>
  <obj class="wlist" name="ifaces" dpath="ifaces" single="i" fname="Interfaces">
   <elements><children>
    <obj class="wmultipane" name="kind" fname="Kind"><options>
     <option key="0" value="Local"><pane><children><obj class="wtext" name="file" fname="File"/></children></pane></option>
     <option key="1" value="Remote"><pane><children><obj class="wtext" name="addr" fname="Address"/></children></pane></option>
    </options></obj>
   </children></elements>
  </obj>
  <obj class="wlist" name="fixed" dpath="fixed" single="x" readonly="yes" fname="Fixed">
   <elements><children><obj class="wtext" name="v" fname="V"/></children></elements>
  </obj>
 </children>
</obj>
</children></root>)";

// The real path is derived from the virtual one, /srv/a for /a, so a test can tell whether an
// element was moved or kept as a whole.
std::string aliases(const std::vector<std::string>& virtuals, const std::string& more = "") {
  std::string xml = "<root>";
  for (const std::string& v : virtuals) xml += "<alias><virtual>" + v + "</virtual><real>/srv" + v + "</real></alias>";
  return xml + more + "</root>";
}

class lists : public vorna_test::console_page_test {
 protected:
  void SetUp() override {
    console_page_test::SetUp();
    describe(aliases_ui);
  }

  // Reads the configuration rather than a page, up to the first index without an element. An alias
  // without a virtual path appears as (none).
  std::vector<std::string> stored_virtuals() {
    std::vector<std::string> out;
    for (uint32_t i = 0; vorna_conf_exists(&vorna_console_conf, ("root/alias@" + std::to_string(i)).c_str()); ++i)
      out.push_back(conf(("root/alias@" + std::to_string(i) + "/virtual").c_str()));
    return out;
  }
};

// The other lists of the page are empty here, so the odd and even rows counted below belong to the
// aliases.
TEST_F(lists, rows_name_elements_and_alternate) {
  configure(aliases({"/a", "/b", "/c"}));
  served_page page = request_page("/page");
  ASSERT_TRUE(page.found);
  EXPECT_EQ(occurrences(page.body, "<TR CLASS=\"wlist_item_odd\">"), 2u) << "rows 0 and 2 of the aliases";
  EXPECT_EQ(occurrences(page.body, "<TR CLASS=\"wlist_item_even\">"), 1u);
  EXPECT_NE(page.body.find("data-label=\"Virtual\">/b</TD><TD CLASS=\"wlist_item_content\" data-label=\"Real\">/srv/b"),
            std::string::npos);
  for (const char* name : {"/page/aliases/alias@1/alias@1$2ebedit", "/page/aliases/alias@1/alias@1$2ebdel",
                           "/page/aliases/alias@1/alias@1$2ebup", "/page/aliases/alias@1/alias@1$2ebdown",
                           "/page/aliases/aliases$2ebadd"})
    EXPECT_NE(page.body.find(std::string("NAME=\"") + name + "\""), std::string::npos) << name;
  EXPECT_NE(page.body.find("TITLE=\"Make Last\""), std::string::npos) << "the first row's up button";
  EXPECT_NE(page.body.find("TITLE=\"Make First\""), std::string::npos) << "the last row's down button";
  EXPECT_EQ(page.body.find("alias@3$2eb"), std::string::npos) << "the template has no row";
  EXPECT_EQ(page.body.find("unseen"), std::string::npos) << "a field named with '$' is never listed";
  EXPECT_EQ(page.body.find("Secret"), std::string::npos);
  EXPECT_EQ(page.body.find("unlisted"), std::string::npos) << "listable=no";
  EXPECT_EQ(page.body.find("NAME=\"/page/bcancel\""), std::string::npos) << "a page holding a list has no Cancel";
}

TEST_F(lists, empty_lists_span_the_template_columns) {
  configure("<root/>");
  served_page page = request_page("/page");
  // The add form's three fields, edit, delete, and in the ordered list up
  // and down.
  EXPECT_NE(page.body.find("<TR><TD CLASS=\"wlist_none\" COLSPAN=\"7\">Empty</TD></TR>"), std::string::npos);
  // The plain list is not ordered: two fields, edit and delete make 4, without the two move
  // columns.
  EXPECT_NE(page.body.find("<TR><TD CLASS=\"wlist_none\" COLSPAN=\"4\">Empty</TD></TR>"), std::string::npos);
  EXPECT_NE(page.body.find("<TD CLASS=\"wlist_footer\" COLSPAN=7>"), std::string::npos);
}

// Text is escaped once, at output. The tab is set after the configuration is loaded, as the alias
// must exist first, and its line break has to reach the cell as markup, not as escaped text.
TEST_F(lists, values_are_escaped_and_tabs_break_lines) {
  configure("<root><alias><virtual>/a&amp;b</virtual></alias></root>");
  ASSERT_EQ(vorna_conf_set(&vorna_console_conf, "root/alias/real", "x\ty", 1, 0), 1);
  served_page page = request_page("/page");
  EXPECT_NE(page.body.find(">/a&amp;b</TD>"), std::string::npos);
  EXPECT_NE(page.body.find(">x<BR/>y</TD>"), std::string::npos);
  served_page question = request_page("/page/aliases/alias@0/del");
  EXPECT_NE(question.body.find("<DIV CLASS=\"wquestion\">Delete /a&amp;b?</DIV>"), std::string::npos)
      << "the element's name is escaped once";
}

// The new index follows the last existing element: with an empty alias in the middle the next one
// is 3, not 1. The answer is a redirect to the add form under that index.
TEST_F(lists, add_leads_to_the_first_free_index) {
  struct row {
    std::string conf;
    const char* location;
  } rows[] = {
      {aliases({"/a", "/b"}), "/page/aliases/alias@2/edit"},
      // An element without fields still exists.
      {"<root><alias><virtual>/a</virtual></alias><alias/><alias><virtual>/c</virtual></alias></root>",
       "/page/aliases/alias@3/edit"},
      {"<root/>", "/page/aliases/alias@0/edit"},
  };
  for (const row& r : rows) {
    configure(r.conf);
    served_page page = request_page("/page", {{"/page/aliases/aliases$2ebadd", "Add"}});
    EXPECT_EQ(page.location, r.location) << r.conf;
  }
}

// The posted blanks around /x are cut. real was not posted and keeps its value, and the init
// defaults do not apply, because the element existed before.
TEST_F(lists, edit_stores_the_element_and_returns_to_the_list) {
  configure(aliases({"/a", "/b"}));
  served_page form = request_page("/page/aliases/alias@1/edit");
  ASSERT_TRUE(form.found);
  // The title names the element by its first field, since this list sets no humanidindex.
  EXPECT_NE(form.body.find("<TITLE>Aliases - Edit - /b</TITLE>"), std::string::npos);
  served_page done = request_page("/page/aliases/alias@1/edit", {{"/page/aliases/alias@1/edit/virtual", " /x "},
                                                           {"/page/aliases/alias@1/edit/$secret", "kept out"},
                                                           {ok("/page/aliases/alias@1/edit"), "OK"}});
  EXPECT_EQ(done.location, "/page");
  EXPECT_EQ(stored_virtuals(), (std::vector<std::string>{"/a", "/x"}));
  EXPECT_EQ(conf("root/alias@1/real"), "/srv/b");
  EXPECT_EQ(vorna_conf_exists(&vorna_console_conf, "root/alias@1/kind"), 0) << "defaults only for new elements";
  // Searching the written file catches the posted value under whatever path it might have been
  // stored.
  vorna_conf_save_file(&vorna_console_conf);
  EXPECT_EQ(content("vorna.conf").find("kept out"), std::string::npos) << "a '$' field is never stored";
}

// The version comparison goes by text: 3.5 is past 2.0, but 10 sorts before it, since 1 comes
// before 2, and gets no modern setting. legacy needs exactly 1, and an empty version meets neither
// condition.
TEST_F(lists, new_elements_get_their_defaults) {
  struct row {
    const char* version;
    const char* modern;
    const char* legacy;
  } rows[] = {
      {"2.0", "yes", "(none)"}, {"3.5", "yes", "(none)"}, {"10", "(none)", "(none)"},
      {"1", "(none)", "yes"},   {"", "(none)", "(none)"},
  };
  for (const row& r : rows) {
    configure(aliases({"/a"}));
    // Index 1 lies one past the single alias, so this page is the add form with its own fields.
    served_page form = request_page("/page/aliases/alias@1/edit");
    EXPECT_NE(form.body.find("<TITLE>Aliases - Add</TITLE>"), std::string::npos);
    EXPECT_NE(form.body.find("/page/aliases/alias@1/edit/version"), std::string::npos) << "the add form's fields";
    served_page done = request_page("/page/aliases/alias@1/edit", {{"/page/aliases/alias@1/edit/virtual", "/n"},
                                                             {"/page/aliases/alias@1/edit/version", r.version},
                                                             {ok("/page/aliases/alias@1/edit"), "OK"}});
    EXPECT_EQ(done.location, "/page") << r.version;
    EXPECT_EQ(conf("root/alias@1/virtual"), "/n");
    EXPECT_EQ(conf("root/alias@1/kind"), "plain");
    EXPECT_EQ(conf("root/alias@1/modern"), r.modern) << "version " << r.version;
    EXPECT_EQ(conf("root/alias@1/legacy"), r.legacy) << "version " << r.version;
    // The two tags end up at index 0 and 1 in the order of the page description; a fixed index
    // would let the second replace the first.
    EXPECT_EQ(conf("root/alias@1/tags/tag@0"), "first");
    EXPECT_EQ(conf("root/alias@1/tags/tag@1"), "second") << "'@-' appends";
    EXPECT_EQ(conf("root/alias@1/never"), "(none)") << "a default whose condition fails";
    EXPECT_EQ(conf("root/alias@0/kind"), "(none)");
  }
}

// listkey makes virtual unique among the elements. The element being edited is left out of the
// comparison; otherwise saving alias@1 with its own /b would be refused.
TEST_F(lists, duplicate_keys_are_refused) {
  struct row {
    const char* page;
    const char* value;
    bool refused;
  } rows[] = {
      {"/page/aliases/alias@1/edit", "/a", true},   // another element's key
      {"/page/aliases/alias@1/edit", "/b", false},  // the element's own key
      {"/page/aliases/alias@2/edit", "/b", true},   // a new element
      {"/page/aliases/alias@2/edit", "/z", false},
  };
  for (const row& r : rows) {
    // Loaded anew for each row, because an accepted row changes the stored aliases that the next
    // one is compared with.
    configure(aliases({"/a", "/b"}));
    std::string page_path = r.page;
    served_page done =
        request_page(page_path, {{page_path + "/virtual", r.value}, {page_path + "/real", "/r"}, {ok(page_path), "OK"}});
    std::string label = page_path + " " + r.value;
    // A refusal means no redirect, the form again with the error, and nothing stored. Success
    // shows as the redirect to the list's page.
    if (r.refused) {
      EXPECT_TRUE(done.location.empty()) << label;
      EXPECT_NE(done.body.find("wform_error"), std::string::npos) << label;
      EXPECT_NE(done.body.find("Duplicated item"), std::string::npos) << label;
      EXPECT_EQ(stored_virtuals(), (std::vector<std::string>{"/a", "/b"})) << label;
    } else {
      EXPECT_EQ(done.location, "/page") << label;
      EXPECT_EQ(conf((page_path.find("@2") != std::string::npos ? "root/alias@2/real" : "root/alias@1/real")),
                "/r")
          << label;
    }
  }
}

// A pending element is no rival for a key. The value typed for alias@2 was not stored, so alias@0
// may take it, and the result still has two aliases because the abandoned one was not saved along.
TEST_F(lists, an_abandoned_new_element_is_no_duplicate) {
  configure(aliases({"/a", "/b"}));
  // Typed into the add form and left without OK or Cancel: pending only.
  request_page("/page/aliases/alias@2/edit", {{"/page/aliases/alias@2/edit/virtual", "/typed"}});
  served_page done = request_page("/page/aliases/alias@0/edit", {{"/page/aliases/alias@0/edit/virtual", "/typed"},
                                                           {ok("/page/aliases/alias@0/edit"), "OK"}});
  EXPECT_EQ(done.location, "/page");
  EXPECT_EQ(stored_virtuals(), (std::vector<std::string>{"/typed", "/b"}));
}

// A list within the elements of another. Both have an empty dpath, so a header lies directly in
// its rule, at root/rule@0/header@0, while the URL contains the list names and an edit step for
// each level.
constexpr const char* rules_ui = R"(<root><children>
<obj class="wautoform" name="page" dpath="" fname="Page">
 <children>
  <obj class="wlist" name="rules" dpath="" single="rule" fname="Rules">
   <elements><children>
    <obj class="wvpath" name="path" fname="Path"/>
    <obj class="wlist" name="headers" dpath="" single="header" fname="Headers">
     <elements><children>
      <obj class="wheadername" name="name" fname="Header name"/>
     </children></elements>
    </obj>
   </children></elements>
  </obj>
 </children>
</obj>
</children></root>)";

// The rows were shown (and the page posted) while the elements did not
// exist yet; once added through their own pages, the page holding the list
// and the element's page still save: validation reads what is stored now.
TEST_F(lists, elements_shown_before_they_were_added_validate_their_stored_values) {
  describe(rules_ui);
  configure("<root/>");
  const std::string rule = "/page/rules/rule@0/edit";
  const std::string header = rule + "/headers/header@0/edit";
  request_page("/page", {{"/page/rules/rules.badd", "Add"}});
  // The path travels with the nested Add button. The rule page must hold on to it until its own
  // OK, which is posted below without the path.
  request_page(rule, {{rule + "/path", "/app"}, {rule + "/headers/headers.badd", "Add"}});
  served_page header_saved = request_page(header, {{header + "/name", "X-Extra"}, {ok(header), "OK"}});
  // After saving, the way back leads to the page that holds the list, here the rule's edit page
  // and not the outermost one.
  EXPECT_EQ(header_saved.location, rule) << header_saved.body;
  served_page rule_saved = request_page(rule, {{ok(rule), "OK"}});
  EXPECT_EQ(rule_saved.location, "/page") << rule_saved.body;
  EXPECT_EQ(conf("root/rule@0/path"), "/app");
  EXPECT_EQ(conf("root/rule@0/header@0/name"), "X-Extra");
  served_page page_saved = request_page("/page", {{ok("/page"), "OK"}});
  EXPECT_EQ(page_saved.body.find("wform_error"), std::string::npos) << page_saved.body;
  EXPECT_FALSE(page_saved.location.empty());
}

// Finding bob proves that the row was written, so the missing digest is not just a missing row.
// The edit page is checked as well, since it shows the same stored element.
TEST_F(lists, rows_never_show_a_password_digest) {
  describe(R"(<root><children><obj class="wautoform" name="page" dpath="" fname="Page"><children>
  <obj class="wlist" name="users" dpath="" single="user" fname="Users"><elements><children>
   <obj class="wtext" name="name" fname="Name"/>
   <obj class="wpassword" name="password" fname="Password" dlogin="name"/>
  </children></elements></obj>
  </children></obj></children></root>)");
  configure("<root><user><name>bob</name><password>0123456789abcdef0123456789abcdef</password></user></root>");
  served_page shown = request_page("/page");
  EXPECT_NE(shown.body.find(">bob</TD>"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("0123456789abcdef"), std::string::npos) << shown.body;
  EXPECT_EQ(request_page("/page/users/user@0/edit").body.find("0123456789abcdef"), std::string::npos);
}

// Deletion takes two steps: the row's button redirects to the question page, and the element goes
// with that page's OK. OK and Cancel both return to /page, so the stored list is what tells them
// apart.
TEST_F(lists, delete_asks_then_removes) {
  configure(aliases({"/a", "/b", "/c"}));
  // Browsers post the click position of an image button under its name with .x appended, so the
  // button must be recognised with this ending.
  served_page row_button = request_page("/page", {{"/page/aliases/alias@0/alias@0$2ebdel.x", "1"}});
  EXPECT_EQ(row_button.location, "/page/aliases/alias@0/del");
  served_page question = request_page("/page/aliases/alias@0/del");
  ASSERT_TRUE(question.found);
  EXPECT_NE(question.body.find("<TITLE>Delete - Aliases</TITLE>"), std::string::npos);
  EXPECT_NE(question.body.find("Delete /a?"), std::string::npos);
  served_page cancelled = request_page("/page/aliases/alias@0/del", {{"/page/aliases/alias@0/del/bcancel", "Cancel"}});
  EXPECT_EQ(cancelled.location, "/page");
  EXPECT_EQ(stored_virtuals(), (std::vector<std::string>{"/a", "/b", "/c"}));
  served_page done = request_page("/page/aliases/alias@0/del", {{ok("/page/aliases/alias@0/del"), "OK"}});
  EXPECT_EQ(done.location, "/page");
  EXPECT_EQ(stored_virtuals(), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_TRUE(vorna_console_conf.change_notified) << "a deletion needs a restart";
}

TEST_F(lists, edit_button_leads_to_the_edit_page) {
  configure(aliases({"/a"}));
  served_page page = request_page("/page", {{"/page/aliases/alias@0/alias@0$2ebedit.x", "3"}});
  EXPECT_EQ(page.location, "/page/aliases/alias@0/edit");
}

// Up on index 0 moves the element behind the others: a b c becomes b c a. Down on index 2 does the
// reverse and gives c a b. Otherwise neighbours swap places, so up on 1 and down on 0 give the
// same order.
TEST_F(lists, ordered_lists_move_elements) {
  struct row {
    uint32_t index;
    const char* button;
    std::vector<std::string> after;
  } rows[] = {
      {0, "bup", {"/b", "/c", "/a"}},    // make last
      {2, "bdown", {"/c", "/a", "/b"}},  // make first
      {1, "bup", {"/b", "/a", "/c"}},
      {1, "bdown", {"/a", "/c", "/b"}},
      {0, "bdown", {"/b", "/a", "/c"}},
      {2, "bup", {"/a", "/c", "/b"}},
  };
  for (const row& r : rows) {
    configure(aliases({"/a", "/b", "/c"}));
    std::string item = "alias@" + std::to_string(r.index);
    std::string button = "/page/aliases/" + item + "/" + item + "$2e" + r.button + ".x";
    served_page page = request_page("/page", {{button, "1"}});
    EXPECT_EQ(page.location, "/page") << button;
    EXPECT_EQ(stored_virtuals(), r.after) << button;
    // The real path must go with the virtual one: after up on index 0, /b is first and has to
    // bring /srv/b.
    EXPECT_EQ(conf(("root/alias@" + std::to_string(r.index) + "/real").c_str()),
              "/srv" + r.after[r.index]) << "elements move whole";
  }
}

// The first request shows alias 0 while it is still /a. After the swap the same URL stands for /b,
// so values kept from before the move have to be dropped.
TEST_F(lists, moves_forget_what_the_rows_showed) {
  configure(aliases({"/a", "/b"}));
  request_page("/page/aliases/alias@0/edit");
  request_page("/page", {{"/page/aliases/alias@0/alias@0$2ebdown.x", "1"}});
  served_page form = request_page("/page/aliases/alias@0/edit");
  EXPECT_NE(form.body.find("VALUE=\"/b\""), std::string::npos) << "the page shows the element now at index 0";
}

// A single element has nowhere to move, so the move columns go as well: virtual, real, edit and
// delete make 4.
TEST_F(lists, one_element_lists_have_no_move_buttons) {
  configure(aliases({"/a"}));
  served_page page = request_page("/page");
  EXPECT_EQ(page.body.find("$2ebup"), std::string::npos);
  EXPECT_EQ(page.body.find("$2ebdown"), std::string::npos);
  EXPECT_NE(page.body.find("<TD CLASS=\"wlist_footer\" COLSPAN=4>"), std::string::npos);
}

// Without single the elements are repetitions of the list's own path, and the URL part is just the
// index, such as @1. The title reads two rather than 2 because humanidindex counts from 0 and
// picks the field b.
TEST_F(lists, lists_without_an_element_name_index_their_own_path) {
  configure("<root><plain><a>1</a><b>one</b></plain><plain><a>2</a><b>two</b></plain></root>");
  served_page page = request_page("/page");
  EXPECT_NE(page.body.find("NAME=\"/page/plain/@1/@1$2ebedit\""), std::string::npos);
  served_page form = request_page("/page/plain/@1/edit");
  ASSERT_TRUE(form.found);
  EXPECT_NE(form.body.find("<TITLE>Plain - Edit - two</TITLE>"), std::string::npos) << "humanidindex 1";
  served_page added = request_page("/page", {{"/page/plain/plain$2ebadd", "Add"}});
  EXPECT_EQ(added.location, "/page/plain/@2/edit");
}

// Kind 1 selects the Remote pane. Both file and addr are stored, so the file's value is missing
// because of the chosen pane and not for lack of a value.
TEST_F(lists, rows_show_the_chosen_panes_fields) {
  configure("<root><ifaces><i><kind>1</kind><file>/x</file><addr>10.0.0.1</addr></i></ifaces></root>");
  served_page page = request_page("/page");
  EXPECT_NE(page.body.find("<TD CLASS=\"wlist_item_content\" data-label=\"Kind\">Remote</TD><TD "
                           "CLASS=\"wlist_item_content\" data-label=\"Address\">10.0.0.1</TD>"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("/x"), std::string::npos) << "the other pane's field";
}

// Leaving out the buttons is not enough, as a post can name them anyway. The test sends Add and
// Delete to the page and then tries the element pages, which must not be found, neither for the
// existing element nor for a new one at index 1.
TEST_F(lists, read_only_lists_take_no_posts) {
  configure("<root><fixed><x><v>one</v></x></fixed></root>");
  served_page page = request_page("/page");
  EXPECT_NE(page.body.find(">one</TD>"), std::string::npos);
  EXPECT_EQ(page.body.find("fixed$2ebadd"), std::string::npos) << "no Add row";
  served_page add = request_page("/page", {{"/page/fixed/fixed$2ebadd", "Add"}});
  EXPECT_TRUE(add.location.empty());
  served_page removal = request_page("/page", {{"/page/fixed/x@0/x@0$2ebdel.x", "1"}});
  EXPECT_TRUE(removal.location.empty());
  EXPECT_FALSE(request_page("/page/fixed/x@0/del", {{ok("/page/fixed/x@0/del"), "OK"}}).found);
  EXPECT_FALSE(request_page("/page/fixed/x@1/edit", {{"/page/fixed/x@1/edit/v", "two"}, {ok("/page/fixed/x@1/edit"), "OK"}})
                   .found);
  // Checked after the four attempts: x keeps its value and no second element was added.
  EXPECT_EQ(conf("root/fixed/x/v"), "one");
  EXPECT_EQ(conf("root/fixed/x@1/v"), "(none)");
}

}  // namespace
