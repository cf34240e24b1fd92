// One client connection on 127.0.0.1 served by a test script on the
// connection's own thread, for the tests of what a request reads from its
// connection. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "http/conn.h"
#include "http/server.h"
#include "loopback.h"
#include "runtime/ipaddr.h"
#include "runtime/socket.h"

namespace vorna_test {

class served_conn_test : public testing::Test {
 protected:
  static constexpr uint32_t read_timeout_ms = 5000;

  void SetUp() override {
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(vorna_server_set_limits(server_, 0, 0, 0, read_timeout_ms, 0, 0, 0, 0, 0));
    port_ = loopback::free_port();
    ASSERT_TRUE(vorna_ipaddr_value_parse(&local_, "127.0.0.1"));
    listening_ = vorna_socket_new(0);
    ASSERT_TRUE(vorna_socket_bind(listening_, &local_, port_));
    ASSERT_TRUE(vorna_socket_listen(listening_, 4));
  }
  void TearDown() override {
    end_connection();
    vorna_object_release(listening_);
    vorna_object_release(server_);
  }

  // Connects a client and serves it with the script on a connection thread.
  std::unique_ptr<loopback::client> serve(std::function<void(vorna_conn*)> run) {
    script() = std::move(run);
    done() = false;
    auto client = std::make_unique<loopback::client>(port_);
    EXPECT_TRUE(client->connected());
    vorna_socket* accepted = vorna_socket_accept(nullptr, listening_);
    EXPECT_TRUE(accepted);
    if (!accepted) return client;
    client_port_ = accepted->peer_port;
    conn_ = vorna_conn_create(nullptr, 0, server_, accepted, &local_, port_, &accepted->peer_address,
                              accepted->peer_port, nullptr, nullptr, run_script, nullptr, 1);
    vorna_object_release(accepted);
    EXPECT_TRUE(conn_);
    return client;
  }

  bool script_finished() {
    return loopback::wait_until([] { return done().load(); }) &&
           loopback::wait_until([&] { return !vorna_conn_is_running(conn_); });
  }

  // Cuts the connection and waits for its script; the next serve may follow.
  void end_connection() {
    if (!conn_) return;
    vorna_conn_abort(conn_);
    EXPECT_TRUE(loopback::wait_until([] { return done().load(); }));
    vorna_object_release(conn_);
    conn_ = nullptr;
  }

  vorna_server* server_ = nullptr;
  vorna_socket* listening_ = nullptr;
  vorna_conn* conn_ = nullptr;
  vorna_ipaddr_value local_{};
  uint16_t port_ = 0;
  uint16_t client_port_ = 0;

 private:
  static std::function<void(vorna_conn*)>& script() {
    static std::function<void(vorna_conn*)> current;
    return current;
  }
  static std::atomic<bool>& done() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static void run_script(vorna_conn* conn) {
    script()(conn);
    done() = true;
  }
};

}  // namespace vorna_test
