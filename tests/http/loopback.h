// Clients and waits for the tests that talk to a server on the loopback
// interface. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace loopback {

constexpr int bounded_wait_ms = 15000;

// A port nobody listens on, kept bound (not listening, SO_REUSEADDR) until
// the test process ends, so that no test running at the same time is handed
// it before our server binds it with SO_REUSEADDR of its own.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    return ntohs(address.sin_port);  // the descriptor stays open on purpose
  ::close(fd);
  return 0;
}

template <class Predicate>
bool wait_until(Predicate predicate, int milliseconds = bounded_wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A raw TCP client of 127.0.0.1.
class client {
 public:
  explicit client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  // Everything until the server closes, or what came within the wait.
  std::string receive_all(int milliseconds = bounded_wait_ms) {
    std::string out;
    while (receive_some(out, milliseconds) > 0) {
    }
    return out;
  }
  // Bytes until `count` have come, the server closed or the wait ended.
  std::string receive(size_t count, int milliseconds = bounded_wait_ms) {
    std::string out;
    while (out.size() < count && receive_some(out, milliseconds) > 0) {
    }
    return out;
  }
  // One response on a kept connection, framed by its Content-Length: the
  // whole of it, or empty when it did not come whole within the wait.
  std::string receive_response(int milliseconds = bounded_wait_ms) {
    std::string got;
    size_t head_end;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
      if (receive_some_bytes(got, 1, milliseconds) <= 0) return {};
    }
    size_t length_at = got.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > head_end) return {};
    size_t need = head_end + 4 + std::stoul(got.substr(length_at + 16));
    while (got.size() < need) {
      if (receive_some_bytes(got, need - got.size(), milliseconds) <= 0) return {};
    }
    return got;
  }
  // True when the server closed the connection within the wait.
  bool sees_close(int milliseconds = bounded_wait_ms) {
    std::string ignored;
    for (;;) {
      ssize_t n = receive_some(ignored, milliseconds);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  // >0 bytes, 0 closed, -1 nothing within the wait.
  ssize_t receive_some(std::string& out, int milliseconds) {
    return receive_some_bytes(out, piece, milliseconds);
  }
  // The same, taking at most `most` bytes, so that nothing of a next
  // response is read with this one.
  ssize_t receive_some_bytes(std::string& out, size_t most, int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, milliseconds) <= 0) return -1;
    std::array<char, piece> buffer;
    ssize_t n = ::recv(fd_, buffer.data(), std::min(most, piece), 0);
    if (n > 0) out.append(buffer.data(), size_t(n));
    return n < 0 ? 0 : n;
  }

  static constexpr size_t piece = 4096;
  int fd_ = -1;
};

// Runs curl with the arguments; its standard output.
inline std::string curl(const std::string& arguments) {
  std::string command = "curl -sS --max-time 20 " + arguments + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

}  // namespace loopback
