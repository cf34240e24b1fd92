// A FastCGI application played by a test: a Unix-domain listener whose
// connections, one at a time, go to the test's handler on a thread of
// their own, until the listener is shut down.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "gateways/fastcgi/fcgi_pool.h"
#include "gateways/fastcgi/fcgi_record.h"

namespace vorna_test {

inline bool read_all(int fd, void* buffer, size_t length) {
  auto* to = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = read(fd, to, length);
    if (n <= 0) return false;
    to += n;
    length -= size_t(n);
  }
  return true;
}

// Settings of an application with the default time-outs, traced to the file.
inline vorna_fcgi_settings fcgi_test_settings(vorna_file* trace, const char* file, const char* socket_path) {
  vorna_fcgi_settings settings{};
  settings.file = file;
  settings.timeout_ms = 120000;
  settings.io_timeout_ms = 30000;
  settings.error_file = trace;
  settings.socket_path = socket_path;
  return settings;
}

// One record: its header, and its content without the padding.
inline bool read_record(int fd, vorna_fcgi_header* header, std::string* content) {
  uint8_t bytes[VORNA_FCGI_HEADER_SIZE];
  if (!read_all(fd, bytes, sizeof bytes)) return false;
  *header = vorna_fcgi_header_decode(bytes);
  content->resize(size_t(header->content_length) + header->padding_length);
  if (!read_all(fd, content->data(), content->size())) return false;
  content->resize(header->content_length);
  return true;
}

class fcgi_test_peer {
 public:
  // The handler gets each accepted connection; the peer closes it after.
  fcgi_test_peer(const std::string& path, std::function<void(int)> handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 8) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~fcgi_test_peer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  fcgi_test_peer(const fcgi_test_peer&) = delete;
  fcgi_test_peer& operator=(const fcgi_test_peer&) = delete;

  bool bound() const { return bound_; }

 private:
  void serve() {
    for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0; close(connection))
      handler_(connection);
  }

  std::function<void(int)> handler_;
  int listener_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace vorna_test
