#include "http/conn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/idle.h"
#include "http/server.h"
#include "http/trans.h"
#include "loopback.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/socket.h"
#include "runtime/thread.h"

namespace {

// What the connection thread does in a test, and whether it is through.
std::function<void(vorna_conn*)> script;
std::atomic<bool> script_done{false};

void run_script(vorna_conn* conn) {
  script(conn);
  script_done = true;
}

constexpr uint32_t line_limit = 128;  // the input buffer holds 127 bytes

class conn_test : public testing::Test {
 protected:
  void SetUp() override {
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(vorna_server_set_limits(server_, 0, 0, 0, 0, line_limit, 0, 0, 0, 0));
    port_ = loopback::free_port();
    ASSERT_TRUE(vorna_ipaddr_value_parse(&local_, "127.0.0.1"));
    listening_ = vorna_socket_new(0);
    ASSERT_TRUE(vorna_socket_bind(listening_, &local_, port_));
    ASSERT_TRUE(vorna_socket_listen(listening_, 4));
  }
  void TearDown() override {
    if (conn_) {
      vorna_conn_abort(conn_);
      EXPECT_TRUE(loopback::wait_until([] { return script_done.load(); }));
      vorna_object_release(conn_);
    }
    vorna_object_release(listening_);
    vorna_object_release(server_);
  }

  // Connects a client and serves it with the script on a connection thread.
  // `remote` and `local` addresses stand in for the connection's own.
  std::unique_ptr<loopback::client> serve(std::function<void(vorna_conn*)> run,
                                          const vorna_ipaddr_value* remote = nullptr,
                                          const vorna_ipaddr_value* local = nullptr) {
    script = std::move(run);
    script_done = false;
    auto client = std::make_unique<loopback::client>(port_);
    EXPECT_TRUE(client->connected());
    vorna_socket* accepted = vorna_socket_accept(nullptr, listening_);
    EXPECT_TRUE(accepted);
    conn_ = vorna_conn_create(nullptr, 0, server_, accepted, local ? local : &local_, port_,
                              remote ? remote : &accepted->peer_address, accepted->peer_port, nullptr, nullptr,
                              run_script, nullptr, 7);
    vorna_object_release(accepted);
    EXPECT_TRUE(conn_);
    return client;
  }

  bool script_finished() {
    return loopback::wait_until([] { return script_done.load(); }) &&
           loopback::wait_until([&] { return !vorna_conn_is_running(conn_); });
  }

  vorna_server* server_ = nullptr;
  vorna_socket* listening_ = nullptr;
  vorna_conn* conn_ = nullptr;
  vorna_ipaddr_value local_{};
  uint16_t port_ = 0;
};

struct line_case {
  const char* name;
  std::string sent;
  bool close_after;
  int accept_first;
  uint32_t timeout_ms;
  std::vector<std::string> lines;
  uint32_t error;  // of the read that ended the walk
};

TEST_F(conn_test, reading_lines) {
  std::string many;
  for (int i = 0; i < 10; ++i) many += std::string(60, char('a' + i)) + "\r\n";
  std::vector<std::string> many_lines;
  for (int i = 0; i < 10; ++i) many_lines.push_back(std::string(60, char('a' + i)));
  const std::vector<line_case> cases = {
      {"lines lose their CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, 1, 5000,
       {"GET / HTTP/1.1", "Host: a", ""}, EPIPE},
      {"a bare newline ends a line", "A\nB\n\n", true, 1, 5000, {"A", "B", ""}, EPIPE},
      {"a carriage return inside a line stays", "a\rb\r\n", true, 1, 5000, {"a\rb"}, EPIPE},
      {"the longest line that fits", std::string(125, 'x') + "\r\n", true, 1, 5000, {std::string(125, 'x')}, EPIPE},
      {"a line longer than the buffer", std::string(200, 'x') + "\r\n", true, 1, 5000, {}, ENOSPC},
      {"a head longer than the buffer, made of short lines", many, true, 1, 5000, many_lines, EPIPE},
      {"the peer closes in the middle of a line", "partial", true, 1, 5000, {}, EPIPE},
      {"without accept_first a line waits for the next byte", "A\n", true, 0, 5000, {}, EPIPE},
      {"a silent client ends after the time-out", "", false, 1, 1000, {}, EPIPE},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    uint32_t error = 0;
    auto client = serve([&](vorna_conn* conn) {
      char* line = nullptr;
      uint32_t length = 0;
      while (vorna_conn_read_line(conn, &line, &length, c.accept_first, c.timeout_ms)) lines.emplace_back(line, length);
      error = vorna_error_get();
    });
    ASSERT_TRUE(client->send(c.sent));
    if (c.close_after) client->close();
    ASSERT_TRUE(script_finished());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(error, c.error);
    vorna_object_release(conn_);
    conn_ = nullptr;
  }
}

TEST_F(conn_test, pipelined_requests_stay_for_the_next_one) {
  std::string kept, next;
  auto client = serve([&](vorna_conn* conn) {
    char* line = nullptr;
    while (vorna_conn_read_line(conn, &line, nullptr, 1, 5000) && *line) {
    }
    vorna_conn_next_request(conn);
    kept.assign(conn->buffer, conn->buffer_fill);
    if (vorna_conn_read_line(conn, &line, nullptr, 1, 5000)) next = line;
  });
  ASSERT_TRUE(client->send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(kept.rfind("GET /2 HTTP/1.1\r\n", 0), 0u) << kept;
  EXPECT_EQ(next, "GET /2 HTTP/1.1");
}

TEST_F(conn_test, reads_take_buffered_bytes_first) {
  std::string line_read, body, more;
  int64_t after_close = 0;
  uint32_t error = 0;
  auto client = serve([&](vorna_conn* conn) {
    char* line = nullptr;
    if (vorna_conn_read_line(conn, &line, nullptr, 1, 5000)) line_read = line;
    char buffer[16];
    int64_t n = vorna_conn_read(conn, buffer, 9, 5000);
    if (n > 0) body.assign(buffer, size_t(n));
    n = vorna_conn_read(conn, buffer, 4, 5000);
    if (n > 0) more.assign(buffer, size_t(n));
    after_close = vorna_conn_read(conn, buffer, 1, 5000);
    error = vorna_error_get();
  });
  ASSERT_TRUE(client->send("line\r\nBODY12345MORE"));
  client->close();
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(line_read, "line");
  EXPECT_EQ(body, "BODY12345");
  EXPECT_EQ(more, "MORE");
  EXPECT_EQ(after_close, -1);
  EXPECT_EQ(error, uint32_t(EPIPE));
}

TEST_F(conn_test, a_cut_connection_ends_its_reads_and_writes) {
  std::atomic<bool> written{false};
  int write_after_cut = -1;
  uint32_t error = 0;
  auto client = serve([&](vorna_conn* conn) {
    written = vorna_conn_write_all(conn, "hello", 5) == 1;
    char byte;
    while (vorna_conn_read(conn, &byte, 1, 60000) > 0) {
    }
    write_after_cut = vorna_conn_write_all(conn, "more", 4);
    error = vorna_error_get();
  });
  EXPECT_EQ(client->receive(5), "hello");
  ASSERT_TRUE(loopback::wait_until([&] { return written.load(); }));
  ASSERT_EQ(vorna_conn_abort(conn_), 1);
  EXPECT_EQ(vorna_conn_is_open(conn_), 0);
  EXPECT_EQ(vorna_conn_is_running(conn_), 0);
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(write_after_cut, 0);
  EXPECT_EQ(error, uint32_t(EPIPE));
  EXPECT_TRUE(client->sees_close());
}

// A connection that its new thread parks at once, before vorna_conn_create
// has returned, waits in the idle set without a thread object: one stored
// there late would name a thread that serves something else by then, which
// a cut of this connection would cancel.
TEST_F(conn_test, a_connection_parked_at_once_holds_no_thread) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    int calls = 0;
    // Parks first; taken up again by the client's close, it ends.
    auto client = serve([&calls](vorna_conn* conn) {
      if (calls++ == 0) vorna_conn_park(conn);
    });
    ASSERT_TRUE(loopback::wait_until([&] { return vorna_idle_parked_count(server_->idle) == 1; }));
    {
      vorna::object_lock hold(conn_);
      EXPECT_EQ(conn_->thread, nullptr);
    }
    client.reset();
    ASSERT_TRUE(loopback::wait_until([&] {
      return !vorna_conn_is_running(conn_) && __atomic_load_n(&conn_->reference_count, __ATOMIC_ACQUIRE) == 1;
    }));
    vorna_object_release(std::exchange(conn_, nullptr));
  }
}

void serve_idle_set(void* set) {
  vorna_idle_serve(static_cast<vorna_idle_set*>(set));
  vorna_idle_set_release(static_cast<vorna_idle_set*>(set));
}

// Threads that sleep on the idle set's parts until they have had nothing to
// do for a while.
void start_sleepers(vorna_idle_set* set, int count) {
  for (int i = 0; i < count; ++i) {
    vorna_idle_set_retain(set);
    vorna_thread* thread = vorna_thread_create(nullptr, serve_idle_set, set, 0);
    if (thread) vorna_object_release(thread);
    else vorna_idle_set_release(set);
  }
}

// Everything the client has sent so far, taken out of the input buffer; the
// last look finds the socket empty.
std::string take_all_input(vorna_conn* conn) {
  while (vorna_conn_fill_now(conn, line_limit) == VORNA_CONN_FILLED) {
  }
  uint32_t length = 0;
  vorna_conn_input(conn, &length);
  std::string bytes(length, '\0');
  if (length) vorna_conn_read(conn, bytes.data(), length, 0);
  return bytes;
}

bool readable_within(vorna_conn* conn, int milliseconds) {
  pollfd watch{vorna_socket_record_fd(&conn->socket->record), POLLIN, 0};
  return poll(&watch, 1, milliseconds) == 1;
}

// Between two parks the socket stays watched, and the watch reports bytes
// as they come. Bytes that come after the handler's last receive, while
// it is still at work, must be taken up once it has parked the connection:
// whether their report reaches a thread asleep on the set while the
// connection is being served (and the park must then look again), or only
// after the park (with no thread asleep).
TEST_F(conn_test, bytes_that_come_just_before_a_park_are_taken_up) {
  for (int sleepers : {0, 8}) {
    SCOPED_TRACE(sleepers);
    std::atomic<int> stage{0};
    std::string taken;
    auto client = serve([&](vorna_conn* conn) {
      switch (stage.load()) {
        case 0:  // first park: the socket goes into the set
          stage = 1;
          vorna_conn_park(conn);
          return;
        case 1:  // taken up by the first byte
          taken += take_all_input(conn);
          stage = 2;  // the client sends the second byte now
          if (readable_within(conn, loopback::bounded_wait_ms)) {
            // A thread asleep on the set has time to see the report.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            vorna_conn_park(conn);
          }
          return;
        default:
          taken += take_all_input(conn);
          stage = 3;
      }
    });
    ASSERT_TRUE(loopback::wait_until([&] { return vorna_idle_parked_count(server_->idle) == 1; }));
    start_sleepers(server_->idle, sleepers);
    ASSERT_TRUE(client->send("a"));
    ASSERT_TRUE(loopback::wait_until([&] { return stage.load() == 2; }));
    ASSERT_TRUE(client->send("b"));
    EXPECT_TRUE(loopback::wait_until([&] { return stage.load() == 3; }));
    ASSERT_TRUE(script_finished());
    EXPECT_EQ(taken, "ab");
    client.reset();
    ASSERT_TRUE(loopback::wait_until([&] {
      return !vorna_conn_is_running(conn_) && __atomic_load_n(&conn_->reference_count, __ATOMIC_ACQUIRE) == 1;
    }));
    vorna_object_release(std::exchange(conn_, nullptr));
  }
}

TEST_F(conn_test, corked_output_keeps_order_beyond_the_holding_area) {
  const std::string big(20000, 'b');
  auto client = serve([&](vorna_conn* conn) {
    vorna_conn_cork(conn);
    vorna_conn_cork(conn);
    vorna_conn_output(conn, "head|", 5);
    vorna_conn_uncork(conn);
    vorna_conn_output(conn, big.data(), big.size());
    vorna_conn_output(conn, "|tail", 5);
    vorna_conn_uncork(conn);
  });
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(client->receive_all(), "head|" + big + "|tail");
}

// A stretch of a file follows the held output whole, whether its bytes are
// copied (a peer on this host) or the file's pages are handed to the socket
// (a peer elsewhere); a file shorter than announced leaves the body short
// and the connection open.
TEST_F(conn_test, file_stretches_follow_the_held_output_whole_either_way) {
  std::string content(700000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7) % 26);
  std::string path = testing::TempDir() + "conn_test_file.bin";
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    std::fclose(out);
  }
  struct file_case {
    const char* name;
    const char* remote;
    const char* local;
    uint64_t offset;
    uint64_t count;
  };
  const std::vector<file_case> cases = {
      {"a peer on this host, several copied pieces", "127.0.0.1", "127.0.0.1", 0, 700000},
      {"a peer on this host, from an offset", "127.0.0.1", "127.0.0.1", 12345, 300001},
      {"a peer that reached our own address from it", "192.0.2.7", "192.0.2.7", 1, 17},
      {"a peer elsewhere", "192.0.2.7", "127.0.0.1", 12345, 600000},
      {"a peer on this host, the file ends early", "127.0.0.1", "127.0.0.1", 600000, 200000},
      {"a peer elsewhere, the file ends early", "192.0.2.7", "127.0.0.1", 600000, 200000},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    vorna_ipaddr_value remote{}, local{};
    ASSERT_TRUE(vorna_ipaddr_value_parse(&remote, c.remote));
    ASSERT_TRUE(vorna_ipaddr_value_parse(&local, c.local));
    uint64_t expected = std::min<uint64_t>(c.count, content.size() - c.offset);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct {
      int result = -1;
      uint32_t error = 0;
      uint64_t sent = 0;
      bool open = false;
    } seen;
    auto client = serve(
        [&](vorna_conn* conn) {
          vorna_conn_cork(conn);
          vorna_conn_output(conn, "head|", 5);
          seen.result = vorna_conn_output_file(conn, fd, c.offset, c.count, &seen.sent);
          seen.error = vorna_error_get();
          seen.open = vorna_conn_is_open(conn);
        },
        &remote, &local);
    std::string got = client->receive(5 + expected);
    ASSERT_TRUE(script_finished());
    ::close(fd);
    EXPECT_EQ(got.size(), 5 + expected);
    EXPECT_TRUE(got == "head|" + content.substr(c.offset, expected));
    EXPECT_EQ(seen.sent, expected);
    EXPECT_EQ(seen.result, expected == c.count ? 1 : 0);
    if (expected < c.count) {
      EXPECT_EQ(seen.error, uint32_t(ENODATA));
    }
    EXPECT_TRUE(seen.open);
    vorna_object_release(std::exchange(conn_, nullptr));
  }
  std::remove(path.c_str());
}

// Room in the held output is lent only while corked and only for what fits
// beside the bytes held already; what is put there leaves in its place in
// the order of the output.
TEST_F(conn_test, room_in_the_held_output_keeps_order_and_bounds) {
  struct room_answer {
    bool uncorked = false;
    bool too_large = false;
    bool after_head = false;
    bool filled_to_the_end = false;
  } seen;
  const std::string fill(VORNA_CONN_HELD_CAPACITY - 5 - 4, 'f');
  auto client = serve([&](vorna_conn* conn) {
    seen.uncorked = vorna_conn_output_room(conn, 1) == nullptr;
    vorna_conn_cork(conn);
    vorna_conn_output(conn, "head|", 5);
    seen.too_large = vorna_conn_output_room(conn, VORNA_CONN_HELD_CAPACITY - 4) == nullptr;
    char* room = vorna_conn_output_room(conn, 4);
    seen.after_head = room != nullptr;
    if (room) std::memcpy(room, "body", 4);
    vorna_conn_output_commit(conn, 4);
    room = vorna_conn_output_room(conn, fill.size());
    seen.filled_to_the_end = room != nullptr && vorna_conn_output_room(conn, fill.size() + 1) == nullptr;
    if (room) std::memcpy(room, fill.data(), fill.size());
    vorna_conn_output_commit(conn, fill.size());
    vorna_conn_output(conn, "|tail", 5);
    vorna_conn_uncork(conn);
  });
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(client->receive_all(), "head|body" + fill + "|tail");
  EXPECT_TRUE(seen.uncorked);
  EXPECT_TRUE(seen.too_large);
  EXPECT_TRUE(seen.after_head);
  EXPECT_TRUE(seen.filled_to_the_end);
}

// Held output goes out before the server waits for the client, who may be
// waiting for exactly that output.
TEST_F(conn_test, a_read_sends_held_output_first) {
  std::string answer;
  auto client = serve([&](vorna_conn* conn) {
    vorna_conn_cork(conn);
    vorna_conn_output(conn, "ping", 4);
    char* line = nullptr;
    if (vorna_conn_read_line(conn, &line, nullptr, 1, 10000)) answer = line;
    vorna_conn_uncork(conn);
  });
  EXPECT_EQ(client->receive(4), "ping");
  ASSERT_TRUE(client->send("pong\n"));
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(answer, "pong");
}

TEST_F(conn_test, what_the_connection_tells) {
  auto client = serve([](vorna_conn* conn) {
    char byte;
    vorna_conn_read(conn, &byte, 1, 60000);
  });
  vorna::ref<vorna_ipaddr> remote = vorna::ref<vorna_ipaddr>::adopt(vorna_conn_remote_address(conn_));
  ASSERT_TRUE(remote);
  EXPECT_EQ(vorna_ipaddr_equal_value(remote.get(), &local_), 1);
  EXPECT_EQ(vorna_conn_local_port(conn_), port_);
  EXPECT_EQ(vorna_conn_local_port(nullptr), -1);
  EXPECT_EQ(vorna_conn_id(conn_), 7u);
  EXPECT_EQ(vorna_conn_server(conn_), server_);
  EXPECT_EQ(vorna_conn_ssl(conn_), nullptr);
  EXPECT_EQ(vorna_conn_socket(conn_), conn_->socket);

  vorna_trans* current = nullptr;
  EXPECT_EQ(vorna_conn_transaction(conn_, 0, &current), 0);
  vorna_trans* trans = vorna_trans_create(nullptr, 0, conn_, 1);
  ASSERT_TRUE(trans);
  ASSERT_EQ(vorna_conn_transaction(conn_, 0, &current), 1);
  EXPECT_EQ(current, trans);
  vorna_object_release(current);
  EXPECT_EQ(vorna_conn_transaction(conn_, 1, &current), 0);
  EXPECT_EQ(current, nullptr);
  vorna_object_release(trans);
  EXPECT_EQ(vorna_conn_transaction(conn_, 0, &current), 0);
  client->close();
  EXPECT_TRUE(script_finished());
}

}  // namespace
