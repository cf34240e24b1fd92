/*
 * Checks how users and groups of a host are selected, and how references to them follow a rename
 * or a deletion. The tests share one host configuration, loaded afresh before each of them. Some
 * serve pages with posted fields and read back the HTML or the stored entries, others call the
 * reference functions directly. Users and groups are separate kinds throughout, so a name is
 * compared only within its own kind.
 */
#include "console/users.h"

#include "console/widget_fixture.h"

namespace {

using vorna_test::widget_test;

// The groups are G1, G2, G3 and ann, at group@0 to group@3. G2 holds G1, which makes G2 a
// forbidden member of G1. The name ann belongs to both a user and a group, so that mixing up the
// kinds shows. Rule 0 allows user ann twice in a row, which catches a removal that skips the
// neighbour. The space in "bob smith" and the dot in "c.d" need escaping in field names.
constexpr const char* host_conf =
    "<root><server><host>"
    "<users><user><name>ann</name></user><user><name>bob smith</name></user><user><name>c.d</name></user></users>"
    "<groups>"
    "<group><name>G1</name><members><user>ann</user><group>G3</group></members></group>"
    "<group><name>G2</name><members><group>G1</group><group>G3</group></members></group>"
    "<group><name>G3</name><members><user>bob smith</user></members></group>"
    "<group><name>ann</name><members><group>G3</group><user>ann</user></members></group>"
    "</groups>"
    "<ac><rules>"
    "<rule><allow><user>ann</user><user>ann</user><group>ann</group><user>c.d</user></allow>"
    "<deny><user>bob smith</user><user>ann</user></deny></rule>"
    "<rule><allow><group>G3</group></allow></rule>"
    "</rules></ac>"
    "</host></server></root>";

// The members of group G1 and the allowed of rule 0, each in a form.
constexpr const char* user_pages =
    "<root><children>"
    "<obj class='wautoform' name='g' dpath='server/host@0/groups/group@0'><children>"
    "<obj class='wtext' name='name'/><obj class='wusergroup' name='members' groupname='name'/>"
    "</children></obj>"
    "<obj class='wautoform' name='r' dpath='server/host@0/ac/rules/rule@0'><children>"
    "<obj class='wusergroup' name='allow'/>"
    "</children></obj>"
    "<obj class='wautoform' name='outside' dpath='console'><children><obj class='wusergroup' "
    "name='m'/></children></obj>"
    "</children></root>";

class users : public widget_test {
 protected:
  void SetUp() override {
    widget_test::SetUp();
    configure(host_conf);
  }
  // The OK button's name begins with the console's token, while Cancel is posted as plain bcancel.
  // The tests put the page's path in front.
  std::string ok() { return vorna_console_token() + "bok"; }
};

// A box is named after the field, the kind and the escaped name, so user ann and group ann get
// separate boxes. Users ann and c.d and group ann are allowed by rule 0 and therefore ticked. In
// the rows for bob smith and G2, ID follows the name directly, which shows that they are not
// ticked.
TEST_F(users, boxes_for_every_user_and_group_of_the_host) {
  serve(user_pages, "/r");
  std::string form = page();
  for (const std::string& expected : std::vector<std::string>{
           "<INPUT TYPE=\"HIDDEN\" NAME=\".submitted\" VALUE=\"yes\"/><DIV CLASS=\"wusergroup_frame\">",
           "<DIV CLASS=\"wusergroup_item_user\"><INPUT CLASS=\"wcheckbox\" TYPE=\"CHECKBOX\" "
           "NAME=\"/r/allow_user_ann\"  CHECKED  ID=\"_r_allow_ann\" /><LABEL  FOR=\"_r_allow_ann\" /><IMG "
           "SRC=\"/rsrc/suser.gif\"/>ann</LABEL></DIV>",
           "NAME=\"/r/allow_user_bob$20smith\"  ID=\"_r_allow_bob$20smith\" />",
           "NAME=\"/r/allow_user_c$2ed\"  CHECKED ",
           "NAME=\"/r/allow_group_ann\"  CHECKED ",
           "NAME=\"/r/allow_group_G2\"  ID=",
           "<IMG SRC=\"/rsrc/sgroup.gif\"/>G1</LABEL>",
       })
    EXPECT_NE(form.find(expected), std::string::npos) << expected << "\n" << form;
  EXPECT_LT(form.find("allow_user_c$2ed"), form.find("allow_group_G1")) << "users first";
}

TEST_F(users, a_host_without_users_and_groups_says_so) {
  configure("<root><server><host/></server></root>");
  serve(user_pages, "/r");
  EXPECT_NE(page().find("<DIV CLASS=\"wusergroup_frame\"><DIV CLASS=\"wusergroup_item_empty\">No users or groups"),
            std::string::npos)
      << page();
  serve(user_pages, "/outside");
  EXPECT_NE(page().find("wusergroup_item_empty"), std::string::npos) << "outside a host nothing is offered";
}

TEST_F(users, members_of_a_group_make_no_circle) {
  vorna_widget* members = nullptr;
  tree(user_pages, request());
  // Finding the widget by its path also loads it, so the own group and the candidates can be read
  // without serving the page.
  members = at("/g/members");
  ASSERT_NE(members, nullptr);
  auto* editor = static_cast<vorna_wusergroup*>(members);
  // The own group comes from the field that groupname points to, here the sibling "name", whose
  // stored value is G1.
  EXPECT_EQ(editor->own_group.value_or(""), "G1");
  EXPECT_EQ(editor->candidates("group"), (std::vector<std::string>{"G3", "ann"}))
      << "G1 itself and G2, which holds G1, are not offered";
  EXPECT_EQ(editor->candidates("user"), (std::vector<std::string>{"ann", "bob smith", "c.d"}));
  // The stored value lists users before groups, separated by spaces.
  EXPECT_EQ(editor->stored_value().value_or("-"), "ann G3");
}

// The rows build on each other, because the configuration is not reset between them. The cancelled
// second row therefore expects what the first one stored, and the last row clears what the third
// one stored.
TEST_F(users, the_selection_is_stored_with_ok_only) {
  struct row {
    std::vector<std::string> ticked;
    bool confirm;
    std::vector<std::string> users, groups;
  } rows[] = {
      // Unticking the first of three leaves the other two, numbered from 0.
      {{"/r/allow_user_c$2ed", "/r/allow_group_ann"}, true, {"c.d"}, {"ann"}},
      {{"/r/allow_user_bob$20smith", "/r/allow_user_ann", "/r/allow_group_G3"}, false, {"c.d"}, {"ann"}},
      {{"/r/allow_user_bob$20smith", "/r/allow_user_ann", "/r/allow_group_G3"}, true, {"ann", "bob smith"}, {"G3"}},
      {{}, true, {}, {}},
  };
  for (const row& r : rows) {
    // Browsers send nothing for an unticked box. The hidden .submitted field is posted along with
    // the boxes, so that the last row, with no box at all, still counts as a selection and empties
    // both lists.
    std::vector<std::pair<std::string, std::string>> posted{{".submitted", "yes"}};
    for (const std::string& box : r.ticked) posted.push_back({box, "on"});
    posted.push_back(r.confirm ? std::pair<std::string, std::string>{"/r/" + ok(), "OK"}
                               : std::pair<std::string, std::string>{"/r/bcancel", "Cancel"});
    serve(user_pages, "/r", posted);
    EXPECT_EQ(status(), 302u);
    // Reading stops at the first missing index, so a gap in the numbering would fail here: c.d has
    // to move from user@2 to user@0. The third row posts bob smith before ann but expects ann
    // first, the order of the host's user list.
    EXPECT_EQ(entries("root/server/host@0/ac/rules/rule@0/allow", "user"), r.users);
    EXPECT_EQ(entries("root/server/host@0/ac/rules/rule@0/allow", "group"), r.groups);
  }
}

// References are rewritten in group members and in both the allow and deny parts of a rule. The
// two entries for ann each become anna and keep their places.
TEST_F(users, renaming_rewrites_the_references_of_its_kind) {
  vorna_users_rename_references("root/server/host@0", "user", "ann", "anna");
  std::string host = "root/server/host@0";
  EXPECT_EQ(entries(host + "/groups/group@0/members", "user"), (std::vector<std::string>{"anna"}));
  EXPECT_EQ(entries(host + "/groups/group@3/members", "user"), (std::vector<std::string>{"anna"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "user"), (std::vector<std::string>{"anna", "anna", "c.d"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/deny", "user"), (std::vector<std::string>{"bob smith", "anna"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "group"), (std::vector<std::string>{"ann"}))
      << "a group of the same name is another thing";
  EXPECT_EQ(conf(host + "/groups/group@3/name"), "ann") << "the group's own name is not a reference";
}

TEST_F(users, deleting_removes_every_reference_of_its_kind) {
  std::string host = "root/server/host@0";
  // Removing user@0 moves the second ann from user@1 to user@0, so a walk that stepped on to index
  // 1 after the removal would miss it.
  vorna_users_remove_references(host, "user", "ann");
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "user"), (std::vector<std::string>{"c.d"}))
      << "two references side by side both go";
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/deny", "user"), (std::vector<std::string>{"bob smith"}));
  EXPECT_EQ(entries(host + "/groups/group@0/members", "user"), (std::vector<std::string>{}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "group"), (std::vector<std::string>{"ann"}));
  vorna_users_remove_references(host, "group", "G3");
  // G2 loses only G3 and keeps G1, while the lists that held nothing but G3 end up empty.
  EXPECT_EQ(entries(host + "/groups/group@1/members", "group"), (std::vector<std::string>{"G1"}));
  EXPECT_EQ(entries(host + "/groups/group@3/members", "group"), (std::vector<std::string>{}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@1/allow", "group"), (std::vector<std::string>{}));
}

// The lists name their own classes for the edit and delete pages. The tests below go through these
// pages, so they cover the reference updates as a consequence of OK, not of a direct call.
constexpr const char* list_pages =
    "<root><children>"
    "<obj class='wlist' name='users' dpath='server/host@0/users' single='user'>"
    "<elements editclass='wuserlistitemautoform' delclass='wuserdellistitemform'><children>"
    "<obj class='wtext' name='name'/></children></elements></obj>"
    "<obj class='wlist' name='groups' dpath='server/host@0/groups' single='group'>"
    "<elements editclass='wgrouplistitemautoform' delclass='wgroupdellistitemform'><children>"
    "<obj class='wtext' name='name'/></children></elements></obj>"
    "</children></root>";

TEST_F(users, a_renamed_user_is_followed_by_its_references) {
  std::string host = "root/server/host@0";
  serve(list_pages, "/users/user@0/edit", {{"/users/user@0/edit/name", "anna"}, {"/users/user@0/edit/bcancel", "x"}});
  EXPECT_EQ(conf(host + "/users/user@0/name"), "ann") << "Cancel renames nothing";
  // A rule page holds a selection with the old name, not yet saved.
  vorna_console_pending_set("/r/allow/user", "ann\nc.d");
  vorna_console_pending_set("/g/members/user", "bob smith");
  serve(list_pages, "/users/user@0/edit", {{"/users/user@0/edit/name", "anna"}, {"/users/user@0/edit/" + ok(), "OK"}});
  EXPECT_EQ(status(), 302u);
  EXPECT_EQ(conf(host + "/users/user@0/name"), "anna");
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "user"), (std::vector<std::string>{"anna", "anna", "c.d"}));
  EXPECT_EQ(entries(host + "/groups/group@0/members", "user"), (std::vector<std::string>{"anna"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "group"), (std::vector<std::string>{"ann"}));
  std::string held;
  EXPECT_FALSE(vorna_console_pending_get("/r/allow/user", &held)) << "it would store the old name back";
  EXPECT_TRUE(vorna_console_pending_get("/g/members/user", &held)) << "a selection without the old name stays";

  // group@2 is G3. Its members stay as they are, and the groups and rules that name it must now
  // say G9.
  serve(list_pages, "/groups/group@2/edit",
        {{"/groups/group@2/edit/name", "G9"}, {"/groups/group@2/edit/" + ok(), "OK"}});
  EXPECT_EQ(entries(host + "/groups/group@0/members", "group"), (std::vector<std::string>{"G9"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@1/allow", "group"), (std::vector<std::string>{"G9"}));
}

TEST_F(users, a_deleted_group_leaves_no_reference) {
  std::string host = "root/server/host@0";
  // Deleting G3 at group@2 shifts the group ann from group@3 to group@2, so later paths must use
  // the new numbering.
  serve(list_pages, "/groups/group@2/del", {{"/groups/group@2/del/" + ok(), "OK"}});
  EXPECT_EQ(status(), 302u);
  EXPECT_EQ(entries(host + "/groups/group@1/members", "group"), (std::vector<std::string>{"G1"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@1/allow", "group"), (std::vector<std::string>{}));
  EXPECT_EQ(conf(host + "/groups/group@2/name"), "ann") << "the group behind moved up";
  // User ann goes while the group ann still exists. Both adjacent entries in allow disappear, and
  // deny keeps bob smith.
  serve(list_pages, "/users/user@0/del", {{"/users/user@0/del/" + ok(), "OK"}});
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/allow", "user"), (std::vector<std::string>{"c.d"}));
  EXPECT_EQ(entries(host + "/ac/rules/rule@0/deny", "user"), (std::vector<std::string>{"bob smith"}));
}

}  // namespace
