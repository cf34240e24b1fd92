/*
 * Renders the hosts list with hosts in different running states and checks what the rows say, then
 * posts its buttons and checks the configuration and the change marks. For a host with both ports,
 * run_host() reports the HTTP variant under the host's own ID and the TLS variant under the next
 * one, which is why the configured IDs are odd. Paths address a host by its index but change marks
 * go by ID, so deleting and moving are checked against both.
 */
#include "console/hosts.h"


#include "console/widget_fixture.h"
#include "control/conf_error.h"
#include "http/server.h"
#include "http/vhost.h"

namespace {

using vorna_test::widget_test;

constexpr const char* hosts_page =
    "<root><children>"
    "<obj class='whostslist' name='hosts' dpath='server' single='host' itemclass='whostitem' ordered='yes' "
    "topname='no' fname='@hosts'>"
    "<elements editclass='wautoform' delclass='wdelhostitemform'><children>"
    "<obj class='wtext' name='path' fname='@path'/>"
    "</children></elements></obj>"
    "</children></root>";

class hosts : public widget_test {
 protected:
  // Frees the error list, which one test creates, before the base fixture goes down; it runs after
  // the other tests as well.
  void TearDown() override {
    vorna_conferr_list_free();
    widget_test::TearDown();
  }

  // The rows of the hosts list as written.
  std::string rows() {
    vorna_trans* trans = request("/hosts");
    tree(hosts_page, trans);
    vorna_widget* list = at("/hosts");
    EXPECT_NE(list, nullptr);
    // A fatal assertion cannot be used in a function that returns a value, so the expectation
    // reports a missing list and this check avoids the null pointer. render() writes to the page
    // of trans, which is fetched next.
    if (list) list->render();
    return pages()[trans];
  }
};

constexpr uint32_t up = VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING;

// Hosts 3 and 5 have two variants: 3 and 4 are both up and merge into one Running, while 5 is down
// and 6 up, so both states are written. Host 7 is enabled without listening, and the last host has
// no ID and appears as New.
TEST_F(hosts, rows_show_addresses_and_the_state_of_each_variant) {
  configure(
      "<root><server>"
      "<host><id>1</id><names><name>a.example</name></names><port>80</port></host>"
      "<host><id>3</id><names><name>b.example</name></names><port>8080</port><secureport>8443</secureport>"
      "<certificate>k</certificate></host>"
      "<host><id>5</id><names><name>c.example</name></names><port>81</port><secureport>444</secureport>"
      "<certificate>k</certificate></host>"
      "<host><id>7</id><names><name>d.example</name></names><port>82</port></host>"
      "<host><id>9</id><names><name>e.example</name></names><port>0</port><secureport>443</secureport>"
      "<certificatetype>acme</certificatetype></host>"
      "<host><port>83</port></host>"
      "</server></root>");
  ASSERT_EQ(vorna_conferr_list_create(), 1);
  run_host(1, up);
  run_host(3, up);
  run_host(4, up);
  run_host(5, 0);
  run_host(6, up);
  run_host(7, VORNA_VHOST_ENABLED);
  run_host(9, VORNA_VHOST_ENABLED | VORNA_VHOST_AWAITING_CERT, "e.example");
  vorna_console_mark_host_changed(1);
  std::string list = rows();
  for (const std::string& expected : std::vector<std::string>{
           // One address, one state; the host was changed since the start.
           "\">http://a.example</TD><TD CLASS=\"wlist_item_content\" data-label=\"Status\">Running(changed)</TD>",
           // Two addresses with one state.
           "\">http://b.example:8080 <BR/>+ https://b.example:8443</TD><TD CLASS=\"wlist_item_content\" "
           "data-label=\"Status\">Running</TD>",
           // The states differ; a running TLS variant offers Stop.
           ">HTTP: Stopped<BR/>HTTPS: Running</TD><TD CLASS=\"wlist_item_action\"><SPAN DIR='LTR'><INPUT "
           "CLASS=\"wbutton\" TYPE=\"SUBMIT\" NAME=\"/hosts/host@2/stop\" VALUE=\"Stop\"",
           // Started but not listening: a link to the host's errors.
           "<A HREF=\"/hosts/host%403/edit/errors\">Listening Error</A>",
           "<A HREF=\"/certificates/acmebot/edit#e.example\">",
           ">Default Host On Port 83</TD><TD CLASS=\"wlist_item_content\" data-label=\"Status\">New</TD>",
           "NAME=\"/hosts/host@5/start\" VALUE=\"Start\"",
           "NAME=\"/hosts/host@0/host@0$2ebedit\" VALUE=\"Configure\"",
       })
    EXPECT_NE(list.find(expected), std::string::npos) << expected << "\n" << list;
  EXPECT_EQ(list.find("host@0$2ebdel"), std::string::npos) << "a host row has no delete button";
  EXPECT_EQ(list.find("NAME=\"/hosts/host@0/start\""), std::string::npos) << "a running host offers Stop";
}

// Start and Stop store the wanted state as running yes or no and then restart. The other fields of
// the posted row must not be written as a side effect.
TEST_F(hosts, start_and_stop_write_the_switch_and_restart) {
  configure(
      "<root><server><host><id>1</id><port>80</port></host><host><id>3</id><running>yes</running></host>"
      "</server></root>");
  serve(hosts_page, "/hosts", {{"/hosts/host@0/start", "Start"}});
  EXPECT_EQ(conf("root/server/host@0/running"), "yes");
  EXPECT_EQ(conf("root/server/host@0/path"), "(none)") << "the row's other fields store nothing";
  EXPECT_NE(page().find("Please wait a moment"), std::string::npos) << page();
  serve(hosts_page, "/hosts", {{"/hosts/host@1/stop", "Stop"}});
  EXPECT_EQ(conf("root/server/host@1/running"), "no");
}

// Deleting index 0 moves host 3 from index 1 to 0 and host 5 from 2 to 1. A comparison by index
// would take both as changed.
TEST_F(hosts, deleting_a_host_marks_none_of_those_behind_it) {
  configure(
      "<root><server><host><id>1</id><path>a</path></host><host><id>3</id><path>b</path></host>"
      "<host><id>5</id><path>c</path></host></server></root>");
  // OK carries the console token in its name; Cancel below goes without.
  serve(hosts_page, "/hosts/host@0/del", {{"/hosts/host@0/del/" + vorna_console_token() + "bok", "OK"}});
  EXPECT_EQ(status(), 302u);
  EXPECT_EQ(entries("root/server", "host").size(), 2u);
  EXPECT_EQ(conf("root/server/host@0/path"), "b");
  for (uint32_t id : {1u, 3u, 5u}) EXPECT_FALSE(vorna_console_host_changed(id)) << id;
  EXPECT_EQ(vorna_console_deleting_host, 0u);

  serve(hosts_page, "/hosts/host@0/del", {{"/hosts/host@0/del/bcancel", "Cancel"}});
  EXPECT_EQ(entries("root/server", "host").size(), 2u) << "Cancel deletes nothing";
}

// The move swaps the indices while both IDs keep their content, so no host counts as changed. The
// .x in the button's name is what browsers post for an image button.
TEST_F(hosts, moving_a_host_changes_no_host) {
  configure(
      "<root><server><host><id>1</id><path>a</path></host><host><id>3</id><path>b</path></host>"
      "</server></root>");
  serve(hosts_page, "/hosts", {{"/hosts/host@1/host@1$2ebup.x", "1"}});
  EXPECT_EQ(status(), 302u);
  EXPECT_EQ(conf("root/server/host@0/path"), "b");
  EXPECT_EQ(vorna_console_conf.change_notified, 0u) << "no banner for a move alone";
  EXPECT_FALSE(vorna_console_host_changed(1));
  EXPECT_FALSE(vorna_console_host_changed(3));
}

}  // namespace
