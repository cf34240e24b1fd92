/*
 * Drives the pool of client connections to upstream servers over real loopback sockets, with
 * scripted peers in this process and openssl and tinyproxy as child processes. Each test begins
 * with a pool built by trust(), and the TLS tests call trust() again once their server's
 * certificate exists. Connections come from get() and go back through
 * vorna_httpclient_pool_release, where 0 keeps the connection for reuse and 1 closes it. The
 * peer's own connection count, polled because it may lag behind the connect, shows whether a
 * request was served by an old connection or a new one.
 */
#include "gateways/client/upstream_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gateways/client/clientstream.h"
#include "gateways/client/httpclient_fetch.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"
#include "runtime/tls.h"
#include "upstream_peer.h"

namespace {

using upstream_peer::child;
using upstream_peer::scripted;

vorna_ipaddr_value loopback_address() {
  vorna_ipaddr_value value{};
  vorna_ipaddr_value_parse(&value, "127.0.0.1");
  return value;
}

// A peer that keeps every connection open until this side closes it.
void hold_open(scripted&, int fd, int) {
  char byte;
  // recv gives 0 once the other end has closed and a negative value on an error, and both end the
  // loop. Bytes that do arrive are thrown away.
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
}

class upstream_pool_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    vorna_time_init();
    vorna_tls_init(nullptr);
    trust(path("none.crt"));
  }
  void TearDown() override {
    vorna_httpclient_pool_free();
    scratch_folder_test::TearDown();
  }
  // A fresh pool whose client context trusts only the given authorities.
  void trust(const std::string& authorities) {
    vorna_httpclient_pool_free();
    // OpenSSL reads these variables in place of its built-in locations when a context loads its
    // default paths, so they must be set before the pool is made; setting them later would not
    // change a context that exists. The folder is redirected too, to keep the system's own
    // certificates out.
    setenv("SSL_CERT_FILE", authorities.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    ASSERT_EQ(vorna_httpclient_pool_init(), 1);
  }
  vorna_clientstream* get(uint16_t port, const char* host, uint32_t io_timeout_ms = 5000,
                          const vorna_httpclient_proxy* proxy = nullptr, uint32_t secure = 0) {
    vorna_ipaddr_value address = loopback_address();
    return vorna_httpclient_pool_get(&address, port, secure, host, 5000, io_timeout_ms, proxy);
  }
};

TEST_F(upstream_pool_test, connections_are_reused_per_address_port_and_host_name) {
  scripted peer(hold_open);
  vorna_clientstream* first = get(peer.port(), "127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_EQ(vorna_httpclient_pool_release(first, 0), 1);
  // This second get() is not followed by a release, so the connection is busy from here on and the
  // request for busy_twin below needs a new one.
  EXPECT_EQ(get(peer.port(), "127.0.0.1"), first);
  EXPECT_TRUE(loopback::wait_until([&] { return peer.connections() == 1; }));
  // The same address under another name is another connection, and a busy
  // one is never handed out twice.
  vorna_clientstream* named = get(peer.port(), "LocalHost");
  vorna_clientstream* busy_twin = get(peer.port(), "127.0.0.1");
  ASSERT_TRUE(named);
  ASSERT_TRUE(busy_twin);
  EXPECT_NE(named, first);
  EXPECT_NE(busy_twin, first);
  EXPECT_TRUE(loopback::wait_until([&] { return peer.connections() == 3; }));
  for (vorna_clientstream* stream : {first, named, busy_twin}) vorna_httpclient_pool_release(stream, 0);
  // The connection was opened as "LocalHost" and is found again as "localhost", so names are
  // compared without regard to case.
  EXPECT_EQ(get(peer.port(), "localhost"), named);
  vorna_httpclient_pool_release(named, 1);
  uint32_t idle = 0;
  // Releasing with 1 closes the connection but leaves its record: three are counted, of which
  // first and busy_twin are idle.
  EXPECT_EQ(vorna_httpclient_pool_count(&idle), 3u);
  EXPECT_EQ(idle, 2u);
  // The closed record waits for the upkeep; the idle ones stay.
  vorna_httpclient_pool_expire(nullptr);
  EXPECT_EQ(vorna_httpclient_pool_count(&idle), 2u);
  EXPECT_EQ(idle, 2u);
  // Closing them lets the peer's threads end.
  vorna_httpclient_pool_free();
}

TEST_F(upstream_pool_test, the_upkeep_closes_connections_idle_past_their_keep_alive) {
  scripted peer(hold_open);
  // An I/O time-out below a second lets the connection idle for 0 seconds.
  vorna_clientstream* stream = get(peer.port(), "127.0.0.1", 500);
  ASSERT_TRUE(stream);
  vorna_httpclient_pool_release(stream, 0);
  vorna_httpclient_pool_expire(nullptr);
  // The pass right after the release still leaves the record in the pool. The loop below repeats
  // the pass until the count has gone from 1 to 0.
  EXPECT_EQ(vorna_httpclient_pool_count(nullptr), 1u);
  EXPECT_TRUE(loopback::wait_until([] {
    vorna_httpclient_pool_expire(nullptr);
    return vorna_httpclient_pool_count(nullptr) == 0;
  }));
}

TEST_F(upstream_pool_test, an_idle_connection_its_peer_closed_is_replaced) {
  scripted peer([](scripted&, int, int) {});  // closes at once
  vorna_clientstream* first = get(peer.port(), "127.0.0.1");
  ASSERT_TRUE(first);
  vorna_httpclient_pool_release(first, 0);
  ASSERT_TRUE(loopback::wait_until([&] { return peer.connections() == 1; }));
  // The peer's count tells that it accepted, not that its close has reached this side. Without the
  // pause the pool could still take the connection for a live one.
  usleep(100000);
  vorna_clientstream* second = get(peer.port(), "127.0.0.1");
  ASSERT_TRUE(second);
  // The replacement is proved by the peer's count and not by comparing pointers, as a new stream
  // may lie at the address of a freed one.
  EXPECT_TRUE(loopback::wait_until([&] { return peer.connections() == 2; }));
  vorna_httpclient_pool_release(second, 1);
}

TEST_F(upstream_pool_test, names_resolve_to_their_addresses) {
  auto addresses = vorna::ref<vorna_recarray>::adopt(vorna_recarray_new(sizeof(vorna_ipaddr_value), nullptr, nullptr));
  ASSERT_EQ(vorna_httpclient_resolve(addresses.get(), "localhost", 80), 1);
  ASSERT_GE(vorna_recarray_count(addresses.get()), 1u);
  bool loopback_found = false;
  for (uint32_t i = 0; i < vorna_recarray_count(addresses.get()); ++i) {
    char text[VORNA_IPADDR_TEXT_SIZE];
    vorna_ipaddr_value_to_text(vorna_recarray_at<vorna_ipaddr_value>(addresses.get(), i), text);
    // Which of the two loopback addresses comes back, and in what order, depends on the machine,
    // so one match anywhere in the list is enough.
    loopback_found |= std::string(text) == "127.0.0.1" || std::string(text) == "::1";
  }
  EXPECT_TRUE(loopback_found);
  // The .invalid top-level domain is reserved and never resolves, so this fails on any network.
  EXPECT_EQ(vorna_httpclient_resolve(addresses.get(), "no-such-host.invalid", 80), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_HOST_NOT_FOUND));
}

TEST_F(upstream_pool_test, a_proxy_that_refuses_the_tunnel_fails_the_connect) {
  scripted proxy([](scripted&, int fd, int) {
    std::string line;
    // Reads the whole CONNECT head, up to its blank line, before the refusal is sent.
    while (upstream_peer::read_line(fd, &line) && !line.empty()) {
    }
    upstream_peer::send_all(fd, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
  });
  vorna_httpclient_proxy through{loopback_address(), proxy.port()};
  // Nothing has to listen on port 9: the socket goes to the proxy, and the port is only named in
  // the CONNECT. The refusal is reported as ECONNREFUSED although the proxy itself was reached.
  EXPECT_EQ(get(9, "upstream.test", 5000, &through), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ECONNREFUSED));
}

// A TLS upstream (openssl s_server) whose certificate names only the
// subjects given, signed by the test authority.
class tls_upstream {
 public:
  tls_upstream(const std::string& folder, const std::string& names) {
    made_ = upstream_peer::make_authority_and_server(folder, names);
    port_ = loopback::free_port();
    // Started only after the certificate and key were written, since s_server loads both files
    // when it starts.
    server_ = std::make_unique<child>(std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", "-accept",
                                                               "127.0.0.1:" + std::to_string(port_), "-cert",
                                                               folder + "/server.crt", "-key", folder + "/server.key"});
  }
  bool ready() const {
    // made_ is tested first, so a failed certificate set-up returns at once and does not wait for
    // a server that cannot start.
    return made_ && loopback::wait_until([&] { return upstream_peer::accepts(port_); });
  }
  uint16_t port() const { return port_; }

 private:
  bool made_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<child> server_;
};

// Gives the HTTP status, or 0 when the fetch failed, which no HTTP response can carry. The body is
// copied out in both cases.
uint16_t fetch_status(const std::string& url, const vorna_httpclient_proxy* proxy = nullptr,
                      std::string* body = nullptr) {
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  uint16_t status = 0;
  uint32_t error = 0;
  int fetched = vorna_httpclient_fetch("GET", url.c_str(), nullptr, nullptr, 0, 10000, 10000, &status, nullptr,
                                       text.get(), 1, &error, proxy);
  if (body) *body = vorna_string_view(text.get());
  return fetched ? status : 0;
}

TEST_F(upstream_pool_test, tls_upstreams_must_prove_the_name_or_address_they_were_asked_for) {
  tls_upstream server(root_, "DNS:localhost");
  ASSERT_TRUE(server.ready());
  trust(path("ca.crt"));
  std::string port = std::to_string(server.port());
  EXPECT_EQ(fetch_status("https://localhost:" + port + "/"), 200);
  // Reached by address, the certificate must carry that address.
  EXPECT_EQ(fetch_status("https://127.0.0.1:" + port + "/"), 0);
  // Without the authority, nothing is trusted.
  trust(path("none.crt"));
  // trust() also made a new pool, so this fetch cannot ride on a connection verified under the
  // earlier authority and has to go through a handshake of its own.
  EXPECT_EQ(fetch_status("https://localhost:" + port + "/"), 0);
}

TEST_F(upstream_pool_test, an_address_in_the_certificate_is_checked_as_an_address) {
  tls_upstream server(root_, "DNS:upstream.test,IP:127.0.0.1");
  ASSERT_TRUE(server.ready());
  trust(path("ca.crt"));
  EXPECT_EQ(fetch_status("https://127.0.0.1:" + std::to_string(server.port()) + "/"), 200);
}

TEST_F(upstream_pool_test, tls_goes_through_a_proxy_tunnel) {
  tls_upstream server(root_, "IP:127.0.0.1");
  ASSERT_TRUE(server.ready());
  uint16_t proxy_port = loopback::free_port();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // tinyproxy reads it. ConnectPort names the TLS server's port alone, which is why the last fetch
  // of this test is refused.
  std::ofstream(path("tinyproxy.conf")) << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                        << "Allow 127.0.0.1\nConnectPort " << server.port() << "\nLogLevel Critical\n"
                                        << "LogFile \"" << path("tinyproxy.log") << "\"\n";
  // With -d tinyproxy stays in the foreground, so the child started here is the proxy itself.
  child tinyproxy({"tinyproxy", "-d", "-c", path("tinyproxy.conf")});
  ASSERT_TRUE(loopback::wait_until([&] { return upstream_peer::accepts(proxy_port); }));
  trust(path("ca.crt"));
  vorna_httpclient_proxy through{loopback_address(), proxy_port};
  std::string body;
  EXPECT_EQ(fetch_status("https://127.0.0.1:" + std::to_string(server.port()) + "/", &through, &body), 200);
  // s_server's status page tells what the handshake agreed on.
  EXPECT_NE(body.find("Ciphers supported in s_server binary"), std::string::npos) << body;
  // A port the proxy does not tunnel to is refused before any TLS.
  EXPECT_EQ(fetch_status("https://127.0.0.1:" + std::to_string(loopback::free_port()) + "/", &through), 0);
}

}  // namespace
