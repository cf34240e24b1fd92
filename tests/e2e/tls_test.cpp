// Secure hosts of the real program: two hosts share one TLS port, each with
// its own key and certificate from the certificates folder. One master and
// its server process serve every check below; the checks are real clients
// (openssl s_client, curl, nghttp, h2load) run one after the other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::shell;

class tls_site : public vorna_e2e::server_test {
 protected:
  // Keys and self-signed certificates for a.test and b.test, under the
  // numbered names the certificate tools give their files.
  void make_certificates() {
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    for (const auto& [name, number] : {std::pair{"a", "00000a01"}, std::pair{"b", "00000b01"}}) {
      std::string output = vorna_e2e::make_self_signed(path("kcstore"), number, {std::string(name) + ".test"});
      ASSERT_TRUE(exists("kcstore/" + std::string(number) + ".crt")) << output;
    }
  }

  // Host a also answers to "localhost", the name through which the HTTP/2
  // clients, which cannot be told another address, reach it. The bad
  // keep-alive count is a warning the master must show with its place; so
  // is a's name that cannot be an ASCII host name, shown below host a even
  // though the plain-only host c before it has no secure twin.
  void configure() {
    port_ = vorna_e2e::free_port();
    plain_port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_NE(plain_port_, 0);
    for (const char* site : {"a", "b", "c"}) {
      ASSERT_EQ(mkdir(path(site).c_str(), 0755), 0);
      put(std::string(site) + "/file", std::string("this is ") + site + "\n");
    }
    const std::string port = std::to_string(port_);
    auto host = [&](const std::string& site, const std::string& names) {
      return "<host><path>" + site + "/</path><secureport>" + port +
             "</secureport><bindip>127.0.0.1</bindip><running>yes</running><names>" + names +
             "</names><certificate>" + site + "-cert</certificate></host>";
    };
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><parameters><maxconn>64</maxconn>"
        "\n<keepalive>many</keepalive>"
        "<http2><maxconcurrentstreams>77</maxconcurrentstreams><initialwindowsize>131072</initialwindowsize>"
        "</http2></parameters><host><path>c/</path><port>" +
        std::to_string(plain_port_) +
        "</port><bindip>127.0.0.1</bindip><running>yes</running><names><name>c.test</name></names></host>" +
        host("a", "<name>a.test</name><name>localhost</name><name>\xee\x80\x80.test</name>") +
        host("b", "<name>b.test</name>") +
        "</server><certificates><certs>"
        "<cert><name>a-cert</name><file>00000a01.crt</file><pkey>a-key</pkey></cert>"
        "<cert><name>b-cert</name><file>00000b01.crt</file><pkey>b-key</pkey></cert></certs><pkeys>"
        "<pkey><name>a-key</name><file>00000a01.key</file></pkey>"
        "<pkey><name>b-key</name><file>00000b01.key</file></pkey></pkeys></certificates>");
  }

  uint16_t port_ = 0;
  uint16_t plain_port_ = 0;
};

TEST_F(tls_site, hosts_on_one_port_answer_with_their_own_certificate_and_protocol) {
  make_certificates();
  configure();
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  const std::string port = std::to_string(port_);
  const std::string address = "127.0.0.1:" + port;
  auto s_client = [&](const std::string& name) {
    return "echo | openssl s_client -connect " + address + " -servername " + name + " -alpn h2";
  };
  auto curl = [&](const std::string& name, const std::string& extra) {
    return "curl -sS -k --max-time 20 " + extra + " --resolve " + name + ":" + port + ":127.0.0.1 https://" + name +
           ":" + port + "/file";
  };
  struct check {
    const char* what;
    std::string command;
    std::vector<std::string> expected;  // parts of the output
  };
  const check checks[] = {
      {"a.test by name", s_client("a.test"), {"subject=CN = a.test", "ALPN protocol: h2"}},
      {"b.test by name", s_client("B.Test"), {"subject=CN = b.test", "ALPN protocol: h2"}},
      // The listener's own context is that of its first host.
      {"an unknown name", s_client("c.test"), {"subject=CN = a.test"}},
      {"a's document root", curl("a.test", "--http1.1"), {"this is a\n"}},
      {"b's document root", curl("b.test", "--http1.1"), {"this is b\n"}},
      // The second request waits for its connection's next bytes without a
      // thread, and the TLS layer must still hold nothing of them then.
      {"two requests on one kept connection",
       curl("a.test", "--http1.1 -w '%{num_connects}\\n' https://a.test:" + port + "/file"),
       {"this is a\n1\nthis is a\n0\n"}},
      {"HTTP/2 by ALPN", curl("b.test", "--http2 -w 'version %{http_version}'"), {"this is b\nversion 2"}},
      {"the server's SETTINGS",
       "nghttp -nv https://localhost:" + port + "/file",
       {"The negotiated protocol: h2", "recv SETTINGS frame <length=12, flags=0x00, stream_id=0>",
        "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):77]", "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):131072]",
        "recv (stream_id=13) :status: 200"}},
      {"many streams on few connections",
       "h2load -n 200 -c 4 -m 4 https://localhost:" + port + "/file",
       {"200 total, 200 started, 200 done, 200 succeeded, 0 failed"}},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    std::string output = shell("timeout 60 " + c.command);
    for (const std::string& part : c.expected) EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
  }
  // The master shows the configuration's warnings with the key, the file
  // and where in the file they stand, and lists every host, each host's
  // warnings below its own line.
  const std::vector<std::string> lines = {
      "Bad integer (key: root/server/parameters/keepalive - file: " + path("vorna.conf") + " - line: 3 - col: 0)",
      "-- http://c.test:" + std::to_string(plain_port_) + " is up and running",
      "-- https://a.test:" + port + " is up and running",
      "Invalid host name (key: root/server/host@1/names/name@2 - file: " + path("vorna.conf"),
      "-- https://b.test:" + port + " is up and running"};
  ASSERT_TRUE(eventually([&] { return server_output().find(lines.back()) != std::string::npos; })) << server_output();
  const std::string shown = server_output();
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = shown.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << shown;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
