// The icon grid and the link lists written into a page.
#include "console/linkpanels.h"

#include <gtest/gtest.h>

#include "console/page_fixture.h"
#include "runtime/version.h"

namespace {

using vorna_test::served_page;

constexpr const char* panels_ui = R"(<root><children>
<obj class="wautoform" name="home" dpath="" fname="Home"><children>
<obj class="wiconpanel" name="panel" width="120">
 <icon img="/rsrc/server.png" fname="@server" href="server"/>
 <icon img="/rsrc/abs.png" fname="Absolute" href="/doc/a.html"/>
 <icon img="/rsrc/win.png" fname="Windows" href="win" system="win32"/>
 <icon img="/rsrc/nohref.png" fname="No link"/>
 <icon fname="No picture" href="x"/>
 <icon img="/rsrc/ssl.png" fname="Certificates" href="certificates" system="ssl"/>
</obj>
</children></obj>
<obj class="wautoform" name="host" fname="Host">
 <children>
  <obj class="wiconpanel" name="panel"><icon img="/rsrc/g.png" fname="General&amp;more" href="general"/></obj>
  <obj class="wurllist" name="links">
   <url href="/doc/index.html" caption="@help" description="Guide &lt;all&gt;"/>
   <url href="$CheckUpdates" caption="Updates" description="New versions"/>
  </obj>
 </children>
</obj>
</children></root>)";

// Both tests read the same page description. The configuration is empty because the panels and
// link lists take their content from the description.
class link_panels : public vorna_test::console_page_test {
 protected:
  void SetUp() override {
    console_page_test::SetUp();
    describe(panels_ui);
    configure("<root/>");
  }
};

// A relative href is joined to the page that shows the panel, so server on /home leads to
// /home/server, while one that starts with a slash stays as it is.
TEST_F(link_panels, icons_that_hold_are_shown_with_their_links) {
  served_page home = request_page("/home");
  ASSERT_TRUE(home.found);
  const std::string& body = home.body;
  EXPECT_NE(body.find("<DL CLASS=\"wicon\" DIR='LTR' ><DT><A HREF=\"/home/server\" TABINDEX=\"-1\"><IMG "
                      "SRC=\"/rsrc/server.png\"/></A></DT><DD><A HREF=\"/home/server\">Server</A></DD></DL>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<A HREF=\"/doc/a.html\">Absolute</A>"), std::string::npos);
  EXPECT_NE(body.find("<A HREF=\"/home/certificates\">Certificates</A>"), std::string::npos);
  // Three reasons to leave an icon out: its system condition fails, it has no href, or it has no
  // picture. The first expects the test to run on something other than Windows.
  for (const char* absent : {"win.png", "nohref.png", "No picture"})
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;

  served_page host = request_page("/host");
  ASSERT_TRUE(host.found);
  // The name is unescaped when the description is parsed and escaped once on output.
  EXPECT_NE(host.body.find("<A HREF=\"/host/general\">General&amp;more</A>"), std::string::npos) << host.body;
}

TEST_F(link_panels, url_lists_link_out_and_name_the_update_page) {
  served_page page = request_page("/host");
  // The address behind $CheckUpdates is known at run time, so the test asks for it too. The
  // escaped copy is a std::string of its own, made before the returned object is released.
  vorna_string* url = vorna_runtime_update_check_url();
  ASSERT_NE(url, nullptr);
  std::string update = vorna_html_escape(vorna_string_view(url));
  vorna_object_release(url);
  EXPECT_NE(page.body.find("<DL CLASS=\"wurllist\"><DT><A HREF=\"/doc/index.html\" TARGET=\"VWSDOC\">Help</A></DT>"
                           "<DD>Guide &lt;all&gt;</DD>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<DT><A HREF=\"" + update + "\" TARGET=\"VWSDOC\">Updates</A></DT>"), std::string::npos);
}

}  // namespace
