#include "http/hostselect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "served_conn.h"

namespace {

struct host_spec {
  std::vector<const char*> names;
  uint32_t flags;
  bool other_port;
  const char* bind;
};

constexpr uint32_t served = VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING;

// Hosts on the fixture's server, and requests chosen over the client's
// connection to 127.0.0.1 from any thread.
class hostselect_test : public vorna_test::served_conn_test {
 protected:
  void SetUp() override {
    served_conn_test::SetUp();
    client_ = serve([](vorna_conn* conn) {
      char* line = nullptr;
      vorna_conn_read_line(conn, &line, nullptr, 1, read_timeout_ms);
    });
    ASSERT_TRUE(conn_);
  }
  void TearDown() override {
    end_connection();
    for (vorna_vhost* host : hosts_) vorna_object_release(host);
    served_conn_test::TearDown();
  }

  vorna_vhost* make_host(const host_spec& spec) {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, spec.other_port ? uint16_t(port_ + 1) : port_,
                                           nullptr, "/");
    EXPECT_TRUE(host);
    for (const char* name : spec.names) EXPECT_EQ(vorna_vhost_add_name(host, name), 1);
    EXPECT_EQ(vorna_vhost_add_bind_address(host, spec.bind), 1);
    return host;
  }

  // Adds the hosts in order; adding clears the listening flag, which
  // binding sets, so the flags are given afterwards.
  void add_hosts(const std::vector<host_spec>& specs) {
    for (const host_spec& spec : specs) {
      vorna_vhost* host = make_host(spec);
      ASSERT_EQ(vorna_server_add_host(server_, host), 1);
      vorna_vhost_set_flags(host, spec.flags);
      hosts_.push_back(host);
    }
  }

  struct choice {
    vorna_vhost* host;
    uint32_t status;
  };

  choice choose(const char* host_header, uint8_t minor) {
    vorna_trans* trans = vorna_trans_create(nullptr, VORNA_OBJECT_UNTRACKED, conn_, 0);
    EXPECT_TRUE(trans);
    if (!trans) return {nullptr, 0};
    trans->minor_version = minor;
    if (*host_header) {
      EXPECT_EQ(vorna_trans_set_host(trans, host_header), 1);
    }
    int chosen = vorna_http_select_vhost(trans);
    choice result{chosen ? trans->vhost : nullptr, chosen ? 0 : trans->status};
    vorna_object_release(trans);
    return result;
  }

  std::unique_ptr<loopback::client> client_;
  std::vector<vorna_vhost*> hosts_;
};

struct select_case {
  const char* host_header;
  uint8_t minor;
  int host;  // index into the hosts, or -1 for none
  uint32_t status;
};

TEST_F(hostselect_test, named_hosts_then_the_last_nameless_one_then_the_fallback_rules) {
  add_hosts({
      {{}, served, false, "127.0.0.1"},                            // 0: nameless
      {{"a.test"}, served, false, "127.0.0.1"},                    // 1
      {{"*.wild.test"}, served, false, "*"},                       // 2
      {{}, served | VORNA_VHOST_FALLBACK, false, "127.0.0.1"},     // 3: never displaces 0
      {{"off.test"}, VORNA_VHOST_ENABLED, false, "127.0.0.1"},     // 4: not listening
      {{"port.test"}, served, true, "127.0.0.1"},                  // 5: another port
      {{"addr.test"}, served, false, "10.9.8.7"},                  // 6: another address
  });
  const std::vector<select_case> cases = {
      {"a.test", 1, 1, 0},      {"A.TEST", 1, 1, 0},     {"x.wild.test", 1, 2, 0}, {"other.test", 1, 0, 0},
      {"off.test", 1, 0, 0},    {"port.test", 1, 0, 0},     {"addr.test", 1, 0, 0},   {"", 1, 0, 0},
      {"", 0, 0, 0},
  };
  for (const select_case& c : cases) {
    choice got = choose(c.host_header, c.minor);
    EXPECT_EQ(got.host, c.host < 0 ? nullptr : hosts_[c.host]) << c.host_header << " 1." << int(c.minor);
  }

  // Without a nameless host in service the fallback host takes what no
  // name matches; without either, what is left is refused.
  ASSERT_EQ(vorna_server_remove_host(server_, hosts_[0]), 1);
  EXPECT_EQ(choose("other.test", 1).host, hosts_[3]);
  ASSERT_EQ(vorna_server_remove_host(server_, hosts_[3]), 1);
  const std::vector<select_case> refused = {
      {"other.test", 1, -1, 403},
      {"other.test", 0, -1, 403},
      {"", 1, -1, 400},
      {"", 0, 1, 0},  // an HTTP/1.0 client naming no host gets the first host
      {"a.test", 1, 1, 0},
  };
  for (const select_case& c : refused) {
    choice got = choose(c.host_header, c.minor);
    EXPECT_EQ(got.host, c.host < 0 ? nullptr : hosts_[c.host]) << c.host_header << " 1." << int(c.minor);
    EXPECT_EQ(got.status, c.status) << c.host_header << " 1." << int(c.minor);
  }
}

// Requests choose hosts on several threads while another thread adds,
// removes and prunes hosts: every request gets the host it got before, and
// a host taken out and freed is never read by a request still walking the
// list (the sanitizer build reports such a read).
TEST_F(hostselect_test, choice_holds_while_hosts_come_and_go) {
  add_hosts({
      {{}, served, false, "127.0.0.1"},
      {{"a.test"}, served, false, "127.0.0.1"},
  });
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread churn([&] {
    for (int round = 0; round < 300; ++round) {
      std::vector<vorna_vhost*> added;
      for (int i = 0; i < 8; ++i) {
        vorna_vhost* host = make_host({{"churn.test"}, 0, false, "127.0.0.1"});
        if (vorna_server_add_host(server_, host)) {
          added.push_back(host);
        } else {
          vorna_object_release(host);
        }
      }
      for (vorna_vhost* host : added) {
        vorna_server_remove_host(server_, host);
        vorna_object_release(host);
      }
      vorna_server_prune_hosts(server_);
    }
    stop = true;
  });
  std::vector<std::thread> choosers;
  for (int t = 0; t < 4; ++t) {
    choosers.emplace_back([&] {
      while (!stop) {
        if (choose("a.test", 1).host != hosts_[1]) ++wrong;
        if (choose("churn.test", 1).host != hosts_[0]) ++wrong;
      }
    });
  }
  churn.join();
  for (auto& chooser : choosers) chooser.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(vorna_server_prune_hosts(server_), 0u);
}

}  // namespace
