// Listings served by a whole site whose host runs the dirlist module with
// the server-side-include engine behind it.
#include "modules/dirlist/dirlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "http/response.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/configured_site.h"
#include "modules/ssi/ssi.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

constexpr int64_t when = 1700000000;  // Nov 14, 2023 22:13:20 UTC

// /secret lies under the allowed "/", so the deny has to win over the allow. The pattern .* hides
// .profile but leaves the way up.
const std::string builtin_section =
    "<dirlist><type>1</type><scope><allow><path>/</path></allow><deny><path>/secret</path></deny></scope>"
    "<hidden><file>.*</file></hidden></dirlist>";

const std::string ssi_section = "<ssi><enabled>yes</enabled><extensions><ext>shtml</ext></extensions></ssi>";

// Stands for a listing script: answers a POST to /list.cgi with what it got.
uint32_t listing_script(vorna_trans* trans, void*) {
  // The hook sees the requests of the whole host, so anything else is passed on to the handlers
  // after it.
  if (std::string(vorna_string_view(trans->path)) != "/list.cgi" || trans->method != VORNA_METHOD_POST)
    return VORNA_HOOK_CONTINUE;
  std::string answer =
      "type=" + std::string(vorna_string_view(vorna_nvlist_peek(trans->request_headers, "Content-Type"))) +
      "\nquery=" + std::string(vorna_string_view(trans->query)) + "\n" +
      std::string(vorna_string_view(trans->memory_body));
  vorna_trans_set_content_type(trans, "text/x-listing");
  // Type and status are set before the first send, because the head goes out ahead of the body.
  vorna_trans_set_status(trans, 200);
  vorna_trans_send(trans, answer.data(), answer.size());
  vorna_trans_finish_response(trans);
  return VORNA_HOOK_HANDLED;
}

class dirlist_site : public vorna_test::configured_site_test {
 protected:
  void SetUp() override {
    configured_site_test::SetUp();
    // Listing dates are shown in local time: make it UTC.
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ.
    tzset();
  }

  // Fills the site and starts it with the given dirlist section and the SSI one. The sizes are
  // picked for the built-in page: 2048 bytes show as 2.00 KB, and 500 / 1024 = 0.488 shows as 0.49
  // KB.
  void start(const std::string& dirlist_section = builtin_section) {
    site_->write_file("docs/a b.txt", std::string(2048, 'a'));
    site_->write_file("docs/x.html", std::string(500, 'x'));
    site_->write_file("docs/.profile", "hidden");
    site_->write_file("docs/sub/inner.txt", "inner");
    site_->write_file("small/f.txt", "fff");
    site_->write_file("secret/s.txt", "s");
    site_->write_file("list.cgi", "");
    // A folder name full of markup, for the escaping test.
    mkdir((site_->root() + "/<img src=x onerror=alert(1)>").c_str(), 0755);
    // The times are set after everything is written, since creating a file changes the time of its
    // folder. The empty name is the site's root, whose time shows in the "../" rows of docs and
    // small.
    for (const char* name : {"", "docs", "docs/a b.txt", "docs/x.html", "docs/sub", "small", "small/f.txt"}) {
      utimbuf times{time_t(when), time_t(when)};
      ASSERT_EQ(utime((site_->root() + "/" + name).c_str(), &times), 0) << name;
    }
    vorna_vhost_add_hook(site_->host(), VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, listing_script);
    ASSERT_TRUE(start_with({&vorna_dirlist_module, &vorna_ssi_module}, dirlist_section + ssi_section));
  }
};

// The expected markup of one entry. The date is fixed, so it fits only entries whose time start()
// has set.
std::string row(const std::string& url, const std::string& name, const std::string& size, const std::string& type) {
  return "<TR><TD STYLE=\"padding-right: 1em\"><A HREF=\"" + url + "\">" + name +
         "</A></TD><TD NOWRAP ALIGN=\"RIGHT\" STYLE=\"padding-right: 1em\">" + size +
         "</TD><TD NOWRAP STYLE=\"padding-right: 1em\">Nov 14, 2023 22:13:20</TD><TD>" + type + "</TD></TR>";
}

// The whole built-in page without line breaks. It is compared byte for byte, so a change to the
// built-in templates has to be repeated here and in row().
std::string page(const std::string& title, const std::string& rows) {
  return "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" CONTENT=\"width=device-width, "
         "initial-scale=1\"><TITLE>Index of " +
         title + "</TITLE></HEAD><BODY><H2>Index of " + title +
         "</H2><HR><TABLE BORDER=0 STYLE=\"font-family: monospace; font-size: smaller;\"><TR><TH>Name</TH><TH>Size"
         "</TH><TH>Date</TH><TH>MIME Type</TH></TR>" +
         rows + "</TABLE><P><HR></P></BODY></HTML>";
}

TEST_F(dirlist_site, the_built_in_page) {
  start();
  // Folders come first and show "-" and "Directory" in place of a size and a media type. The
  // hidden .profile must not appear, which the exact comparison covers.
  EXPECT_EQ(get("/docs/"), page("/docs/", row("../", "../", "-", "Directory") + row("sub/", "sub/", "-", "Directory") +
                                              row("a%20b.txt", "a b.txt", "2.00 KB", "text/plain") +
                                              row("x.html", "x.html", "0.49 KB", "text/html")));
  std::string head = get("/docs/", "-I");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=UTF-8"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  // A directory asked for without its "/" is sent to it first.
  EXPECT_NE(get("/docs", "-i").find("Location: /docs/"), std::string::npos);
}

// The same name needs two encodings: in the link "<" becomes %3C and "=" becomes %3D, while in the
// title and the link text "<" becomes &lt;.
TEST_F(dirlist_site, the_top_has_no_way_up_and_the_title_is_text) {
  start();
  std::string top = get("/");
  EXPECT_EQ(top.find("../"), std::string::npos) << top;
  EXPECT_NE(top.find(row("docs/", "docs/", "-", "Directory")), std::string::npos) << top;
  std::string odd = get("/%3Cimg%20src=x%20onerror=alert(1)%3E/");
  EXPECT_NE(odd.find("<TITLE>Index of /&lt;img src=x onerror=alert(1)&gt;/</TITLE>"), std::string::npos) << odd;
  EXPECT_NE(top.find("<A HREF=\"%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E/\">&lt;img src=x onerror=alert(1)&gt;/</A>"),
            std::string::npos)
      << top;
  EXPECT_EQ(odd.find("<img"), std::string::npos) << odd;
}

// A listing answers only HEAD and GET: POST gets 405 and OPTIONS gets 200, both with the Allow
// header.
TEST_F(dirlist_site, methods_and_the_scope) {
  start();
  std::string post = get("/docs/", "-i -X POST");
  EXPECT_NE(post.find("HTTP/1.1 405"), std::string::npos) << post;
  EXPECT_NE(post.find("Allow: HEAD, GET"), std::string::npos) << post;
  std::string options = get("/docs/", "-i -X OPTIONS");
  EXPECT_NE(options.find("HTTP/1.1 200"), std::string::npos) << options;
  EXPECT_NE(options.find("Allow: HEAD, GET"), std::string::npos) << options;
  // Outside the scope the folder is left to the engine, which refuses it.
  EXPECT_NE(get("/secret/", "-i").find("HTTP/1.1 403"), std::string::npos);
  // The scope limits listings only; a file in the denied folder is still served.
  EXPECT_EQ(get("/secret/s.txt"), "s");
}

// Header, lines and footer act as one SSI document: the timefmt set in the header still makes each
// line's dates "2023". CDATA keeps the directives as text, as XML would otherwise read them as
// comments.
TEST_F(dirlist_site, configured_templates) {
  start(
      "<dirlist><type>2</type><scope><allow><path>/</path></allow></scope><mimetype>text/plain</mimetype>"
      "<header><![CDATA[<!--#config timefmt=\"%Y\" -->count=<!--#echo var=DIRLIST_FILES_COUNT -->\n]]></header>"
      "<line><![CDATA[<!--#echo var=DIRLIST_FILE_INDEX --> <!--#echo var=DIRLIST_FILE_TYPE --> "
      "<!--#echo var=DIRLIST_FILE_NAME --> <!--#echo var=DIRLIST_FILE_URL --> <!--#echo var=DIRLIST_FILE_SIZE --> "
      "<!--#echo var=DIRLIST_FILE_MIME_MAIN_TYPE -->|<!--#echo var=DIRLIST_FILE_MIME_SUB_TYPE --> "
      "<!--#echo var=DIRLIST_FILE_DATE --> <!--#echo var=DIRLIST_FILE_LOCAL_DATE -->\n]]></line>"
      "<footer><![CDATA[end <!--#echo var=DIRLIST_PATH --> <!--#echo var=REQUEST_METHOD -->]]></footer>"
      "</dirlist>");
  // The way up is counted and has index 1, which makes two entries for a single file. Sizes are
  // plain bytes here, and "Directory" has no sub type, so nothing follows its "|".
  EXPECT_EQ(get("/small/"),
            "count=2\n"
            "1 parentdir ../ ../ - Directory| 2023 2023\n"
            "2 file f.txt f.txt 3 text|plain 2023 2023\n"
            "end /small/ GET");
  EXPECT_NE(get("/small/", "-I").find("Content-Type: text/plain"), std::string::npos);
}

// The client sends a GET, but the script gets a POST with the client's query unchanged;
// listing_script() answers nothing else.
TEST_F(dirlist_site, a_listing_script_gets_the_entries_as_a_form) {
  start("<dirlist><type>3</type><script>/list.cgi</script><scope><allow><path>/</path></allow></scope></dirlist>");
  std::string answer = get("/small/?sort=name", "-i");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/x-listing"), std::string::npos) << answer;
  // In the form body a tab is %09, a newline %0A and a space %20. So "%093%092023" reads as a tab,
  // the size 3, a tab and the start of the date.
  EXPECT_NE(answer.find("\r\n\r\ntype=application/x-www-form-urlencoded\nquery=sort=name\n"
                        "path=/small/&encoded_path=/small/&files="
                        "../%09../%090%092023-11-14%2022%3A13%3A20%09%0A"
                        "f.txt%09f.txt%093%092023-11-14%2022%3A13%3A20%09text/plain"),
            std::string::npos)
      << answer;
}

// Without a script the type falls back to the built-in page instead of failing.
TEST_F(dirlist_site, a_script_type_without_a_script_shows_the_built_in_page) {
  start("<dirlist><type>3</type><scope><allow><path>/</path></allow></scope></dirlist>");
  EXPECT_NE(get("/small/").find("<TITLE>Index of /small/</TITLE>"), std::string::npos);
}

// An include of a folder runs its listing, while fsize refuses a folder even though a listing
// exists for it. Only the line template is set, so nothing is printed before or after the entries.
TEST_F(dirlist_site, includes_see_listings_as_folders) {
  site_->write_file("page.shtml", "[<!--#fsize virtual=\"/docs/\" -->][<!--#include virtual=\"/small/\" -->]");
  start(
      "<dirlist><type>2</type><scope><allow><path>/</path></allow></scope><line>"
      "<![CDATA[<!--#echo var=DIRLIST_FILE_NAME -->;]]></line></dirlist>");
  EXPECT_EQ(get("/page.shtml"),
            "[[XSSI Error in directive fsize in line 1: Operation not allowed on a directory]][../;f.txt;]");
}

TEST_F(dirlist_site, a_bad_type_stops_the_module) {
  // Calls start_with() directly, because start() asserts success. The failing configure routine
  // makes it return before the site is started.
  EXPECT_FALSE(start_with({&vorna_dirlist_module}, "<dirlist><type>many</type></dirlist>"));
  std::vector<std::string> errors = vorna_test::recorded_errors();
  ASSERT_EQ(errors.size(), 1u);
  // Compares the first 14 characters, the length of the expected text, and leaves the rest of the
  // message open.
  EXPECT_EQ(errors[0].substr(0, 14), "8 Bad integer ");
}

}  // namespace
