#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/conn.h"
#include "http/h2_site.h"
#include "http/loopback.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "runtime/string.h"

namespace {

using h2test::client;
using h2test::frame;
using h2test::site;

class h2_session_test : public h2test::site_test {};

struct settings_case {
  const char* name;
  uint32_t window;
  uint32_t streams;
  std::vector<std::pair<int32_t, uint32_t>> expected;
};

TEST_F(h2_session_test, first_frame_is_settings_with_stream_limit_and_window) {
  const std::vector<settings_case> cases = {
      {"defaults", 0, 0, {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 40}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 262143}}},
      {"the protocol's own window is left out", 65535, 0, {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 40}}},
      {"configured", 100000, 7,
       {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 7}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 100000}}},
  };
  for (const settings_case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.window = c.window, .streams = c.streams});
    auto peer = connect();
    ASSERT_TRUE(peer->pump_until([&] { return !peer->frames().empty(); }));
    const frame& first = peer->frames().front();
    EXPECT_EQ(first.type, NGHTTP2_SETTINGS);
    EXPECT_EQ(first.flags & NGHTTP2_FLAG_ACK, 0);
    std::vector<std::pair<int32_t, uint32_t>> seen;
    for (const nghttp2_settings_entry& entry : first.settings) seen.emplace_back(entry.settings_id, entry.value);
    EXPECT_EQ(seen, c.expected);
    peer.reset();
    server_.reset();
  }
}

TEST_F(h2_session_test, idle_connection_gets_notice_then_final_goaway_then_close) {
  start({.timeout_ms = 1000});
  auto peer = connect();
  int32_t id = peer->request("GET", "/hello");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
  EXPECT_EQ(peer->at(id).status, "200");
  ASSERT_TRUE(peer->pump_until_closed());
  std::vector<frame> goaways = peer->frames_of(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaways.size(), 2u);
  EXPECT_EQ(goaways[0].last_stream_id, (1u << 31) - 1);
  EXPECT_EQ(goaways[1].last_stream_id, id);
  EXPECT_EQ(goaways[1].error_code, uint32_t(NGHTTP2_NO_ERROR));
}

// HEADERS of stream 1 without END_HEADERS, and no CONTINUATION after it.
std::string unfinished_head() {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS
  bytes += std::string("\x00\x00\x03\x01\x00\x00\x00\x00\x01", 9);  // HEADERS, stream 1
  bytes += "\x82\x84\x86";                                                // GET / http
  return bytes;
}

TEST_F(h2_session_test, unfinished_head_does_not_keep_the_connection) {
  start({.timeout_ms = 1000});
  loopback::client raw(server_->port());
  ASSERT_TRUE(raw.connected());
  vorna_server* server = server_->server();
  ASSERT_TRUE(server_->pump_until([&] { return server->next_connection_id > 0; }));
  ASSERT_TRUE(raw.send(unfinished_head()));
  EXPECT_TRUE(raw.sees_close());
}

// The connection the server accepted last.
vorna_conn* only_connection(vorna_server* server) {
  vorna::object_lock lock(server);
  return vorna_server_connection_at(server, 0);
}

bool conn_serves_path(vorna_conn* conn, const char* path) {
  for (uint32_t i = 0;; ++i) {
    vorna_trans* trans = nullptr;
    if (!vorna_conn_transaction(conn, i, &trans)) return false;
    if (!trans) continue;
    bool match = vorna_string_view(trans->path) == path;
    vorna_object_release(trans);
    if (match) return true;
  }
}

TEST_F(h2_session_test, concurrent_streams_run_on_their_own_threads) {
  start();
  auto peer = connect();
  int32_t slow = peer->request("GET", "/gate");
  int32_t quick = peer->request("GET", "/hello");
  // The quick stream's whole response comes while the slow one still waits.
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(quick) && site().at_gate == 1; }));
  EXPECT_EQ(peer->at(quick).body, "hello world");
  EXPECT_FALSE(peer->closed(slow));
  vorna_conn* conn = only_connection(server_->server());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn_serves_path(conn, "/gate"));
  EXPECT_TRUE(vorna_conn_uses_host(conn, server_->host()));

  vorna_llevent_set(&site().gate);
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(slow); }));
  EXPECT_EQ(peer->at(slow).body, "through the gate");
  ASSERT_TRUE(loopback::wait_until([&] { return !vorna_conn_uses_host(conn, server_->host()); }));

  std::lock_guard<std::mutex> guard(site().lock);
  ASSERT_EQ(site().threads.size(), 2u);
  EXPECT_FALSE(pthread_equal(site().threads[0], site().threads[1]));
  std::vector<uint32_t> ids = site().stream_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{uint32_t(slow), uint32_t(quick)}));
  EXPECT_EQ(site().connection_ids[0], vorna_conn_id(conn));
  EXPECT_EQ(site().connection_ids[1], vorna_conn_id(conn));
}

// Every piece of this response needs the session thread woken once; a
// wake-up lost between the session's last look and its wait would cost a
// whole poll interval each time and the response would not come within
// the bounded wait.
TEST_F(h2_session_test, wake_up_before_the_session_waits_is_not_lost) {
  start();
  auto peer = connect();
  int32_t id = peer->request("GET", "/pieces/30000");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
  EXPECT_EQ(peer->at(id).body.size(), 30000u);
  EXPECT_EQ(site().failed_writes, 0);
}

// More streams than the connection may run at once, answered together:
// small responses copied and ended with their last bytes, large ones in
// pieces, stream threads going on to their session's next stream. The
// interleaved frames must still make every response whole (the client's
// library ends a connection whose frames break the protocol).
TEST_F(h2_session_test, many_concurrent_streams_each_get_their_whole_response) {
  struct request_case {
    const char* path;
    std::string body;
  };
  const std::vector<request_case> cases = {
      {"/hello", "hello world"},
      {"/pieces/2000", std::string(2000, 'x')},
      {"/big/40000", std::string(40000, 'x')},
  };
  start();
  auto peer = connect();
  // The client learns the server's stream limit first, and then holds back
  // the streams over it instead of having them refused.
  int32_t first = peer->request("GET", "/hello");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(first); }));
  std::vector<std::pair<int32_t, const request_case*>> sent;
  for (int round = 0; round < 20; ++round) {
    for (const request_case& c : cases) sent.emplace_back(peer->request("GET", c.path), &c);
  }
  ASSERT_TRUE(peer->pump_until([&] {
    return std::all_of(sent.begin(), sent.end(), [&](const auto& s) { return peer->closed(s.first); });
  }));
  for (const auto& [id, c] : sent) {
    SCOPED_TRACE(c->path);
    const h2test::response& r = peer->at(id);
    EXPECT_EQ(r.status, "200");
    EXPECT_TRUE(r.body == c->body) << r.body.size() << " bytes";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.close_error, uint32_t(NGHTTP2_NO_ERROR));
  }
  EXPECT_TRUE(peer->frames_of(NGHTTP2_RST_STREAM).empty());
  EXPECT_TRUE(peer->frames_of(NGHTTP2_GOAWAY).empty());
  EXPECT_EQ(site().failed_writes, 0);
}

TEST_F(h2_session_test, cutting_the_connection_ends_its_stream_threads) {
  start();
  auto peer = connect();
  peer->request("GET", "/gate");
  ASSERT_TRUE(peer->pump_until([&] { return site().at_gate == 1; }));
  // Stops at once and cuts the connection; returns once its thread let go.
  server_.reset();
  EXPECT_EQ(site().finished, 1);
}

struct waiting_case {
  const char* name;
  const char* path;
  // Lets the waiting stream go on; true once it has.
  bool (*release)(client& peer, int32_t id);
};

bool open_gate(client&, int32_t) {
  vorna_llevent_set(&site().gate);
  return loopback::wait_until([] { return site().finished == 4; });
}

bool reset_stream(client& peer, int32_t id) {
  peer.reset(id, NGHTTP2_CANCEL);
  return peer.pump_until([] { return site().failed_writes == 1 && site().finished == 4; });
}

// Streams that arrive together are served one after the other by the thread
// that read them, as long as none waits. One that waits, wherever it waits,
// must not hold back the streams that came before or after it, nor the
// session's reading of later requests.
TEST_F(h2_session_test, a_waiting_stream_does_not_hold_back_the_others) {
  const std::vector<waiting_case> cases = {
      {"a handler that waits for something else", "/gate", open_gate},
      {"a client that stops reading the stream", "/big/1000000", reset_stream},
  };
  for (const waiting_case& c : cases) {
    SCOPED_TRACE(c.name);
    site().finished = 0;
    site().failed_writes = 0;
    start({.timeout_ms = 60000});
    h2test::options opts;
    opts.windows_never_reopen = true;
    opts.connection_window_increase = 1 << 30;
    auto peer = connect(opts);
    int32_t before = peer->request("GET", "/hello");
    int32_t waiting = peer->request("GET", c.path);
    int32_t after = peer->request("GET", "/hello");
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(before) && peer->closed(after); }));
    // A request the session read while the stream still waits.
    int32_t later = peer->request("GET", "/hello");
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(later); }));
    for (int32_t id : {before, after, later}) EXPECT_EQ(peer->at(id).body, "hello world");
    EXPECT_FALSE(peer->closed(waiting));
    EXPECT_TRUE(c.release(*peer, waiting));
    int32_t last = peer->request("GET", "/hello");
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(last); }));
    EXPECT_EQ(peer->at(last).body, "hello world");
    peer.reset();
    server_.reset();
  }
}

// Raw frames, for what the library's client would never send.
std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream_id, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += char((payload.size() >> shift) & 0xff);
  out += char(type);
  out += char(flags);
  for (int shift : {24, 16, 8, 0}) out += char((stream_id >> shift) & 0xff);
  return out + payload;
}

// GET / on localhost: :method GET, :scheme http, :path / from the static
// table, :authority as a literal.
std::string get_head() { return std::string("\x82\x86\x84\x41\x09") + "localhost"; }

// The GOAWAY frames in the bytes a server sent, as their error codes.
std::vector<uint32_t> goaway_codes(const std::string& bytes) {
  std::vector<uint32_t> codes;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    auto byte = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
    size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (at + 9 + length > bytes.size()) break;
    if (byte(3) == NGHTTP2_GOAWAY && length >= 8)
      codes.push_back(byte(13) << 24 | byte(14) << 16 | byte(15) << 8 | byte(16));
    at += 9 + length;
  }
  return codes;
}

// A new stream id closes every idle one below it: HEADERS that would open
// one of those is a connection error, not a frame to drop unanswered.
TEST_F(h2_session_test, headers_on_a_lower_new_stream_id_end_the_connection) {
  start();
  loopback::client raw(server_->port());
  ASSERT_TRUE(raw.connected());
  vorna_server* server = server_->server();
  uint64_t before = server->next_connection_id;
  ASSERT_TRUE(server_->pump_until([&] { return server->next_connection_id > before; }));
  const uint8_t end_of_request = NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS;
  std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame_bytes(NGHTTP2_SETTINGS, 0, 0, "") +
                      frame_bytes(NGHTTP2_HEADERS, end_of_request, 5, get_head()) +
                      frame_bytes(NGHTTP2_HEADERS, end_of_request, 3, get_head());
  ASSERT_TRUE(raw.send(bytes));
  std::string got = raw.receive_all(3000);
  EXPECT_EQ(goaway_codes(got), std::vector<uint32_t>{NGHTTP2_PROTOCOL_ERROR});
}

TEST_F(h2_session_test, bad_preface_or_frames_close_the_connection) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a frame longer than the peer allows",
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x00", 9)},
  };
  start();
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    loopback::client raw(server_->port());
    ASSERT_TRUE(raw.connected());
    vorna_server* server = server_->server();
    uint64_t before = server->next_connection_id;
    ASSERT_TRUE(server_->pump_until([&] { return server->next_connection_id > before; }));
    ASSERT_TRUE(raw.send(bytes));
    EXPECT_TRUE(raw.sees_close());
  }
}

}  // namespace
