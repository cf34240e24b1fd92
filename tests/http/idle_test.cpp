// Kept connections between requests wait in the server's idle set without a
// thread; these drive real clients through it with pauses between their
// requests, so that every request after the first is served by whichever
// thread claims the connection.
#include "http/idle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/hook.h"
#include "http/server.h"
#include "http/trans.h"
#include "loopback.h"
#include "runtime/string.h"
#include "site.h"

namespace {

std::atomic<int> closes{0};

uint32_t count_close(vorna_trans*, void*) {
  ++closes;
  return VORNA_HOOK_CONTINUE;
}

// Requests for /hold.txt wait in their handler until the test lets them go
// (at most the bounded wait), then the file is served.
std::atomic<int> held{0};
std::atomic<bool> let_go{false};

uint32_t hold_until_let_go(vorna_trans* trans, void*) {
  if (vorna_string_view(trans->path) != "/hold.txt") return VORNA_HOOK_CONTINUE;
  ++held;
  loopback::wait_until([] { return let_go.load(); });
  return VORNA_HOOK_CONTINUE;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The next `count` answers of "alpha" on a kept connection, which may come
// in one segment: whole, or what came before the wait ended.
std::string gather_answers(loopback::client& client, size_t count) {
  std::string got;
  while (occurrences(got, "\r\n\r\nalpha") < count) {
    std::string more = client.receive(1);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

bool answered_alpha(const std::string& answers, size_t count) {
  return occurrences(answers, "HTTP/1.1 200 OK\r\n") == count && occurrences(answers, "\r\n\r\nalpha") == count &&
         answers.ends_with("alpha");
}

// One response on a kept connection: the head, then the body its
// Content-Length announces.
std::string next_response(loopback::client& client) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string more = client.receive(1);
    if (more.empty()) return got;
    got += more;
  }
  std::string length = header_of(got, "Content-Length");
  if (length == "(none)") return got;
  size_t need = got.find("\r\n\r\n") + 4 + std::stoul(length);
  if (got.size() < need) got += client.receive(need - got.size());
  return got;
}


class idle_site : public testing::Test {
 protected:
  void start(site& s) {
    closes = 0;
    vorna_server_add_hook(s.server(), VORNA_SERVER_HOOK_CLOSE, VORNA_HOOK_PRIORITY_MIDDLE, count_close);
    s.write_file("a.txt", "alpha");
    ASSERT_TRUE(s.start());
  }
  static uint32_t parked(site& s) { return vorna_idle_parked_count(s.server()->idle); }
  static uint32_t sleeping(site& s) { return vorna_idle_sleeping_count(s.server()->idle); }
  static std::vector<std::unique_ptr<loopback::client>> connect_clients(site& s, int count) {
    std::vector<std::unique_ptr<loopback::client>> peers;
    for (int c = 0; c < count; ++c) peers.push_back(std::make_unique<loopback::client>(s.port()));
    return peers;
  }
  // Clients on connections of their own, each sending its requests one
  // after the other (`together` in one write, then their answers; pausing
  // r % 3 ms after the r-th write when asked to): the answers that came
  // right.
  static int answered_in_turn(site& s, int clients, int requests, bool pause, int together = 1) {
    return s.with_client<int>([&] {
      std::atomic<int> good{0};
      std::vector<std::thread> peers;
      for (int c = 0; c < clients; ++c) {
        peers.emplace_back([&] {
          loopback::client client(s.port());
          std::string writes;
          for (int i = 0; i < together; ++i) writes += get("/a.txt");
          for (int r = 0; r < requests / together; ++r) {
            if (!client.send(writes)) return;
            if (!answered_alpha(gather_answers(client, together), together)) return;
            good += together;
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(r % 3));
          }
        });
      }
      for (std::thread& peer : peers) peer.join();
      return good.load();
    });
  }
};

TEST_F(idle_site, requests_after_pauses_are_served_until_the_keepalive_limit) {
  site s({.keepalive = 4});
  start(s);
  std::vector<std::string> answers = s.with_client<std::vector<std::string>>([&] {
    std::vector<std::string> got;
    loopback::client client(s.port());
    for (int i = 0; i < 4; ++i) {
      // From the second request on, the connection waits in the set first.
      if (i > 0 && !loopback::wait_until([&] { return parked(s) == 1; })) break;
      if (!client.send(get("/a.txt"))) break;
      got.push_back(next_response(client));
    }
    got.push_back(client.sees_close() ? "closed" : "open");
    return got;
  });
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status_line(answers[i]), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(answers[i]), "alpha");
    EXPECT_EQ(header_of(answers[i], "Connection"), i == 3 ? "Close" : "(none)");
  }
  EXPECT_EQ(answers[4], "closed");
  EXPECT_TRUE(loopback::wait_until([] { return closes.load() == 1; }));
  EXPECT_EQ(parked(s), 0u);
}

TEST_F(idle_site, a_silent_kept_connection_ends_after_the_timeout_without_an_answer) {
  site s({.timeout_ms = 1000});
  start(s);
  std::string after = s.with_client<std::string>([&] {
    loopback::client client(s.port());
    if (!client.send(get("/a.txt")) || body_of(next_response(client)) != "alpha") return std::string("no answer");
    if (!loopback::wait_until([&] { return parked(s) == 1; })) return std::string("never parked");
    std::string more = client.receive_all(8000);
    return client.sees_close(0) ? "closed after [" + more + "]" : std::string("still open");
  });
  EXPECT_EQ(after, "closed after []");
  EXPECT_TRUE(loopback::wait_until([] { return closes.load() == 1; }));
  EXPECT_EQ(parked(s), 0u);
}

TEST_F(idle_site, stopping_the_server_cuts_kept_connections_at_once) {
  site s;  // the default time-out (10 s) would keep them much longer
  start(s);
  std::string after = s.with_client<std::string>([&] {
    loopback::client client(s.port());
    if (!client.send(get("/a.txt")) || body_of(next_response(client)) != "alpha") return std::string("no answer");
    if (!loopback::wait_until([&] { return parked(s) == 1; })) return std::string("never parked");
    vorna_server_stop(s.server(), 0);
    return client.sees_close(3000) ? std::string("closed") : std::string("still open");
  });
  EXPECT_EQ(after, "closed");
  EXPECT_TRUE(loopback::wait_until([&] {
    vorna_listener_accept_once(s.server());
    return !vorna_server_is_running(s.server());
  }));
}

TEST_F(idle_site, many_clients_pausing_between_requests_all_get_their_answers) {
  constexpr int clients = 16;
  constexpr int requests = 6;
  site s({.keepalive = 100});
  start(s);
  EXPECT_EQ(answered_in_turn(s, clients, requests, true), clients * requests);
}

// Clients that send their next request as soon as the answer is in keep
// every thread busy: threads that find several connections ready at once
// take them together and hand the others on. Every request is answered
// once, in order, on its own connection.
TEST_F(idle_site, busy_clients_sending_back_to_back_all_get_their_answers) {
  site s({.keepalive = 1000});
  // Room for all of them: at the limit a new client would take the place of
  // a kept connection waiting between two requests.
  s.server()->maxconn = 24 + 4;
  start(s);
  EXPECT_EQ(answered_in_turn(s, 24, 40, false), 24 * 40);
  // The clients have closed: none of their connections is left parked.
  EXPECT_TRUE(loopback::wait_until([&] { return parked(s) == 0; }));
  EXPECT_TRUE(loopback::wait_until([] { return closes.load() == 24; }));
}

// Requests that become ready together on kept connections, while every
// thread that took one is held up in its handler (as by a slow script),
// each reach a handler while the others are still held.
class held_site : public idle_site {
 protected:
  // Each client's answer to a first request, whether all were parked and
  // then all held, and each client's answer once let go.
  std::vector<std::string> hold_together(site& s, int clients) {
    vorna_vhost_add_hook(s.host(), VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, hold_until_let_go);
    s.write_file("hold.txt", "held");
    start(s);
    held = 0;
    let_go = false;
    std::vector<std::string> outcomes = s.with_client<std::vector<std::string>>([&] {
      std::vector<std::unique_ptr<loopback::client>> peers;
      std::vector<std::string> got;
      for (int c = 0; c < clients; ++c) {
        peers.push_back(std::make_unique<loopback::client>(s.port()));
        peers.back()->send(get("/a.txt"));
        got.push_back(body_of(next_response(*peers.back())));
      }
      got.push_back(loopback::wait_until([&] { return parked(s) == uint32_t(clients); }) ? "all parked"
                                                                                         : "not all parked");
      for (auto& peer : peers) peer->send(get("/hold.txt"));
      got.push_back(loopback::wait_until([&] { return held.load() == clients; })
                        ? "all held"
                        : "held: " + std::to_string(held.load()));
      let_go = true;
      for (auto& peer : peers) got.push_back(body_of(next_response(*peer)));
      return got;
    });
    let_go = true;
    return outcomes;
  }
  static std::vector<std::string> all_held(int clients) {
    std::vector<std::string> expected(clients, "alpha");
    expected.push_back("all parked");
    expected.push_back("all held");
    expected.insert(expected.end(), clients, "held");
    return expected;
  }
};

TEST_F(held_site, requests_ready_together_while_others_are_held_each_reach_a_handler) {
  constexpr int clients = 12;  // the site takes 16 connections at most
  site s({.keepalive = 100, .timeout_ms = 60000});
  EXPECT_EQ(hold_together(s, clients), all_held(clients));
}

// More requests held at once than the threads per core the set starts
// freely: once those at work stop coming back, each ready request still
// gets a thread of its own.
TEST_F(held_site, requests_held_beyond_a_few_threads_per_core_each_reach_a_handler) {
  const int clients = int(2 * std::max(1u, std::thread::hardware_concurrency()) + 6);
  site s({.keepalive = 100, .timeout_ms = 60000});
  s.server()->maxconn = uint32_t(clients + 4);
  EXPECT_EQ(hold_together(s, clients), all_held(clients));
}

// A connection's socket stays watched between its parks, and the watch
// reports only bytes that come later: bytes a full read left in the socket
// must still be taken up once the connection parks. Two requests come in
// one write; the first ends exactly where the input buffer does (or a byte
// before or after it), so the server may park with the second one waiting.
TEST_F(idle_site, a_request_left_in_the_socket_by_a_full_read_is_served) {
  constexpr uint32_t line_limit = 256;  // the input buffer holds 255 bytes
  struct pad_case {
    const char* name;
    size_t first_length;
  };
  const pad_case cases[] = {
      {"the first request fills the buffer", line_limit - 1},
      {"the second request's first byte shares the read", line_limit - 2},
      {"the first head outgrows the buffer", line_limit + 40},
  };
  for (const pad_case& c : cases) {
    SCOPED_TRACE(c.name);
    site s({.keepalive = 10, .timeout_ms = 60000, .request_line = line_limit});
    start(s);
    // Padding over two fields, so that a head outgrows the buffer while
    // each of its lines stays within the line limit.
    std::string first = "GET /a.txt HTTP/1.1\r\nHost: a\r\nX-Pad: \r\nX-Fill: \r\n\r\n";
    size_t padding = c.first_length - first.size();
    first.insert(first.find("X-Fill: ") + 8, padding - padding / 2, 'f');
    first.insert(first.find("X-Pad: ") + 7, padding / 2, 'p');
    ASSERT_EQ(first.size(), c.first_length);
    std::string second = get("/a.txt");
    // The answers may come in one segment: both are gathered, then counted.
    std::string answers = s.with_client<std::string>([&] {
      loopback::client client(s.port());
      std::string got;
      if (!client.send(first + second)) return got;
      while (occurrences(got, "\r\n\r\nalpha") < 2) {
        std::string more = client.receive(1);
        if (more.empty()) break;
        got += more;
      }
      return got;
    });
    EXPECT_EQ(occurrences(answers, "HTTP/1.1 200 OK\r\n"), 2u);
    EXPECT_EQ(occurrences(answers, "\r\n\r\nalpha"), 2u);
  }
}

// Accepted connections wait for their first bytes in the set, spread over
// its parts: clients that then speak are answered, the silent ones are cut
// at the time-out without an answer.
TEST_F(idle_site, new_connections_wait_in_the_set_for_their_first_request) {
  constexpr int clients = 12;  // the site takes 16 connections at most
  site s({.timeout_ms = 1500});
  start(s);
  std::vector<std::string> outcomes = s.with_client<std::vector<std::string>>([&] {
    std::vector<std::unique_ptr<loopback::client>> peers = connect_clients(s, clients);
    std::vector<std::string> got;
    got.push_back(loopback::wait_until([&] { return parked(s) == clients; }) ? "all parked"
                                                                             : "parked: " + std::to_string(parked(s)));
    for (int c = 0; c < clients; c += 2) {
      peers[c]->send(get("/a.txt"));
      got.push_back(body_of(next_response(*peers[c])));
    }
    for (int c = 1; c < clients; c += 2) {
      std::string more = peers[c]->receive_all(8000);
      got.push_back(peers[c]->sees_close(0) ? "closed after [" + more + "]" : "still open");
    }
    return got;
  });
  ASSERT_EQ(outcomes.size(), size_t(1 + clients));
  EXPECT_EQ(outcomes[0], "all parked");
  for (int c = 0; c < clients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(outcomes[1 + c], c < clients / 2 ? "alpha" : "closed after []");
  }
}

// Connections that all speak at once while every thread of the set sleeps:
// a thread that sleeps alone takes several reports with one wake-up and
// hands the others on; each connection gets exactly its own answers, round
// after round.
TEST_F(idle_site, parked_connections_that_all_speak_at_once_are_each_answered) {
  constexpr int clients = 12;  // the site takes 16 connections at most
  constexpr int rounds = 4;
  site s({.keepalive = 100});
  start(s);
  std::vector<std::string> outcomes = s.with_client<std::vector<std::string>>([&] {
    std::vector<std::unique_ptr<loopback::client>> peers = connect_clients(s, clients);
    std::vector<std::string> got;
    for (int round = 0; round < rounds; ++round) {
      // Nothing is served: every connection waits, and so does every thread.
      if (!loopback::wait_until([&] { return parked(s) == clients && sleeping(s) > 0; })) {
        got.push_back("round " + std::to_string(round) + ": parked " + std::to_string(parked(s)));
        break;
      }
      for (auto& peer : peers) peer->send(get("/a.txt") + get("/a.txt"));
      for (auto& peer : peers) got.push_back(answered_alpha(gather_answers(*peer, 2), 2) ? "both" : "not both");
    }
    return got;
  });
  ASSERT_EQ(outcomes.size(), size_t(clients * rounds));
  for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], "both") << "answers " << i;
}

// Reads whole responses off a kept connection, keeping what came of the
// next one for the next call.
class response_reader {
 public:
  explicit response_reader(loopback::client& client) : client_(client) {}
  // The next response's body, or a note of what went wrong.
  std::string next_body() {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!more()) return "no head in [" + pending_ + "]";
    }
    size_t body_at = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, body_at);
    if (status_line(head) != "HTTP/1.1 200 OK") return "status " + status_line(head);
    size_t need = body_at + std::stoul(header_of(head, "Content-Length"));
    while (pending_.size() < need) {
      if (!more()) return "short body";
    }
    std::string body = pending_.substr(body_at, need - body_at);
    pending_.erase(0, need);
    return body;
  }

 private:
  bool more() {
    std::string got = client_.receive(1);
    pending_ += got;
    return !got.empty();
  }
  loopback::client& client_;
  std::string pending_;
};

// A thread lends its input buffer and holding area to whichever connection
// it serves, and a parked connection gives them back only when it holds
// nothing in them. Clients of every kind take turns on the same threads:
// each must get exactly its own answers, whole and in order.
TEST_F(idle_site, connections_taking_turns_on_the_threads_keep_their_own_bytes) {
  constexpr uint32_t line_limit = 256;  // a head of many lines outgrows the input buffer
  constexpr int rounds = 12;
  site s({.keepalive = 1000, .timeout_ms = 60000, .request_line = line_limit});
  std::string small(9000, 0), large(40000, 0);  // within and beyond the holding area
  for (size_t i = 0; i < small.size(); ++i) small[i] = char('a' + i % 26);
  for (size_t i = 0; i < large.size(); ++i) large[i] = char('A' + i % 23);
  s.write_file("small.bin", small);
  s.write_file("large.bin", large);
  start(s);
  std::string padded = "GET /small.bin HTTP/1.1\r\nHost: a\r\n";
  for (int line = 0; line < 12; ++line) padded += "X-Pad-" + std::to_string(line) + ": " + std::string(60, 'p') + "\r\n";
  padded += "\r\n";
  struct client_case {
    const char* name;
    std::vector<std::string> writes;  // sent with a pause between them
    std::vector<std::string> bodies;  // the answers each round
  };
  const std::string get_small = get("/small.bin");
  const client_case cases[] = {
      {"a head split over two writes", {get_small.substr(0, 20), get_small.substr(20)}, {small}},
      {"a head split inside its last line end", {get_small.substr(0, get_small.size() - 1), "\n"}, {small}},
      {"a head longer than the input buffer", {padded}, {small}},
      {"two requests in one write", {get("/a.txt") + get("/large.bin")}, {"alpha", large}},
      {"a request beyond the holding area", {get("/large.bin")}, {large}},
      {"a small request", {get("/a.txt")}, {"alpha"}},
  };
  std::vector<std::string> outcomes = s.with_client<std::vector<std::string>>([&] {
    std::vector<std::string> got(std::size(cases));
    std::vector<std::thread> peers;
    for (size_t k = 0; k < std::size(cases); ++k) {
      peers.emplace_back([&, k] {
        const client_case& c = cases[k];
        loopback::client client(s.port());
        response_reader reader(client);
        for (int round = 0; round < rounds; ++round) {
          for (size_t w = 0; w < c.writes.size(); ++w) {
            if (w > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!client.send(c.writes[w])) {
              got[k] = "send failed in round " + std::to_string(round);
              return;
            }
          }
          for (const std::string& body : c.bodies) {
            std::string answer = reader.next_body();
            if (answer == body) continue;
            got[k] = "round " + std::to_string(round) + ": " + answer.substr(0, 60);
            return;
          }
        }
        got[k] = "all answered";
      });
    }
    for (std::thread& peer : peers) peer.join();
    return got;
  });
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(outcomes[k], "all answered") << cases[k].name;
}

// A connection is served by one thread at a time: the request hook and the
// done hook of its requests never overlap, however the threads take it up
// (pipelined pairs leave a request in the socket while the connection is
// served, so reports come for connections at work).
class one_thread_per_connection : public idle_site {
 protected:
  static inline std::mutex lock;
  static inline std::map<vorna_conn*, int> in_service;
  static inline int overlaps = 0;
  static inline int served = 0;

  static uint32_t begin(vorna_trans*, void* extra) {
    std::lock_guard<std::mutex> hold(lock);
    if (in_service[static_cast<vorna_conn*>(extra)]++ != 0) ++overlaps;
    return VORNA_HOOK_CONTINUE;
  }
  static uint32_t end(vorna_trans* trans, void*) {
    std::lock_guard<std::mutex> hold(lock);
    --in_service[trans->conn];
    ++served;
    return VORNA_HOOK_CONTINUE;
  }
  // The last look for a request on a connection that ends finds none and has
  // no done hook; its count goes with the connection, or a later connection
  // made at the same address would seem to overlap it.
  static uint32_t forget(vorna_trans*, void* extra) {
    std::lock_guard<std::mutex> hold(lock);
    in_service.erase(static_cast<vorna_conn*>(extra));
    return VORNA_HOOK_CONTINUE;
  }
};

TEST_F(one_thread_per_connection, requests_of_one_connection_never_overlap) {
  constexpr int clients = 16;
  constexpr int pairs = 30;
  site s({.keepalive = 1000});
  in_service.clear();
  overlaps = served = 0;
  vorna_server_add_hook(s.server(), VORNA_SERVER_HOOK_CONNECTION, VORNA_HOOK_PRIORITY_MIDDLE, begin);
  vorna_server_add_hook(s.server(), VORNA_SERVER_HOOK_DONE, VORNA_HOOK_PRIORITY_MIDDLE, end);
  vorna_server_add_hook(s.server(), VORNA_SERVER_HOOK_CLOSE, VORNA_HOOK_PRIORITY_FIRST, forget);
  start(s);
  int good = answered_in_turn(s, clients, pairs * 2, false, 2);
  EXPECT_EQ(good, clients * pairs * 2);
  EXPECT_TRUE(loopback::wait_until([] { return closes.load() == clients; }));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(served, clients * pairs * 2);
}

}  // namespace
