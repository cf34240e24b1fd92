// A server with one plain host on 127.0.0.1, whose accept loop the test
// drives pass by pass on its own thread, so that no loop runs unattended.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "http/listener.h"
#include "http/server.h"
#include "http/vhost.h"
#include "loopback.h"

class live_server {
 public:
  live_server(vorna_conn_handler_fn serve, uint32_t maxconn) : port_(loopback::free_port()) {
    server_ = vorna_server_create(nullptr, 0, maxconn);
    host_ = vorna_vhost_create(nullptr, 0, nullptr, port_, nullptr, "/");
    if (!server_ || !host_ || !vorna_vhost_add_bind_address(host_, "127.0.0.1")) return;
    vorna_vhost_set_flags(host_, VORNA_VHOST_ENABLED);
    vorna_server_add_host(server_, host_);
    vorna_pipeline pipeline{serve, nullptr, nullptr};
    vorna_server_set_pipeline(server_, &pipeline);
    ready_ = vorna_listener_bind_all(server_) == 1 && vorna_server_start(server_) == 1;
  }
  // Cuts what is left and waits until every connection thread has let go
  // of the server.
  ~live_server() {
    if (server_) {
      vorna_server_stop(server_, 0);
      vorna_listener_accept_once(server_);
      EXPECT_TRUE(loopback::wait_until(
          [&] { return __atomic_load_n(&server_->reference_count, __ATOMIC_ACQUIRE) == 1; }));
      vorna_object_release(server_);
    }
    if (host_) vorna_object_release(host_);
  }
  live_server(const live_server&) = delete;
  live_server& operator=(const live_server&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  vorna_server* server() const { return server_; }
  vorna_vhost* host() const { return host_; }
  uint32_t listed() const { return vorna_server_connection_count(server_); }

  // Runs passes until the condition holds; false when it never did.
  template <class Predicate>
  bool pump_until(Predicate predicate, int passes = 20) {
    for (int i = 0; i < passes; ++i) {
      if (predicate()) return true;
      if (!vorna_listener_accept_once(server_)) return false;
    }
    return predicate();
  }

 private:
  uint16_t port_;
  vorna_server* server_ = nullptr;
  vorna_vhost* host_ = nullptr;
  bool ready_ = false;
};
