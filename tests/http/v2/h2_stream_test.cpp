#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/h2_site.h"
#include "http/loopback.h"
#include "http/request.h"
#include "http/v2/h2.h"

namespace {

using h2test::client;
using h2test::frame;
using h2test::site;

class h2_stream_test : public h2test::site_test {};

uint32_t reset_code(client& peer, int32_t stream_id) {
  for (const frame& f : peer.frames_of(NGHTTP2_RST_STREAM)) {
    if (f.stream_id == stream_id) return f.error_code;
  }
  return 0;
}

struct response_case {
  const char* name;
  const char* method;
  const char* path;
  const char* status;  // empty: no response head at all
  const char* body;
  uint32_t reset;  // RST_STREAM code from the server, 0 for none
};

TEST_F(h2_stream_test, responses_and_resets) {
  const std::vector<response_case> cases = {
      {"a response with a body", "GET", "/hello", "200", "hello world", 0},
      {"HEAD has the head only", "HEAD", "/hello", "200", "", 0},
      {"an error status", "GET", "/nowhere", "404", "none", 0},
      {"HTTP/1.1 required", "GET", "/http1", "", "", VORNA_H2_HTTP_1_1_REQUIRED},
      {"a request the pipeline dropped", "GET", "/drop", "", "", VORNA_H2_INTERNAL_ERROR},
  };
  start();
  auto peer = connect();
  for (const response_case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = peer->request(c.method, c.path);
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
    const h2test::response& r = peer->at(id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(reset_code(*peer, id), c.reset);
    if (!c.reset) {
      EXPECT_EQ(r.close_error, uint32_t(NGHTTP2_NO_ERROR));
    }
  }
  EXPECT_EQ(peer->at(1).header("content-length"), "11");
}

TEST_F(h2_stream_test, request_bodies_reach_the_handler_whole) {
  start();
  auto peer = connect();
  for (size_t size : {size_t(0), size_t(1), size_t(16384), size_t(16385), size_t(300000)}) {
    SCOPED_TRACE(size);
    std::string body;
    for (size_t i = 0; i < size; ++i) body.push_back(char('a' + i % 23));
    int32_t id = peer->request("POST", "/echo", {}, &body);
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
    EXPECT_EQ(peer->at(id).status, "200");
    EXPECT_EQ(peer->at(id).body, body);
  }
}

TEST_F(h2_stream_test, script_environment_tells_the_stream) {
  start();
  auto peer = connect();
  peer->request("GET", "/hello");
  int32_t id = peer->request("GET", "/env");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
  std::string tag = std::to_string(server_->server()->next_connection_id) + "-" + std::to_string(id);
  EXPECT_EQ(peer->at(id).body, "SERVER_PROTOCOL=HTTP/2.0\nHTTP2=on\nH2_STREAM_ID=3\nH2_STREAM_TAG=" + tag + "\n");
}

// Without a content-length the DATA frames up to the end of the stream are
// the body, read as they come or given a length first.
TEST_F(h2_stream_test, body_without_content_length_runs_to_the_end_of_the_stream) {
  start();
  auto peer = connect();
  std::string body = "unannounced";
  const std::pair<const char*, const char*> cases[] = {{"/echo", "unannounced"}, {"/sized-echo", "11 unannounced"}};
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    int32_t id = peer->request_fields(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}}, &body);
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
    EXPECT_EQ(peer->at(id).status, "200");
    EXPECT_EQ(peer->at(id).body, expected);
  }
}

// The handler answers without reading: once the stream's body buffer is
// full the rest must not hold up the session, so the answer comes and the
// connection serves the next request.
TEST_F(h2_stream_test, unread_request_body_does_not_stall_the_session) {
  start();
  auto peer = connect();
  std::string body(1 << 20, 'b');
  int32_t ignored = peer->request("POST", "/ignore", {}, &body);
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(ignored); }));
  EXPECT_EQ(peer->at(ignored).status, "405");
  EXPECT_EQ(peer->at(ignored).body, "not here");
  int32_t next = peer->request("GET", "/hello");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(next); }));
  EXPECT_EQ(peer->at(next).body, "hello world");
}

TEST_F(h2_stream_test, interim_continue_head_before_the_response) {
  start();
  auto peer = connect();
  std::string body = "abc";
  int32_t id = peer->request("POST", "/continue", {{"expect", "100-continue"}}, &body);
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
  EXPECT_EQ(peer->at(id).interim, std::vector<std::string>{"100"});
  EXPECT_EQ(peer->at(id).status, "200");
  EXPECT_EQ(peer->at(id).body, "abc");
}

struct stall_case {
  const char* name;
  h2test::options client;
  const char* path;
  uint32_t reset;  // what the client then sees: this RST_STREAM, or 0 for the connection's end
  int failed_writes;  // a small response is copied: its writer does not wait
};

// A writer whose client takes nothing must be let go after the server's
// time-out, however the client stalls; so must a small response whose
// thread went on while its bytes still wait.
TEST_F(h2_stream_test, stalled_client_releases_the_writer) {
  const std::vector<stall_case> cases = {
      {"a stream window of zero", {{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, 0, 0}, "/big/100000", VORNA_H2_CANCEL,
       1},
      {"a client that stops reading",
       {{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, 0x7fffffff - 65535, 4096},
       "/big/1073741824", 0, 1},
      {"a small response in a window of zero", {{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, 0, 0}, "/hello",
       VORNA_H2_CANCEL, 0},
  };
  for (const stall_case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.timeout_ms = 1000});
    site().failed_writes = 0;
    site().finished = 0;
    auto peer = connect(c.client);
    int32_t id = peer->request("GET", c.path);
    ASSERT_TRUE(peer->pump_until([&] { return !peer->at(id).status.empty(); }));
    // From here on the client reads nothing.
    EXPECT_TRUE(loopback::wait_until([] { return site().finished == 1; }));
    if (c.reset) {
      ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
      EXPECT_EQ(reset_code(*peer, id), c.reset);
    } else {
      EXPECT_TRUE(peer->pump_until_closed());
    }
    EXPECT_EQ(site().failed_writes, c.failed_writes);
    peer.reset();
    server_.reset();
  }
}

TEST_F(h2_stream_test, client_reset_mid_response_ends_the_writer) {
  start();
  auto peer = connect();
  int32_t big = peer->request("GET", "/big/1073741824");
  ASSERT_TRUE(peer->pump_until([&] { return peer->at(big).body.size() > 0; }));
  peer->reset(big, NGHTTP2_CANCEL);
  ASSERT_TRUE(peer->pump_until([] { return site().failed_writes == 1; }));
  int32_t next = peer->request("GET", "/hello");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(next); }));
  EXPECT_EQ(peer->at(next).body, "hello world");
}

struct limit_case {
  const char* name;
  uint32_t line;
  uint32_t headers;
  std::string path;
  client::fields extra;
  const char* status;
};

client::fields repeated(const char* name, size_t count, size_t length) {
  client::fields out;
  for (size_t i = 0; i < count; ++i) out.emplace_back(name, std::string(length, 'v'));
  return out;
}

// A request head is held to the limits of an HTTP/1.x head: each field as a
// line no longer than a request line, all of them no more than a head.
TEST_F(h2_stream_test, header_limits) {
  const std::vector<limit_case> cases = {
      {"within both limits", 512, 1000, "/hello", repeated("x-small", 2, 100), "200"},
      {"a field longer than a line", 512, 0, "/hello", repeated("x-long", 1, 600), "431"},
      {"a path longer than a line", 512, 0, "/" + std::string(600, 'p'), {}, "414"},
      {"fields adding up to more than a head", 0, 1000, "/hello", repeated("x-some", 3, 400), "431"},
      // Identical fields compress to a byte each; without a configured
      // limit the head is still bounded.
      {"a compressed head without a configured limit", 0, 0, "/hello", repeated("x-same", 300, 2000), "431"},
      // Each field costs a look-up, a repeated one a longer merged value.
      {"as many fields as a request may carry", 0, 0, "/hello", repeated("a", VORNA_HTTP_MAX_HEADER_FIELDS, 1), "200"},
      {"a field more", 0, 0, "/hello", repeated("a", VORNA_HTTP_MAX_HEADER_FIELDS + 1, 1), "431"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.line = c.line, .headers = c.headers});
    auto peer = connect();
    int32_t id = peer->request("GET", c.path, c.extra);
    ASSERT_TRUE(peer->pump_until([&] { return peer->closed(id); }));
    EXPECT_EQ(peer->at(id).status, c.status);
    peer.reset();
    server_.reset();
  }
}

// A head the library refuses before it is complete leaves a stream that
// never got a thread: it must go with the refusal, not hold up the end of
// the session (nor leak).
TEST_F(h2_stream_test, stream_refused_before_its_head_completed_is_freed) {
  start();
  auto peer = connect();
  int32_t bad = peer->request_fields({{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}});
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(bad); }));
  EXPECT_EQ(reset_code(*peer, bad), uint32_t(NGHTTP2_PROTOCOL_ERROR));
  int32_t good = peer->request("GET", "/hello");
  ASSERT_TRUE(peer->pump_until([&] { return peer->closed(good); }));
  EXPECT_EQ(peer->at(good).status, "200");
  EXPECT_EQ(site().finished, 1);
}

}  // namespace
