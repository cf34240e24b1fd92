// Server-side includes in the real server: a document configured in
// "vorna.conf" comes out with its directives replaced, over HTTP/1.1 and h2,
// and a request text never becomes markup or shell syntax.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::fetch;

const char* page =
    "<!--#config timefmt=\"%d %b %Y\" sizefmt=\"bytes\" -->"
    "<h1><!--#echo var=\"DOCUMENT_NAME\" --></h1>\n"
    "<!--#include virtual=\"/parts/menu.html\" -->\n"
    "<!--#include file=\"note.txt\" -->\n"
    "size <!--#fsize file=\"note.txt\" -->, changed <!--#flastmod file=\"note.txt\" -->\n"
    "<!--#set var=\"mode\" value=\"dark\" -->"
    "<!--#if expr=\"$mode = light || $mode = dark && $HTTPS = off\" -->plain dark<!--#else -->other<!--#endif -->\n"
    "query <!--#echo var=\"QUERY_STRING\" -->\n"
    "<!--#if expr=\"$QUERY_STRING\" -->extra <!--#endif -->\n";

// The body over plain HTTP. The note's 6 bytes give "size 6". The echoed query keeps its percent
// escapes, and its & comes out as &amp;. The failed if leaves only its message, without the word
// "extra".
const char* expected_page =
    "<h1>page.shtml</h1>\n"
    "<ul><li>menu</li></ul>\n"
    "a note\n"
    "size 6, changed 14 Nov 2023\n"
    "plain dark\n"
    "query a=%3Cscript%3E&amp;b=%22\n"
    "[XSSI Error in directive if in line 7: Extra tokens in expression '=%22']\n";

class ssi_server : public vorna_e2e::server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    // Parents come first, because mkdir creates one level at a time.
    for (const char* folder : {"htdocs", "htdocs/parts", "htdocs/docs"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    put("htdocs/docs/page.shtml", page);
    put("htdocs/docs/note.txt", "a note");
    put("htdocs/parts/menu.html", "<ul><li>menu</li></ul>");
    utimbuf times{1700000000, 1700000000};
    // Set after the file is written, since writing would renew the time. 1700000000 is 14 Nov
    // 2023, 22:13:20 UTC, the date flastmod must print.
    ASSERT_EQ(utime(path("htdocs/docs/note.txt").c_str(), &times), 0);
    // Each file prints its number and includes the next: 1.shtml gives "1 " and then asks for
    // 2.shtml. Files 19 and 20 exist, so a chain that stops after 18 was not ended by a missing
    // file.
    for (int level = 1; level <= 20; ++level)
      put("htdocs/docs/" + std::to_string(level) + ".shtml",
          std::to_string(level) + " <!--#include virtual=\"" + std::to_string(level + 1) + ".shtml\" -->");
    ASSERT_EQ(mkdir(path("htdocs/cgi-bin").c_str(), 0755), 0);
    // The brackets make an empty query string visible as "hello []".
    put("htdocs/cgi-bin/hello.pl", "print \"Content-Type: text/plain\\r\\n\\r\\nhello [$ENV{QUERY_STRING}]\";\n");
    put("htdocs/docs/run.shtml", "<!--#exec cgi=\"hello.pl\" --> <!--#include virtual=\"/cgi-bin/hello.pl?x=1\" -->");
    // The semicolon written here does separate two commands, and pwd shows the folder they run in.
    put("htdocs/docs/cmd.shtml", "<!--#exec cmd=\"echo $QUERY_STRING; pwd\" -->");
    make_certificate();
    secure_port_ = vorna_e2e::free_port();
    ASSERT_NE(secure_port_, 0);
    // The certificate and key file names must match those make_certificate() writes, so both
    // change together.
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><host><path>htdocs/"
        "</path><port>" +
        std::to_string(port_) + "</port><secureport>" + std::to_string(secure_port_) +
        "</secureport><certificate>site-cert</certificate><names><name>localhost</name></names>"
        "<bindip>127.0.0.1</bindip><running>yes</running><ssi><enabled>yes</enabled><execcmd>yes</execcmd>"
        "<extensions><ext>shtml</ext></extensions><execgipaths><path>/cgi-bin/</path></execgipaths>"
        "</ssi><scripting><enabled>yes</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths>"
        "<interpreters><interpreter><file>/usr/bin/perl</file><ext>pl</ext></interpreter>"
        "</interpreters></scripting></host></server><certificates><certs><cert>"
        "<name>site-cert</name><file>00000c01.crt</file><pkey>site-key</pkey></cert></certs><pkeys>"
        "<pkey><name>site-key</name><file>00000c01.key</file></pkey></pkeys></certificates>");
    start();
    // Both listeners must accept before a test runs, as every test fetches from the plain and the
    // secure port.
    ASSERT_TRUE(vorna_e2e::eventually([&] {
      return vorna_e2e::accepts_connections(port_) && vorna_e2e::accepts_connections(secure_port_);
    })) << server_output();
  }

  void make_certificate() {
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    std::string command = "cd '" + path("kcstore") +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                          "00000c01.key -out 00000c01.crt -days 30 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost";
    vorna_e2e::shell(command);
    // The command's own result is not looked at; the certificate file's presence is the check.
    ASSERT_TRUE(exists("kcstore/00000c01.crt")) << command;
  }

  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no server to stop.
    if (running()) {
      EXPECT_EQ(stop(), 0);
    }
    server_test::TearDown();
  }

  // The plain host's URL, or over TLS and h2 its secure twin's.
  std::string url(const std::string& path, bool secure) const {
    return secure ? "https://localhost:" + std::to_string(secure_port_) + path
                  : "http://localhost:" + std::to_string(port_) + path;
  }

  uint16_t port_ = 0;
  uint16_t secure_port_ = 0;
};

TEST_F(ssi_server, a_document_comes_out_with_its_directives_replaced) {
  // The expression of the last "if" is the query string itself: it fails
  // and says so in place.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "h2" : "HTTP/1.1");
    vorna_e2e::reply r = fetch(root_, url("/docs/page.shtml?a=%3Cscript%3E&b=%22", secure), secure ? "-k --http2" : "");
    EXPECT_EQ(r.status, 200);
    // HTTPS is "on" over TLS, which turns the condition false.
    std::string expected = expected_page;
    // "plain dark" is 10 characters long. Only the local copy changes, so the plain text stays as
    // declared.
    if (secure) expected.replace(expected.find("plain dark"), 10, "other");
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(vorna_e2e::header(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(vorna_e2e::header(r, "Content-Type"), "text/html");
    if (secure) {
      // With --http2 curl may settle for HTTP/1.1 if the server does not agree to h2, so the
      // status line has to prove the protocol.
      EXPECT_NE(r.headers.find("HTTP/2 200"), std::string::npos) << r.headers;
    }
  }
}

// A command's output comes into the document on either protocol; what the
// client sent is a quoted word of its command line.
TEST_F(ssi_server, exec_cmd_prints_request_text_without_running_it) {
  // Three ways to start a command: a semicolon, backquotes and $(). ${IFS} stands in for the
  // space, which a URL cannot hold. The -g below keeps curl from reading the braces as a pattern.
  std::string query = "x;touch${IFS}a`touch${IFS}b`$(touch${IFS}c)";
  for (bool secure : {false, true}) {
    vorna_e2e::reply r = fetch(root_, url("/docs/cmd.shtml?" + query, secure), secure ? "-g -k --http2" : "-g");
    // echo must give the query back unchanged on one line, followed by the document's folder from
    // pwd.
    EXPECT_EQ(r.body, query + "\n" + path("htdocs/docs") + "\n") << (secure ? "h2" : "HTTP/1.1");
  }
  for (const char* name : {"a", "b", "c"}) {
    // A touch that ran would leave its file in the command's working folder; the next check looks
    // in the test's root folder as well.
    EXPECT_FALSE(exists(std::string("htdocs/docs/") + name)) << name;
    EXPECT_FALSE(exists(name)) << name;
  }
}

TEST_F(ssi_server, scripts_answer_inside_a_document) {
  // The exec directive passes no query, while the include hands on its own x=1.
  for (bool secure : {false, true})
    EXPECT_EQ(fetch(root_, url("/docs/run.shtml", secure), secure ? "-k --http2" : "").body, "hello [] hello [x=1]")
        << (secure ? "h2" : "HTTP/1.1");
}

// Connection and stream threads alike end a deep chain with the limit.
TEST_F(ssi_server, deep_inclusion_ends_with_the_limit_on_every_protocol) {
  std::string expected;
  // Levels 1 to 18 each print their number and a space; the include inside 18.shtml is the one
  // refused, so its message follows "18 ".
  for (int level = 1; level <= 18; ++level) expected += std::to_string(level) + " ";
  expected += "[XSSI Error in directive include in line 1: Too many nested inclusions]";
  for (bool secure : {false, true}) {
    vorna_e2e::reply r = fetch(root_, url("/docs/1.shtml", secure), secure ? "-k --http2" : "");
    EXPECT_EQ(r.body, expected) << (secure ? "h2" : "HTTP/1.1");
  }
  // The nested inclusions must not have brought the server process down.
  EXPECT_TRUE(alive());
}

}  // namespace
