// A whole server for end-to-end tests: one host (more can be added) on a
// document root of its own in a temporary folder, listening on 127.0.0.1 at
// a free port, with the engine's core routines and pipeline. Clients (curl
// or a raw socket) run on a thread of their own while the test thread
// drives the accept loop pass by pass until the client is through, so no
// loop runs unattended and every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "http/listener.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "http/vhost.h"
#include "loopback.h"

// What a site's server is given; 0 keeps the server's default.
struct site_limits {
  uint32_t keepalive = 0;
  uint32_t timeout_ms = 0;
  uint32_t request_line = 0;
  uint32_t request_headers = 0;
  // An administration console host (not enabled, folder "console") comes
  // before every other host.
  bool console_first = false;
};

class site {
 public:
  using limits = site_limits;

  explicit site(limits given = limits()) : port_(loopback::free_port()) {
    char pattern[] = "/tmp/vorna-site-XXXXXX";
    if (!mkdtemp(pattern)) return;
    root_ = pattern;
    server_ = vorna_server_create(nullptr, 0, 16);
    if (!server_) return;
    vorna_server_set_limits(server_, given.keepalive, 0, 0, given.timeout_ms, given.request_line,
                            given.request_headers, 1, 0, 0);
    vorna_server_set_pipeline(server_, vorna_http_pipeline());
    server_->accept_wait = pass_wait_ms;
    if (given.console_first) add_console();
    host_ = add_host(nullptr, "");
  }

  ~site() {
    if (server_) {
      vorna_server_stop(server_, 0);
      vorna_listener_accept_once(server_);
      EXPECT_TRUE(loopback::wait_until(
          [&] { return __atomic_load_n(&server_->reference_count, __ATOMIC_ACQUIRE) == 1; }));
      vorna_object_release(server_);
    }
    for (vorna_vhost* host : hosts_) vorna_object_release(host);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  site(const site&) = delete;
  site& operator=(const site&) = delete;

  // A host on the site's port with the core routines, its document root the
  // folder below the site's root (made when missing); before start().
  vorna_vhost* add_host(const char* name, const std::string& folder, uint32_t flags = VORNA_VHOST_ENABLED) {
    std::filesystem::create_directories(root_ + "/" + folder);
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, name, port_, nullptr, (root_ + "/" + folder).c_str());
    if (!host) return nullptr;
    hosts_.push_back(host);
    vorna_vhost_add_bind_address(host, "127.0.0.1");
    vorna_vhost_set_flags(host, flags);
    vorna_vhost_add_index_file(host, "index.html");
    vorna_vhost_add_mime_type(host, "html", "text/html");
    vorna_vhost_add_mime_type(host, "txt", "text/plain");
    vorna_http_register_core_routines(host, 0);
    vorna_server_add_host(server_, host);
    return host;
  }

  // The console's host is served only on a port of its own, which this one
  // never listens to.
  vorna_vhost* add_console() {
    std::filesystem::create_directories(root_ + "/console");
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, 9, nullptr, (root_ + "/console").c_str());
    if (!host) return nullptr;
    hosts_.push_back(host);
    vorna_vhost_set_console(host, 1);
    vorna_http_register_core_routines(host, 1);
    vorna_server_add_host(server_, host);
    return host;
  }

  // Binds the listener and starts the server; the hosts are all added.
  bool start() { return vorna_listener_bind_all(server_) == 1 && vorna_server_start(server_) == 1; }

  uint16_t port() const { return port_; }
  vorna_server* server() const { return server_; }
  vorna_vhost* host() const { return host_; }
  const std::string& root() const { return root_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void write_file(const std::string& relative, const std::string& content) const {
    std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Runs the client on its own thread and accept-loop passes on this one
  // until the client is through; the client's own waits bound the run.
  template <class Result>
  Result with_client(std::function<Result()> client) {
    auto done = std::async(std::launch::async, std::move(client));
    for (int pass = 0; pass < max_passes; ++pass) {
      if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      vorna_listener_accept_once(server_);
    }
    return done.get();
  }

  // curl against the site: the arguments, then the URL of the path.
  std::string curl(const std::string& arguments, const std::string& path) {
    std::string command = arguments + " '" + url(path) + "'";
    return with_client<std::string>([command] { return loopback::curl(command); });
  }

  // Sends the bytes on a new connection and gathers the answer until the
  // server closes or `wait_ms` passes without a byte.
  std::string exchange(const std::string& request, int wait_ms = loopback::bounded_wait_ms) {
    uint16_t port = port_;
    return with_client<std::string>([=] {
      loopback::client client(port);
      if (!client.connected() || !client.send(request)) return std::string("(no connection)");
      return client.receive_all(wait_ms);
    });
  }

  // Sends the bytes on a new connection and gathers the first response: its
  // head, then the body its framing announces (up to the close when it
  // announces none).
  std::string first_response(const std::string& request, int wait_ms = loopback::bounded_wait_ms) {
    uint16_t port = port_;
    return with_client<std::string>([=] {
      loopback::client client(port);
      if (!client.connected() || !client.send(request)) return std::string("(no connection)");
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        std::string more = client.receive(1, wait_ms);
        if (more.empty()) return got;
        got += more;
      }
      std::string length = header_value(got, "Content-Length");
      if (!length.empty()) {
        size_t need = got.find("\r\n\r\n") + 4 + std::stoul(length);
        while (got.size() < need) {
          std::string more = client.receive(need - got.size(), wait_ms);
          if (more.empty()) break;
          got += more;
        }
        return got;
      }
      bool bodiless = got.compare(9, 3, "204") == 0 || got.compare(9, 3, "304") == 0;
      return bodiless ? got : got + client.receive_all(wait_ms);
    });
  }

  // The same, and also whether the server closed the connection.
  struct answer {
    std::string bytes;
    bool closed;
  };
  answer exchange_and_close(const std::string& request, int wait_ms) {
    uint16_t port = port_;
    return with_client<answer>([=] {
      loopback::client client(port);
      if (!client.connected() || !client.send(request)) return answer{"(no connection)", false};
      answer result{client.receive_all(wait_ms), false};
      result.closed = client.sees_close(0);
      return result;
    });
  }

 private:
  static std::string header_value(const std::string& response, const std::string& name) {
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }

  static constexpr uint32_t pass_wait_ms = 50;
  static constexpr int max_passes = 800;

  uint16_t port_;
  std::string root_;
  vorna_server* server_ = nullptr;
  vorna_vhost* host_ = nullptr;
  std::vector<vorna_vhost*> hosts_;
};

// Responses split out of the bytes of one connection.
inline int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

inline std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The value of the first header of that name (exact case) in the head.
inline std::string header_of(const std::string& response, const std::string& name) {
  std::string head = response.substr(0, response.find("\r\n\r\n"));
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

inline std::string body_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}
