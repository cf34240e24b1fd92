// The console in a real browser: headless Chromium driven through
// WebDriver by console_browser.py, against the vornaws program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/widget.h"
#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;

class console_browser : public vorna_e2e::server_test {
 protected:
  void configure(const std::string& console_part) {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    write_configuration(vorna_e2e::console_configuration(port_, console_part));
  }

  // The scenario's output; it ends with "PASS" when every check held.
  std::string drive(const std::string& scenario, const std::vector<uint16_t>& ports = {}) {
    std::string words;
    for (uint16_t port : ports) words += " " + std::to_string(port);
    return vorna_e2e::shell("timeout 280 /usr/bin/python3 '" VORNA_BROWSER_SCRIPT "' " + scenario + " http://127.0.0.1:" +
                            std::to_string(port_) + " '" + root_ + "'" + words);
  }

  // The configuration of a console with its language and credentials
  // (admin, secret) set, and the server part given.
  void configure_signed_in(const std::string& server_part, const std::string& after_server = "") {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    write_configuration("<version>2.16.4</version><console><port>" + std::to_string(port_) +
                        "</port><language>en</language><login>admin</login><password>"
                        "1fff56b31eff8b09d98ed471f0bf7908</password></console><server><parameters><timeout>30"
                        "</timeout><opsys><pidfile>vornaws.pid</pidfile></opsys></parameters>" +
                        server_part + "</server>" + after_server);
  }

  // A site folder with a page at its top and one below "private".
  void make_site() {
    ASSERT_EQ(mkdir(path("site").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("site/private").c_str(), 0755), 0);
    put("site/index.html", "home\n");
    put("site/private/index.html", "private\n");
  }

  // The console classes of the list that the build does not hold yet,
  // joined by spaces; empty when all are there.
  static std::string missing_classes(const std::vector<const char*>& names) {
    std::string missing;
    for (const char* name : names)
      if (!vorna_widget_class_exists(name)) missing += std::string(missing.empty() ? "" : " ") + name;
    return missing;
  }

  // The configuration file without the white space its writer indents with.
  std::string saved_configuration() const {
    std::string out;
    for (char c : content("vorna.conf"))
      if (c != '\n' && c != '\t' && c != '\r') out += c;
    return out;
  }

  uint16_t port_ = 0;
};

TEST_F(console_browser, first_run_sets_language_and_credentials) {
  configure("");
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("first_run");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_NE(saved_configuration().find("<login>admin</login>"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// A console whose program has no resources beside it, as a build of the
// program target alone leaves it: styled, its panels in rows of pictures of
// their own, the home page within one 1366x768 window.
TEST_F(console_browser, the_panels_lie_in_rows_and_every_resource_answers) {
  run_away_from_the_resources();
  ASSERT_EQ(mkdir(path("site").c_str(), 0755), 0);
  configure_signed_in("<host><running>no</running><port>" + std::to_string(vorna_e2e::free_port()) +
                      "</port><path>" + path("site") + "</path><names><name>a.test</name></names></host>");
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("layout");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_EQ(stop(), 0);
}

TEST_F(console_browser, a_setting_is_saved_and_applied_by_a_restart) {
  configure("<language>en</language><login>admin</login><password>1fff56b31eff8b09d98ed471f0bf7908</password>");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("settings");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_NE(saved_configuration().find("<timeout>42</timeout>"), std::string::npos) << saved_configuration();
  EXPECT_EQ(stop(SIGTERM), 0);
}

// Rows of a list added, edited, moved and deleted; a free entry in a
// selection field; a value the server acts on once the console restarted
// it (a request line above the new limit gets 414).
TEST_F(console_browser, list_rows_a_free_entry_and_a_setting_the_restarted_server_reads) {
  if (std::string missing = missing_classes({"wsingleedit", "wlist", "wlistitem", "wlistitemautoform",
                                             "wdellistitemform", "wtextselect", "wheadername", "wiprange", "wbool",
                                             "wnumber"});
      !missing.empty())
    GTEST_SKIP() << "the console classes " << missing << " are not in this build";
  configure_signed_in("");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("lists");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_NE(saved_configuration().find("<maxrequestlinelength>200</maxrequestlinelength>"), std::string::npos)
      << saved_configuration();
  EXPECT_EQ(stop(SIGTERM), 0);
}

// A choice that switches panes: the rows of the chosen pane show, the
// other pane's hide, and only the chosen pane's fields are stored.
TEST_F(console_browser, a_choice_switches_panes) {
  if (std::string missing = missing_classes({"wlist", "wlistitem", "wlistitemautoform", "wmultipane", "wpane",
                                             "wdropdown", "wtextselect"});
      !missing.empty())
    GTEST_SKIP() << "the console classes " << missing << " are not in this build";
  configure_signed_in("");
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("panes");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_EQ(stop(), 0);
}

// A host added from the home page with its document root picked in the
// folder browser; a user and a group allowed on a protected path; the
// started host asks curl for the credentials; a renamed user is renamed
// wherever it is named; the host deleted.
TEST_F(console_browser, a_host_is_added_protected_started_and_deleted) {
  if (std::string missing = missing_classes(
          {"whostslist", "whostitem", "wdelhostitemform", "wiconpanel", "wtripane", "wmultipane", "wpane",
           "wtextselect", "wport", "whidden", "wsslcert", "wacmeaccount", "whostname", "wrpath", "wrpathform",
           "wpathset", "whosts", "wlist", "wlistitem", "wuserlistitemautoform", "wuserdellistitemform",
           "wgrouplistitemautoform", "wgroupdellistitemform", "wusergroup", "wvpath", "wdropdown"});
      !missing.empty())
    GTEST_SKIP() << "the console classes " << missing << " are not in this build";
  make_site();
  configure_signed_in("");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("hosts", {vorna_e2e::free_port()});
  EXPECT_NE(output.find("PASS"), std::string::npos) << output << server_output();
  EXPECT_EQ(saved_configuration().find("<host>"), std::string::npos) << saved_configuration();
  EXPECT_EQ(stop(SIGTERM), 0);
}

// A key and a self-signed certificate made in the console and given to a
// host, served over TLS after the restart; the host's statistics after a
// known number of requests; the error list's link to a bad setting.
TEST_F(console_browser, a_certificate_made_in_the_console_is_served_and_the_host_counted) {
  if (std::string missing = missing_classes(
          {"werrordump", "wtextselect", "wdouble", "wlist", "wsslpkeyitem", "wsslpkeyitemautoform",
           "wsslpkeycertdellistitemform", "wsslpkeydump", "wsslcertitem", "wsslcertautoform", "wsslcertinfo",
           "wsslcertdump", "wsslpkeys", "wcountrycode", "wemailaddr", "wsslcsrautoform", "wsslcsr", "wstatsform",
           "wacmeview", "wacmeaccountitem", "wacmeaccountautoform", "wmultipane", "wtripane", "wsslcert",
           "wacmeaccount", "whidden", "wport", "whostname", "wrpath", "wbindip", "wstat", "wresetstatsform"});
      !missing.empty())
    GTEST_SKIP() << "the console classes " << missing << " are not in this build";
  make_site();
  ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
  uint16_t host_port = vorna_e2e::free_port(), secure_port = vorna_e2e::free_port();
  // The second host's IP rule names no address range: the host is not
  // built, and the error list tells it.
  configure_signed_in("<host><running>yes</running><path>" + path("site") + "</path><port>" +
                      std::to_string(host_port) + "</port><bindip>127.0.0.1</bindip></host><host><running>yes"
                      "</running><path>" + path("site") + "</path><port>" + std::to_string(vorna_e2e::free_port()) +
                      "</port><bindip>127.0.0.1</bindip><ipcontrol><rules><rule><vpath>/</vpath><allow>"
                      "not-an-address</allow></rule></rules></ipcontrol></host>");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("certificates", {host_port, secure_port});
  EXPECT_NE(output.find("PASS"), std::string::npos) << output << server_output();
  EXPECT_EQ(stop(SIGTERM), 0);
}

// Mistakes the console must not let through, and pages that must save:
// a reverse-proxy rule whose extra header was added before the rule was
// saved, a custom error page, a certificate in use that cannot be
// deleted, the console's own port for a host.
TEST_F(console_browser, pages_save_in_one_go_and_mistakes_are_refused) {
  make_site();
  ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
  put("kcstore/site.key", "not a key\n");
  put("kcstore/site.crt", "not a certificate\n");
  uint16_t host_port = vorna_e2e::free_port(), secure_port = vorna_e2e::free_port();
  configure_signed_in("<host><running>yes</running><path>" + path("site") + "</path><port>" +
                          std::to_string(host_port) + "</port><secureport>" + std::to_string(secure_port) +
                          "</secureport><bindip>127.0.0.1</bindip><certificatetype>store</certificatetype>"
                          "<certificate>site-cert</certificate></host>",
                      "<certificates><pkeys><pkey><name>site-key</name><file>site.key</file></pkey></pkeys><certs>"
                      "<cert><name>site-cert</name><pkey>site-key</pkey><file>site.crt</file></cert></certs>"
                      "</certificates>");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("mistakes", {host_port, secure_port});
  EXPECT_NE(output.find("PASS"), std::string::npos) << output << server_output();
  EXPECT_TRUE(exists("kcstore/site.crt"));
  EXPECT_EQ(stop(SIGTERM), 0);
}

// An ACME order steered from the ACME-Bot view: its DNS challenge is
// published (in pebble's DNS) and tested with the view's button, and the
// order's button restarts the server, which then serves the certificate.
TEST_F(console_browser, an_acme_order_is_steered_from_the_acme_bot_view) {
  if (std::string missing = missing_classes({"wsingleedit", "wstatsform", "wacmeview", "wlist", "wsslpkeyitem",
                                             "wsslcertitem", "wacmeaccountitem"});
      !missing.empty())
    GTEST_SKIP() << "the console classes " << missing << " are not in this build";
  vorna_e2e::acme_authority authority(root_);
  ASSERT_TRUE(authority.start(0)) << content("pebble.out");
  make_site();
  ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
  std::string output = vorna_e2e::shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                                        path("kcstore/0000acc1.key") + "' 2>&1");
  ASSERT_TRUE(exists("kcstore/0000acc1.key")) << output;
  uint16_t secure_port = vorna_e2e::free_port();
  configure_signed_in("<host><running>yes</running><path>" + path("site") + "</path><port>" +
                          std::to_string(vorna_e2e::free_port()) + "</port><secureport>" +
                          std::to_string(secure_port) +
                          "</secureport><bindip>127.0.0.1</bindip><names><name>a.test</name></names>"
                          "<certificatetype>acme</certificatetype><acme><account>test</account><challenges>"
                          "<http01><mode>disabled</mode></http01><dns01><mode>manual</mode></dns01></challenges>"
                          "</acme></host>",
                      "<certificates><pkeys><pkey><name>acct</name><file>0000acc1.key</file></pkey></pkeys><acme>"
                      "<debuglevel>5</debuglevel><logfile>" +
                          path("acme.log") + "</logfile><accounts><account><name>test</name><directory>" +
                          authority.directory() +
                          "</directory><email>admin@a.test</email><pkey>acct</pkey></account></accounts></acme>"
                          "</certificates>");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  output = drive("acme", {authority.dns_management_port()});
  EXPECT_NE(output.find("PASS"), std::string::npos) << output << content("acme.log");
  // The restarted server serves the certificate the authority signed.
  vorna_e2e::shell("curl -sk https://127.0.0.1:" + std::to_string(authority.management_port()) + "/roots/0 -o '" +
                   path("root.pem") + "'");
  vorna_e2e::reply served;
  EXPECT_TRUE(eventually([&] {
    served = vorna_e2e::fetch(root_, "https://a.test:" + std::to_string(secure_port) + "/index.html",
                              "--cacert '" + path("root.pem") + "' --resolve a.test:" + std::to_string(secure_port) +
                                  ":127.0.0.1");
    return served.status == 200;
  })) << served.status << served.headers << served.body << content("acme.log") << server_output();
  EXPECT_EQ(served.body, "home\n");
  EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
