// Upstream servers for the outgoing client's tests: a scripted one on a
// thread of the test (it answers with exactly the bytes a case needs,
// misbehaving on purpose), and Debian programs run as children (tinyproxy,
// openssl s_server) with keys of a test authority.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/loopback.h"

namespace upstream_peer {

// One request as the peer read it.
struct request {
  std::string head;  // up to and without the empty line
  std::string body;  // decoded when chunked
  bool complete = false;
};

inline bool read_byte(int fd, char* c) { return ::recv(fd, c, 1, 0) == 1; }

inline bool read_line(int fd, std::string* line) {
  line->clear();
  for (char c; read_byte(fd, &c);) {
    if (c == '\n') return true;
    if (c != '\r') *line += c;
  }
  return false;
}

inline bool read_bytes(int fd, size_t count, std::string* out) {
  while (count) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, std::min(count, sizeof buffer), 0);
    if (n <= 0) return false;
    out->append(buffer, size_t(n));
    count -= size_t(n);
  }
  return true;
}

inline std::string header_value(const std::string& head, const std::string& name) {
  size_t start = 0;
  for (size_t end; (end = head.find("\r\n", start)) != std::string::npos || start < head.size(); start = end + 2) {
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    if (end == head.size()) break;
  }
  return "";
}

// Reads one request: the head, then a body by its length or chunks.
inline request read_request(int fd) {
  request r;
  std::string line;
  while (read_line(fd, &line) && !line.empty()) r.head += line + "\r\n";
  if (r.head.empty()) return r;
  std::string length = header_value(r.head, "Content-Length");
  if (strcasecmp(header_value(r.head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      if (!read_line(fd, &line)) return r;
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        while (read_line(fd, &line) && !line.empty()) {
        }
        break;
      }
      if (!read_bytes(fd, size, &r.body) || !read_line(fd, &line)) return r;
    }
  } else if (!length.empty() && !read_bytes(fd, std::strtoul(length.c_str(), nullptr, 10), &r.body)) {
    return r;
  }
  r.complete = true;
  return r;
}

inline bool send_all(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Accepts on 127.0.0.1 and runs the script for every connection on a thread
// of its own, with the connection's number (from 0). Requests it read are
// kept for the test.
class scripted {
 public:
  using script = std::function<void(scripted& peer, int fd, int connection)>;

  // On ::1 with ipv6, else on 127.0.0.1; port() is 0 when it could not listen.
  explicit scripted(script run, bool ipv6 = false) : run_(std::move(run)), ipv6_(ipv6) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t size = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto& address = reinterpret_cast<sockaddr_in6&>(storage);
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
    } else {
      auto& address = reinterpret_cast<sockaddr_in&>(storage);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(listener_, address, size) == 0 && ::listen(listener_, 16) == 0 &&
        getsockname(listener_, address, &size) == 0)
      port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                         : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~scripted() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }
  scripted(const scripted&) = delete;
  scripted& operator=(const scripted&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::string url(const std::string& path) const {
    return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  // Reads a request and keeps it.
  request take(int fd) {
    request r = read_request(fd);
    std::lock_guard<std::mutex> hold(lock_);
    if (!r.head.empty()) seen_.push_back(r);
    return r;
  }
  std::vector<request> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number = connections_++;
      workers_.emplace_back([this, fd, number] {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        run_(*this, fd, number);
        ::close(fd);
      });
    }
  }

  script run_;
  bool ipv6_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::vector<request> seen_;
};

// A program run in the background, killed when the holder goes.
class child {
 public:
  explicit child(const std::vector<std::string>& words) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline bool accepts(uint16_t port) {
  loopback::client probe(port);
  return probe.connected();
}

inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// A test authority and a server key and certificate it signed, with the
// subject names given ("DNS:name", "IP:address"), in the folder.
inline bool make_authority_and_server(const std::string& folder, const std::string& names) {
  std::string quiet = " >/dev/null 2>&1";
  std::string in = "cd '" + folder + "' && ";
  return std::system((in +
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                      "-out ca.crt -days 30 -subj /CN=TestAuthority" +
                      quiet)
                         .c_str()) == 0 &&
         std::system((in +
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
                      "-out server.csr -subj /CN=upstream.test" +
                      quiet)
                         .c_str()) == 0 &&
         std::system((in + "printf 'subjectAltName=" + names +
                      "' > names.ext && openssl x509 -req -in server.csr "
                      "-CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile names.ext" +
                      quiet)
                         .c_str()) == 0;
}

}  // namespace upstream_peer
