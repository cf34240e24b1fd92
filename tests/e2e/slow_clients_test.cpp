// Clients that hold connections without finishing a request: slow heads
// that fill the connection limit, a request body that trickles in, and a
// server started with a low open-file limit. A normal client is served
// throughout.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;

// A connection from the given loopback address (127.0.0.host), so that
// clients of several addresses can be told apart by the server.
int connect_from(uint8_t host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f000000u | host);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0)
    return fd;
  close(fd);
  return -1;
}

bool send_text(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Waits up to wait_ms for bytes or the end: what came, and whether the
// server closed the connection.
std::string receive_within(int fd, int wait_ms, bool* ended) {
  std::string got;
  *ended = false;
  pollfd watched{fd, POLLIN, 0};
  while (poll(&watched, 1, wait_ms) > 0) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      *ended = true;
      break;
    }
    got.append(buffer, size_t(n));
    wait_ms = 100;
  }
  return got;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class slow_clients : public vorna_e2e::server_test {
 protected:
  void configure(const std::string& parameters) {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    put("htdocs/file.txt", "served\n");
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server><parameters>" + parameters +
                        "</parameters><host><path>htdocs/</path><port>" + std::to_string(port_) +
                        "</port><bindip>127.0.0.1</bindip><running>yes</running></host></server>");
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  vorna_e2e::reply get_file() const {
    return fetch(root_, "http://127.0.0.1:" + std::to_string(port_) + "/file.txt", "--connect-timeout 10");
  }

  std::string request(const char* connection) const {
    return std::string("GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: ") + connection + "\r\n\r\n";
  }

  uint16_t port_ = 0;
};

constexpr int limit = 200;

// With the connection limit filled by clients of one address that send
// half a head, new clients are still taken in: the longest-waiting slow
// connections of the address holding the most make room. A kept connection
// of another address, older than all of them, is left alone.
TEST_F(slow_clients, a_full_server_closes_idle_connections_of_the_busiest_address_for_new_clients) {
  configure("<timeout>120</timeout><maxconn>" + std::to_string(limit) + "</maxconn>");
  int kept = connect_from(3, port_);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(send_text(kept, request("keep-alive")));
  bool ended = false;
  EXPECT_EQ(status_line(receive_within(kept, 20000, &ended)), "HTTP/1.1 200 OK");
  std::vector<int> slow;
  // Past the limit by half as many again: every one of them needs a place.
  for (int i = 0; i < limit + limit / 2; ++i) {
    int fd = connect_from(2, port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  vorna_e2e::reply r = get_file();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "served\n");
  // Slow connections went for the later ones and for the normal client.
  EXPECT_TRUE(eventually([&] {
    int closed = 0;
    for (int fd : slow) {
      bool gone = false;
      receive_within(fd, 0, &gone);
      closed += gone ? 1 : 0;
    }
    return closed >= limit / 2;
  }));
  ASSERT_TRUE(send_text(kept, request("close")));
  EXPECT_EQ(status_line(receive_within(kept, 20000, &ended)), "HTTP/1.1 200 OK");
  for (int fd : slow) close(fd);
  close(kept);
  EXPECT_EQ(stop(), 0);
}

// Requests whose bodies trickle in hold their connections with a request in
// progress; once they lag behind the minimum rate they make room for a new
// client as idle ones do.
TEST_F(slow_clients, a_full_server_closes_connections_whose_bodies_lag_for_new_clients) {
  constexpr int few = 40;
  configure("<timeout>120</timeout><maxconn>" + std::to_string(few) + "</maxconn>");
  std::vector<int> slow;
  // More than the limit: the last wait for the first to lag. Each one taken
  // in is answered, and its body is then read on.
  for (int i = 0; i < few + few / 4; ++i) {
    int fd = connect_from(2, port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nx");
    slow.push_back(fd);
  }
  // The normal client comes once (nearly) every place holds a body being
  // read, not a head still to be read.
  std::vector<std::string> answers(slow.size());
  EXPECT_TRUE(eventually([&] {
    int answered = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
      bool ended = false;
      answers[i] += receive_within(slow[i], 0, &ended);
      answered += status_line(answers[i]) == "HTTP/1.1 200 OK" ? 1 : 0;
    }
    return answered >= few - 2;
  }));
  vorna_e2e::reply r = get_file();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "served\n");
  for (int fd : slow) close(fd);
  EXPECT_EQ(stop(), 0);
}

// A body sent a chunk of one byte at a time, each well within the time-out
// of one read, is cut once it lags behind the minimum rate past the grace of
// one time-out (here 2 s), instead of holding its connection for as long
// as the client likes.
TEST_F(slow_clients, a_request_body_below_the_minimum_rate_is_cut_after_its_grace) {
  configure("<timeout>2</timeout>");
  int fd = connect_from(1, port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  bool ended = false;
  EXPECT_EQ(status_line(receive_within(fd, 20000, &ended)), "HTTP/1.1 200 OK");
  // 40 chunks of one byte, one each 400 ms: 16 s in all, 15 bytes a second.
  int sent = 0;
  for (; sent < 40 && !ended; ++sent) {
    if (!send_text(fd, "1\r\nx\r\n")) break;
    receive_within(fd, 400, &ended);
  }
  EXPECT_TRUE(ended) << "the body went on for " << sent << " chunks";
  EXPECT_LT(sent, 20);
  close(fd);
  EXPECT_EQ(get_file().status, 200);
  EXPECT_EQ(stop(), 0);
}

// Started with a soft open-file limit below the connections it is set up
// for, the server raises it to the hard limit.
TEST_F(slow_clients, the_open_file_limit_is_raised_to_the_hard_limit_at_start) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = before;
  lowered.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  configure("<timeout>30</timeout>");
  setrlimit(RLIMIT_NOFILE, &before);
  std::string limits = vorna_e2e::read_file("/proc/" + std::to_string(pid()) + "/limits");
  size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  unsigned long long soft = 0, hard = 0;
  ASSERT_EQ(std::sscanf(limits.c_str() + at, "Max open files %llu %llu", &soft, &hard), 2) << limits;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(get_file().status, 200);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
