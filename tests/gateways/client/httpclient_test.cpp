// The outgoing exchange against scripted upstreams, through the fetch
// interface that keeps answers in memory: framing, keeping connections,
// statuses for answers that cannot be trusted, sending again after a
// dropped connection, redirects.
#include "gateways/client/httpclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateways/client/httpclient_fetch.h"
#include "gateways/client/upstream_pool.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/tls.h"
#include "upstream_peer.h"

namespace {

using upstream_peer::scripted;
using upstream_peer::send_all;

// Given to the fetch for both of its time-outs unless a case passes its own.
constexpr uint32_t io_timeout_ms = 5000;

// Answers every request on a connection with the text; closes when asked.
scripted::script answer_with(std::string answer, bool close_after) {
  // The text and the flag are captured by value because the script runs later, on the peer's
  // threads, after this function has returned.
  return [answer, close_after](scripted& peer, int fd, int) {
    // A client that closes makes take() return an incomplete request, which ends the loop. With
    // close_after the loop ends after one answer, and the peer closes the connection as soon as
    // the script returns.
    while (peer.take(fd).complete && send_all(fd, answer) && !close_after) {
    }
  };
}

// Holds copies of what a fetch gave back, so a case can compare them after the header list and the
// body string are released.
struct fetched {
  int result = 0;
  uint16_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t error = 0;
};

// most_requests counts the first request too: with 16, the redirect loop below makes sixteen
// requests, the original and fifteen follow-ups.
fetched fetch(const std::string& url, const char* method = "GET", const std::string& body = "",
              vorna_nvlist* request_headers = nullptr, uint32_t most_requests = 1,
              const vorna_httpclient_proxy* proxy = nullptr, uint32_t timeout_ms = io_timeout_ms) {
  fetched out;
  auto headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  // An empty body goes in as a null pointer with length 0.
  out.result = vorna_httpclient_fetch(method, url.c_str(), request_headers, body.empty() ? nullptr : body.data(),
                                      body.size(), timeout_ms, timeout_ms, &out.status, headers.get(), text.get(),
                                      most_requests, &out.error, proxy);
  out.body = vorna_string_view(text.get());
  for (uint32_t i = 0; i < vorna_nvlist_count(headers.get()); ++i) {
    // The name is adopted and so released on each turn; the peeked value is only viewed, which is
    // why both are copied into out.headers while the list is still alive.
    auto name = vorna::ref<vorna_string>::adopt(vorna_nvlist_name_at(headers.get(), i));
    out.headers.emplace_back(vorna_string_view(name.get()),
                             vorna_string_view(vorna_nvlist_peek_value_at(headers.get(), i)));
  }
  return out;
}

// Reads how many connections the pool holds for reuse, which is how the cases tell whether one was
// kept.
uint32_t idle_connections() {
  uint32_t idle = 0;
  vorna_httpclient_pool_count(&idle);
  return idle;
}

class httpclient_test : public testing::Test {
 protected:
  void SetUp() override {
    vorna_time_init();
    vorna_tls_init(nullptr);
    // No case here speaks TLS: loading the system's authorities for every
    // fresh pool would only cost time.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    // Made after the two variables are set, because making a pool is what loads the authorities.
    ASSERT_EQ(vorna_httpclient_pool_init(), 1);
  }
  void TearDown() override { vorna_httpclient_pool_free(); }
  // Closes every pooled connection, so that peers see their ends.
  void reset_pool() {
    // Cases call this before their scripted peer goes out of scope. The peer's destructor joins
    // its workers, and one still waiting in take() on a kept connection would otherwise hold it
    // until the ten-second receive limit.
    vorna_httpclient_pool_free();
    ASSERT_EQ(vorna_httpclient_pool_init(), 1);
  }
};

TEST_F(httpclient_test, answers_are_framed_and_kept_as_their_heads_say) {
  std::string small_chunks;
  // Each chunk takes six bytes, so 18000 bytes on the wire carry a body of 3000.
  for (int i = 0; i < 3000; ++i) small_chunks += "1\r\nx\r\n";
  struct answer_case {
    const char* what;
    std::string answer;
    bool close_after;  // the upstream closes after answering
    // 0 when the fetch failed. An answer refused for its head still counts as 1, with a status the
    // client supplies itself.
    int result;
    uint16_t status;
    std::string body;
    bool kept;
  };
  // A length or coding that cannot be used gives 504, a length too large for 64 bits 413, a
  // malformed head 503 and an oversized one 502. A body cut short comes too late for that: the 200
  // has already been taken, so only the result tells of the failure. With both framings the length
  // of 30 is ignored and the chunks end the body after hello, but the connection is not kept.
  const answer_case cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 1, 200, "hello", true},
      {"chunks with an extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;e=1\r\n world\r\n0\r\n\r\n", false, 1, 200,
       "hello world", true},
      {"a long body of one-byte chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + small_chunks + "0\r\n\r\n", false, 1, 200,
       std::string(3000, 'x'), true},
      {"chunks with trailer fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n", false, 1, 200, "ok",
       false},
      {"no framing runs until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 1, 200, "all of it", false},
      // What follows the length would otherwise reach the client as if it
      // were the start of another answer.
      {"HTTP/1.0 keeps to its length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true, 1, 200, "abc",
       false},
      // The upstream keeps the connection open: waiting for its close would
      // hold the answer for the whole time-out, and take what follows.
      {"HTTP/1.0 granting keep-alive ends with its length",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabcdef", false, 1, 200, "abc",
       false},
      {"Connection close in any case", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 2\r\n\r\nok", false, 1,
       200, "ok", false},
      {"both framings at once: the coding decides",
       "HTTP/1.1 200 OK\r\nContent-Length: 30\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 1,
       200, "hello", false},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       1, 200, "ok", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 1, 204, "", true},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", false, 1, 504, "", false},
      {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, 1, 504,
       "", false},
      {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 1, 413, "",
       false},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, 1, 504, "", false},
      {"a malformed status line", "HTTP/1.1 OK\r\n\r\n", false, 1, 503, "", false},
      {"a header line without a colon", "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n", false, 1, 503, "", false},
      {"a head beyond the buffer", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", false, 1, 502,
       "", false},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 0, 200, "abc",
       false},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh peer for each row, so no row can pick up a connection or leftover bytes from the one
    // before.
    scripted peer(answer_with(c.answer, c.close_after));
    fetched got = fetch(peer.url("/"));
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.status, c.status);
    // After a failed fetch, how much of the body is handed over is left open.
    if (c.result) {
      EXPECT_EQ(got.body, c.body);
    }
    // Has to be read before reset_pool, which empties the pool.
    EXPECT_EQ(idle_connections(), c.kept ? 1u : 0u);
    reset_pool();
  }
}

TEST_F(httpclient_test, requests_carry_the_body_length_and_the_given_headers) {
  scripted peer(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false));
  auto headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  ASSERT_TRUE(vorna_nvlist_add(headers.get(), "X-Token", "t1"));
  // TE concerns a single connection, so the client must drop it even when the caller supplies it.
  ASSERT_TRUE(vorna_nvlist_add(headers.get(), "TE", "trailers"));
  // The escaped space and the query have to reach the upstream exactly as written, not decoded or
  // escaped again.
  fetched got = fetch(peer.url("/a%20b/c?x=1&y"), "POST", "abc", headers.get());
  ASSERT_EQ(got.result, 1);
  std::vector<upstream_peer::request> requests = peer.seen();
  ASSERT_EQ(requests.size(), 1u);
  const upstream_peer::request& seen = requests[0];
  EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), "POST /a%20b/c?x=1&y HTTP/1.1");
  EXPECT_EQ(upstream_peer::header_value(seen.head, "Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(upstream_peer::header_value(seen.head, "Content-Length"), "3");
  EXPECT_EQ(upstream_peer::header_value(seen.head, "X-Token"), "t1");
  // header_value ignores case in the name only, so the value has to match letter for letter.
  EXPECT_EQ(upstream_peer::header_value(seen.head, "Connection"), "keep-Alive");
  // header_value returns an empty string for a header that is not there.
  EXPECT_EQ(upstream_peer::header_value(seen.head, "TE"), "");
  EXPECT_EQ(seen.body, "abc");
  reset_pool();
}

TEST_F(httpclient_test, an_ipv6_literal_is_named_in_brackets) {
  // The second argument makes the peer listen on ::1; its port stays 0 where that is impossible.
  scripted peer(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6", false), true);
  if (!peer.port()) GTEST_SKIP() << "no IPv6 loopback";
  fetched got = fetch(peer.url("/"));
  EXPECT_EQ(got.body, "v6");
  ASSERT_EQ(peer.seen().size(), 1u);
  EXPECT_EQ(upstream_peer::header_value(peer.seen()[0].head, "Host"), "[::1]:" + std::to_string(peer.port()));
  reset_pool();
}

// The first connection answers one request, then takes the next one and
// drops without an answer, as an upstream does whose keep-alive ran out.
void drop_the_second_request(scripted& peer, int fd, int connection) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Later connections answer everything, so a request that is sent again succeeds there.
  if (connection > 0) {
    answer_with(ok, false)(peer, fd, connection);
    return;
  }
  // The second take() reads the request so that it counts in seen(); returning then closes the
  // connection with no answer sent.
  if (peer.take(fd).complete && send_all(fd, ok)) peer.take(fd);
}

TEST_F(httpclient_test, only_idempotent_requests_go_out_again_after_a_dropped_connection) {
  struct retry_case {
    const char* method;
    int result;
    uint16_t status;
    size_t seen;  // requests the upstream read
  };
  // GET and PUT reach the upstream three times: /first, /second on the connection that drops, and
  // /second again on a new one. A POST might have taken effect already, so it stops at two and
  // ends as 502.
  const retry_case cases[] = {
      {"GET", 1, 200, 3},
      {"PUT", 1, 200, 3},
      {"POST", 0, 502, 2},
  };
  for (const retry_case& c : cases) {
    SCOPED_TRACE(c.method);
    scripted peer(drop_the_second_request);
    ASSERT_EQ(fetch(peer.url("/first")).status, 200);
    fetched second = fetch(peer.url("/second"), c.method, "data");
    EXPECT_EQ(second.result, c.result);
    EXPECT_EQ(second.status, c.status);
    EXPECT_EQ(peer.seen().size(), c.seen);
    reset_pool();
  }
}

TEST_F(httpclient_test, an_idle_connection_the_upstream_closed_is_not_used_again) {
  // Each connection answers once, announcing nothing, and closes.
  scripted peer([](scripted& p, int fd, int) {
    if (p.take(fd).complete) send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ASSERT_EQ(fetch(peer.url("/")).status, 200);
  // The close reaches this side before the next request looks for it.
  usleep(200000);
  // POST is the telling method here: it is not sent again after a drop, so a 200 means the closed
  // connection was noticed before the request went out.
  fetched post = fetch(peer.url("/"), "POST", "x");
  EXPECT_EQ(post.result, 1);
  EXPECT_EQ(post.status, 200);
  // One request on each of two connections: nothing was tried on the first one after its close.
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.seen().size(), 2u);
  reset_pool();
}

TEST_F(httpclient_test, a_head_still_arriving_when_the_time_runs_out_is_504) {
  scripted peer([](scripted& p, int fd, int) {
    if (!p.take(fd).complete || !send_all(fd, "HTTP/1.1 200 OK\r\n")) return;
    // Up to 24 lines at 250 ms apart take about six seconds. Each gap is well below the 1000 ms
    // the fetch allows, so a limit that started again with every read would not run out; the time
    // has to cover the whole head. The loop stops early once sending fails.
    for (int i = 0; i < 24 && send_all(fd, "X-Slow: 1\r\n"); ++i) usleep(250000);
  });
  fetched got = fetch(peer.url("/"), "GET", "", nullptr, 1, nullptr, 1000);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.status, 504);
  // Running out of time does not cause a second attempt, although GET may be repeated.
  EXPECT_EQ(peer.seen().size(), 1u);
  reset_pool();
}

TEST_F(httpclient_test, redirects_are_followed_with_the_method_their_status_asks_for) {
  struct redirect_case {
    uint16_t status;
    const char* method;
    const char* method_after;
  };
  // 302 and 303 turn POST into GET, but HEAD stays HEAD. 307 and 308 keep the method, and so does
  // 301 here, even for POST.
  const redirect_case cases[] = {
      {302, "POST", "GET"},  {303, "POST", "GET"}, {303, "HEAD", "HEAD"},
      {307, "POST", "POST"}, {308, "PUT", "PUT"},  {301, "POST", "POST"},
  };
  for (const redirect_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    uint16_t status = c.status;
    scripted peer([status](scripted& p, int fd, int) {
      for (upstream_peer::request r; (r = p.take(fd)).complete;) {
        // The request line, such as "GET /final HTTP/1.1", decides the answer: /final reports the
        // method it was asked with in X-Method, and other paths redirect there. Location is built
        // from the request's own Host, which leads back to this peer and its port.
        std::string line = r.head.substr(0, r.head.find("\r\n"));
        std::string answer =
            line.find(" /final ") != std::string::npos
                ? "HTTP/1.1 200 OK\r\nX-Method: " + line.substr(0, line.find(' ')) + "\r\nContent-Length: 0\r\n\r\n"
                : "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: http://" +
                      upstream_peer::header_value(r.head, "Host") + "/final\r\nContent-Length: 0\r\n\r\n";
        if (!send_all(fd, answer)) return;
      }
    });
    fetched got = fetch(peer.url("/start"), c.method, "", nullptr, 16);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.status, 200);
    // Stays false when X-Method is missing, so an answer that did not come from /final fails too.
    bool found = false;
    for (const auto& [name, value] : got.headers)
      if (name == "X-Method") found = value == c.method_after;
    EXPECT_TRUE(found);
    reset_pool();
  }
  // Every answer a redirect: the last request is the sixteenth.
  scripted loop([](scripted& p, int fd, int) {
    for (upstream_peer::request r; (r = p.take(fd)).complete;)
      if (!send_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://" + upstream_peer::header_value(r.head, "Host") +
                            "/again\r\nContent-Length: 0\r\n\r\n"))
        return;
  });
  fetched looped = fetch(loop.url("/"), "GET", "", nullptr, 16);
  // Running out of requests is a failure with a status of its own; the last 302 is not handed over
  // as the answer.
  EXPECT_EQ(looped.result, 0);
  EXPECT_EQ(looped.status, VORNA_HTTPCLIENT_REDIRECT_LOOP);
  EXPECT_EQ(loop.seen().size(), 16u);
  reset_pool();
}

TEST_F(httpclient_test, unreachable_and_unknown_hosts_fail) {
  // No peer is started on this port, so connecting to it fails.
  uint16_t closed_port = loopback::free_port();
  fetched refused = fetch("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_EQ(refused.result, 0);
  EXPECT_EQ(refused.status, 502);
  // The .invalid top-level domain is reserved and does not resolve.
  fetched unknown = fetch("http://no-such-host.invalid/");
  EXPECT_EQ(unknown.result, 0);
  EXPECT_EQ(unknown.error, uint32_t(VORNA_ERROR_HOST_NOT_FOUND));
  // A path alone names no host to connect to.
  fetched no_host = fetch("/just/a/path");
  EXPECT_EQ(no_host.result, 0);
}

TEST(httpclient_headers, hop_by_hop_headers_never_cross) {
  struct hop_case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> in;
    int keep_upgrade;
    std::vector<std::pair<const char*, const char*>> out;
  };
  // The names listed in Connection go as well as the fixed ones, matched without regard to case or
  // surrounding spaces. With keep_upgrade, "keep-alive, Upgrade, X-Secret" loses X-Secret and the
  // old Connection, and a new "Connection: Upgrade" is added at the end. That happens only if
  // there is an Upgrade header: Connection naming it is not enough.
  const hop_case cases[] = {
      {"the fixed names",
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authorization", "Basic x"},
        {"TE", "trailers"},
        {"Trailer", "X"},
        {"Upgrade", "h2c"},
        {"Accept", "*/*"}},
       0,
       {{"Accept", "*/*"}}},
      {"names Connection lists",
       {{"Connection", "X-Secret, close"},
        {"connection", " X-Other "},
        {"X-Secret", "s"},
        {"X-Other", "o"},
        {"X-Kept", "k"}},
       0,
       {{"X-Kept", "k"}}},
      {"an upgrade kept for a tunnel",
       {{"Connection", "keep-alive, Upgrade, X-Secret"},
        {"Upgrade", "websocket"},
        {"X-Secret", "s"},
        {"Sec-WebSocket-Key", "k"}},
       1,
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}, {"Connection", "Upgrade"}}},
      {"no upgrade to keep", {{"Connection", "Upgrade"}, {"Host", "h"}}, 1, {{"Host", "h"}}},
  };
  for (const hop_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    for (auto [name, value] : c.in) ASSERT_TRUE(vorna_nvlist_add(headers.get(), name, value));
    EXPECT_EQ(vorna_httpclient_drop_hop_by_hop(headers.get(), c.keep_upgrade), 1);
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(vorna_nvlist_count(headers.get()), c.out.size());
    for (uint32_t i = 0; i < c.out.size(); ++i) {
      auto name = vorna::ref<vorna_string>::adopt(vorna_nvlist_name_at(headers.get(), i));
      EXPECT_EQ(vorna_string_view(name.get()), c.out[i].first);
      EXPECT_EQ(vorna_string_view(vorna_nvlist_peek_value_at(headers.get(), i)), c.out[i].second);
    }
  }
}

TEST(httpclient_headers, appending_joins_every_earlier_value_first) {
  struct append_case {
    std::vector<const char*> before;
    const char* after;
  };
  const append_case cases[] = {
      {{}, "10.0.0.9"},
      {{""}, "10.0.0.9"},
      {{"  1.2.3.4  "}, "1.2.3.4, 10.0.0.9"},
      {{"1.2.3.4,   5.6.7.8"}, "1.2.3.4, 5.6.7.8, 10.0.0.9"},
      {{"1.2.3.4", "5.6.7.8"}, "1.2.3.4, 5.6.7.8, 10.0.0.9"},
  };
  for (const append_case& c : cases) {
    auto headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    for (const char* value : c.before) ASSERT_TRUE(vorna_nvlist_add(headers.get(), "X-Forwarded-For", value));
    SCOPED_TRACE(c.after);
    // The name is given in lower case on purpose: it has to find the X-Forwarded-For entries added
    // above.
    EXPECT_EQ(vorna_httpclient_append_header(headers.get(), "x-forwarded-for", "10.0.0.9"), 1);
    // Earlier fields are merged into one, not left beside the new one.
    ASSERT_EQ(vorna_nvlist_count(headers.get()), 1u);
    EXPECT_EQ(vorna_string_view(vorna_nvlist_peek_value_at(headers.get(), 0)), c.after);
  }
}

}  // namespace
