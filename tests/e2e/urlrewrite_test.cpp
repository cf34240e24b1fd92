// URL rewriting in the real server: rules from "vorna.conf" rewrite,
// redirect, refuse and close; chains of internal redirections end at the
// limit; the debug file tells each pass without credentials.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::fetch;

std::string rule(const std::string& inside) { return "<rule>" + inside + "</rule>"; }

// Each test runs against its own server process. SetUp builds the htdocs tree, writes the
// configuration and waits for the port; the tests then send requests through get() and read the
// trace from the same scratch folder.
class urlrewrite_server : public vorna_e2e::server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("htdocs/new").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("htdocs/private").c_str(), 0755), 0);
    put("htdocs/new/target.txt", "target\n");
    put("htdocs/private/secret.txt", "secret\n");
    // Order matters here. The labelled rule must stay first, because the trace test expects it as
    // "Rule #1 (old)". The two counting rules don't overlap: the first takes zero to sixteen x and
    // adds one, the second takes exactly seventeen and leads to the file.
    std::string rules =
        rule("<label>old</label><pattern>^/old/(.*)$</pattern><replacement>/new/$1</replacement>") +
        rule("<pattern>^/private(/|$)</pattern><redirect>2</redirect><status>403</status>") +
        rule("<pattern>^/moved$</pattern><replacement>/new/target.txt</replacement><redirect>1</redirect>"
             "<status>301</status>") +
        rule("<pattern>^/gone$</pattern><redirect>2</redirect><status>410</status>") +
        rule("<pattern>^/bye$</pattern><redirect>3</redirect>") +
        rule("<pattern>^/count/(x{0,16})$</pattern><replacement>/count/$1x</replacement><nextaction>2</nextaction>") +
        rule("<pattern>^/count/x{17}$</pattern><replacement>/new/target.txt</replacement>");
    write_configuration("<console><port>0</port></console><server><host><path>htdocs/</path><port>" +
                        std::to_string(port_) +
                        "</port><bindip>127.0.0.1</bindip><running>yes</running><urlrewrite><debugfile>"
                        "log/rewrite.log</debugfile><logvars>yes</logvars><rules>" +
                        rules + "</rules></urlrewrite></host></server>");
    start();
    // The port may not be listening yet when start() returns, so a request sent without this wait
    // could fail by timing alone.
    ASSERT_TRUE(vorna_e2e::eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  void TearDown() override {
    // SetUp can stop at a failed assertion before the server runs, so there may be nothing to
    // stop. Otherwise the exit code is checked after each test, and a failure at shutdown fails
    // the test too.
    if (running()) {
      EXPECT_EQ(stop(), 0);
    }
    server_test::TearDown();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Without --path-as-is, curl would fold "/./" and "/../" itself before sending, and the spelling
  // tests would no longer reach the server's own path handling.
  vorna_e2e::reply get(const std::string& path, const std::string& extra = "") {
    return fetch(root_, url(path), "--path-as-is " + extra);
  }

  uint16_t port_ = 0;
};

TEST_F(urlrewrite_server, rules_rewrite_redirect_refuse_and_close) {
  vorna_e2e::reply r = get("/old/target.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "target\n");
  // The pattern ends in "moved$" and still matches, so rules see the path without its query. The
  // query is then added to the Location.
  r = get("/moved?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(vorna_e2e::header(r, "Location"), "/new/target.txt?x=1");
  EXPECT_EQ(get("/gone").status, 410);
  EXPECT_EQ(get("/bye").status, 0);
  EXPECT_EQ(get("/new/target.txt").status, 200);
}

TEST_F(urlrewrite_server, no_spelling_of_a_path_slips_past_a_rule) {
  // The last entry has no slash after the name and exercises the "$" branch of the pattern
  // "(/|$)".
  for (const char* path : {"/private/secret.txt", "//private/secret.txt", "/./private/secret.txt",
                           "/%2e/private/secret.txt", "/new/../private/secret.txt", "/%70rivate/secret.txt",
                           "/private./secret.txt", "/private"}) {
    vorna_e2e::reply r = get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body.find("secret\n"), std::string::npos) << path;
  }
  // Doubled slashes must not stop a rewriting rule from matching either.
  EXPECT_EQ(get("//old//target.txt").body, "target\n");
}

// Each pass of the counting rule redirects inside the server once more: 16
// redirections and the last rule's one reach the file, one more is refused.
TEST_F(urlrewrite_server, seventeen_chained_redirections_end_in_500) {
  // One x needs sixteen passes to grow to seventeen, then the last rule leads to the file.
  // Starting with none, below, takes seventeen passes to grow, so the last rule's redirection is
  // the eighteenth.
  vorna_e2e::reply r = get("/count/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "target\n");
  EXPECT_EQ(get("/count/").status, 500);
  std::string trace = content("log/rewrite.log");
  EXPECT_NE(trace.find("Error: URL rewriting has been invoked 16 times for the same request. May be this is an "
                       "infinite loop."),
            std::string::npos);
  // The trace must show the pass with all seventeen x, which proves that the chain was refused at
  // its last step and not earlier.
  EXPECT_NE(trace.find("Request URI=[/count/" + std::string(17, 'x') + "]:"), std::string::npos);
}

TEST_F(urlrewrite_server, the_trace_keeps_credentials_out) {
  vorna_e2e::reply r = get("/old/target.txt", "-H 'Cookie: session=c00kie' -u alice:pa55word");
  EXPECT_EQ(r.status, 200);
  std::string trace = content("log/rewrite.log");
  EXPECT_NE(trace.find("Rule #1 (old): Regex [^/old/(.*)$] matches with the request URI"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" ===> Internal redirection to /new/target.txt"), std::string::npos) << trace;
  EXPECT_NE(trace.find("HTTP_COOKIE=(hidden)"), std::string::npos) << trace;
  for (const char* secret : {"c00kie", "YWesJ0U6cKF7JSyggqY", "pa55word"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

}  // namespace
