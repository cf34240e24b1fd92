// Clients that try to wear the server out: many connections that say
// nothing or send half a request head, and requests carrying thousands of
// header fields over HTTP/1.1 and HTTP/2. The server stays available to
// everyone else, answers the floods, and its memory stays bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::shell;

// Far above what the server needs (some 40 MiB with the sanitizers), far
// below what the floods cost when every repeated field copied the value
// joined so far (hundreds of MiB to GiB).
constexpr long peak_bound_kib = 200 * 1024;

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void send_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// What the server sends until it closes, or 20 s pass without a byte.
std::string receive_all(int fd) {
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, size_t(n));
  return got;
}

std::string repeated_field(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "a: b\r\n";
  return lines;
}

class exhaustion : public vorna_e2e::server_test {
 protected:
  // One host, plain and secure, named localhost (the name the HTTP/2
  // client reaches it by). No maxconn: the default applies. A long time-out,
  // so that silent clients are not cut while the test runs.
  void configure() {
    port_ = vorna_e2e::free_port();
    secure_port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_NE(secure_port_, 0);
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    put("htdocs/file.txt", "served\n");
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    shell("cd '" + path("kcstore") +
          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout site.key -out site.crt "
          "-days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
    ASSERT_TRUE(exists("kcstore/site.crt"));
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server><parameters>"
                        "<timeout>120</timeout></parameters><host><path>htdocs/</path><port>" +
                        std::to_string(port_) + "</port><secureport>" + std::to_string(secure_port_) +
                        "</secureport><bindip>127.0.0.1</bindip><running>yes</running><names><name>localhost"
                        "</name></names><certificate>site</certificate></host></server><certificates><certs><cert>"
                        "<name>site</name><file>site.crt</file><pkey>key</pkey></cert></certs><pkeys><pkey><name>"
                        "key</name><file>site.key</file></pkey></pkeys></certificates>");
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  // Served by the host's name.
  vorna_e2e::reply get_file() const {
    return fetch(root_, "http://127.0.0.1:" + std::to_string(port_) + "/file.txt", "-H 'Host: localhost'");
  }

  // The server process's peak resident memory.
  long peak_kib() const {
    std::string status = vorna_e2e::read_file("/proc/" + std::to_string(pid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }

  uint16_t port_ = 0;
  uint16_t secure_port_ = 0;
};

// 50 clients that connect and send nothing, or half a head, do not keep
// others out: waiting for a head takes no thread, and with no "maxconn"
// configured there is room for a thousand connections.
TEST_F(exhaustion, silent_and_slow_clients_leave_the_server_available) {
  configure();
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    if (i % 2) send_all(fd, "GET /file.txt HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    slow.push_back(fd);
  }
  vorna_e2e::reply r = get_file();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "served\n");
  // The half-sent heads are served once they are whole.
  for (size_t i = 1; i < 10; i += 2) {
    send_all(slow[i], "yes\r\nConnection: close\r\n\r\n");
    std::string got = receive_all(slow[i]);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK") << i;
  }
  for (int fd : slow) close(fd);
  EXPECT_EQ(stop(), 0);
}

// Sixteen requests of 32,000 header fields each over HTTP/1.1 at once: each
// is answered (431 once past the fields a request may carry) or cut, and
// the server's memory stays bounded.
TEST_F(exhaustion, a_header_field_flood_over_http1_keeps_memory_bounded) {
  configure();
  const std::string flood = "GET /file.txt HTTP/1.1\r\nHost: localhost\r\n" + repeated_field(32000) + "\r\n";
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      int fd = connect_to(port_);
      if (fd < 0) return std::string("(no connection)");
      auto reader = std::async(std::launch::async, [fd] { return receive_all(fd); });
      send_all(fd, flood);
      std::string got = reader.get();
      close(fd);
      return got;
    }));
  }
  for (auto& client : clients) {
    std::string got = client.get();
    if (!got.empty()) {
      EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    }
  }
  long peak = peak_kib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, peak_bound_kib);
  EXPECT_EQ(get_file().status, 200);
  EXPECT_EQ(stop(), 0);
}

// The same over HTTP/2, where a repeated field takes one byte of the
// compressed head: sixteen streams of 4,000 fields each.
TEST_F(exhaustion, a_header_field_flood_over_http2_keeps_memory_bounded) {
  configure();
  std::string fields;
  for (int i = 0; i < 4000; ++i) fields += "a: b\n";
  put("fields.txt", fields);
  std::string one = "curl -s -k --http2 --max-time 60 -o /dev/null -w '%{http_version} %{http_code}\\n' -H @'" +
                    path("fields.txt") + "' https://localhost:" + std::to_string(secure_port_) + "/file.txt";
  std::string all;
  for (int i = 0; i < 16; ++i) all += one + " & ";
  std::string answers = shell(all + "wait");
  size_t answered = 0;
  for (size_t at = 0; (at = answers.find("2 431\n", at)) != std::string::npos; at += 6) ++answered;
  EXPECT_EQ(answered, 16u) << answers;
  long peak = peak_kib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, peak_bound_kib);
  EXPECT_EQ(shell("curl -s -k --http2 --max-time 20 https://localhost:" + std::to_string(secure_port_) + "/file.txt"),
            "served\n");
  EXPECT_EQ(stop(), 0);
}

}  // namespace
