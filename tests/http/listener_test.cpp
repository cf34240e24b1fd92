/*
 * Checks two halves of the listener code over loopback sockets: how binding groups a server's
 * hosts into listeners, and how accept passes admit, limit and stop connections. The binding tests
 * build a server and its hosts from specs, call vorna_listener_bind_all once, then compare its
 * result, the listeners and the flags left on each host. The accept tests give a live_server one
 * of two handlers and run accept passes until a condition holds. The handlers report through two
 * shared atomic counters, which the tests wait on.
 */
#include "http/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/server.h"
#include "http/vhost.h"
#include "live_server.h"
#include "loopback.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/tls.h"

namespace {

// Contexts are only compared here, never used: the TLS set-up is not
// installed, so no handshake reads them.
vorna_tlsctx context_x{reinterpret_cast<SSL_CTX*>(0x1000)};
vorna_tlsctx context_y{reinterpret_cast<SSL_CTX*>(0x2000)};

struct host_spec {
  // Hosts with the same slot share a port, which is how a case puts them on one address.
  uint16_t port_slot;  // index into the ports of the case
  vorna_tlsctx* tls;
  bool sni;
  const char* name;  // null: none
  uint32_t flags;
  const char* bind = "127.0.0.1";
};

// An expected name entry of a listener; an empty protocol stands for an entry whose protocol is
// null.
struct entry_spec {
  std::string name;
  std::string protocol;
  vorna_tlsctx* tls;
};

struct grouping_case {
  const char* name;
  std::vector<host_spec> hosts;
  bool h2_disabled;
  int result;
  uint32_t listeners;
  // Needs one value for each host, in the order of `hosts`, because the test indexes it by host
  // without a bounds check.
  std::vector<uint32_t> flags_after;  // per host
  std::string protocols;              // of the first listener, wire form
  std::vector<entry_spec> entries;    // of the first listener
  vorna_tlsctx* first_tls;
};

constexpr uint32_t on = VORNA_VHOST_ENABLED;
constexpr uint32_t served = VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING;
// Each name follows a byte holding its length: 1 + 2 + 1 + 8 = 12 bytes. The explicit count leaves
// out the literal's terminating null.
const std::string both_protocols = std::string("\x02h2\x08http/1.1", 12);

class listener_test : public testing::Test {
 protected:
  // Releases the objects but leaves the members pointing at them, so a test that calls this itself
  // must reset both before it builds again, or they would be released twice.
  void TearDown() override {
    for (vorna_vhost* host : hosts_) vorna_object_release(host);
    if (server_) vorna_object_release(server_);
  }

  // Hosts are added in spec order and kept in hosts_ in that order, so index i of a spec, a host
  // and its expected flags agree. A failed assertion here ends only this helper, not the calling
  // test.
  void build(const std::vector<host_spec>& specs, const std::vector<uint16_t>& ports, uint32_t maxconn = 10) {
    server_ = vorna_server_create(nullptr, 0, maxconn);
    ASSERT_TRUE(server_);
    for (const host_spec& spec : specs) {
      vorna_vhost* host = vorna_vhost_create(nullptr, 0, spec.name, ports[spec.port_slot], spec.tls, "/");
      ASSERT_TRUE(host);
      ASSERT_TRUE(vorna_vhost_add_bind_address(host, spec.bind));
      vorna_vhost_set_sni(host, spec.sni ? 1 : 0);
      vorna_vhost_set_flags(host, spec.flags);
      ASSERT_TRUE(vorna_server_add_host(server_, host));
      hosts_.push_back(host);
    }
  }

  vorna_listener* listener(uint32_t index) {
    return static_cast<vorna_listener*>(vorna_array_get(server_->listeners, index));
  }

  vorna_server* server_ = nullptr;
  std::vector<vorna_vhost*> hosts_;
};

TEST_F(listener_test, hosts_grouped_into_listeners) {
  // In the conflict case host "b" keeps its enabled flag, gains the conflict flag and adds no
  // names, so both entries belong to "a". With SNI on both hosts, two names times two protocols
  // give four entries; with HTTP/2 disabled, two names give just two.
  const std::vector<grouping_case> cases = {
      {"two plain hosts on one address and port share a listener",
       {{0, nullptr, false, "a", on}, {0, nullptr, false, nullptr, on}}, false, 1, 1, {served, served}, "", {},
       nullptr},
      {"a plain and a TLS host on two ports", {{0, nullptr, false, nullptr, on}, {1, &context_x, false, "t", on}},
       false, 1, 2, {served, served}, "", {}, nullptr},
      {"a TLS host without SNI and another certificate conflicts",
       {{0, &context_x, false, "a", on}, {0, &context_y, false, "b", on}}, false, 1, 1,
       {served, on | VORNA_VHOST_CERT_CONFLICT}, both_protocols,
       {{"a", "h2", &context_x}, {"a", "http/1.1", &context_x}}, &context_x},
      {"TLS hosts with SNI share; the first name's context is the default",
       {{0, &context_x, true, "a", on}, {0, &context_y, true, "b", on}}, false, 1, 1, {served, served},
       both_protocols,
       {{"a", "h2", &context_x}, {"a", "http/1.1", &context_x}, {"b", "h2", &context_y}, {"b", "http/1.1", &context_y}},
       &context_x},
      {"without HTTP/2 the entries name no protocol",
       {{0, &context_x, true, "a", on}, {0, &context_x, false, "b", on}}, true, 1, 1, {served, served}, "",
       {{"a", "", &context_x}, {"b", "", &context_x}}, &context_x},
      {"a disabled host gets no listener", {{0, nullptr, false, nullptr, 0}}, false, 1, 0, {0}, "", {}, nullptr},
      {"a host waiting for its certificate is not listening",
       {{0, &context_x, false, "a", on | VORNA_VHOST_AWAITING_CERT}}, false, 1, 1,
       {on | VORNA_VHOST_AWAITING_CERT}, both_protocols, {{"a", "h2", &context_x}, {"a", "http/1.1", &context_x}},
       &context_x},
  };
  for (const grouping_case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run inside one test, so the fixture's clean-up is called by hand between them; on
    // the first round there is nothing to release.
    TearDown();
    hosts_.clear();
    server_ = nullptr;
    build(c.hosts, {loopback::free_port(), loopback::free_port()});
    // Comes before binding because the HTTP/2 switch decides which protocols and name entries the
    // listener gets.
    vorna_server_set_limits(server_, 0, 0, 0, 0, 0, 0, c.h2_disabled ? 1 : 0, 0, 0);
    EXPECT_EQ(vorna_listener_bind_all(server_), c.result);
    ASSERT_EQ(vorna_array_count(server_->listeners), c.listeners);
    EXPECT_EQ(vorna_array_count(server_->listener_sockets), c.listeners);
    for (size_t i = 0; i < hosts_.size(); ++i) EXPECT_EQ(vorna_vhost_flags(hosts_[i]), c.flags_after[i]) << i;
    // A case without listeners has no first listener to inspect.
    if (!c.listeners) continue;
    vorna_listener* first = listener(0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->protocols), first->protocols_length), c.protocols);
    EXPECT_EQ(first->tls, c.first_tls);
    // Has to stop the test on a mismatch, since the loop below indexes the list by the expected
    // count.
    ASSERT_EQ(vorna_recarray_count(first->names), c.entries.size());
    for (uint32_t i = 0; i < c.entries.size(); ++i) {
      auto* entry = vorna_recarray_at<vorna_listener_name_entry>(first->names, i);
      EXPECT_STREQ(vorna_string_text(entry->name), c.entries[i].name.c_str());
      EXPECT_EQ(entry->protocol ? std::string(vorna_string_text(entry->protocol)) : "", c.entries[i].protocol);
      EXPECT_EQ(entry->tls, c.entries[i].tls);
    }
  }
}

TEST_F(listener_test, an_address_in_use_leaves_the_host_not_listening) {
  uint16_t port = loopback::free_port();
  // This socket holds the port until the end of the test, so binding the first host fails while
  // the second has a free port.
  vorna_socket* taken = vorna_socket_new(0);
  vorna_ipaddr_value loopback_address{};
  ASSERT_TRUE(vorna_ipaddr_value_parse(&loopback_address, "127.0.0.1"));
  ASSERT_TRUE(vorna_socket_bind(taken, &loopback_address, port));
  ASSERT_TRUE(vorna_socket_listen(taken, 1));
  build({{0, nullptr, false, nullptr, on}, {1, nullptr, false, nullptr, on}}, {port, loopback::free_port()});
  // The result is 0 although one listener was made: one failed address is enough, and it does not
  // keep the other host from being served.
  EXPECT_EQ(vorna_listener_bind_all(server_), 0);
  EXPECT_EQ(vorna_vhost_flags(hosts_[0]), on);
  EXPECT_EQ(vorna_vhost_flags(hosts_[1]), served);
  EXPECT_EQ(vorna_array_count(server_->listeners), 1u);
  vorna_object_release(taken);
}

// "*" asks for the IPv6 and the IPv4 wildcard; where the first already takes
// IPv4 clients, the second is not a failure.
TEST_F(listener_test, both_wildcards_of_a_port) {
  uint16_t port = loopback::free_port();
  build({{0, nullptr, false, nullptr, on, "*"}}, {port});
  int result = vorna_listener_bind_all(server_);
  if (vorna_array_count(server_->listeners) == 0 || listener(0)->address.family != AF_INET6)
    GTEST_SKIP() << "no IPv6 on this machine";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(vorna_array_count(server_->listeners), 1u);
  EXPECT_EQ(vorna_vhost_flags(hosts_[0]), served);
  // No accept pass runs here; the system completes the connection from the listening socket's
  // backlog.
  loopback::client client(port);
  EXPECT_TRUE(client.connected());
}

// ---- The accept loop --------------------------------------------------------------

std::atomic<int> handlers_entered{0};
// Entered goes up first and left goes up last in each handler, so their difference is the number
// of handlers at work. They are atomic because handlers run while the test thread reads them.
std::atomic<int> handlers_left{0};

// Answers every request with the connection's id and closes.
void answer_with_id(vorna_conn* conn) {
  ++handlers_entered;
  char* line = nullptr;
  // Reads up to the empty line that ends the head, or until a read fails.
  while (vorna_conn_read_line(conn, &line, nullptr, 1, 10000) && *line) {
  }
  std::string body = "id=" + std::to_string(vorna_conn_id(conn));
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
  vorna_conn_write_all(conn, response.data(), response.size());
  // Counted after the write, so a test that sees the count knows the handler has finished writing.
  ++handlers_left;
}

// Holds the connection until the client goes or the connection is cut.
void hold_until_gone(vorna_conn* conn) {
  ++handlers_entered;
  char byte;
  while (vorna_conn_read(conn, &byte, 1, 60000) > 0) {
  }
  ++handlers_left;
}

class accept_test : public testing::Test {
 protected:
  // The counters are shared by the whole file and would otherwise carry over from the test before.
  void SetUp() override {
    handlers_entered = 0;
    handlers_left = 0;
  }
  void TearDown() override {
    // The server goes first: handlers may still be holding connections until then, and the
    // comparison expects each one entered to have left.
    live_.reset();
    EXPECT_EQ(handlers_left.load(), handlers_entered.load());
  }

  live_server& start(vorna_conn_handler_fn serve, uint32_t maxconn) {
    live_ = std::make_unique<live_server>(serve, maxconn);
    EXPECT_TRUE(live_->ready());
    return *live_;
  }

  std::unique_ptr<live_server> live_;
};

TEST_F(accept_test, curl_clients_get_ids_from_one) {
  live_server& live = start(answer_with_id, 10);
  uint16_t port = live.port();
  for (int expected = 1; expected <= 2; ++expected) {
    std::string answer;
    // curl blocks until it is answered, so it needs its own thread while this one runs the accept
    // passes. The answer is read only after the join.
    std::thread client([&] { answer = loopback::curl("http://127.0.0.1:" + std::to_string(port) + "/"); });
    // The count runs on over both rounds: the second waits for 2, not for another 1.
    EXPECT_TRUE(live.pump_until([&] { return handlers_left.load() == expected; }));
    client.join();
    EXPECT_EQ(answer, "id=" + std::to_string(expected));
  }
}

TEST_F(accept_test, no_more_than_maxconn_connections) {
  live_server& live = start(hold_until_gone, 1);
  uint16_t port = live.port();
  loopback::client first(port);
  ASSERT_TRUE(live.pump_until([&] { return handlers_entered.load() == 1; }));
  loopback::client second(port);
  ASSERT_TRUE(second.connected());
  // The second client is connected but still waits to be accepted; three passes with the single
  // place taken must leave it there.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vorna_listener_accept_once(live.server()), 1);
  EXPECT_EQ(handlers_entered.load(), 1);
  EXPECT_EQ(live.listed(), 1u);
  first.close();
  // Closing the first client ends its handler's read and frees the place. Entered counts both
  // clients and reaches 2, while the listed connections stay at 1.
  EXPECT_TRUE(live.pump_until([&] { return handlers_entered.load() == 2; }));
  EXPECT_EQ(live.listed(), 1u);
}

TEST_F(accept_test, stop_without_grace_cuts_on_the_next_pass) {
  live_server& live = start(hold_until_gone, 10);
  uint16_t port = live.port();
  loopback::client a(port), b(port);
  ASSERT_TRUE(live.pump_until([&] { return handlers_entered.load() == 2; }));
  ASSERT_EQ(vorna_server_stop(live.server(), 0), 1);
  // A single pass after the stop has to empty the list and end the running state, with both
  // handlers still waiting in their reads.
  ASSERT_EQ(vorna_listener_accept_once(live.server()), 1);
  EXPECT_EQ(live.listed(), 0u);
  EXPECT_EQ(vorna_server_is_running(live.server()), 0);
  EXPECT_TRUE(a.sees_close());
  EXPECT_TRUE(b.sees_close());
}

TEST_F(accept_test, stop_without_deadline_waits_and_still_accepts) {
  live_server& live = start(hold_until_gone, 10);
  uint16_t port = live.port();
  loopback::client a(port);
  ASSERT_TRUE(live.pump_until([&] { return handlers_entered.load() == 1; }));
  ASSERT_EQ(vorna_server_stop(live.server(), -1), 1);
  // Connects after the stop was asked for, and must still reach a handler.
  loopback::client late(port);
  EXPECT_TRUE(live.pump_until([&] { return handlers_entered.load() == 2; }));
  EXPECT_EQ(vorna_server_is_running(live.server()), 1);
  a.close();
  late.close();
  // With -1 the server stops running only once both clients have gone, so the passes continue
  // until then.
  EXPECT_TRUE(live.pump_until([&] { return vorna_server_is_running(live.server()) == 0; }));
}

}  // namespace
