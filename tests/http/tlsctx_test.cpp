/*
 * Tests TLS contexts on their own first, then through a real server, where s_client, curl or the
 * program's own socket connects and the test compares what the handshake chose. Expectations are
 * tables of cases, each run under a trace that names it. Server tests build the contexts, set
 * protocols or ciphers, start the server and only then run a client on a second thread while the
 * test thread accepts. The server is given pointers to the contexts, so the tests destroy it
 * before them.
 */
#include "http/tlsctx.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "runtime/ipaddr.h"
#include "runtime/socket.h"
#include "tls_site.h"

namespace {

using tls_site::contains;
using tls_site::credentials;
using tls_site::handshake;
using tls_site::read_report;

// What s_client, run with the arguments against the address, is to see: the
// certificate's subject and the negotiated protocol.
struct chosen_row {
  const char* address;
  const char* arguments;
  const char* subject;
  const char* alpn;
};

// Every row costs one full handshake by a new s_client process. The whole report is attached to a
// failure, because a field that could not be parsed looks the same as one that was not negotiated.
void expect_chosen(tls_site::server& site, std::initializer_list<chosen_row> rows) {
  for (const chosen_row& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " " + row.arguments);
    std::string report = site.s_client(row.arguments, row.address);
    handshake result = read_report(report);
    EXPECT_EQ(result.subject, row.subject) << report;
    EXPECT_EQ(result.alpn, row.alpn) << report;
  }
}

// Base of all fixtures here. It makes sure that TLS is set up and the key files exist before a
// test body runs; a failed ASSERT in SetUp skips the body.
class tls_test : public testing::Test {
 protected:
  // As in the server process, a peer that hangs up shows as a failed write.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    // The accepting handshake hangs the listener record on the connection.
    ASSERT_EQ(vorna_tls_init(nullptr), 1);
    // The first use of the credentials in the program runs the openssl commands; later tests reuse
    // the files.
    ASSERT_TRUE(credentials::get().ready());
    // OpenSSL's error queue belongs to the thread and outlives a test, so leftovers from an
    // earlier one are dropped.
    ERR_clear_error();
  }
};

// ---- Contexts ------------------------------------------------------------------

using tls_contexts = tls_test;

TEST_F(tls_contexts, a_server_context_needs_a_key_and_a_chain_that_belong_together) {
  struct case_row {
    const char* what;
    const char* key;  // null: none
    std::vector<std::string> chain;
    bool made;
  };
  // Chains are listed leaf first, since the key has to match the first certificate. An empty list
  // still gives an array, only one without rows, while a missing key is passed as null.
  const case_row cases[] = {
      {"leaf and issuer", "a.key", {"a.crt", "root.crt"}, true},
      {"self-signed", "b.key", {"b.crt"}, true},
      {"another host's key", "b.key", {"a.crt", "root.crt"}, false},
      {"no key", nullptr, {"a.crt"}, false},
      {"no certificate", "a.key", {}, false},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.what);
    tls_site::key_ptr key = row.key ? tls_site::load_key(row.key) : nullptr;
    auto chain = tls_site::load_chain(row.chain);
    // The holder starts with a bogus non-null pointer, so a failing call passes the check below
    // only if it stores null itself.
    vorna_tlsctx holder{reinterpret_cast<SSL_CTX*>(0x1)};
    EXPECT_EQ(vorna_tlsctx_create_server_mem(&holder, key.get(), chain.get()), row.made ? 1 : 0);
    EXPECT_EQ(holder.context != nullptr, row.made);
    // A failed row has no context to inspect or free.
    if (!row.made) continue;
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(holder.context, &extra);
    // The leaf is installed as the context's own certificate and the rest as extras: a.crt with
    // root.crt gives 2 - 1 = 1, b.crt alone gives 0. The null test is needed because sk_X509_num
    // returns -1 for a null stack.
    EXPECT_EQ(extra ? sk_X509_num(extra) : 0, int(row.chain.size()) - 1);
    uint64_t options = SSL_CTX_get_options(holder.context);
    // Masking before comparing demands that each of these bits is set and ignores other options
    // the library may add.
    EXPECT_EQ(options & 0x80020054u, 0x80020054u);
    EXPECT_EQ(options & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0u);
    // An adopting holder shares the context; only the owner frees it, and
    // the chain keeps its certificates after that.
    vorna_tlsctx shared{nullptr};
    vorna_tlsctx_adopt(&shared, &holder);
    EXPECT_EQ(shared.context, holder.context);
    vorna_tlsctx_free(&holder);
    EXPECT_EQ(holder.context, nullptr);
    // Reading the leaf after the context is gone shows that the array holds a reference of its
    // own.
    EXPECT_EQ(X509_check_private_key(*vorna_recarray_at<X509*>(chain.get(), 0), key.get()), 1);
  }
  // The mismatch is in OpenSSL's queue for the configuration error.
  tls_site::key_ptr key = tls_site::load_key("b.key");
  auto chain = tls_site::load_chain({"a.crt"});
  vorna_tlsctx holder{nullptr};
  // The mismatched row in the loop may have queued the same error already; clearing makes sure the
  // one peeked at comes from the next call.
  ERR_clear_error();
  ASSERT_EQ(vorna_tlsctx_create_server_mem(&holder, key.get(), chain.get()), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), X509_R_KEY_VALUES_MISMATCH);
}

// Each row starts from a fresh context, because a protocol once switched off stays off.
TEST_F(tls_contexts, protocol_masks_only_switch_off_and_keep_legacy_versions_usable) {
  struct case_row {
    uint32_t mask;
    uint64_t options;
    bool legacy_on;  // security level 0
  };
  // Adding 8 to the mask switches off TLS 1.0, 16 TLS 1.1, 32 TLS 1.2 and 64 TLS 1.3, while 1, 2
  // and 128 change nothing. The security level drops to 0 as long as TLS 1.0 or 1.1 is left on: 6
  // + 16 leaves TLS 1.0, so it drops; 6 + 8 + 16 leaves neither, so the default stays.
  const case_row cases[] = {
      {6, SSL_OP_NO_SSLv3, true},
      {6 + 8 + 16, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, false},
      {6 + 16, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1, true},
      {32 + 64 + 8 + 16, SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, false},
      {1 + 2 + 128, 0, true},
  };
  const uint64_t all = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.mask);
    tls_site::context made("b.key", {"b.crt"});
    SSL_CTX* context = made.holder()->context;
    ASSERT_NE(context, nullptr);
    int default_level = SSL_CTX_get_security_level(context);
    // With a default of 0, a lowered level could not be told from an untouched one.
    ASSERT_GT(default_level, 0);
    // Clears the protocol bits the new context may already carry, so that the options read back
    // come from the mask alone.
    SSL_CTX_clear_options(context, all);
    ASSERT_EQ(vorna_tlsctx_disable_protocols(made.holder(), row.mask), 1);
    EXPECT_EQ(SSL_CTX_get_options(context) & all, row.options);
    EXPECT_EQ(SSL_CTX_get_security_level(context), row.legacy_on ? 0 : default_level);
    // Nothing comes back on.
    ASSERT_EQ(vorna_tlsctx_disable_protocols(made.holder(), 0), 1);
    EXPECT_EQ(SSL_CTX_get_options(context) & all, row.options);
  }
  // Without a context, the calls report failure, except that setting ciphers counts as success.
  vorna_tlsctx empty{nullptr};
  EXPECT_EQ(vorna_tlsctx_disable_protocols(&empty, 8), 0);
  EXPECT_EQ(vorna_tlsctx_server_cipher_order(&empty, 1), 0);
  EXPECT_EQ(vorna_tlsctx_set_ciphers(&empty, "AES128-SHA"), 1);
  EXPECT_EQ(vorna_tlsctx_install_sni(&empty), 0);
  tls_site::context made("b.key", {"b.crt"});
  EXPECT_EQ(vorna_tlsctx_set_ciphers(made.holder(), ""), 1);
  EXPECT_EQ(vorna_tlsctx_set_ciphers(made.holder(), nullptr), 1);
  // A list that names no known cipher fails, whereas a null list above is accepted as nothing to
  // set.
  EXPECT_EQ(vorna_tlsctx_set_ciphers(made.holder(), "NOT-A-CIPHER"), 0);
}

// ---- Two hosts on one port --------------------------------------------------------

class tls_hosts : public tls_test {
 protected:
  void SetUp() override {
    tls_test::SetUp();
    // a.test (HTTP/2) first, so its certificate is the listener's default;
    // b.test without HTTP/2.
    site_ = std::make_unique<tls_site::server>(std::vector<tls_site::host_spec>{
        {{"a.test"}, a_.holder(), true},
        {{"b.test", "*.wild.test"}, b_.holder(), false},
    });
    ASSERT_TRUE(site_->ready());
  }
  // Stops the server here, while both contexts still exist; its destructor waits until the
  // connections have let go of it.
  void TearDown() override { site_.reset(); }

  // Members are built before SetUp runs, so the contexts are ready when the hosts are created.
  // Declaring them ahead of the server also makes them outlive it if TearDown is not reached.
  tls_site::context a_{"a.key", {"a.crt", "root.crt"}};
  tls_site::context b_{"b.key", {"b.crt"}};
  std::unique_ptr<tls_site::server> site_;
};

TEST_F(tls_hosts, every_name_gets_its_hosts_certificate_and_the_rest_the_default) {
  // Names match without regard to case, also against the wildcard. ALPN follows the matched host:
  // b.test has HTTP/2 off and selects nothing, even though the client offers http/1.1 as well. An
  // unknown or absent name gets a.test's certificate but not its ALPN, so h2 is not selected
  // there.
  expect_chosen(*site_, {
                            {"127.0.0.1", "-servername a.test -alpn h2,http/1.1", "CN = a.test", "h2"},
                            {"127.0.0.1", "-servername A.TEST -alpn http/1.1", "CN = a.test", "http/1.1"},
                            {"127.0.0.1", "-servername b.test -alpn h2,http/1.1", "CN = b.test", ""},
                            {"127.0.0.1", "-servername X.Wild.Test", "CN = b.test", ""},
                            {"127.0.0.1", "-servername unknown.test -alpn h2,http/1.1", "CN = a.test", ""},
                            {"127.0.0.1", "-noservername -alpn http/1.1", "CN = a.test", ""},
                            {"127.0.0.1", "-noservername", "CN = a.test", ""},
                        });
}

TEST_F(tls_hosts, the_issuer_travels_with_the_leaf_and_npn_offers_the_listeners_list) {
  // NPN does not exist in TLS 1.3, hence the forced 1.2. The client lists http/1.1 first, yet h2
  // is expected, because the choice follows the order the server advertises.
  std::string report = site_->s_client("-servername a.test -showcerts -tls1_2 -nextprotoneg http/1.1,h2");
  // Certificates are numbered from 0 at the leaf, so the issuer is number 1.
  EXPECT_TRUE(contains(report, " 1 s:CN = Test Root")) << report;
  EXPECT_TRUE(contains(report, "Next protocol: (1) h2")) << report;
}

TEST_F(tls_hosts, curl_verifies_the_certificate_of_the_name_it_asks_for) {
  struct case_row {
    const char* name;
    const char* trusted;
    const char* answer;  // null: the handshake fails verification
  };
  // b.crt is self-signed and therefore serves as its own trusted root; root.crt did not issue it,
  // so trusting only the root makes b.test fail.
  const case_row cases[] = {
      {"a.test", "root.crt", "name=a.test alpn=http/1.1"},
      {"b.test", "b.crt", "name=b.test alpn="},
      {"x.wild.test", "b.crt", "name=x.wild.test alpn="},
      {"b.test", "root.crt", nullptr},
      // The default certificate is a.test's, which names another host.
      {"unknown.test", "root.crt", nullptr},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(std::string(row.name) + " with " + row.trusted);
    std::string out = site_->curl(row.name, "--cacert " + credentials::get().file(row.trusted));
    if (row.answer) {
      // Standard error is merged into the output, so an exact match also rules out any curl
      // warning.
      EXPECT_EQ(out, row.answer);
    } else {
      // Exit code 60 is curl's certificate verification failure; a refused connection or a timeout
      // would carry another number.
      EXPECT_TRUE(contains(out, "curl: (60)")) << out;
    }
  }
}

TEST_F(tls_hosts, outgoing_connections_check_the_chain_and_the_name) {
  struct case_row {
    const char* trusted;
    const char* name;
    bool connects;
  };
  // The failing rows break one condition at a time or both: unknown.test receives a.test's
  // certificate, with a trusted issuer but the wrong name, while a.test trusting b.crt has the
  // right name but an untrusted issuer.
  const case_row cases[] = {
      {"root.crt", "a.test", true},        {"b.crt", "b.test", true},  {"root.crt", "b.test", false},
      {"root.crt", "unknown.test", false}, {"b.crt", "a.test", false},
  };
  // An empty folder stands in for the system's certificate folder, whose roots would otherwise be
  // trusted too. It lies inside the credentials folder and is removed with it.
  std::string empty_folder = credentials::get().file("no-certificates");
  tls_site::run("mkdir -p " + empty_folder);
  for (const case_row& row : cases) {
    SCOPED_TRACE(std::string(row.name) + " trusting " + row.trusted);
    // The trusted roots are this one certificate only.
    setenv("SSL_CERT_FILE", credentials::get().file(row.trusted).c_str(), 1);
    setenv("SSL_CERT_DIR", empty_folder.c_str(), 1);
    vorna_tlsctx client{nullptr};
    ASSERT_EQ(vorna_tlsctx_create_client(&client), 1);
    // The variables matter only while the client context loads its roots. Unsetting them keeps
    // this root away from openssl and curl processes started by later tests.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    // Neither expected value is -1, so a client that never ran cannot pass for a refused one.
    int connected = -1;
    // The client runs on the peer thread and writes connected; while_serving joins that thread
    // before returning, so the read below needs no lock.
    site_->while_serving([&] {
      auto socket = vorna::ref<vorna_socket>::adopt(vorna_socket_new(0));
      vorna_ipaddr_value loopback{};
      vorna_ipaddr_value_set_ipv4(&loopback, 127, 0, 0, 1);
      vorna_socket_set_timeout(socket.get(), 10000);
      // The && turns the results into 0 or 1 and skips the handshake when the TCP connection
      // fails.
      connected = vorna_socket_connect(socket.get(), &loopback, site_->port()) &&
                  vorna_socket_tls_connect(socket.get(), &client, row.name);
      return std::string();
    });
    EXPECT_EQ(connected, row.connects ? 1 : 0);
    vorna_tlsctx_free(&client);
  }
}

// ---- Protocol versions and ciphers of one host ---------------------------------------

class tls_settings : public tls_test {
 protected:
  // The caller must finish changing the context before this call and keep it alive longer than the
  // returned server; the loops below do so by declaring it first. ASSERT cannot be used in a
  // function that returns a value, so a server that is not ready is reported but still returned.
  std::unique_ptr<tls_site::server> serve(tls_site::context& host) {
    auto site = std::make_unique<tls_site::server>(std::vector<tls_site::host_spec>{{{"a.test"}, host.holder(), true}});
    EXPECT_TRUE(site->ready());
    return site;
  }
};

TEST_F(tls_settings, each_protocol_version_is_spoken_unless_switched_off) {
  struct case_row {
    uint32_t mask;
    bool versions[4];  // TLS 1.0, 1.1, 1.2, 1.3
  };
  const case_row cases[] = {
      {6, {true, true, true, true}},
      {6 + 8 + 16, {false, false, true, true}},
      {6 + 8 + 16 + 32, {false, false, false, true}},
      {6 + 8 + 16 + 64, {false, false, true, false}},
  };
  // Each flag limits the client to one version, so the handshake either speaks it or fails. The
  // order must match the versions array of case_row, as both are read with the same index.
  const std::pair<const char*, const char*> versions[] = {
      {"-tls1", "TLSv1"}, {"-tls1_1", "TLSv1.1"}, {"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
  for (const case_row& row : cases) {
    tls_site::context host("a.key", {"a.crt", "root.crt"});
    ASSERT_EQ(vorna_tlsctx_disable_protocols(host.holder(), row.mask), 1);
    auto site = serve(host);
    for (size_t v = 0; v < std::size(versions); ++v) {
      SCOPED_TRACE(testing::Message() << "mask " << row.mask << " " << versions[v].first);
      // The client's own security level must allow the old versions too.
      std::string report =
          site->s_client(std::string("-servername a.test -cipher DEFAULT:@SECLEVEL=0 ") + versions[v].first);
      EXPECT_EQ(read_report(report).protocol, row.versions[v] ? versions[v].second : "(NONE)") << report;
    }
  }
}

TEST_F(tls_settings, the_cipher_list_and_its_order_decide_the_cipher_before_tls_1_3) {
  struct case_row {
    const char* server_list;
    int server_order;
    const char* client;
    const char* cipher;
  };
  // The first two rows differ only in server_order: with 1 the server's first choice, AES128,
  // wins, with 0 the client's, AES256. The third shares no cipher and fails. The last connects
  // despite a list without its suite, because TLS 1.3 suites are configured separately from this
  // list.
  const case_row cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", 1,
       "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", 0,
       "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "(NONE)"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0, "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256",
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(std::string(row.server_list) + " / " + row.client);
    tls_site::context host("a.key", {"a.crt", "root.crt"});
    ASSERT_EQ(vorna_tlsctx_set_ciphers(host.holder(), row.server_list), 1);
    ASSERT_EQ(vorna_tlsctx_server_cipher_order(host.holder(), row.server_order), 1);
    auto site = serve(host);
    std::string report = site->s_client(std::string("-servername a.test ") + row.client);
    EXPECT_EQ(read_report(report).cipher, row.cipher) << report;
  }
}

// ---- Contexts shared between listeners -----------------------------------------------

TEST_F(tls_test, a_shared_context_answers_for_the_listener_that_accepted) {
  // a.test listens on both loopback addresses, b.test on ::1 only: the
  // context of a.test serves two listener records, and only the second knows
  // b.test.
  tls_site::context a("a.key", {"a.crt", "root.crt"});
  tls_site::context b("b.key", {"b.crt"});
  // The a.test host comes first, so it is the default on both addresses. Both hosts allow HTTP/2,
  // so a missing h2 means that the name was not found on that listener.
  tls_site::server site({
      {{"a.test"}, a.holder(), true, {"127.0.0.1", "::1"}},
      {{"b.test"}, b.holder(), true, {"::1"}},
  });
  // Binding ::1 fails on a machine without IPv6, which leaves the server not ready.
  if (!site.ready()) GTEST_SKIP() << "no IPv6 loopback here";
  // The same name is asked for twice and only the address differs, so a lookup tied to the shared
  // context instead of the accepting listener would fail one of the rows.
  expect_chosen(site, {
                          {"::1", "-servername b.test -alpn h2,http/1.1", "CN = b.test", "h2"},
                          {"127.0.0.1", "-servername b.test -alpn h2,http/1.1", "CN = a.test", ""},
                      });
}

}  // namespace
