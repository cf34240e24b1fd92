/*
 * Checks the exact bytes of responses: status line, order of headers, framing, error pages,
 * redirects, and whether the connection may be kept. Most tests build a transaction by hand
 * without a connection. A hook at the output stage appends what would reach the client to the
 * global text captured, which is then compared with the whole expected response, its Date line
 * masked. Since captured and the fixture's transaction are reused from row to row, each loop
 * clears the one and releases the other first. The last test serves real connections with a small
 * loop and lets curl read them.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/filter.h"
#include "http/server.h"
#include "http/status.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "live_server.h"

namespace {

using header_list = std::vector<std::pair<std::string, std::string>>;

// What reached the end of the output filters: the bytes a client would get.
std::string captured;
// The end of a response comes as a buffer of its own without data, so it is noted apart from the
// bytes.
bool end_seen = false;

// Works as the last stage: the extra pointer of an output hook is the filter chain, and its
// stage_input is the buffer at hand.
uint32_t capture_stage(vorna_trans*, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  vorna_filter_buffer* input = chain->stage_input;
  if (vorna_filter_buffer_is_end(input)) {
    end_seen = true;
  } else if (input->data && input->length) {
    captured.append(input->data, input->length);
  }
  // Every buffer is consumed, the end mark and empty ones too. The bytes were copied above,
  // because the stage no longer holds them after this call.
  vorna_filter_buffer_consume(input);
  return VORNA_HOOK_CONTINUE;
}

// The Date line changes from run to run; the tables write it as "Date: *".
std::string without_date(const std::string& text) {
  // The pattern stops at the carriage return, so it takes in just the one line. A response without
  // a Date line, as for the codes 99 and 101, passes unchanged and must match a text without one.
  static const std::regex date("Date: [^\r]*\r\n");
  return std::regex_replace(text, date, "Date: *\r\n");
}

class response_test : public testing::Test {
 protected:
  void SetUp() override {
    // The capture is global and outlives a fixture, so bytes of an earlier test would otherwise
    // stand in front of this one's.
    captured.clear();
    end_seen = false;
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(vorna_server_set_software(server_, "Vorna/1"));
    ASSERT_TRUE(vorna_server_add_hook(server_, VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST, capture_stage));
    host_ = vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/");
    ASSERT_TRUE(host_);
    ASSERT_TRUE(vorna_server_add_host(server_, host_));
  }
  void TearDown() override {
    // Not every test leaves a transaction behind, hence the check. It goes before the host and the
    // server it was set up with.
    if (trans_) vorna_object_release(trans_);
    vorna_object_release(host_);
    vorna_object_release(server_);
  }

  // Overwrites trans_ without releasing what it held, so a caller that makes a second request must
  // release the first one before. It uses EXPECT because an ASSERT is possible only in functions
  // that return void.
  vorna_trans* make_request(const char* method, uint8_t major, uint8_t minor, bool keepalive) {
    // The third argument is the connection, null here: the response has nowhere to go except the
    // capturing hook.
    trans_ = vorna_trans_create(nullptr, 0, nullptr, 0);
    EXPECT_TRUE(trans_);
    EXPECT_TRUE(vorna_trans_set_vhost(trans_, host_));
    EXPECT_TRUE(vorna_trans_set_method(trans_, method));
    trans_->major_version = major;
    trans_->minor_version = minor;
    trans_->keepalive_request = trans_->keepalive_response = keepalive ? 1 : 0;
    return trans_;
  }

  vorna_server* server_ = nullptr;
  vorna_vhost* host_ = nullptr;
  vorna_trans* trans_ = nullptr;
};

struct head_case {
  const char* name;
  const char* method;
  uint8_t major, minor;
  bool keepalive;
  uint32_t status;
  header_list headers;  // set by the "handler"
  header_list kept;
  // The split matters for chunked responses, where each non-empty send becomes one chunk.
  std::vector<std::string> body;  // one send each
  std::string expected;
  bool keeps_connection;
};

// The server adds its library text to the product "Vorna/1" set in SetUp, separated by a blank.
// The line is built here once because it stands in nearly every expected head.
const std::string server_line = "Server: Vorna/1 VornaLib/2.16.4\r\n";

TEST_F(response_test, head_framing_and_body) {
  // An empty send must write nothing, because a chunk of size zero would end the body; 26 bytes
  // get the size "1a". HTTP/1.0 has no chunks, so a body without length can only end with the
  // connection, even if keep-alive was asked for. In the row that outgrows the room, the head is
  // 1014 bytes long after X-A and 1061 after X-B, so the growth is tried in the middle of a head
  // and not at its first line.
  const std::vector<head_case> cases = {
      {"http11 chunks a body without length", "GET", 1, 1, true, 200, {}, {}, {"hello"},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nDate: *\r\n" + server_line + "\r\n5\r\nhello\r\n0\r\n\r\n",
       true},
      {"chunk sizes in lower-case hex, empty sends dropped", "GET", 1, 1, true, 200, {}, {},
       {"ab", "", std::string(26, 'z')},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nDate: *\r\n" + server_line + "\r\n2\r\nab\r\n1a\r\n" +
           std::string(26, 'z') + "\r\n0\r\n\r\n",
       true},
      {"http10 keep-alive gets both headers", "GET", 1, 0, true, 200, {{"Content-Length", "5"}}, {}, {"hello"},
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=30000, max=15\r\n"
       "Date: *\r\n" + server_line + "\r\nhello",
       true},
      {"http10 without length closes", "GET", 1, 0, true, 200, {}, {}, {"hello"},
       "HTTP/1.0 200 OK\r\nConnection: Close\r\nDate: *\r\n" + server_line + "\r\nhello", false},
      {"http11 with length is neither chunked nor closed", "GET", 1, 1, true, 200, {{"Content-Length", "3"}}, {},
       {"abc"}, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: *\r\n" + server_line + "\r\nabc", true},
      {"204 loses body headers and body", "GET", 1, 1, true, 204,
       {{"Content-Length", "5"}, {"Content-Type", "text/plain"}, {"Transfer-Encoding", "Chunked"}, {"X-A", "1"}},
       {}, {"hello"}, "HTTP/1.1 204 No Content\r\nX-A: 1\r\nDate: *\r\n" + server_line + "\r\n", true},
      {"304 loses body headers and body", "GET", 1, 1, true, 304, {{"Content-Length", "5"}}, {}, {"hello"},
       "HTTP/1.1 304 Not Modified\r\nDate: *\r\n" + server_line + "\r\n", true},
      {"HEAD keeps the length, writes no body", "HEAD", 1, 1, true, 200, {{"Content-Length", "10"}}, {},
       {"0123456789"}, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n" + server_line + "\r\n", true},
      {"HEAD never gets Transfer-Encoding", "HEAD", 1, 1, true, 200, {}, {}, {"abc"},
       "HTTP/1.1 200 OK\r\nDate: *\r\n" + server_line + "\r\n", true},
      {"status 0 goes out as 500 and closes", "GET", 1, 1, true, 0, {{"Content-Length", "0"}}, {}, {},
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: Close\r\nDate: *\r\n" + server_line +
           "\r\n",
       false},
      {"a code outside the table has no reason", "GET", 1, 1, true, 299, {{"Content-Length", "0"}}, {}, {},
       "HTTP/1.1 299 No Reason\r\nContent-Length: 0\r\nDate: *\r\n" + server_line + "\r\n", true},
      {"a short code is padded to three places", "GET", 1, 1, true, 99, {{"Content-Length", "0"}}, {}, {},
       "HTTP/1.1  99 No Reason\r\nContent-Length: 0\r\n" + server_line + "\r\n", true},
      {"a long code is written whole", "GET", 1, 0, true, 4294967295u, {{"Content-Length", "0"}}, {}, {},
       "HTTP/1.0 4294967295 No Reason\r\nContent-Length: 0\r\nConnection: Close\r\nDate: *\r\n" + server_line +
           "\r\n",
       false},
      {"an error status closes and is not chunked", "GET", 1, 1, true, 404, {}, {}, {"gone"},
       "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nDate: *\r\n" + server_line + "\r\ngone", false},
      {"client without keep-alive", "GET", 1, 1, false, 200, {}, {}, {"x"},
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: *\r\n" + server_line + "\r\nx", false},
      {"foreign transfer coding closes", "GET", 1, 1, true, 200, {{"Transfer-Encoding", "gzip"}}, {}, {"x"},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: Close\r\nDate: *\r\n" + server_line + "\r\nx",
       false},
      {"a script's Server header follows the software text", "GET", 1, 1, true, 200,
       {{"Server", "X"}, {"Content-Length", "0"}}, {}, {},
       "HTTP/1.1 200 OK\r\nServer: Vorna/1 VornaLib/2.16.4 X\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
      {"kept headers follow unless overridden; cookies always", "GET", 1, 1, true, 200,
       {{"Content-Length", "0"}, {"X-A", "1"}, {"Set-Cookie", "r=1"}},
       {{"X-A", "2"}, {"Set-Cookie", "k=2"}, {"X-K", "k"}}, {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: 1\r\nSet-Cookie: r=1\r\nDate: *\r\n" + server_line +
           "Set-Cookie: k=2\r\nX-K: k\r\n\r\n",
       true},
      {"101 gets no Connection header", "GET", 1, 1, false, 101, {}, {}, {},
       "HTTP/1.1 101 Switching Protocols\r\n" + server_line + "\r\n", false},
      {"http09 gets the body alone", "GET", 0, 9, false, 200, {}, {}, {"raw"}, "raw", false},
      {"a head longer than the room on the stack goes out whole", "GET", 1, 1, true, 200,
       {{"X-Long", std::string(1500, 'l')}, {"Content-Length", "0"}}, {}, {},
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1500, 'l') + "\r\nContent-Length: 0\r\nDate: *\r\n" +
           server_line + "\r\n",
       true},
      {"a head that outgrows the room at a later line", "GET", 1, 1, true, 200,
       {{"X-A", std::string(990, 'a')}, {"X-B", std::string(40, 'b')}, {"Content-Length", "0"}}, {{"X-K", "k"}}, {},
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(990, 'a') + "\r\nX-B: " + std::string(40, 'b') +
           "\r\nContent-Length: 0\r\nDate: *\r\n" + server_line + "X-K: k\r\n\r\n",
       true},
      {"a handler's own Date stays", "GET", 1, 1, true, 200,
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Content-Length", "0"}}, {}, {},
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n" + server_line + "\r\n", true},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.name);
    captured.clear();
    // The exchange empties trans_ before the release. If a later step ends the test early,
    // TearDown then cannot release the same transaction again.
    if (trans_) vorna_object_release(std::exchange(trans_, nullptr));
    vorna_trans* trans = make_request(c.method, c.major, c.minor, c.keepalive);
    // Written to the field directly, so that odd codes such as 0, 99 and 4294967295 reach the
    // writer just as the table has them.
    trans->status = c.status;
    // Added and not set, so that a row may repeat a name. The kept headers go to a separate list,
    // which is written after the Server line.
    for (const auto& [name, value] : c.headers) ASSERT_TRUE(vorna_trans_add_response_header(trans, name.c_str(), value.c_str()));
    for (const auto& [name, value] : c.kept) ASSERT_TRUE(vorna_trans_add_kept_header(trans, name.c_str(), value.c_str()));
    // A send reports success even when its bytes are dropped, as for HEAD, 204, 304 and empty
    // pieces.
    for (const std::string& piece : c.body) EXPECT_EQ(vorna_trans_send(trans, piece.data(), piece.size()), 1);
    // Rows without a body have sent nothing yet, so their head is written only here. For a chunked
    // response this also adds the closing "0" chunk.
    EXPECT_EQ(vorna_trans_finish_response(trans), 1);
    EXPECT_EQ(without_date(captured), c.expected);
    // Asked after the finish, because status, framing and version together decide whether the
    // connection can go on.
    EXPECT_EQ(vorna_trans_keepalive(trans) == 1, c.keeps_connection);
  }
}

// The Date text is cached per second; each response must still carry the
// second its own request came in.
TEST_F(response_test, date_is_the_second_of_the_request) {
  // Anchored at the line end before it, so only a whole header line matches. The group holds the
  // bare date.
  static const std::regex date("\r\nDate: ([^\r]*)\r\n");
  // Runs one empty response and returns its date. With a null time the transaction keeps the one
  // it got when it was made.
  auto date_of_response = [this](const vorna_datetime_record* request_time) {
    captured.clear();
    if (trans_) vorna_object_release(std::exchange(trans_, nullptr));
    vorna_trans* trans = make_request("GET", 1, 1, true);
    if (request_time) trans->request_time = *request_time;
    trans->status = 200;
    EXPECT_EQ(vorna_trans_set_content_length(trans, 0), 1);
    EXPECT_EQ(vorna_trans_finish_response(trans), 1);
    std::smatch found;
    // A missing Date line gives an empty string, so the checks on the text fail visibly.
    return std::regex_search(captured, found, date) ? found[1].str() : std::string();
  };
  // The clock is read before and after, and the date must lie between the two. A comparison with a
  // single reading would fail whenever the second changes during the response.
  time_t before = time(nullptr);
  std::string now_text = date_of_response(nullptr);
  time_t after = time(nullptr);
  vorna_datetime_record read{};
  int64_t seconds = 0;
  ASSERT_EQ(vorna_datetime_record_parse(&read, now_text.c_str()), 1) << now_text;
  ASSERT_EQ(vorna_datetime_record_to_time(&read, &seconds), 1);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  vorna_datetime_record earlier{};
  // 784111777 seconds after the start of 1970 is 08:49:37 GMT on 6 November 1994, the date
  // expected below.
  time_t earlier_seconds = 784111777;
  ASSERT_EQ(vorna_datetime_record_from_time(&earlier, &earlier_seconds, 0), 1);
  EXPECT_EQ(date_of_response(&earlier), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Back to the present: the text cached for the 1994 second must not be handed out again. The
  // order of the three calls matters, as each follows one with a different second.
  EXPECT_NE(date_of_response(nullptr), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(response_test, bytes_after_the_finish_are_dropped) {
  vorna_trans* trans = make_request("GET", 1, 1, true);
  trans->status = 200;
  ASSERT_TRUE(vorna_trans_set_content_length(trans, 2));
  ASSERT_EQ(vorna_trans_send_text(trans, "ok"), 1);
  ASSERT_EQ(vorna_trans_finish_response(trans), 1);
  std::string before = captured;
  // Late calls report success and change nothing. A handler that goes on writing after the finish
  // sees no error, while the bytes, and below the status, stay as they were.
  EXPECT_EQ(vorna_trans_send_text(trans, "late"), 1);
  EXPECT_EQ(vorna_trans_finish_response(trans), 1);
  EXPECT_EQ(captured, before);
  EXPECT_EQ(vorna_trans_set_status(trans, 500), 1);
  EXPECT_EQ(trans->status, 200u);
}

TEST_F(response_test, a_body_of_unknown_length_ends_the_connection) {
  vorna_trans* trans = make_request("GET", 1, 1, true);
  trans->status = 200;
  // With neither a length nor chunks, the client can tell the end of the body only by the end of
  // the connection. So an HTTP/1.1 client that asked for keep-alive still gets Connection: Close.
  trans->chunking_allowed = 0;
  ASSERT_EQ(vorna_trans_send_text(trans, "x"), 1);
  ASSERT_EQ(vorna_trans_finish_response(trans), 1);
  EXPECT_EQ(without_date(captured), "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: *\r\n" + server_line + "\r\nx");
  EXPECT_EQ(vorna_trans_keepalive(trans), 0);
  EXPECT_TRUE(end_seen);
}

struct page_case {
  const char* name;
  uint32_t status;
  header_list headers;
  header_list kept;
  // The signature is set on the server as it stands here, markup included, and appears just before
  // the closing BODY tag.
  const char* signature;  // null: none
  std::string expected;   // head and page
};

// The argument starts inside the TITLE element, so it has to close the title and the head and open
// the body itself, for example "Error 404</TITLE></HEAD><BODY>...".
std::string page(const std::string& title_and_body) {
  return "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" CONTENT=\"width=device-width, "
         "initial-scale=1\"><TITLE>" +
         title_and_body + "</BODY></HTML>";
}

// The first extra text goes before Content-Type, the connection line between the length and the
// date, which is the order the server writes. The result stops short of the empty line, so that
// the 401 row can add its kept header before ending the head.
std::string page_head(const std::string& status_line, const std::string& before, const std::string& body,
                      const std::string& connection) {
  return "HTTP/1.1 " + status_line + "\r\n" + before + "Content-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + connection + "Date: *\r\n" + server_line;
}

TEST_F(response_test, error_and_redirection_pages) {
  const std::string not_found = page("Error 404</TITLE></HEAD><BODY><H1>Error 404</H1><P>Not Found</P>");
  // The location is escaped in the page, both in the link and in its text: & becomes &amp; and <
  // becomes &lt;. The Location header carries it unescaped.
  const std::string moved = page("Redirection</TITLE></HEAD><BODY><P><A HREF=\"/a?b=1&amp;c=&lt;x&gt;\">"
                                 "/a?b=1&amp;c=&lt;x&gt;</A></P>");
  const std::string no_location = page("Error 302</TITLE></HEAD><BODY><H1>Error 302</H1><P>Moved Temporarily</P>");
  const std::string unauthorized = page("Error 401</TITLE></HEAD><BODY><H1>Error 401</H1><P>Unauthorized</P>");
  const std::string signed_page =
      page("Error 500</TITLE></HEAD><BODY><H1>Error 500</H1><P>Internal Server Error</P><HR>sig");
  // An error page replaces what the handler had set: X-Drop is gone, while a 302 keeps its
  // Location and the kept list survives. The 4xx and 500 pages end the connection, the two 302
  // responses do not. A 200 has no page, but the response is still completed, here with the
  // closing chunk alone.
  const std::vector<page_case> cases = {
      {"404 drops the handler's headers", 404, {{"X-Drop", "1"}}, {}, nullptr,
       page_head("404 Not Found", "", not_found, "Connection: Close\r\n") + "\r\n" + not_found},
      {"302 keeps its escaped location", 302, {{"Location", "/a?b=1&c=<x>"}}, {}, nullptr,
       page_head("302 Moved Temporarily", "Location: /a?b=1&c=<x>\r\n", moved, "") + "\r\n" + moved},
      {"302 without location is an error page", 302, {}, {}, nullptr,
       page_head("302 Moved Temporarily", "", no_location, "") + "\r\n" + no_location},
      {"401 keeps the challenge of the kept list", 401, {{"X-Drop", "1"}},
       {{"WWW-Authenticate", "Basic Realm=\"r\""}}, nullptr,
       page_head("401 Unauthorized", "", unauthorized, "Connection: Close\r\n") +
           "WWW-Authenticate: Basic Realm=\"r\"\r\n\r\n" + unauthorized},
      {"status 0 is 500, with the signature", 0, {}, {}, "<HR>sig",
       page_head("500 Internal Server Error", "", signed_page, "Connection: Close\r\n") + "\r\n" + signed_page},
      {"200 sends no page", 200, {}, {}, nullptr,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nDate: *\r\n" + server_line + "\r\n0\r\n\r\n"},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.name);
    captured.clear();
    if (trans_) vorna_object_release(std::exchange(trans_, nullptr));
    vorna_trans* trans = make_request("GET", 1, 1, true);
    trans->status = c.status;
    // The location in the 302 row is a local path. With following left on, it could be served
    // inside the server instead of going out with this page.
    trans->follow_local_redirect = 0;
    // The signature belongs to the server shared by all rows, so it is set again each time.
    // Otherwise the "<HR>sig" of one row would show up in the next.
    ASSERT_TRUE(vorna_server_set_signature(server_, c.signature ? c.signature : ""));
    for (const auto& [name, value] : c.headers) ASSERT_TRUE(vorna_trans_add_response_header(trans, name.c_str(), value.c_str()));
    for (const auto& [name, value] : c.kept) ASSERT_TRUE(vorna_trans_add_kept_header(trans, name.c_str(), value.c_str()));
    EXPECT_EQ(vorna_trans_send_error_page(trans), 1);
    EXPECT_EQ(without_date(captured), c.expected);
  }
}

// Writes a page of its own and answers HANDLED, which keeps the built-in page from being added. It
// leaves the status alone, so the response still goes out as 404.
uint32_t custom_page(vorna_trans* trans, void*) {
  vorna_trans_set_content_length(trans, 6);
  vorna_trans_send_text(trans, "custom");
  return VORNA_HOOK_HANDLED;
}

// Makes the call for an error page fail as a whole: it returns 0 with EINTR, and not even a head
// is written.
uint32_t refuse_page(vorna_trans*, void*) { return VORNA_HOOK_ABORT; }

TEST_F(response_test, error_pages_from_host_list_5) {
  ASSERT_TRUE(vorna_vhost_add_hook(host_, VORNA_HOST_HOOK_ERROR, VORNA_HOOK_PRIORITY_MIDDLE, custom_page));
  vorna_trans* trans = make_request("GET", 1, 1, true);
  trans->status = 404;
  EXPECT_EQ(vorna_trans_send_error_page(trans), 1);
  EXPECT_EQ(without_date(captured), "HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\nConnection: Close\r\nDate: *\r\n" +
                                        server_line + "\r\ncustom");

  vorna_object_release(std::exchange(trans_, nullptr));
  captured.clear();
  // A second host is needed because custom_page stays on the first one's list and would answer
  // there.
  vorna_vhost* refusing = vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/");
  ASSERT_TRUE(vorna_vhost_add_hook(refusing, VORNA_HOST_HOOK_ERROR, VORNA_HOOK_PRIORITY_MIDDLE, refuse_page));
  ASSERT_TRUE(vorna_server_add_host(server_, refusing));
  trans = make_request("GET", 1, 1, true);
  // make_request has already put the transaction on the fixture's host, so it is moved here.
  ASSERT_TRUE(vorna_trans_set_vhost(trans, refusing));
  trans->status = 404;
  EXPECT_EQ(vorna_trans_send_error_page(trans), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINTR));
  EXPECT_EQ(captured, "");
  // With no head sent, the caller of a failed error page still has a response it can write.
  EXPECT_EQ(trans->head_sent, 0u);
  vorna_object_release(refusing);
}

uint32_t always_finish(vorna_trans*, void*) { return VORNA_HOOK_FINISH; }

// A routine of host list 11 that asks for the error page every time must
// still get one page, not an endless descent.
TEST_F(response_test, preheaders_finish_sends_one_error_page) {
  ASSERT_TRUE(vorna_vhost_add_hook(host_, VORNA_HOST_HOOK_PREHEADERS, VORNA_HOOK_PRIORITY_MIDDLE, always_finish));
  vorna_trans* trans = make_request("GET", 1, 1, true);
  trans->status = 403;
  // The hook of this list runs at the first send, before the head is written. Its FINISH turns the
  // response into the 403 page, so the text is not sent and the call returns 0.
  EXPECT_EQ(vorna_trans_send_text(trans, "never"), 0);
  std::string text = without_date(captured);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the status line.
  EXPECT_EQ(text.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("<H1>Error 403</H1>"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_EQ(trans->finished, 1u);
}

// The pipeline stand-in for followed local redirects: the target answers
// with its URI.
void answer_with_uri(vorna_trans* trans) {
  // Naming the URI in the body shows that path and query of the Location both reached the target.
  vorna::ref<vorna_string> uri = vorna::ref<vorna_string>::adopt(vorna_trans_uri(trans));
  std::string body = "target " + std::string(vorna_string_text(uri.get()));
  vorna_trans_set_status(trans, 200);
  vorna_trans_add_response_header(trans, "X-Target", "yes");
  vorna_trans_set_content_length(trans, body.size());
  vorna_trans_send(trans, body.data(), body.size());
  vorna_trans_finish_response(trans);
}

struct redirect_case {
  const char* name;
  header_list headers;
  bool follow;
  bool followed;
};

TEST_F(response_test, local_redirects) {
  // Only the second entry is filled; it is the function that has to serve the target of a followed
  // redirect.
  vorna_pipeline pipeline{nullptr, answer_with_uri, nullptr};
  ASSERT_TRUE(vorna_server_set_pipeline(server_, &pipeline));
  // A redirect is served inside only if all conditions hold: the location is a local path, no
  // cookie is being set, and following is on. The rows after the first break one condition each,
  // and the client then sees the 302 itself.
  const std::vector<redirect_case> cases = {
      {"a local path is served inside", {{"Location", "/next?q=1"}}, true, true},
      {"a cookie goes to the client", {{"Location", "/next"}, {"Set-Cookie", "a=1"}}, true, false},
      {"an absolute URL goes to the client", {{"Location", "http://example.test/next"}}, true, false},
      {"following turned off", {{"Location", "/next"}}, false, false},
  };
  for (const redirect_case& c : cases) {
    SCOPED_TRACE(c.name);
    captured.clear();
    if (trans_) vorna_object_release(std::exchange(trans_, nullptr));
    vorna_trans* trans = make_request("GET", 1, 1, true);
    trans->status = 302;
    trans->follow_local_redirect = c.follow ? 1 : 0;
    for (const auto& [name, value] : c.headers) ASSERT_TRUE(vorna_trans_add_response_header(trans, name.c_str(), value.c_str()));
    ASSERT_TRUE(vorna_trans_set_content_length(trans, 0));
    // The redirect is followed here, at the finish, before any head has gone out. That is why the
    // client can receive the target's response in place of the 302.
    EXPECT_EQ(vorna_trans_finish_response(trans), 1);
    std::string text = without_date(captured);
    if (c.followed) {
      // Nothing of the 302 is left, neither its status nor its Location. The length 16 is "target
      // " with 7 bytes and "/next?q=1" with 9.
      EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nX-Target: yes\r\nContent-Length: 16\r\nDate: *\r\n" + server_line +
                          "\r\ntarget /next?q=1");
    } else {
      EXPECT_EQ(text.rfind("HTTP/1.1 302 Moved Temporarily\r\n", 0), 0u) << text;
    }
  }
}

// The software text is judged once, when it is set: one that may not stand
// in a header is still refused and the response goes out without it, and
// setting a good one again brings the header back.
TEST_F(response_test, a_software_text_that_cannot_be_a_header_is_left_out) {
  struct software_case {
    const char* product;
    bool sent;
  };
  for (const software_case& c : {software_case{"Bad\r\nX-Injected: 1", false}, software_case{"Bad\x01", false},
                                 software_case{"Good/2", true}}) {
    SCOPED_TRACE(c.product);
    // The call succeeds for the unfit texts as well. The refusal shows only in the responses, so a
    // caller cannot learn it from this result.
    ASSERT_TRUE(vorna_server_set_software(server_, c.product));
    captured.clear();
    if (trans_) vorna_object_release(std::exchange(trans_, nullptr));
    vorna_trans* trans = make_request("GET", 1, 1, true);
    trans->status = 200;
    ASSERT_EQ(vorna_trans_set_content_length(trans, 0), 1);
    EXPECT_EQ(vorna_trans_finish_response(trans), 1);
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n";
    // The good text comes last, which proves that an earlier refusal does not stick to the server.
    if (c.sent) expected += std::string("Server: ") + c.product + " VornaLib/2.16.4\r\n";
    EXPECT_EQ(without_date(captured), expected + "\r\n");
  }
}

TEST_F(response_test, server_software_of_the_request) {
  vorna_trans* trans = make_request("GET", 1, 1, true);
  EXPECT_STREQ(vorna_trans_server_software(trans), "Vorna/1 VornaLib/2.16.4");
  vorna_trans* child = vorna_trans_create(nullptr, 0, nullptr, 0);
  ASSERT_TRUE(child);
  // The child has no host and so no server to ask. Once it has a parent, the answer comes through
  // the parent.
  EXPECT_EQ(vorna_trans_server_software(child), nullptr);
  vorna_trans_set_parent(child, trans);
  EXPECT_STREQ(vorna_trans_server_software(child), "Vorna/1 VornaLib/2.16.4");
  vorna_object_release(child);
  // A null transaction is refused with 0 and EINVAL instead of being used.
  EXPECT_EQ(vorna_trans_send(nullptr, "x", 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace

// ---- Over a real connection --------------------------------------------------------

namespace {

// Atomic, because the serving side counts while the test's thread reads it in its pump condition.
std::atomic<int> connections_served{0};

// A small keep-alive loop: every request is answered "hello" through the
// response writers.
void serve_hello(vorna_conn* conn) {
  ++connections_served;
  vorna_server* server = vorna_conn_server(conn);
  for (int request = 0; request < 10; ++request) {
    char* line = nullptr;
    // A failed read, such as a client that closed or stayed silent, ends the loop and with it this
    // connection.
    if (!vorna_conn_read_line(conn, &line, nullptr, 1, 10000)) return;
    unsigned major = 1, minor = 0;
    std::string method(line, std::strcspn(line, " "));
    // Reads the version after the last blank of the line. The method above is what stands before
    // the first one.
    std::sscanf(std::strrchr(line, ' '), " HTTP/%u.%u", &major, &minor);
    // HTTP/1.1 keeps the connection by default, while HTTP/1.0 has to ask for it with the header
    // looked for below.
    bool keepalive = major == 1 && minor == 1;
    // All header lines are read up to the empty one, even though just one of them matters. Lines
    // left unread would be taken for the next request.
    while (vorna_conn_read_line(conn, &line, nullptr, 1, 10000) && *line) {
      if (strcasecmp(line, "Connection: keep-alive") == 0) keepalive = true;
    }
    vorna_trans* trans = vorna_trans_create(nullptr, 0, conn, 1);
    vorna_trans_set_vhost(trans, vorna_server_host_at(server, 0));
    vorna_trans_set_method(trans, method.c_str());
    trans->major_version = uint8_t(major);
    trans->minor_version = uint8_t(minor);
    trans->keepalive_request = trans->keepalive_response = keepalive ? 1 : 0;
    vorna_trans_set_status(trans, 200);
    // No length is set, which leaves the framing to the writers: chunks for HTTP/1.1, the end of
    // the connection for HTTP/1.0.
    vorna_trans_send_text(trans, "hello");
    vorna_trans_finish_response(trans);
    // Read before the release below, since the answer belongs to the transaction.
    bool keep = vorna_trans_keepalive(trans);
    vorna_object_release(trans);
    vorna_conn_next_request(conn);
    if (!keep) return;
  }
}

class served_response_test : public testing::Test {
 protected:
  // The counter is global, so each test has to start it from zero.
  void SetUp() override { connections_served = 0; }
};

TEST_F(served_response_test, curl_reads_chunked_and_closing_responses) {
  live_server live(serve_hello, 10);
  ASSERT_TRUE(live.ready());
  std::string url = "http://127.0.0.1:" + std::to_string(live.port());
  std::string answer;
  // curl blocks until it has its answers, and the server needs this thread to be pumped, so curl
  // runs on a second one. No connection is listed before curl connects either, so the condition
  // also asks that one has been served. The join comes before answer is read, as the other thread
  // writes it.
  auto run = [&](const std::string& arguments) {
    std::thread client([&] { answer = loopback::curl(arguments); });
    live.pump_until([&] { return live.listed() == 0 && connections_served.load() > 0; });
    client.join();
  };

  run("-i " + url + "/a " + url + "/b");
  // Two URLs in one curl command, yet one connection: curl found the end of the first chunked body
  // and used the connection again.
  EXPECT_EQ(connections_served.load(), 1);
  std::string text = without_date(answer);
  // This server has no product set, so its software text starts with the separating blank. That
  // makes two blanks after "Server:".
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nDate: *\r\nServer:  VornaLib/2.16.4\r\n\r\nhello";
  EXPECT_EQ(text, chunked + chunked) << text;

  // Without this reset the pump condition would already hold from the first run and could end the
  // pumping before curl has connected.
  connections_served = 0;
  run("-i --http1.0 " + url + "/c");
  EXPECT_EQ(without_date(answer),
            "HTTP/1.0 200 OK\r\nConnection: Close\r\nDate: *\r\nServer:  VornaLib/2.16.4\r\n\r\nhello");
}

}  // namespace
