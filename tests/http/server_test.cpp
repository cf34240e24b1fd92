/*
 * Checks the server object through its public calls: limits, software and signature texts, hook
 * lists, the host list, the request registries and the lock around the host list. Each test gets a
 * fresh server from the fixture and reads results back from the server's fields, from reference
 * counts or from what the calls return. No test accepts a connection; where a host or a
 * transaction is needed, the test creates it directly. Several tests build on state left by their
 * own earlier steps, so the order of calls inside a test matters.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// Owns the one server of a test. GoogleTest makes a new fixture object for each test, so no
// limits, hooks or hosts carry over from one test to the next.
class server_test : public testing::Test {
 protected:
  void SetUp() override {
    // The 10 given here comes back as the maxconn that the first limits case expects, so the two
    // must change together.
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    // The pointer is null when creation failed or when a test has already released the server
    // itself and cleared the member.
    if (server_) vorna_object_release(server_);
  }

  vorna_server* server_ = nullptr;
};

// One call of the limits setter, with the arguments in the setter's own order, then the value each
// field must hold afterwards.
struct limits_case {
  const char* name;
  uint32_t keepalive, header_timeout, maxconn, timeout, line, headers, h2_off, window, streams;
  uint32_t expected_keepalive, expected_header_timeout, expected_maxconn, expected_timeout, expected_line,
      expected_headers, expected_h2_off, expected_window, expected_streams;
};

TEST_F(server_test, limits_keep_their_value_for_zero) {
  // The cases run in order on the same server, so each starts from what the one before left. The
  // last passes 0 for keepalive and still expects 3, the value set by the second case, while
  // h2_disabled goes from 1 back to 0.
  const std::vector<limits_case> cases = {
      {"all zero keeps the defaults", 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
       15, 30000, 10, 10000, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x3ffff, 40},
      {"every value set", 3, 45000, 50, 30000, 4096, 8192, 1, 65535, 100,  //
       3, 45000, 50, 30000, 4096, 8192, 1, 65535, 100},
      {"the HTTP/2 switch is always stored", 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
       3, 45000, 50, 30000, 4096, 8192, 0, 65535, 100},
  };
  for (const limits_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vorna_server_set_limits(server_, c.keepalive, c.header_timeout, c.maxconn, c.timeout, c.line, c.headers,
                                      c.h2_off, c.window, c.streams),
              1);
    EXPECT_EQ(server_->keepalive, c.expected_keepalive);
    EXPECT_EQ(server_->keepalive_header_timeout, c.expected_header_timeout);
    EXPECT_EQ(server_->maxconn, c.expected_maxconn);
    EXPECT_EQ(server_->timeout, c.expected_timeout);
    EXPECT_EQ(server_->max_request_line_length, c.expected_line);
    EXPECT_EQ(server_->max_request_headers_length, c.expected_headers);
    EXPECT_EQ(server_->h2_disabled, c.expected_h2_off);
    EXPECT_EQ(server_->h2_initial_window_size, c.expected_window);
    EXPECT_EQ(server_->h2_max_concurrent_streams, c.expected_streams);
  }
}

TEST_F(server_test, software_and_signature) {
  // The leading space stays when no name is set: the library's own part is appended after a space
  // whether or not anything stands before it.
  EXPECT_STREQ(vorna_string_text(vorna_server_software(server_)), " VornaLib/2.16.4");
  ASSERT_EQ(vorna_server_set_software(server_, "Vorna/3"), 1);
  EXPECT_STREQ(vorna_string_text(vorna_server_software(server_)), "Vorna/3 VornaLib/2.16.4");
  ASSERT_EQ(vorna_server_set_software(server_, nullptr), 1);
  EXPECT_STREQ(vorna_string_text(vorna_server_software(server_)), " VornaLib/2.16.4");
  EXPECT_EQ(vorna_server_signature(server_), nullptr);
  ASSERT_EQ(vorna_server_set_signature(server_, "<I>one</I>"), 1);
  // The pointer is kept across the second set to show that the same string object is rewritten in
  // place: whoever already holds it reads the new text.
  vorna_string* signature = vorna_server_signature(server_);
  ASSERT_EQ(vorna_server_set_signature(server_, "<I>two</I>"), 1);
  EXPECT_EQ(vorna_server_signature(server_), signature);
  EXPECT_STREQ(vorna_string_text(signature), "<I>two</I>");
}

// Both routines ignore their arguments, which lets the tests run hooks with a null transaction.
uint32_t continue_routine(vorna_trans*, void*) { return VORNA_HOOK_CONTINUE; }
uint32_t handled_routine(vorna_trans*, void*) { return VORNA_HOOK_HANDLED; }

TEST_F(server_test, hook_lists) {
  // The count itself is not a valid hook index, so adding there fails with EINVAL and running
  // there reports a failure.
  EXPECT_EQ(vorna_server_add_hook(server_, VORNA_SERVER_HOOK_COUNT, VORNA_HOOK_PRIORITY_FIRST, continue_routine), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_server_run_hook(server_, VORNA_SERVER_HOOK_COUNT, nullptr, nullptr), VORNA_HOOK_FAILED);
  EXPECT_EQ(vorna_server_run_hook(nullptr, VORNA_SERVER_HOOK_DONE, nullptr, nullptr), VORNA_HOOK_FAILED);
  // A hook with no routines of its own yields CONTINUE, the same as a routine that lets the run go
  // on.
  EXPECT_EQ(vorna_server_run_hook(server_, VORNA_SERVER_HOOK_DONE, nullptr, nullptr), VORNA_HOOK_CONTINUE);
  ASSERT_EQ(vorna_server_add_hook(server_, VORNA_SERVER_HOOK_DONE, VORNA_HOOK_PRIORITY_LAST, continue_routine), 1);
  // Both routines have the same priority. The HANDLED result below shows that a routine returning
  // CONTINUE does not keep the other from deciding the outcome.
  ASSERT_EQ(vorna_server_add_hook(server_, VORNA_SERVER_HOOK_DONE, VORNA_HOOK_PRIORITY_LAST, handled_routine), 1);
  EXPECT_EQ(vorna_server_run_hook(server_, VORNA_SERVER_HOOK_DONE, nullptr, nullptr), VORNA_HOOK_HANDLED);
  // The network writer ends every output chain.
  vorna_hook_list* output = vorna_server_hook_list(server_, VORNA_SERVER_HOOK_OUTPUT);
  ASSERT_EQ(vorna_hook_list_count(output), 1u);
  EXPECT_EQ(vorna_hook_list_entry(output, 0)->routine, vorna_server_write);
  EXPECT_EQ(vorna_hook_list_entry(output, 0)->priority, uint32_t(VORNA_HOOK_PRIORITY_LAST));
}

TEST_F(server_test, start_puts_every_list_in_order) {
  vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/");
  ASSERT_TRUE(host);
  ASSERT_EQ(vorna_server_add_host(server_, host), 1);
  ASSERT_EQ(vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_LAST, continue_routine), 1);
  ASSERT_EQ(vorna_server_add_hook(server_, VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_LAST, continue_routine), 1);
  // Adding a routine leaves the list marked unsorted; starting the server sorts the host's lists
  // as well as its own.
  EXPECT_EQ(host->hooks[VORNA_HOST_HOOK_ACCESS]->sorted, 0u);
  ASSERT_EQ(vorna_server_start(server_), 1);
  EXPECT_EQ(host->hooks[VORNA_HOST_HOOK_ACCESS]->sorted, 1u);
  EXPECT_EQ(server_->hooks[VORNA_SERVER_HOOK_REQUEST]->sorted, 1u);
  EXPECT_EQ(vorna_server_is_running(server_), 1);
  ASSERT_EQ(vorna_server_stop(server_, -1), 1);
  EXPECT_EQ(vorna_server_is_running(server_), 0);
  vorna_object_release(host);
}

// Maps a host to its id: port 8002 gives 2.
int64_t index_from_port(vorna_vhost* host) { return host->port - 8000; }

TEST_F(server_test, hosts_added_removed_and_pruned) {
  std::vector<vorna_vhost*> hosts;
  for (uint16_t port : {8001, 8002, 8003}) {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, port, nullptr, "/");
    ASSERT_TRUE(host);
    // LISTENING is set on purpose before the host is added: adding must clear it and keep ENABLED.
    vorna_vhost_set_flags(host, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
    ASSERT_EQ(vorna_server_add_host(server_, host), 1);
    EXPECT_EQ(vorna_vhost_flags(host), uint32_t(VORNA_VHOST_ENABLED));
    EXPECT_EQ(vorna_vhost_server(host), server_);
    hosts.push_back(host);
  }
  EXPECT_EQ(vorna_server_host_at(server_, 1), hosts[1]);
  // Three hosts fill positions 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(vorna_server_host_at(server_, 3), nullptr);
  // Until an index routine is set, the lookup by id finds nothing, even for an id that matches a
  // host later.
  EXPECT_EQ(vorna_server_host_by_id(server_, 2), nullptr);
  ASSERT_EQ(vorna_server_set_host_index(server_, index_from_port), 1);
  EXPECT_EQ(vorna_server_host_by_id(server_, 2), hosts[1]);
  // Id 0 would need a host on port 8000, and there is none.
  EXPECT_EQ(vorna_server_host_by_id(server_, 0), nullptr);

  // Removal clears the host's flags and closes the gap, so the host on port 8003 moves from
  // position 2 to 1. Removing the same host twice returns 0.
  ASSERT_EQ(vorna_server_remove_host(server_, hosts[1]), 1);
  EXPECT_EQ(vorna_vhost_flags(hosts[1]), 0u);
  EXPECT_EQ(vorna_server_host_at(server_, 1), hosts[2]);
  EXPECT_EQ(vorna_server_remove_host(server_, hosts[1]), 0);
  // No connection uses it: it goes, and the server's reference with it.
  uint32_t references = hosts[1]->reference_count;
  // The result is 0 although one host is dropped here, so it is not the number of hosts released.
  // The test's own reference keeps the host readable for the check that follows.
  EXPECT_EQ(vorna_server_prune_hosts(server_), 0u);
  EXPECT_EQ(hosts[1]->reference_count, references - 1);
  for (vorna_vhost* host : hosts) vorna_object_release(host);
}

// Its transactions borrow the server's request registry without counting
// it, so a registry the server replaces stays until the server goes.
TEST_F(server_test, request_registries_stay_with_the_server) {
  vorna_slot_registry* first = vorna_slot_registry_create(nullptr, 0);
  vorna_slot_registry* second = vorna_slot_registry_create(nullptr, 0);
  vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, 8001, nullptr, "/");
  ASSERT_TRUE(first && second && host);
  ASSERT_EQ(vorna_server_add_host(server_, host), 1);
  ASSERT_EQ(vorna_server_set_request_slots(server_, first), 1);
  // The transaction takes the registry that is current when it is created, so the first one must
  // be set before this line.
  vorna_trans* trans = vorna_trans_create_internal(nullptr, 0, "GET", "/", nullptr, 0, host, nullptr);
  ASSERT_TRUE(trans);
  EXPECT_EQ(trans->schema, first);
  // The two references are the test's and the server's; the transaction adds none.
  EXPECT_EQ(first->reference_count, 2u);
  ASSERT_EQ(vorna_server_set_request_slots(server_, second), 1);
  EXPECT_EQ(vorna_server_request_slots(server_), second);
  EXPECT_EQ(first->reference_count, 2u);
  vorna_object_release(trans);
  EXPECT_EQ(first->reference_count, 2u);
  // Clearing the member in the same step keeps TearDown from releasing the server a second time.
  // Afterwards each registry is left with just the test's reference.
  vorna_object_release(std::exchange(server_, nullptr));
  EXPECT_EQ(first->reference_count, 1u);
  EXPECT_EQ(second->reference_count, 1u);
  for (vorna_object* object : {static_cast<vorna_object*>(first), static_cast<vorna_object*>(second),
                               static_cast<vorna_object*>(host)})
    vorna_object_release(object);
}

// Readers of the host list hold only one part of its lock (their
// processor's); a change holds all of it. Many more readers than
// processors, so that parts are shared and threads move between them, must
// never see a change half made, and a thread that holds the list either way
// takes it again without waiting for itself.
TEST_F(server_test, host_list_changes_are_never_seen_half_made) {
  // The atomics keep the accesses defined even if the lock fails to exclude, so a fault shows up
  // as a torn pair. Relaxed order is enough because the lock has to supply the ordering.
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> torn{false};
  constexpr int reader_count = 40;
  constexpr int rounds = 400;
  std::vector<std::thread> readers;
  for (int r = 0; r < reader_count; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        vorna::host_list_lock lock(server_, vorna::host_list_lock::shared);
        int a = first.load(std::memory_order_relaxed);
        // Yielding between the two loads, as the writer does between its two stores, widens the
        // gap in which a broken lock would let the other side in.
        std::this_thread::yield();
        if (second.load(std::memory_order_relaxed) != a) torn = true;
        vorna::host_list_lock again(server_, vorna::host_list_lock::shared);
        vorna::host_list_lock nested(server_, vorna::host_list_lock::exclusive);
      }
    });
  }
  // Between the stores the pair differs: in round 5, first is 5 while second is still 4. A reader
  // let in at that point would set torn.
  for (int i = 1; i <= rounds; ++i) {
    vorna::host_list_lock lock(server_, vorna::host_list_lock::exclusive);
    first.store(i, std::memory_order_relaxed);
    std::this_thread::yield();
    second.store(i, std::memory_order_relaxed);
    vorna::host_list_lock again(server_, vorna::host_list_lock::shared);
  }
  // The readers use this function's locals by reference, so they must end before it returns. A
  // lock that waits for itself would show as a hang, not as a failed check.
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(second.load(), rounds);
}

}  // namespace
