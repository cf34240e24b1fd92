// ISAPI extensions run by the real program: the test extension, loaded once
// from its build path as an interpreter and from copies in the document
// root as the requested file itself, answers through the control block and
// the four callbacks; bodies arrive prefetched and through ReadClient; a
// missing library is traced; two hosts share one loaded library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::header;
using vorna_e2e::shell;

// The build supplies this path as a macro. The same string goes into the configuration and into
// the expected trace and count answers, so the server must report the path exactly as configured.
const std::string extension_library = VORNA_TEST_ISAPI;

// Counts occurrences that do not overlap: the search resumes after the whole match, so "aa" is
// found twice in "aaaa". `part` must not be empty, because the search position would then never
// advance.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Each test calls serve() first, which builds the document root, picks the ports, writes the
// configuration and starts the server. Only then do ports_ and url() hold usable values. The tests
// end with stop() and expect exit status 0.
class isapi_site : public vorna_e2e::server_test {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return.
  void make_site() {
    // Parents come before children, since mkdir creates one level at a time.
    for (const char* folder : {"htdocs", "htdocs/isapi", "htdocs/app", "htdocs/perl", "htdocs/sub", "log"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    put("htdocs/hello.txt", "static hello\n");
    put("htdocs/app/run.isx", "run by the extension\n");
    // The script file holds a whole response, status line included. The test expects the client to
    // get that 404, the X-Perl header and only "perl body" as the body.
    put("htdocs/perl/status.plx", "HTTP/1.1 404 Not here\r\nX-Perl: yes\r\n\r\nperl body");
    // The file has to exist so that the request gets as far as its interpreter, whose library does
    // not; its text must not reach the client.
    put("htdocs/gone.miss", "never run\n");
    // Two copies whose names differ only in case are two files here.
    for (const char* copy : {"htdocs/isapi/ext.so", "htdocs/isapi/Ext.so"})
      shell("cp '" + extension_library + "' '" + path(copy) + "'");
    // The results of the copy commands are not looked at, so the last copy is checked here.
    ASSERT_TRUE(exists("htdocs/isapi/Ext.so"));
  }

  // `listen` holds the host's port elements.
  std::string host(const std::string& listen, const std::string& site_name, const std::string& debug_level) {
    // `site_name` names both the trace file and the SITE_NAME variable, which lets a test tell
    // which host answered. One library serves two extensions: isx with the default type and plx
    // with type 2. The third interpreter points at a path that does not exist, for the missing
    // library case.
    return "<host><path>htdocs/</path>" + listen +
           "<bindip>127.0.0.1</bindip><running>yes</running><scripting><enabled>yes</enabled>"
           "<isapi><ext>so</ext><errorfile>log/" + site_name + ".log</errorfile><debuglevel>" + debug_level +
           "</debuglevel></isapi><paths><path><vpath>/isapi</vpath></path></paths>"
           "<environment><var><name>SITE_NAME</name><value>" + site_name + "</value></var></environment>"
           "<interpreters><interpreter><file>" + extension_library +
           "</file><ext>isx</ext><updatepaths>yes</updatepaths></interpreter>"
           "<interpreter><file>" + extension_library +
           "</file><type>2</type><ext>plx</ext><updatepaths>yes</updatepaths></interpreter>"
           "<interpreter><file>/nonexistent/missing.so</file><ext>miss</ext><updatepaths>yes</updatepaths>"
           "</interpreter></interpreters></scripting></host>";
  }

  // With `secure`, the first host serves TLS (and HTTP/2) only, as
  // "localhost", with a self-signed certificate.
  void serve(bool secure = false) {
    make_site();
    for (uint16_t& port : ports_) {
      // The loop variable is a reference, so the chosen port stays in ports_ for url() and the
      // configuration below.
      port = vorna_e2e::free_port();
      ASSERT_NE(port, 0);
    }
    std::string first = "<port>" + std::to_string(ports_[0]) + "</port>";
    std::string certificates;
    if (secure) {
      // The configuration gives bare file names for the certificate and key, so both are created
      // inside this folder under those same names.
      ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
      // The key is left without a passphrase (-nodes), as nobody is there to type one when the
      // server starts.
      shell("cd '" + path("kcstore") +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout 00000c01.key "
            "-out 00000c01.crt -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
      ASSERT_TRUE(exists("kcstore/00000c01.crt"));
      // This replaces the plain port element, so in secure mode url() does not fit host 0 and the
      // test builds its own https address.
      first = "<secureport>" + std::to_string(ports_[0]) +
              "</secureport><names><name>localhost</name></names><certificate>site</certificate>";
      // The names form a chain: the host asks for "site", "site" asks for "site-key", and each
      // entry names its file. Renaming one link means renaming its reference too.
      certificates =
          "<certificates><certs><cert><name>site</name><file>00000c01.crt</file><pkey>site-key</pkey></cert>"
          "</certs><pkeys><pkey><name>site-key</name><file>00000c01.key</file></pkey></pkeys></certificates>";
    }
    // The first host traces at level 2, and its log is the one the tests read; the second is set
    // to 0.
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server>" +
                        host(first, "first", "2") +
                        host("<port>" + std::to_string(ports_[1]) + "</port>", "second", "0") + "</server>" +
                        certificates);
    // The extension notes its life events in this file.
    setenv("VORNA_TEST_ISAPI_EVENTS", path("events.txt").c_str(), 1);
    // The variable is set before this call so the server process inherits it, and removed
    // afterwards so later commands of the test process do not.
    start();
    unsetenv("VORNA_TEST_ISAPI_EVENTS");
    // Both hosts must accept connections before the first request, or a test could fail merely by
    // being early.
    for (uint16_t port : ports_)
      ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port); })) << server_output();
  }

  std::string url(const std::string& where, int host = 0) const {
    return "http://127.0.0.1:" + std::to_string(ports_[host]) + where;
  }

  uint16_t ports_[2] = {};
};

TEST_F(isapi_site, the_extension_answers_through_the_control_block_and_its_callbacks) {
  serve();
  // Sizes of mapped paths leave out the terminating null: "/app/run.isx/images/a.gif" has 25
  // characters, hence root.size() + 25. Sizes of server variables include it: "do=vars" has 7
  // characters and gives 8, and an empty value gives 1.
  const std::string root = path("htdocs");
  const std::vector<vorna_e2e::page_check> checks = {
      {"a GET with its query", "/app/run.isx?a=b", "", 200,
       "method=GET query=a=b info= type= total=0 size=192 version=6\n", "X-Ext", "test"},
      {"PATH_INFO and a body's type", "/app/run.isx/more/info?x", "-H 'Content-Type: text/x-mine' --data-binary 12345",
       200, "method=POST query=x info=/more/info type=text/x-mine total=5 size=192 version=6\n", nullptr, ""},
      {"server variables", "/app/run.isx?do=vars", "-A 'probe/1.0'", 200,
       "QUERY_STRING: ok \"do=vars\" size=8\n"
       "REQUEST_METHOD: ok \"GET\" size=4\n"
       "HTTP_USER_AGENT: ok \"probe/1.0\" size=10\n"
       "HTTP_X_NOT_SENT: ok \"\" size=1\n"
       "SITE_NAME: ok \"first\" size=6\n"
       "REMOTE_USER: ok \"\" size=1\n"
       "NO_SUCH_NAME: failed errno=5 size=256\n"
       "http_user_agent: ok \"probe/1.0\" size=10\n"
       "short QUERY_STRING: failed errno=3 size=8\n",
       nullptr, ""},
      {"the control block's status code", "/app/run.isx?do=status", "", 201, "", nullptr, ""},
      {"HSE_STATUS_ERROR", "/app/run.isx?do=error", "", 500, "", nullptr, ""},
      {"a refused support request", "/app/run.isx?do=refused", "", 200, "transmit result=0 errno=1\n", nullptr, ""},
      {"URLs mapped to paths", "/app/run.isx?do=map", "", 200,
       "map \"images/a.gif\" result=1 path=" + root + "/app/run.isx/images/a.gif size=" +
           std::to_string(root.size() + 25) + "\n"
           "map \"/hello.txt\" result=1 path=" + root + "/hello.txt size=" + std::to_string(root.size() + 10) +
           "\n"
           "map \"\" result=1 path=" + root + "/app/run.isx size=" + std::to_string(root.size() + 12) + "\n"
           "mapex result=1 path=" + root + "/sub/ flags=1 matching_path=" + std::to_string(root.size() + 5) +
           " matching_url=5\n",
       nullptr, ""},
      {"the connection's state", "/app/run.isx?do=connection", "", 200,
       "keep result=1 value=1\nconnected result=1 value=1\n", nullptr, ""},
      {"headers sent with a redirect", "/app/run.isx?do=redirect", "", 302, "moved on", "Location",
       "http://elsewhere.invalid/next"},
      {"the redirect's own header", "/app/run.isx?do=redirect", "", 302, "", "X-Ext", "redirect"},
      {"a head of its own with a local redirect goes to the client", "/app/run.isx?do=localredirect", "", 302,
       "found", "Location", "/hello.txt"},
      {"a redirect response to a local path goes to the client", "/app/run.isx?do=sendurl", "", 302, "", "Location",
       "/hello.txt"},
      {"a URL sent is served inside the server", "/app/run.isx?do=local", "", 200, "static hello\n", nullptr, ""},
      {"an ActivePerl-style script's status line", "/perl/status.plx", "", 404, "perl body", "X-Perl", "yes"},
      {"a missing library", "/gone.miss", "", 500, "", nullptr, ""},
      {"log data", "/app/run.isx?do=log", "", 200, "logged", nullptr, ""},
  };
  // Every row goes to the first host, because url() defaults to host 0.
  vorna_e2e::expect_pages(root_, [&](const std::string& where) { return url(where); }, checks);
  // Read only after all the requests, since the lines looked for below are produced by rows of the
  // table.
  std::string trace = content("log/first.log");
  // Each entry is searched for on its own, so their order does not matter. Some stop early, after
  // "Request #" or the colon of the load error, because what follows varies. The HSE_STATUS_ERROR
  // line shows a control block status of 0, although the client received 500 for that request.
  for (const std::string& line : std::vector<std::string>{
           "Module: None\tURI: /gone.miss\tRequest #",
           "\tCannot load /nonexistent/missing.so: ",
           "Module: " + extension_library + "\tURI: /app/run.isx?do=refused\tRequest #",
           "\tUnsupported Callback ServerSupportFunction(dwHSERequest=HSE_REQ_TRANSMIT_FILE/1006)\n",
           "\tLog: logged by the extension\n",
           "\tLog: appended\n",
           "\tHttpExtensionProc() = HSE_STATUS_ERROR (4) / ecb.dwHttpStatusCode = 0\n",
           "\tGetServerVariable(szVariableName=\"NO_SUCH_NAME\") not found\n",
           "\tServerSupportFunction(dwHSERequest=HSE_REQ_SEND_URL, lpvBuffer=\"/hello.txt\")\n",
       })
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  EXPECT_EQ(stop(), 0);
}

TEST_F(isapi_site, a_body_arrives_prefetched_and_the_rest_through_read_client) {
  serve();
  std::string body;
  // Numbered lines make a lost, repeated or swapped block visible in the comparison. The loop
  // overshoots slightly and the resize cuts the text to exactly 100000 bytes.
  for (int i = 0; body.size() < 100000; ++i) body += "line " + std::to_string(i) + " of the posted body\n";
  body.resize(100000);
  put("body.txt", body);
  put("small.txt", body.substr(0, 1000));
  struct check {
    const char* what;
    std::string arguments;
    std::string sent;
    std::string available;
  };
  // 49152 bytes (48 KiB) is the most that arrives prefetched, leaving 50848 of the 100000 for
  // ReadClient. The chunked request announces no length, yet must report the same total as the
  // first row.
  const check checks[] = {
      {"100,000 bytes with a length", "--data-binary @" + path("body.txt"), body, "49152"},
      {"100,000 bytes chunked", "-H 'Transfer-Encoding: chunked' --data-binary @" + path("body.txt"), body, "49152"},
      {"a small body whole in the control block", "--data-binary @" + path("small.txt"), body.substr(0, 1000), "1000"},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    // The empty Expect header stops curl from asking for a 100 Continue before it sends a large
    // body.
    vorna_e2e::reply r = fetch(root_, url("/app/run.isx?do=post"), "-H 'Expect:' " + c.arguments);
    EXPECT_EQ(r.status, 200) << r.headers;
    EXPECT_EQ(header(r, "X-Total"), std::to_string(c.sent.size()));
    EXPECT_EQ(header(r, "X-Available"), c.available);
    EXPECT_EQ(header(r, "X-Zero-After"), "0");
    // Checks both directions: the 1000-byte body must need no reads, and the larger ones must need
    // at least one.
    EXPECT_EQ(header(r, "X-Reads") == "0", c.sent.size() <= 49152) << header(r, "X-Reads");
    // Compared as a boolean so that a failure prints the size instead of two 100000-byte strings.
    EXPECT_TRUE(r.body == c.sent) << r.body.size();
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(isapi_site, hosts_share_one_library_and_names_differing_in_case_are_two) {
  serve();
  // Each answer must show one load, even for the second host, which asks for a library the first
  // has already used.
  const std::string once = "versions=1 attaches=1 file=";
  struct check {
    const char* what;
    std::string url;
    std::string body;
  };
  const check checks[] = {
      {"the first host", url("/app/run.isx?do=count"), once + extension_library + "\n"},
      {"the second host, the same library", url("/app/run.isx?do=count", 1), once + extension_library + "\n"},
      {"a copy in the document root", url("/isapi/ext.so?do=count"), once + path("htdocs/isapi/ext.so") + "\n"},
      {"the copy named in other case", url("/isapi/Ext.so?do=count", 1), once + path("htdocs/isapi/Ext.so") + "\n"},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    vorna_e2e::reply r = fetch(root_, c.url);
    EXPECT_EQ(r.status, 200) << r.headers;
    EXPECT_EQ(r.body, c.body);
  }
  // The terminate and detach events are written during shutdown, so the server has to end before
  // the file is read.
  EXPECT_EQ(stop(), 0);
  // Every library was loaded once and shut down with force at the end.
  std::string events = content("events.txt");
  // Four requests reach three distinct files: the build path, ext.so and Ext.so. The two lines of
  // each pair must be adjacent to count.
  EXPECT_EQ(count_of(events, "attach\nversion\n"), 3u) << events;
  EXPECT_EQ(count_of(events, "terminate 2\ndetach\n"), 3u) << events;
}

// An HTTP/2 stream carries what the extension writes and hands it the body
// as a connection does.
TEST_F(isapi_site, over_http2_the_extension_answers_and_reads_the_body) {
  // The certificate and the host name both say localhost, so the address uses it instead of
  // 127.0.0.1.
  serve(true);
  const std::string base = "https://localhost:" + std::to_string(ports_[0]);
  // 70000 bytes exceed the 49152 prefetched, so 20848 are left to be read through the stream.
  std::string body(70000, 'z');
  put("body.txt", body);
  struct check {
    const char* what;
    std::string arguments;
    std::string expected;
  };
  // curl appends the protocol version right after the body, so the first two rows prove both where
  // the body ends and that HTTP/2 was spoken. The redirect row dumps the headers and looks for a
  // lowercase name, as HTTP/2 sends them.
  const check checks[] = {
      {"a GET", base + "/app/run.isx?a=b",
       "method=GET query=a=b info= type= total=0 size=192 version=6\n version 2"},
      {"a body beyond the prefetch", "--data-binary @" + path("body.txt") + " " + base + "/app/run.isx?do=post",
       body + " version 2"},
      {"headers with a redirect", "-D - " + base + "/app/run.isx?do=redirect", "location: http://elsewhere.invalid/next"},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    // -k accepts the self-signed certificate, and the timeout turns a stalled stream into a
    // failure. curl may fall back to HTTP/1.1 despite --http2, which is why the version is
    // printed.
    std::string output = shell("timeout 60 curl -sS -k --http2 -w ' version %{http_version}' " + c.arguments);
    EXPECT_NE(output.find(c.expected), std::string::npos) << c.expected.substr(0, 200) << "\n"
                                                           << output.substr(0, 400);
  }
  EXPECT_EQ(stop(), 0);
}

}  // namespace
