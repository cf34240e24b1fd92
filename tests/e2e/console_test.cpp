// The administration console over HTTP with curl: the first-run path
// (language, then credentials, loopback clients only), Basic
// authentication, the form token, and a server process that the master
// brings back after it was killed while serving its console.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::header;

// An IPv4 address of this machine that is not a loopback address; empty
// when it has none.
std::string outside_address() {
  struct ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return found;
  for (struct ifaddrs* at = list; at && found.empty(); at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || (at->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// MD5 of the Base64 text of "admin:secret".
constexpr const char* admin_digest = "1fff56b31eff8b09d98ed471f0bf7908";

class console : public vorna_e2e::server_test {
 protected:
  // No host; the console on a free port, bound to every address, with the
  // console part of the configuration given.
  void configure(const std::string& console_part) {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    write_configuration(vorna_e2e::console_configuration(port_, console_part));
  }

  void start_console(const std::string& console_part) {
    configure(console_part);
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The crawler's report over every page of a signed-in console whose
  // configuration holds one host (its lists' element pages included).
  std::string crawl_with_a_host(const std::string& options) {
    const std::string credentials =
        std::string("<language>en</language><login>admin</login><password>") + admin_digest + "</password>";
    configure(credentials);
    std::string with_host = vorna_e2e::console_configuration(port_, credentials);
    with_host.insert(with_host.rfind("</server>"), "<host><running>no</running><path>" + root_ + "</path></host>");
    write_configuration(with_host);
    start();
    EXPECT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
    std::string output = vorna_e2e::shell("timeout 240 /usr/bin/python3 '" VORNA_CONSOLE_CRAWLER "' " + options +
                                          " '" VORNA_CONSOLE_UI "' " + url("") + " admin secret '" + root_ +
                                          "/vorna.conf'");
    EXPECT_EQ(stop(), 0);
    return output;
  }

  // The form token of a page.
  static std::string token_of(const std::string& page) {
    std::smatch match;
    return std::regex_search(page, match, std::regex("NAME=\"\\$\\$ajqzl\" VALUE=\"([0-9]+)\"")) ? match[1].str()
                                                                                                : "";
  }

  // The configuration file without the white space its writer indents with.
  std::string saved_configuration() const {
    std::string text = content("vorna.conf");
    std::string out;
    for (char c : text)
      if (c != '\n' && c != '\t' && c != '\r') out += c;
    return out;
  }

  uint16_t port_ = 0;
};


TEST_F(console, first_run_asks_for_the_language_then_the_credentials) {
  start_console("");
  vorna_e2e::reply home = fetch(root_, url("/server"));
  EXPECT_EQ(home.status, 302);
  EXPECT_NE(header(home, "Location").find("/console/language"), std::string::npos) << home.headers;
  vorna_e2e::reply language = fetch(root_, url("/console/language"));
  ASSERT_EQ(language.status, 200) << language.body;
  EXPECT_NE(language.body.find("English"), std::string::npos);
  EXPECT_EQ(language.body.find("@"), std::string::npos) << "every placeholder translated";
  std::string token = token_of(language.body);
  ASSERT_FALSE(token.empty()) << language.body;

  vorna_e2e::reply without_token = fetch(root_, url("/console/language"), "--data-urlencode '/console/language/en=English'");
  EXPECT_EQ(without_token.status, 302);
  EXPECT_EQ(header(without_token, "Location"), "/");
  EXPECT_EQ(saved_configuration().find("<language>"), std::string::npos) << "nothing stored without the token";

  vorna_e2e::reply chosen = fetch(root_, url("/console/language"),
                                  "--data-urlencode '$$ajqzl=" + token + "' --data-urlencode '/console/language/en=x'");
  EXPECT_EQ(chosen.status, 302) << chosen.body;
  EXPECT_NE(saved_configuration().find("<language>en</language>"), std::string::npos) << saved_configuration();

  vorna_e2e::reply next = fetch(root_, url("/server/parameters"));
  EXPECT_EQ(next.status, 302);
  EXPECT_NE(header(next, "Location").find("/console/credentials"), std::string::npos);
  vorna_e2e::reply form = fetch(root_, url("/console/credentials"));
  ASSERT_EQ(form.status, 200);
  std::string ok = "/console/credentials/" + token + "bok";
  vorna_e2e::reply mismatch = fetch(
      root_, url("/console/credentials"),
      "--data-urlencode '$$ajqzl=" + token + "' --data-urlencode '/console/credentials/login=admin' "
      "--data-urlencode '/console/credentials/password/$24pass1=secret' --data-urlencode "
      "'/console/credentials/password/$24pass2=other' --data-urlencode '" + ok + "=OK'");
  EXPECT_EQ(mismatch.status, 200);
  EXPECT_NE(mismatch.body.find("Passwords do not match"), std::string::npos);
  EXPECT_EQ(saved_configuration().find("<password>"), std::string::npos);

  vorna_e2e::reply saved = fetch(
      root_, url("/console/credentials"),
      "--data-urlencode '$$ajqzl=" + token + "' --data-urlencode '/console/credentials/login=admin' "
      "--data-urlencode '/console/credentials/password/$24pass1=secret' --data-urlencode "
      "'/console/credentials/password/$24pass2=secret' --data-urlencode '" + ok + "=OK'");
  EXPECT_EQ(saved.status, 302) << saved.body;
  EXPECT_EQ(header(saved, "Location"), "/");
  EXPECT_NE(saved_configuration().find(admin_digest), std::string::npos) << saved_configuration();

  vorna_e2e::reply anonymous = fetch(root_, url("/"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(header(anonymous, "WWW-Authenticate").find("Vorna Web Server Console"), std::string::npos);
  EXPECT_EQ(fetch(root_, url("/"), "-u admin:wrong").status, 401);
  vorna_e2e::reply home_page = fetch(root_, url("/"), "-u admin:secret");
  EXPECT_EQ(home_page.status, 200);
  EXPECT_NE(home_page.body.find("Vorna Web Server Console"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// Until credentials exist the console is open to whoever reaches it:
// only this machine may.
TEST_F(console, first_run_refuses_clients_from_the_network) {
  std::string address = outside_address();
  if (address.empty()) GTEST_SKIP() << "no address besides loopback";
  start_console("<language>en</language>");
  vorna_e2e::reply outside = fetch(root_, "http://" + address + ":" + std::to_string(port_) + "/console/credentials");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(fetch(root_, url("/console/credentials")).status, 200);
  EXPECT_EQ(stop(), 0);
}

// A page of another site that resolves its name to 127.0.0.1 drives the
// browser of this machine: before credentials exist such a request must
// neither read the form token nor set the login.
TEST_F(console, first_run_refuses_a_host_name_that_is_not_loopback) {
  start_console("<language>en</language>");
  const std::string rebound = "-H 'Host: attacker.example:" + std::to_string(port_) + "'";
  vorna_e2e::reply page = fetch(root_, url("/console/credentials"), rebound);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(token_of(page.body), "");
  vorna_e2e::reply form = fetch(root_, url("/console/credentials"));
  ASSERT_EQ(form.status, 200);
  std::string token = token_of(form.body);
  vorna_e2e::reply post = fetch(
      root_, url("/console/credentials"),
      rebound + " --data-urlencode '$$ajqzl=" + token + "' --data-urlencode '/console/credentials/login=attacker' "
      "--data-urlencode '/console/credentials/password/$24pass1=x' --data-urlencode "
      "'/console/credentials/password/$24pass2=x' --data-urlencode '/console/credentials/" + token + "bok=OK'");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(saved_configuration().find("attacker"), std::string::npos) << saved_configuration();
  for (const char* host : {"localhost", "[::1]"}) {
    std::string named = std::string("-H 'Host: ") + host + ":" + std::to_string(port_) + "'";
    EXPECT_EQ(fetch(root_, url("/console/credentials"), named).status, 200) << host;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(console, authentication_and_the_static_files) {
  start_console(std::string("<language>en</language><login>admin</login><password>") + admin_digest +
                "</password>");
  EXPECT_EQ(fetch(root_, url("/rsrc/zepto.js")).status, 200) << "resources need no credentials";
  vorna_e2e::reply css = fetch(root_, url("/rsrc/console.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body.find("%left%"), std::string::npos);
  EXPECT_NE(css.body.find("float: left"), std::string::npos);
  EXPECT_EQ(fetch(root_, url("/console")).status, 401);
  vorna_e2e::reply page = fetch(root_, url("/console/credentials"), "-u admin:secret");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(fetch(root_, url("/no/such/page"), "-u admin:secret").status, 404);
  EXPECT_EQ(fetch(root_, url("/console/../../x"), "-u admin:secret --path-as-is").status, 400);
  vorna_e2e::reply stale = fetch(root_, url("/console/credentials"),
                                 "-u admin:secret --data-urlencode '$$ajqzl=1' --data-urlencode "
                                 "'/console/credentials/login=intruder'");
  EXPECT_EQ(stale.status, 302);
  EXPECT_EQ(saved_configuration().find("intruder"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// A program with no resources folder beside it (a build made for the
// program target alone, or a copy) still serves the console's style,
// scripts, pictures and help.
TEST_F(console, the_resources_are_found_away_from_the_program) {
  run_away_from_the_resources();
  start_console(std::string("<language>en</language><login>admin</login><password>") + admin_digest +
                "</password>");
  for (const char* resource : {"/rsrc/console.css", "/rsrc/console.js", "/rsrc/edit.gif", "/rsrc/delete.gif",
                               "/rsrc/up.gif", "/rsrc/down.gif", "/rsrc/first.gif", "/rsrc/last.gif",
                               "/rsrc/icons/general.png", "/doc/index.html"})
    EXPECT_EQ(fetch(root_, url(resource)).status, 200) << resource;
  EXPECT_EQ(stop(), 0);
}

// Every page the UI description names answers, fully translated: the
// pages of an existing host and of its lists' new elements included.
TEST_F(console, every_page_of_the_description_answers) {
  std::string output = crawl_with_a_host("");
  EXPECT_EQ(output.rfind("PASS ", 0), 0u) << output;
}

// Every "?" of those pages reaches a section of its help page that says a
// few sentences, every class they write has a rule in the style sheet and
// every picture they name answers.
TEST_F(console, every_help_link_reaches_its_section_and_every_class_has_a_rule) {
  std::string output = crawl_with_a_host("--links");
  EXPECT_EQ(output.rfind("PASS ", 0), 0u) << output;
}

// Guessing the password: after a few free tries each wrong one closes the
// address's window longer, and inside it even the right password is
// answered at once without being checked; loopback is slowed too.
TEST_F(console, failed_logins_are_slowed) {
  start_console(std::string("<language>en</language><login>admin</login><password>") + admin_digest +
                "</password>");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(root_, url("/"), "-u admin:guess" + std::to_string(i)).status, 401);
  vorna_e2e::reply refused = fetch(root_, url("/"), "-u admin:secret");
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(header(refused, "Retry-After").empty()) << refused.headers;
  EXPECT_EQ(fetch(root_, url("/")).status, 401) << "without credentials only the challenge";
  EXPECT_TRUE(eventually([&] { return fetch(root_, url("/"), "-u admin:secret").status == 200; }));
  EXPECT_EQ(stop(), 0);
}

// The master reports its console and takes a server process that dies
// while serving it for a crash: a new one comes up.
TEST_F(console, a_killed_server_process_is_restarted) {
  configure(std::string("<language>en</language><login>admin</login><password>") + admin_digest + "</password>");
  launch({"--allow-root"});
  auto server_pid = [&] {
    pid_t pid = std::atoi(content("vornaws.pid").c_str());
    return pid > 0 && vorna_e2e::accepts_connections(port_) ? pid : 0;
  };
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] { return (first = server_pid()) != 0; })) << server_output();
  EXPECT_TRUE(eventually([&] {
    return server_output().find("Console local URL: http://127.0.0.1:" + std::to_string(port_)) != std::string::npos;
  })) << server_output();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  pid_t second = 0;
  EXPECT_TRUE(eventually([&] { return (second = server_pid()) != 0 && second != first; })) << server_output();
  EXPECT_NE(server_output().find("died unexpectedly"), std::string::npos) << server_output();
  EXPECT_EQ(fetch(root_, url("/"), "-u admin:secret").status, 200);
  EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
