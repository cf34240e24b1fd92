/*
 * Sends raw request bytes over loopback to a live server and judges the outcome by the status
 * line, the body and whether the server ended the connection. The request_site fixture writes a
 * few files, adds a hook that echoes request headers and starts the server, so its tests only have
 * to send. Tests that need a short time-out or small limits start a site of their own. The
 * host_selection fixture leaves the start to each test, which may first change host names. The
 * last test needs no server and puts its bytes straight to the check for a whole head.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/hook.h"
#include "http/idle.h"
#include "http/response.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/string.h"
#include "site.h"

namespace {

// Host list 0 routine for paths below /echo/: answers with the value of the
// request header named by the rest of the path, or "(none)".
uint32_t echo_header(vorna_trans* trans, void*) {
  // substr clamps its length, so a path shorter than six bytes merely fails the comparison.
  // CONTINUE leaves such a request to the rest of the server, which is how /a.txt still comes back
  // as a file. The later substr(6) cannot throw, since the prefix has been matched by then.
  std::string_view path = vorna_string_view(trans->path);
  if (path.substr(0, 6) != "/echo/") return VORNA_HOOK_CONTINUE;
  // The view into the path has no terminator of its own, and the look-up takes a C string, so the
  // name is copied: "/echo/cookie" gives "cookie".
  std::string name(path.substr(6));
  auto value = vorna::ref<vorna_string>::adopt(vorna_trans_request_header(trans, name.c_str()));
  std::string body = value ? std::string(vorna_string_view(value.get())) : "(none)";
  vorna_trans_set_status(trans, 200);
  // The length has to be set before the first send. An HTTP/1.1 response without one goes out in
  // chunks.
  vorna_trans_set_content_length(trans, body.size());
  vorna_trans_send(trans, body.data(), body.size());
  return VORNA_HOOK_HANDLED;
}

class request_site : public testing::Test {
 protected:
  // TEST_F builds the fixture without arguments, so the tests run with the default limits. One
  // that needs other limits makes a separate site in its body.
  explicit request_site(site::limits limits = site::limits()) : site_(limits) {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may take a started
    // server for granted.
    ASSERT_TRUE(site_.server());
    ASSERT_TRUE(vorna_vhost_add_hook(site_.host(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, echo_header));
    site_.write_file("a.txt", "alpha");
    site_.write_file("b.txt", "bravo");
    site_.write_file("secret.txt", "secret");
    site_.write_file("dir/x.txt", "x");
    // Started last, so that no request can arrive before the hook and the files are in place.
    ASSERT_TRUE(site_.start());
  }
  site site_;
};

// Keeps NUL bytes inside a literal, where building a std::string from a plain pointer would stop
// at the first one. N counts the literal's own terminator, hence N - 1: "a\0b" has N = 4 and gives
// three bytes. In a literal passed here, an octal digit right after \0 would become part of the
// escape.
template <size_t N>
std::string with_nul(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct head_case {
  const char* name;
  // A std::string and not a C string, because some requests carry NUL bytes and others are put
  // together from repeated pieces.
  std::string request;
  const char* status;
};

TEST_F(request_site, heads_and_their_statuses) {
  // Several cases sit on an edge. Port 65535 passes and 65536 does not. The Content-Length of
  // twenty nines is above 18446744073709551615, the largest 64-bit value, and gives 413, while a
  // malformed number gives 400. The name of 300 letters is longer than the 255 bytes common file
  // systems allow, and must look like a missing file (404) rather than a server error.
  const std::vector<head_case> cases = {
      {"plain request", "GET /a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"empty lines before the request", "\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"bare line feeds", "GET /a.txt HTTP/1.1\nHost: a\n\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1 without Host", "GET /a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 with an empty Host", "GET /a.txt HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 without Host", "GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"version 3.0", "GET /a.txt HTTP/3.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"version word misspelt", "GET /a.txt HTTX/1.1\r\nHost: a\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"version without minor", "GET /a.txt HTTP/1\r\nHost: a\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"a word after the version", "GET /a.txt HTTP/1.1 x\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"method that is no token", "G(T /a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"method alone", "GET\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"header without colon", "GET /a.txt HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded header line", "GET /a.txt HTTP/1.1\r\nHost: a\r\n folded: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"blank before the colon", "GET /a.txt HTTP/1.1\r\nHost : a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control byte in a value", "GET /a.txt HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Content-Length headers", "GET /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length with a sign", "GET /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length with trailing text", "GET /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length overflowing", "GET /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"Host with a port above 65535", "GET /a.txt HTTP/1.1\r\nHost: a:65536\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host with an empty port", "GET /a.txt HTTP/1.1\r\nHost: a:\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host with a port", "GET /a.txt HTTP/1.1\r\nHost: a:65535\r\n\r\n", "HTTP/1.1 200 OK"},
      {"IPv6 literal with a port", "GET /a.txt HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "HTTP/1.1 200 OK"},
      {"star for GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"OPTIONS star", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 204 No Content"},
      {"unexpected expectation", "GET /a.txt HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed"},
      {"expectation ignored on HTTP/1.0", "GET /a.txt HTTP/1.0\r\nExpect: something\r\n\r\n", "HTTP/1.0 200 OK"},
      {"absolute target", "GET http://b.example/a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      // Host rules: one Host line naming a host[:port], also with an
      // absolute target (which alone chooses the host).
      {"absolute target without Host", "GET http://b.example/a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"absolute target on HTTP/1.0 without Host", "GET http://b.example/a.txt HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK"},
      {"absolute target with two Host lines", "GET http://b.example/a.txt HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"absolute target with a Host that names no host", "GET http://b.example/a.txt HTTP/1.1\r\nHost: a/b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Host lines", "GET /a.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host lines on HTTP/1.0", "GET /a.txt HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"Host with a slash", "GET /a.txt HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host with a blank", "GET /a.txt HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host with user information", "GET /a.txt HTTP/1.1\r\nHost: u@a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host with a bracket left open", "GET /a.txt HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host of letters, digits and marks", "GET /a.txt HTTP/1.1\r\nHost: x-1.a_b~c\r\n\r\n", "HTTP/1.1 200 OK"},
      {"absolute target naming no host", "GET http://a\"b/a.txt HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"absolute target with a port", "GET http://a:8080/a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"absolute target of the wrong scheme", "GET https://b.example/a.txt HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"target of neither form", "GET a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"climbing above the root", "GET /../secret.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad percent escape", "GET /a%zz.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"missing file", "GET /none.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"a name longer than the file system takes", "GET /" + std::string(300, 'n') + ".txt HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"a folder below such a name", "GET /" + std::string(300, 'n') + "/a.txt HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"directory without index file", "GET /dir/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const head_case& c : cases) {
    // The rows share one expectation, so the trace is what names the failing row. EXPECT lets the
    // remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    // The requests answered with 200 leave the connection open, so only the first response is
    // asked for. The tests use exchange where the connection ends after the answer.
    EXPECT_EQ(status_line(site_.first_response(c.request, 5000)), c.status);
  }
}

// Ways to hide bytes from a parser that reads the line as a C text, or to
// reach a file by a name that is not its own.
TEST_F(request_site, nul_bytes_are_refused) {
  // The status lines show where each NUL is met. One in the request line spoils it before a
  // version is accepted, so the answer is HTTP/1.0; the other two requests have a good request
  // line and are answered as HTTP/1.1. The %00 case is plain text until the path is decoded and
  // needs no with_nul.
  const std::vector<head_case> cases = {
      {"percent-encoded NUL in the path", "GET /a.txt%00.html HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"raw NUL in the request line", with_nul("GET /a.txt\0 HTTP/1.1\r\nHost: a\r\n\r\n"),
       "HTTP/1.0 400 Bad Request"},
      {"raw NUL in a header line", with_nul("GET /a.txt HTTP/1.1\r\nHost: a\r\nX: 1\0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(site_.first_response(c.request, 5000)), c.status);
  }
}

struct echo_case {
  const char* name;
  std::string headers;
  // The name asked for through /echo/. It is written in lower case while the request writes it in
  // mixed case, so the look-up must ignore case.
  const char* header;
  const char* value;
};

TEST_F(request_site, repeated_headers_are_joined) {
  const std::vector<echo_case> cases = {
      {"cookies joined with a semicolon", "Cookie: a=1\r\nCookie: b=2\r\n", "cookie", "a=1; b=2"},
      {"other headers with a comma", "Accept: text/html\r\nAccept: */*\r\n", "accept", "text/html, */*"},
      {"blanks before the value skipped", "X-Test:    v\r\n", "x-test", "v"},
      {"absolute target ignores Host", "", "host", "b.example"},
  };
  for (const echo_case& c : cases) {
    SCOPED_TRACE(c.name);
    bool absolute = c.headers.empty();
    std::string target = absolute ? std::string("http://b.example/echo/") + c.header : std::string("/echo/") + c.header;
    std::string response =
        site_.exchange("GET " + target + " HTTP/1.1\r\nHost: a\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(body_of(response), c.value);
  }
}

TEST_F(request_site, silent_client_gets_no_answer) {
  // The short time-out keeps the test quick. The wait of 8000 given to the client below is far
  // longer, so it is the server that ends the connection.
  site quick({.timeout_ms = 1000});
  ASSERT_TRUE(quick.start());
  site::answer got = quick.exchange_and_close("GET /a.txt HT", 8000);
  // The request line never ended, so there is nothing to answer: the server closes without even an
  // error status.
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(got.closed);
}

// A request line too long is a URI too long (414); header lines too long,
// too many of them, or too many bytes of them are header fields too large
// (431). Bytes without a line end past the limit are answered at once,
// long before the time-out.
TEST_F(request_site, lines_longer_than_the_limit) {
  // The time-out is long on purpose: an answer that came only because time ran out would arrive
  // after the client's wait of 5000 and fail the row.
  site narrow({.timeout_ms = 60000, .request_line = 128, .request_headers = 200});
  narrow.write_file("a.txt", "alpha");
  ASSERT_TRUE(narrow.start());
  std::string many;
  // Each line is 27 bytes with its CR LF, so ten of them make 270 and pass the limit of 200 for
  // all headers, while no single line comes near the 128 for one line.
  for (int i = 0; i < 10; ++i) many += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  // The two limits are told apart by size. The header line with 150 letters is 153 bytes, above
  // the 128 for a line, yet with the Host line the headers stay below 200. The request lines with
  // 200 letters are above 128 at once, with or without their end, and are answered as HTTP/1.0
  // because no version has been read.
  const std::vector<head_case> cases = {
      {"request line too long", "GET /" + std::string(200, 'x') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.0 414 Request-URI Too Long"},
      {"request line without its end", "GET /" + std::string(200, 'x'), "HTTP/1.0 414 Request-URI Too Long"},
      {"header line too long", "GET /a.txt HTTP/1.1\r\nHost: a\r\nX: " + std::string(200, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header line without its end", "GET /a.txt HTTP/1.1\r\nHost: a\r\nX: " + std::string(200, 'v'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // The head arrives whole, so the line is found complete in a buffer
      // grown past the line limit; the head's own limit is not reached.
      {"header line too long within the head's limit",
       "GET /a.txt HTTP/1.1\r\nHost: a\r\nX: " + std::string(150, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header lines adding up to too much", "GET /a.txt HTTP/1.1\r\nHost: a\r\n" + many + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(narrow.exchange(c.request, 5000)), c.status);
  }
  // An ordinary request afterwards shows that the refusals left the server able to serve, and that
  // the small limits do not hit a normal head.
  EXPECT_EQ(status_line(narrow.first_response("GET /a.txt HTTP/1.1\r\nHost: a\r\n\r\n", 5000)), "HTTP/1.1 200 OK");
}

// Each header field costs a look-up among those before it, and a repeated
// one grows the merged value: a request carries a bounded number of them.
TEST_F(request_site, header_field_flood_is_refused) {
  // Builds n header lines with the same one-letter name and value, so that the look-up finds a
  // match each time and the merged value grows with every line.
  auto repeated = [](uint32_t n) {
    std::string lines;
    for (uint32_t i = 0; i < n; ++i) lines += "a: b\r\n";
    return lines;
  };
  const uint32_t limit = VORNA_HTTP_MAX_HEADER_FIELDS;
  // Host is one of the fields.
  EXPECT_EQ(status_line(site_.first_response("GET /a.txt HTTP/1.1\r\nHost: a\r\n" + repeated(limit - 1) + "\r\n",
                                             20000)),
            "HTTP/1.1 200 OK");
  // Host and the repeats make limit + 1 fields, one more than the case above, which is still
  // served.
  EXPECT_EQ(status_line(site_.exchange("GET /a.txt HTTP/1.1\r\nHost: a\r\n" + repeated(limit) + "\r\n", 20000)),
            "HTTP/1.1 431 Request Header Fields Too Large");
  // Host and Connection take two of the fields, so limit - 2 repeats bring the request exactly to
  // the limit.
  std::string merged = body_of(site_.exchange(
      "GET /echo/a HTTP/1.1\r\nHost: a\r\n" + repeated(limit - 2) + "Connection: close\r\n\r\n", 20000));
  // With n repeats the value holds n letters and n - 1 separators of two bytes, 3n - 2 in all.
  // Three repeats give "b, b, b", which is 7 bytes.
  EXPECT_EQ(merged.size(), 3 * (limit - 2) - 2) << "every repeat joined with \", \"";
}

// Clients that have not sent a whole head hold no thread: their connections
// wait in the server's idle set, as kept ones wait between requests, and
// go on once the rest comes.
TEST_F(request_site, connections_without_a_whole_head_wait_without_a_thread) {
  vorna_server* server = site_.server();
  // The lambda does the client's side and returns plain strings. The expectations are checked
  // after it has returned.
  std::vector<std::string> answers = site_.with_client<std::vector<std::string>>([server, port = site_.port()] {
    std::vector<std::unique_ptr<loopback::client>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<loopback::client>(port));
      // Odd clients stop in the middle of a header value, even ones send nothing at all, so both
      // kinds of unfinished head, five of each, have to be parked.
      if (i % 2) clients.back()->send("GET /a.txt HTTP/1.1\r\nHost: a\r\nX-Slow: ");
    }
    std::vector<std::string> out;
    // Parking happens some time after the connect, so the count is polled. Sending the rest before
    // it reaches ten could complete a head that had never been parked.
    bool parked = loopback::wait_until([&] { return vorna_idle_parked_count(server->idle) == 10; });
    // On failure the count itself becomes the first entry, and the comparison below then prints
    // it.
    out.push_back(parked ? "all parked" : "parked: " + std::to_string(vorna_idle_parked_count(server->idle)));
    for (size_t i = 1; i < clients.size(); i += 2) {
      // Completes the header as "X-Slow: 1". Connection: close makes the server end the
      // connection, which lets receive_all come to its end.
      clients[i]->send("1\r\nConnection: close\r\n\r\n");
      out.push_back(status_line(clients[i]->receive_all(5000)));
    }
    return out;
  });
  // One entry for the parking and five for the odd clients. It is an ASSERT because the lines
  // below index into the vector.
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], "all parked");
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "HTTP/1.1 200 OK") << i;
}

// A head that comes in pieces, with pauses between them, is served once it
// is whole; the connection waits for the rest without a thread of its own.
TEST_F(request_site, a_head_in_pieces_is_served_once_whole) {
  std::string got = site_.with_client<std::string>([port = site_.port()] {
    loopback::client client(port);
    // The cuts fall inside the path, a header name and a header value, and just before the empty
    // line. Joined, the pieces are one ordinary head.
    const char* pieces[] = {"GET /a.t", "xt HTTP/1.1\r\nHo", "st: a\r\nConnection: cl", "ose\r\n", "\r\n"};
    for (const char* piece : pieces) {
      if (!client.send(piece)) return std::string("(send failed)");
      // Without the pause, pieces could arrive together and the server would never see a partial
      // head.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return client.receive_all(5000);
  });
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(got), "alpha");
}

// ---- Bodies and the requests behind them ----------------------------------------

struct smuggling_case {
  const char* name;
  // Everything the client sends: a first request, its body, and a request for secret.txt that
  // stands behind that body or inside it.
  std::string bytes;
  std::vector<const char*> statuses;  // the answers, in order
  bool closed;                        // the server ended the connection
};

// Whatever the body's framing, its bytes are never read as a request: the
// body is drained (a chunked one decoded strictly), or the connection ends.
TEST_F(request_site, body_bytes_never_become_a_request) {
  // Left without its empty line, so that each row can add its own framing headers and then end the
  // head.
  const std::string head = "GET /a.txt HTTP/1.1\r\nHost: a\r\n";
  const std::string next = "GET /secret.txt HTTP/1.1\r\nHost: a\r\n\r\n";
  // In the third row the chunk size 25 is hexadecimal: 37 bytes, exactly the length of the inner
  // request, so all of it is data. Contradictory or unknown framing is refused with 400 or 501.
  // Where only the chunks are malformed, the file is still answered with 200 and then the
  // connection ends, since the end of the body can no longer be found. The size 10000000000000000
  // is 2 to the power of 64, one more than 64 bits hold.
  const std::vector<smuggling_case> cases = {
      {"length body drained", head + "Content-Length: 5\r\n\r\nhello" + next, {"200", "200"}, false},
      {"chunked body decoded", head + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: v\r\n\r\n" + next,
       {"200", "200"},
       false},
      {"request inside a chunk stays data", head + "Transfer-Encoding: chunked\r\n\r\n25\r\n" + next + "\r\n0\r\n\r\n",
       {"200"},
       false},
      {"both framings", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {"400"}, true},
      {"unknown coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next, {"501"}, true},
      // The coding's name is noted as the fields are read, in any case.
      {"both framings, coding first in lower case",
       head + "transfer-encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next, {"400"}, true},
      {"unknown coding in mixed case", head + "TRANSFER-encoding: gzip\r\n\r\n0\r\n\r\n" + next, {"501"}, true},
      {"chunk not ended by CR LF", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n" + next, {"200"},
       true},
      {"size line ended by a bare LF", head + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n" + next, {"200"},
       true},
      {"size with a sign", head + "Transfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n" + next, {"200"}, true},
      {"size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + next, {"200"}, true},
      {"size beyond 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n" + next, {"200"}, true},
      {"continue never asked for", head + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" + next, {"200"},
       true},
  };
  for (const smuggling_case& c : cases) {
    SCOPED_TRACE(c.name);
    site::answer got = site_.exchange_and_close(c.bytes, 1500);
    // The exact count catches an extra answer that looking for the expected ones would miss.
    EXPECT_EQ(count_of(got.bytes, "HTTP/1.1 "), int(c.statuses.size())) << got.bytes;
    size_t at = 0;
    for (const char* status : c.statuses) {
      at = got.bytes.find(std::string("HTTP/1.1 ") + status, at);
      EXPECT_NE(at, std::string::npos) << status;
    }
    // A second answer is expected only where the request behind the body is a real one, and that
    // request is the one whose file contains "secret".
    bool secret_served = c.statuses.size() > 1;
    EXPECT_EQ(got.bytes.find("secret") != std::string::npos, secret_served);
    EXPECT_EQ(got.closed, c.closed);
  }
}

TEST_F(request_site, short_chunked_body_ends_the_connection) {
  // The chunk announces five bytes and only three come, so the server has to wait for the rest.
  // The short time-out bounds that wait. The answer itself does not depend on the body and still
  // arrives.
  site quick({.timeout_ms = 1000});
  quick.write_file("a.txt", "alpha");
  ASSERT_TRUE(quick.start());
  site::answer got =
      quick.exchange_and_close("GET /a.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 8000);
  EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 200 OK");
  EXPECT_TRUE(got.closed);
}

// ---- Which host serves ------------------------------------------------------------

class host_selection : public testing::Test {
 protected:
  // Each host gets its own who.txt with a different text, so the body tells which host served. The
  // server is not started here because some tests name the first host beforehand.
  void SetUp() override {
    ASSERT_TRUE(site_.server());
    site_.write_file("who.txt", "nameless");
    ASSERT_TRUE(site_.add_host("b.example", "b"));
    ASSERT_TRUE(site_.add_host("*.c.example", "c"));
    site_.write_file("b/who.txt", "b");
    site_.write_file("c/who.txt", "c");
  }
  // host_line is pasted into the head as it stands, so it must be empty or end with CR LF. The
  // added Connection: close makes the server end the connection after the answer.
  std::string who(const std::string& host_line, const char* version = "HTTP/1.1") {
    return body_of(site_.exchange(std::string("GET /who.txt ") + version + "\r\n" + host_line + "Connection: close\r\n\r\n"));
  }
  site site_;
};

TEST_F(host_selection, names_then_the_nameless_host) {
  ASSERT_TRUE(site_.start());
  struct who_case {
    const char* host;
    const char* served;
  };
  // Names match without regard to case, and the port does not count. The pattern *.c.example needs
  // something in front of the dot: x.c.example matches, but c.example itself falls to the nameless
  // host.
  for (const who_case& c : std::vector<who_case>{{"Host: b.example\r\n", "b"},
                                                 {"Host: B.EXAMPLE:80\r\n", "b"},
                                                 {"Host: x.c.example\r\n", "c"},
                                                 {"Host: c.example\r\n", "nameless"},
                                                 {"Host: other\r\n", "nameless"}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(who(c.host), c.served);
  }
}

TEST_F(host_selection, without_a_nameless_host) {
  // Once the first host has a name, no nameless host is left to catch the rest. Its file still
  // says "nameless", which is why that text is expected for a.example below.
  ASSERT_EQ(vorna_vhost_add_name(site_.host(), "a.example"), 1);
  ASSERT_TRUE(site_.start());
  EXPECT_EQ(who("Host: a.example\r\n"), "nameless");
  // A name that matches no host is refused in both versions. Only an HTTP/1.0 request with no Host
  // line at all falls back to the first host.
  EXPECT_EQ(status_line(site_.exchange("GET /who.txt HTTP/1.1\r\nHost: other\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(site_.exchange("GET /who.txt HTTP/1.0\r\nHost: other\r\n\r\n")), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(who("", "HTTP/1.0"), "nameless") << "HTTP/1.0 without Host gets the first host";
}

// The first host of a server is the administration console's: a client
// that names no host must not reach it through another port.
TEST(host_selection_console, http10_without_host_never_reaches_the_console) {
  site s({.console_first = true});
  ASSERT_TRUE(s.server());
  s.write_file("console/who.txt", "console");
  s.write_file("who.txt", "public");
  // Naming the public host removes the nameless one, so the request below has to take the
  // fallback, which must pass over the console although it comes first.
  ASSERT_EQ(vorna_vhost_add_name(s.host(), "a.example"), 1);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(s.exchange("GET /who.txt HTTP/1.0\r\n\r\n")), "public");
}

// Whether the parser may read the head without waiting: the head is whole,
// or the request line alone is an HTTP/0.9 request (no version word).
TEST(head_complete, whole_heads_and_version_less_lines) {
  struct complete_case {
    const char* name;
    std::string bytes;
    bool complete;
  };
  // A line of one or two words has no version and is complete by itself. A third word means that
  // headers follow, so the check waits for the empty line. A carriage return with a letter right
  // behind it counts as such a word, but one followed by a blank does not.
  const std::vector<complete_case> cases = {
      {"whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"whole head with bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", true},
      {"head without its empty line", "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"request line alone", "GET / HTTP/1.1\r\n", false},
      {"line not ended", "GET / HTTP/1.1", false},
      {"version-less line", "GET /\r\n", true},
      {"version-less line with a bare line feed", "GET /\n", true},
      {"version-less line with a blank before its end", "GET / \r\n", true},
      {"blanks and tabs around the words", " \tGET\t/ \t\r\n", true},
      {"a third word after a carriage return", "GET / \rX\r\n", false},
      {"a third word of a carriage return and more", "GET / \r \tx\r\n", true},
      {"empty lines before a version-less line", "\r\n\nGET /\r\n", true},
      {"method alone", "GET\r\n", true},
  };
  for (const complete_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed along, so the bytes need no terminator and the check has to stay within
    // them.
    EXPECT_EQ(vorna_http_head_complete(c.bytes.data(), uint32_t(c.bytes.size()), 8192), c.complete);
  }
}

}  // namespace
