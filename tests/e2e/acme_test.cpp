// Certificates from an ACME authority: pebble (a test authority) and
// pebble-challtestsrv (its DNS, which resolves every name to 127.0.0.1)
// run beside the real program. The authority's own HTTPS certificate comes
// from a test CA made here, which the server trusts through SSL_CERT_FILE.
// HTTP-01 answers go out on port 80 of all addresses, the one port the
// authority checks, so the case that orders a certificate needs that port
// free; the others answer no challenge and leave it alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::shell;

class acme_site : public vorna_e2e::server_test {
 protected:
  void SetUp() override {
    vorna_e2e::server_test::SetUp();
    authority_ = std::make_unique<vorna_e2e::acme_authority>(root_);
  }

  void TearDown() override {
    authority_.reset();
    vorna_e2e::server_test::TearDown();
  }

  void make_test_ca() { ASSERT_TRUE(authority_->make_test_ca()); }

  // The authority and its DNS; `nonce_reject` is the share of nonces
  // pebble refuses, in percent.
  void start_authority(int nonce_reject) {
    ASSERT_TRUE(authority_->start(nonce_reject)) << content("pebble.out") << content("challtestsrv.out");
    management_port_ = authority_->management_port();
  }

  // The account key and a TLS-only host for a.test and www.a.test whose
  // certificate comes from the account at that directory.
  // A manual HTTP-01 mode installs no responder and leaves port 80 alone;
  // the host then listens on a plain port of its own, without which nothing
  // would listen and the server would stop.
  void configure(const std::string& directory, uint32_t retry, const std::string& http01 = "auto") {
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    put("a/file", "this is a\n");
    std::string output = shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                               path("kcstore/0000acc1.key") + "'");
    ASSERT_TRUE(exists("kcstore/0000acc1.key")) << output;
    tls_port_ = vorna_e2e::free_port();
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><host><path>a/</path>" +
        (http01 == "manual" ? "<port>" + std::to_string(vorna_e2e::free_port()) + "</port>" : std::string()) +
        "<secureport>" +
        std::to_string(tls_port_) +
        "</secureport><bindip>127.0.0.1</bindip><running>yes</running><names><name>a.test</name>"
        "<name>www.a.test</name></names><certificatetype>acme</certificatetype><acme><account>test</account>"
        "<challenges><http01><mode>" +
        http01 + "</mode></http01></challenges></acme></host></server><certificates><pkeys><pkey><name>acct</name><file>0000acc1.key</file></pkey>"
        "</pkeys><acme><debuglevel>25</debuglevel><logfile>" +
        path("acme.log") + "</logfile><retrydelta>" + std::to_string(retry) +
        "</retrydelta><accounts><account><name>test</name><directory>" + directory +
        "</directory><email>admin@a.test</email><pkey>acct</pkey></account></accounts></acme></certificates>");
  }

  std::string directory() const { return authority_->directory(); }

  size_t count(const std::string& text, const std::string& part) const {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string acme_file() const {
    std::string name = shell("ls '" + path("kcstore") + "' | grep 'acme.crt$' | head -1");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  std::unique_ptr<vorna_e2e::acme_authority> authority_;
  uint16_t management_port_ = 0, tls_port_ = 0;
};

TEST_F(acme_site, orders_over_http01_restarts_and_serves_the_new_certificate) {
  ASSERT_FALSE(vorna_e2e::accepts_connections(80)) << "port 80 is taken";
  start_authority(0);
  configure(directory(), 60);
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return !acme_file().empty(); })) << content("acme.log") << server_output();
  std::string stored = content("kcstore/" + acme_file());
  EXPECT_EQ(stored.rfind("ACMECERT1\n" + directory() + "\na.test,www.a.test\n-----BEGIN CERTIFICATE-----", 0), 0u)
      << stored;
  std::string log = content("acme.log");
  EXPECT_NE(log.find("Got a hit for the HTTP challenge on domain [a.test]"), std::string::npos) << log;
  EXPECT_NE(log.find("ACME Bot is requesting a server restart"), std::string::npos) << log;
  // The master starts a new server process, which serves the certificate
  // the authority signed.
  shell("curl -sk https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0 -o '" + path("root.pem") + "'");
  const std::string resolve = "--cacert '" + path("root.pem") + "' --resolve a.test:" + std::to_string(tls_port_) +
                              ":127.0.0.1 --resolve www.a.test:" + std::to_string(tls_port_) + ":127.0.0.1";
  vorna_e2e::reply served;
  ASSERT_TRUE(eventually([&] {
    served = vorna_e2e::fetch(root_, "https://www.a.test:" + std::to_string(tls_port_) + "/file", resolve);
    return served.status == 200;
  })) << content("acme.log") << server_output();
  EXPECT_EQ(served.body, "this is a\n");
  // Port 80 belongs to the challenge responder: a name no host has is
  // refused there, and so is a challenge no order waits for.
  // Other tests may hold the port for a moment (a host without ports
  // listens on 80), so the answer is awaited.
  EXPECT_TRUE(eventually([&] {
    return vorna_e2e::fetch(root_, "http://127.0.0.1:80/", "-H 'Host: unknown.test'").status == 403;
  }));
  EXPECT_EQ(vorna_e2e::fetch(root_, "http://127.0.0.1:80/.well-known/acme-challenge/x", "-H 'Host: a.test'").status,
            403);
  // The new process found the certificate and waits for its renewal time.
  EXPECT_TRUE(eventually([&] { return count(content("acme.log"), "Found a match for a certificate") >= 1; }));
  EXPECT_EQ(stop(), 0);
}

TEST_F(acme_site, a_refused_nonce_is_retried_once) {
  start_authority(100);
  configure(directory(), 0, "manual");
  start();
  ASSERT_TRUE(eventually([&] { return content("acme.log").find("ACME_ACCOUNT_STATE_PROTOCOL_ERROR") != std::string::npos; }))
      << content("acme.log");
  std::string log = content("acme.log");
  // The new-account request went out twice: once with the first nonce, once
  // with the nonce of the refusal; then the refusal is final.
  const std::string authority = authority_->directory().substr(0, authority_->directory().rfind('/'));
  EXPECT_EQ(count(log, "URL: [" + authority + "/sign-me-up]"), 2u) << log;
  EXPECT_NE(log.find("urn:ietf:params:acme:error:badNonce"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

TEST_F(acme_site, an_authority_that_does_not_answer_is_tried_again_after_the_retry_delay) {
  make_test_ca();
  uint16_t dead = vorna_e2e::free_port();
  configure("https://127.0.0.1:" + std::to_string(dead) + "/dir", 1, "manual");
  start();
  ASSERT_TRUE(eventually([&] { return count(content("acme.log"), "Failed to make HTTP request") >= 2; }))
      << content("acme.log");
  std::string log = content("acme.log");
  EXPECT_NE(log.find("ACME_ACCOUNT_STATE_NETWORK_ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("Moved from state ACME_ORDER_STATE_ACCOUNT_ISSUE(32) to ACME_ORDER_STATE_QUEUED(0)"),
            std::string::npos)
      << log;
  EXPECT_EQ(stop(), 0);
}

}  // namespace
