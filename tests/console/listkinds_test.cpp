// Lists with read-only rows in front of the configured ones, and the list
// shown only when both of its settings are filled.
#include "console/listkinds.h"

#include <gtest/gtest.h>

#include "console/page_fixture.h"

namespace {

using vorna_test::occurrences;
using vorna_test::served_page;

// The script paths list occurs twice, under a host and in plainpaths, because its implied rows
// depend on where it stands. The built-in list is read-only and gets no rows from the
// configuration.
constexpr const char* kinds_ui = R"(<root><children>
<obj class="wautoform" name="hosts" dpath="server" fname="Hosts">
 <children>
  <obj class="wautoform" name="host@0" dpath="host@0" fname="Host">
   <children>
    <obj class="wscriptpathslist" name="paths" dpath="scripting/paths" single="path" fname="Paths">
     <elements><children><obj class="wtext" name="vpath" fname="Path"/><obj class="wtext" name="type" fname="Type"/></children></elements>
    </obj>
    <obj class="wtristatelist" name="secureonly" dpath="http/unsecure" single="deny" testdpath="port" testdpath2="secureport" fname="HTTPS only">
     <elements><children><obj class="wtext" name="path" dpath="" fname="Path"/></children></elements>
    </obj>
   </children>
  </obj>
 </children>
</obj>
<obj class="wautoform" name="console" dpath="console" fname="Console">
 <children>
  <obj class="wlocalhostinlist" name="allow" dpath="" single="allow" fname="Allowed">
   <elements><children><obj class="wtext" name="ip" dpath="" fname="IP"/></children></elements>
  </obj>
  <obj class="winternalmimetypeslist" name="$internallist" readonly="yes" single="mime" fname="Built-in">
   <elements><children><obj class="wtext" name="type" fname="Type"/><obj class="wtext" name="extensions" fname="Extensions"/></children></elements>
  </obj>
 </children>
</obj>
<obj class="wautoform" name="plainpaths" dpath="plain" fname="Outside">
 <children>
  <obj class="wscriptpathslist" name="paths" single="path" fname="Paths">
   <elements><children><obj class="wtext" name="vpath" fname="Path"/></children></elements>
  </obj>
 </children>
</obj>
</children></root>)";

// Makes one interpreter element. The extensions are written in the given order, and the list rows
// are expected in that order too.
std::string interpreter(const char* updatepaths, std::initializer_list<const char*> extensions) {
  std::string xml = "<interpreter><updatepaths>" + std::string(updatepaths) + "</updatepaths>";
  for (const char* e : extensions) xml += "<ext>" + std::string(e) + "</ext>";
  return xml + "</interpreter>";
}

class list_kinds : public vorna_test::console_page_test {
 protected:
  void SetUp() override {
    console_page_test::SetUp();
    describe(kinds_ui);
  }
};

TEST_F(list_kinds, script_paths_follow_the_interpreters_that_update_them) {
  configure("<root><server><host><scripting><interpreters>" + interpreter("yes", {"php", "php5"}) +
            interpreter("no", {"pl"}) + interpreter("yes", {"cgi"}) +
            "</interpreters><paths><path><vpath>/bin/*</vpath><type>0</type></path></paths></scripting></host>"
            "</server></root>");
  served_page page = request_page("/hosts/host@0");
  ASSERT_TRUE(page.found);
  const std::string& body = page.body;
  // The first row is compared as a whole: two empty action cells stand in place of Edit and
  // Delete, as there is no path element behind the row to change.
  size_t php = body.find("<TR CLASS=\"wlist_item_odd\"><TD CLASS=\"wlist_item_content\" data-label=\"Path\">/*.php</TD>"
                         "<TD CLASS=\"wlist_item_action wlist_item_action_none\">&nbsp;</TD>"
                         "<TD CLASS=\"wlist_item_action wlist_item_action_none\">&nbsp;</TD></TR>");
  size_t php5 = body.find("<TR CLASS=\"wlist_item_even\"><TD CLASS=\"wlist_item_content\" data-label=\"Path\">/*.php5<");
  size_t cgi = body.find("<TR CLASS=\"wlist_item_odd\"><TD CLASS=\"wlist_item_content\" data-label=\"Path\">/*.cgi<");
  size_t configured = body.find("<TR CLASS=\"wlist_item_even\"><TD CLASS=\"wlist_item_content\" data-label=\"Path\">/bin/*<");
  ASSERT_NE(php, std::string::npos) << body;
  EXPECT_LT(php, php5);
  EXPECT_LT(php5, cgi);
  EXPECT_LT(cgi, configured) << "configured rows follow, numbered on";
  EXPECT_EQ(body.find("/*.pl"), std::string::npos) << "updatepaths is not yes";
  EXPECT_EQ(body.find("wlist_none"), std::string::npos);

  configure("<root><plain/><server><host><scripting><interpreters>" + interpreter("yes", {"php"}) +
            "</interpreters></scripting></host></server></root>");
  served_page outside = request_page("/plainpaths");
  ASSERT_TRUE(outside.found);
  EXPECT_EQ(outside.body.find("/*.php"), std::string::npos) << "outside a host there are no implied rows";
  EXPECT_NE(outside.body.find("wlist_none"), std::string::npos);
}

TEST_F(list_kinds, localhost_always_leads_and_built_in_types_are_listed) {
  configure("<root><console><allow>10.0.0.0/8</allow></console></root>");
  served_page page = request_page("/console");
  ASSERT_TRUE(page.found);
  const std::string& body = page.body;
  size_t local = body.find("<TR CLASS=\"wlist_item_odd\"><TD CLASS=\"wlist_item_content\" data-label=\"IP\">"
                           "localhost ( 127.0.0.1 / ::1 )</TD>");
  size_t configured = body.find("<TR CLASS=\"wlist_item_even\"><TD CLASS=\"wlist_item_content\" data-label=\"IP\">"
                                "10.0.0.0/8</TD>");
  ASSERT_NE(local, std::string::npos) << body;
  EXPECT_LT(local, configured);
  EXPECT_NE(body.find("data-label=\"Type\">text/html</TD><TD CLASS=\"wlist_item_content\" "
                      "data-label=\"Extensions\">html htm</TD>"),
            std::string::npos);
  // Control names are encoded with a dollar sign and two hex digits: $24 is the dollar sign itself
  // and $2e the dot, so this is the Add button of $internallist.
  EXPECT_EQ(body.find("$24internallist$2ebadd"), std::string::npos) << "read-only";
  EXPECT_EQ(occurrences(body, "wlist_none"), 0u);
}

// The denied path is configured in each case, so whether /admin shows depends on the ports alone,
// which testdpath and testdpath2 name.
TEST_F(list_kinds, three_state_list_only_with_both_ports) {
  struct row {
    const char* ports;
    uint32_t state;
  } rows[] = {
      {"<port>80</port>", 0}, {"<secureport>443</secureport>", 1}, {"<port>80</port><secureport>443</secureport>", 2},
      {"", 0},
  };
  for (const row& r : rows) {
    configure(std::string("<root><server><host>") + r.ports +
              "<http><unsecure><deny>/admin</deny></unsecure></http></host></server></root>");
    served_page page = request_page("/hosts/host@0");
    ASSERT_TRUE(page.found);
    // States 0 and 1 both mean hidden: one port alone, whichever it is, does not bring the list
    // up.
    EXPECT_EQ(page.body.find("/admin") != std::string::npos, r.state == 2) << r.ports;
  }
}

}  // namespace
