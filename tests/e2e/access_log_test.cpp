// Access logs of the real program: the lines real curl requests leave in
// the common, combined and W3C formats, what is kept out of them, a combined
// log read by a real analyser (goaccess), and rotation by size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::shell;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The date of a common line as a fixed mark, so that lines compare whole.
std::string without_date(const std::string& line) {
  static const std::regex date(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])");
  return std::regex_replace(line, date, "[DATE]");
}

class access_log : public vorna_e2e::server_test {
 protected:
  // Three hosts on three ports of one folder: common, combined and W3C.
  void configure(const std::string& extra_combined = "") {
    for (uint16_t& port : ports_) {
      port = vorna_e2e::free_port();
      ASSERT_NE(port, 0);
    }
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("htdocs/private").c_str(), 0755), 0);
    put("htdocs/hello.txt", "Hello, world\n");
    put("htdocs/private/secret.txt", "secret\n");
    auto host = [&](int i, const std::string& log) {
      return "<host><path>htdocs/</path><port>" + std::to_string(ports_[i]) +
             "</port><bindip>127.0.0.1</bindip><running>yes</running><log>" + log + "</log></host>";
    };
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><log><formats><format><name>Short</name><fields>"
        "<field><source>x-general</source><attr>date</attr></field>"
        "<field><source>x-general</source><attr>c-ip</attr></field>"
        "<field><source>x-general</source><attr>cs-method</attr></field>"
        "<field><source>x-general</source><attr>cs-uri-stem</attr></field>"
        "<field><source>x-general</source><attr>sc-status</attr></field>"
        "<field><source>cs</source><attr>User-Agent</attr></field>"
        "<field><source>cs</source><attr>Referer</attr></field>"
        "<field><source>x-static</source><attr>fixed text</attr></field>"
        "<field><source>x-cgi</source><attr>X_VORNA_STATS_HOST_TOTAL</attr></field>"
        "</fields></format></formats></log>" +
        host(0, "<file>logs/common.log</file>") +
        host(1, "<file>logs/combined.log</file><format>.combined</format><denied><path>/private</path>"
                "<ip>127.0.0.3</ip></denied>" + extra_combined) +
        host(2, "<file>logs/w3c.log</file><format>short</format>") + "</server>");
  }

  std::string url(int i, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports_[i]) + path;
  }

  void start_serving() {
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(ports_[2]); })) << server_output();
  }

  // Lines are written after the response; the last request's may still be
  // on its way when curl returns.
  std::vector<std::string> wait_for_lines(const std::string& name, size_t count) {
    std::vector<std::string> lines;
    eventually([&] {
      lines = lines_of(content(name));
      return lines.size() >= count;
    });
    return lines;
  }

  uint16_t ports_[3] = {};
};

TEST_F(access_log, common_and_combined_lines_match_what_curl_sent) {
  configure();
  start_serving();
  fetch(root_, url(0, "/hello.txt"), "-A 'agent/1.0'");
  fetch(root_, url(0, "/missing.txt"));
  fetch(root_, url(1, "/hello.txt"), "-A 'agent/1.0' -e 'http://ref.example/page'");
  fetch(root_, url(1, "/hello.txt?x=1"), "-H 'User-Agent:'");
  fetch(root_, url(1, "/private/secret.txt"));
  fetch(root_, url(1, "/hello.txt"), "--interface 127.0.0.3");
  fetch(root_, url(1, "/hello.txt"), "--interface 127.0.0.2 -I");

  std::vector<std::string> common = wait_for_lines("logs/common.log", 2);
  ASSERT_EQ(common.size(), 2u) << content("logs/common.log");
  EXPECT_EQ(without_date(common[0]), "127.0.0.1 - - [DATE] \"GET /hello.txt HTTP/1.1\" 200 13");
  EXPECT_TRUE(std::regex_match(without_date(common[1]),
                               std::regex(R"(127\.0\.0\.1 - - \[DATE\] "GET /missing\.txt HTTP/1\.1" 404 \d+)")))
      << common[1];

  std::vector<std::string> combined = wait_for_lines("logs/combined.log", 3);
  ASSERT_EQ(combined.size(), 3u) << content("logs/combined.log");
  EXPECT_EQ(without_date(combined[0]),
            "127.0.0.1 - - [DATE] \"GET /hello.txt HTTP/1.1\" 200 13 \"http://ref.example/page\" \"agent/1.0\"");
  EXPECT_EQ(without_date(combined[1]), "127.0.0.1 - - [DATE] \"GET /hello.txt?x=1 HTTP/1.1\" 200 13 \"\" \"\"");
  EXPECT_TRUE(std::regex_match(without_date(combined[2]),
                               std::regex(R"(127\.0\.0\.2 - - \[DATE\] "HEAD /hello\.txt HTTP/1\.1" 200 0 "" "curl/[0-9.]+")")))
      << combined[2];
  EXPECT_EQ(stop(), 0);
}

// A request refused before a host was chosen (its head too large, a control
// byte in a field) is logged by the first host of the address it reached,
// with the status it was sent, so that an attack on the head shows.
TEST_F(access_log, requests_refused_before_a_host_is_chosen_are_logged_by_the_address_owner) {
  configure();
  start_serving();
  const std::string long_text(5000, 'x');
  struct refused_case {
    const char* what;
    std::string path;
    std::string extra;  // curl arguments
    int status;
    const char* request;  // a pattern of the request as the line shows it
  };
  const refused_case cases[] = {
      {"a control byte in a field", "/hello.txt", "-H \"$(printf 'X-Bad: a\\001b')\"", 400,
       R"(GET /hello\.txt HTTP/1\.1)"},
      {"a header line too long", "/hello.txt", "-H 'X-Long: " + long_text + "'", 431, R"(GET /hello\.txt HTTP/1\.1)"},
      // As far as it was read, within the line limit (4096 bytes).
      {"a request line too long", "/" + long_text, "", 414, "GET /x{4000,4091}"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fetch(root_, url(0, c.path), c.extra).status, c.status);
  }
  std::vector<std::string> common = wait_for_lines("logs/common.log", std::size(cases));
  ASSERT_EQ(common.size(), std::size(cases)) << content("logs/common.log");
  for (size_t i = 0; i < common.size(); ++i) {
    const refused_case& c = cases[i];
    SCOPED_TRACE(c.what);
    // The line without its size.
    std::string line = without_date(common[i]);
    line = line.substr(0, line.find_last_of(' '));
    EXPECT_TRUE(std::regex_match(line, std::regex(std::string(R"(127\.0\.0\.1 - - \[DATE\] ")") + c.request + "\" " +
                                                  std::to_string(c.status))))
        << line.substr(0, 300);
  }
  EXPECT_EQ(stop(), 0);
}

// A client's quotes, backslashes and control bytes cannot end a field early
// or make a line of their own.
TEST_F(access_log, client_text_cannot_forge_fields) {
  configure();
  start_serving();
  fetch(root_, url(1, "/hello.txt"), R"(-A 'evil" 200 0 "x' -e 'a\b')");
  fetch(root_, url(1, "/hello.txt"), "-A \"$(printf 'tab\\tend\\303\\251')\"");
  std::vector<std::string> combined = wait_for_lines("logs/combined.log", 2);
  ASSERT_EQ(combined.size(), 2u) << content("logs/combined.log");
  EXPECT_EQ(without_date(combined[0]),
            R"(127.0.0.1 - - [DATE] "GET /hello.txt HTTP/1.1" 200 13 "a\\b" "evil\" 200 0 \"x")");
  EXPECT_EQ(without_date(combined[1]),
            R"(127.0.0.1 - - [DATE] "GET /hello.txt HTTP/1.1" 200 13 "" "tab\x09end\xc3\xa9")");
  EXPECT_EQ(stop(), 0);
}

// The W3C header names the fields; values with a space are quoted, missing
// ones are two quotes; the host's request count reaches the line through
// the CGI variables (counted after the line is written).
TEST_F(access_log, w3c_lines_follow_the_named_format) {
  configure();
  start_serving();
  fetch(root_, url(2, "/hello.txt"), "-A 'My Agent'");
  fetch(root_, url(2, "/hello.txt"), "-A 'One' -e 'http://r/'");
  fetch(root_, url(2, "/nothing"), "-A 'Two'");
  std::vector<std::string> w3c = wait_for_lines("logs/w3c.log", 5);
  ASSERT_EQ(w3c.size(), 5u) << content("logs/w3c.log");
  EXPECT_EQ(w3c[0], "#Version: 1.0");
  EXPECT_EQ(w3c[1], "#Fields: date c-ip cs-method cs-uri-stem sc-status cs(User-Agent) cs(Referer) "
                    "x-static(\"fixed text\") x-cgi(X_VORNA_STATS_HOST_TOTAL)");
  std::regex date(R"(\d{4}-[A-Z][a-z]{2}-\d\d)");
  const char* rest[] = {R"( 127.0.0.1 GET /hello.txt 200 "My Agent" "" "fixed text" 0)",
                        R"( 127.0.0.1 GET /hello.txt 200 One http://r/ "fixed text" 1)",
                        R"( 127.0.0.1 GET /nothing 404 Two "" "fixed text" 2)"};
  for (int i = 0; i < 3; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(w3c[2 + i], match, date)) << w3c[2 + i];
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(w3c[2 + i].substr(size_t(match.length(0))), rest[i]);
  }
  EXPECT_EQ(stop(), 0);
}

// A line end in the path reaches the W3C line written out, not as a
// second line of its own.
TEST_F(access_log, w3c_values_forge_no_line) {
  configure();
  start_serving();
  fetch(root_, url(2, "/y%0a6.6.6.6"), "-A 'One'");
  fetch(root_, url(2, "/hello.txt"), "-A 'Two'");
  std::vector<std::string> w3c = wait_for_lines("logs/w3c.log", 4);
  ASSERT_EQ(w3c.size(), 4u) << content("logs/w3c.log");
  EXPECT_NE(w3c[2].find(" /y\\x0a6.6.6.6 404 One "), std::string::npos) << w3c[2];
  EXPECT_NE(w3c[3].find(" /hello.txt 200 Two "), std::string::npos) << w3c[3];
  EXPECT_EQ(stop(), 0);
}

TEST_F(access_log, goaccess_reads_the_combined_log_without_errors) {
  configure();
  start_serving();
  const char* requests[] = {"/hello.txt", "/missing", "/hello.txt?q=a%20b"};
  for (const char* request : requests) fetch(root_, url(1, request), "-A 'Mozilla/5.0 (X11; Linux) \"quoted\"'");
  fetch(root_, url(1, "/hello.txt"), "-e 'http://example.com/from' -X POST -d x=1");
  wait_for_lines("logs/combined.log", 4);
  std::string report = path("report.json");
  std::string output = shell("goaccess '" + path("logs/combined.log") +
                             "' --log-format=COMBINED --no-global-config --no-progress -o '" + report +
                             "'; echo \"exit=$?\"");
  EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
  std::string json = content("report.json");
  EXPECT_NE(json.find("\"total_requests\": 4"), std::string::npos) << json.substr(0, 600);
  EXPECT_NE(json.find("\"failed_requests\": 0"), std::string::npos) << json.substr(0, 600);
  EXPECT_EQ(stop(), 0);
}

// A limit of 1 KiB keeps the numbered archives 0, 1 ... (newest first);
// every file stays under the limit and no line is lost.
TEST_F(access_log, size_rotation_keeps_numbered_archives) {
  configure("<rotation><type>1</type><sizek>1</sizek><count>3</count><path>logs/old</path>"
            "<fileprefix>combined-</fileprefix></rotation>");
  ASSERT_EQ(mkdir(path("logs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("logs/old").c_str(), 0755), 0);
  start_serving();
  const int requests = 60;  // about 85 bytes a line: five files and more
  for (int i = 0; i < requests; ++i) fetch(root_, url(1, "/hello.txt"), "-A 'agent " + std::to_string(i) + "'");
  ASSERT_TRUE(eventually([&] {
    return lines_of(content("logs/combined.log")).size() > 0 && exists("logs/old/combined-2");
  }));
  EXPECT_FALSE(exists("logs/old/combined-3"));
  for (const char* name : {"logs/combined.log", "logs/old/combined-0", "logs/old/combined-1", "logs/old/combined-2"})
    EXPECT_LE(content(name).size(), 1024u) << name;
  std::string newest_archive = content("logs/old/combined-0");
  std::string live = content("logs/combined.log");
  EXPECT_NE(live.find("agent " + std::to_string(requests - 1) + "\""), std::string::npos) << live;
  EXPECT_LT(newest_archive.find("agent"), newest_archive.size());
  EXPECT_EQ(stop(), 0);
}

}  // namespace
