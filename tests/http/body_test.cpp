/*
 * Tests how request bodies are stored, read, decoded and turned into parameters. The first part
 * uses internal transactions, whose bodies come from memory, and covers reading in pieces,
 * spooling to a file, and query and form parameters. The second part serves real connections: the
 * client side sends raw bytes, a function on the connection thread reads them and notes what it
 * saw, and the test compares after that function has finished. What is left on the connection
 * counts as much as the decoded body, because the next request would start there.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/list_util.h"
#include "http/request.h"
#include "http/served_conn.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;
using string_ref = vorna::ref<vorna_string>;
using vorna_test::entries;
using vorna_test::pairs;
using vorna_test::text;

using host_ref = vorna::ref<vorna_vhost>;

host_ref make_host() { return host_ref::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/")); }

// An empty body is passed as a null pointer with length 0, so such a transaction has no body at
// all.
trans_ref make_internal(vorna_vhost* host, const char* method, const char* uri,
                        const std::string& body = std::string()) {
  return trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, method, uri, body.empty() ? nullptr : body.data(),
                                                      body.size(), host, nullptr));
}

// Everything vorna_trans_read hands out, in reads of `piece` bytes.
std::string read_all(vorna_trans* trans, uint32_t piece, std::vector<uint32_t>* counts = nullptr) {
  std::string out;
  std::vector<char> buffer(piece);
  // The bound on the loop turns a reader that never reports its end into a failed comparison
  // instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t n = vorna_trans_read(trans, buffer.data(), piece);
    // Noted before the loop can end, so the last count tells a normal end, 0, from a read error.
    // The returned text alone does not show the difference.
    if (counts) counts->push_back(n);
    if (n == 0 || n == VORNA_TRANS_READ_ERROR) break;
    out.append(buffer.data(), n);
  }
  return out;
}

TEST(body, memory_body_is_read_in_pieces_to_its_end) {
  host_ref host = make_host();
  trans_ref trans = make_internal(host.get(), "POST", "/", "abcdefghij");
  ASSERT_TRUE(trans);
  std::vector<uint32_t> counts;
  EXPECT_EQ(read_all(trans.get(), 4, &counts), "abcdefghij");
  // Ten bytes in reads of four: two full pieces, the remaining two, then 0 for the end.
  EXPECT_EQ(counts, (std::vector<uint32_t>{4, 4, 2, 0}));
  EXPECT_EQ(trans->body_read, 10u);

  trans_ref empty = make_internal(host.get(), "GET", "/");
  char byte;
  EXPECT_EQ(vorna_trans_read(empty.get(), &byte, 1), 0u);
  vorna_error_set(0);
  // A null buffer is an error even though there is nothing to read, so the argument is checked
  // before the end of the body is reported.
  EXPECT_EQ(vorna_trans_read(empty.get(), nullptr, 1), VORNA_TRANS_READ_ERROR);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// A body past the memory bound keeps its bound in memory and the rest in a
// file; it reads back whole, in order, across the seam, and its length
// stands in "Content-Length".
TEST(body, a_body_past_the_memory_bound_is_spooled_and_read_back_whole) {
  host_ref host = make_host();
  trans_ref trans = make_internal(host.get(), "POST", "/");
  ASSERT_TRUE(trans);
  std::string body;
  // Counting numbers make the content differ from place to place, so a piece that is lost,
  // repeated or out of order at the seam shows up. Plain repeated bytes would hide it.
  for (uint32_t i = 0; body.size() < 3 * VORNA_BODY_MEMORY_BOUND + 12345; ++i) body += std::to_string(i) + ",";
  ASSERT_TRUE(vorna_trans_clear_body(trans.get()));
  for (size_t at = 0; at < body.size(); at += 70001) {
    // The last piece is shorter, which keeps the append within the source string.
    size_t piece = std::min<size_t>(70001, body.size() - at);
    ASSERT_TRUE(vorna_trans_append_body(trans.get(), body.data() + at, piece));
  }
  // Capacity is checked besides length: memory must stay near the bound and not have grown with
  // the whole body before the rest went to the file.
  EXPECT_LT(trans->memory_body->capacity, VORNA_BODY_MEMORY_BOUND + 4096);
  EXPECT_EQ(vorna_string_length(trans->memory_body), VORNA_BODY_MEMORY_BOUND);
  EXPECT_TRUE(trans->body_spool);
  EXPECT_EQ(vorna_trans_body_length(trans.get()), body.size());
  EXPECT_EQ(text(string_ref::adopt(vorna_trans_request_header(trans.get(), "Content-Length")).get()),
            std::to_string(body.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print the complete body.
  EXPECT_TRUE(read_all(trans.get(), 65536) == body);

  // Cleared, it starts again in memory.
  ASSERT_TRUE(vorna_trans_clear_body(trans.get()));
  EXPECT_FALSE(trans->body_spool);
  ASSERT_TRUE(vorna_trans_append_body(trans.get(), "again", 5));
  EXPECT_EQ(read_all(trans.get(), 3), "again");
}

TEST(body, parameters_from_query_and_form) {
  struct parameter_case {
    const char* name;
    const char* uri;
    const char* content_type;  // null: no header
    std::string body;
    uint32_t limit;
    int result;
    pairs parameters;
  };
  const char* form = "application/x-www-form-urlencoded";
  // A limit of 0 means no limit. With a limit of 3, "k=v" just fits and "k=vv" is refused before a
  // byte is read, but the query pair parsed earlier stays in the list. The row with a NUL passes
  // the length 5 explicitly, as the literal would otherwise end at that byte.
  const std::vector<parameter_case> cases = {
      {"query pieces, empty values, a nameless piece dropped", "/p?a=1&b=&=c&d", nullptr, "", 0, 1,
       {{"a", "1"}, {"b", ""}, {"d", ""}}},
      {"escapes and plus signs decode", "/p?v=%41+b", nullptr, "", 0, 1, {{"v", "A b"}}},
      {"query pairs come before form pairs, duplicates kept", "/p?x=1", form, "x=2&y=%3D", 0, 1,
       {{"x", "1"}, {"x", "2"}, {"y", "="}}},
      {"the form type compares ignoring case", "/p", "Application/X-WWW-Form-URLEncoded", "k=v", 0, 1, {{"k", "v"}}},
      {"a type with a charset parameter is no form", "/p?q=1", "application/x-www-form-urlencoded; charset=utf-8",
       "k=v", 0, 1, {{"q", "1"}}},
      {"another type is no form", "/p", "text/plain", "k=v", 0, 1, {}},
      {"NUL bytes of the body become spaces", "/p", form, std::string("a=x\0y", 5), 0, 1, {{"a", "x y"}}},
      {"a body within the limit", "/p", form, "k=v", 3, 1, {{"k", "v"}}},
      {"a body beyond the limit is not read", "/p?q=1", form, "k=vv", 3, 0, {{"q", "1"}}},
  };
  host_ref host = make_host();
  for (const parameter_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = make_internal(host.get(), "POST", c.uri, c.body);
    ASSERT_TRUE(trans);
    if (c.content_type) {
      ASSERT_TRUE(vorna_nvlist_add(trans->request_headers, "Content-Type", c.content_type));
    }
    auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    // Cleared first, so that the E2BIG checked below can only come from this call.
    vorna_error_set(0);
    EXPECT_EQ(vorna_trans_parse_parameters(trans.get(), list.get(), 0, c.limit), c.result);
    EXPECT_EQ(entries(list.get()), c.parameters);
    if (c.result == 0) {
      EXPECT_EQ(vorna_error_get(), uint32_t(E2BIG));
      EXPECT_EQ(trans->body_read, 0u);
    }
  }
}

// ---- Over a connection ------------------------------------------------------------

class body_conn_test : public vorna_test::served_conn_test {};

const std::string chunked_head = "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// A limit of 0 means none. A status of 0 means that none was set, which is expected for successful
// reads and for clients that went away.
struct chunked_case {
  const char* name;
  std::string head;
  std::string body;
  bool close_after;
  uint64_t limit;
  int result;
  uint32_t status;
  std::optional<std::string> decoded;    // checked when set
  std::optional<std::string> next_line;  // what the connection holds afterwards
};

// What the connection thread saw.
struct decode_outcome {
  // Several defaults are values a correct run does not leave behind, such as result -1, so a
  // function that stops early does not pass by accident.
  int head = 0;
  int result = -1;
  uint32_t error = 0;
  uint32_t status = 0;
  uint32_t keepalive = 1;
  std::string content_length;
  bool transfer_encoding = true;
  std::string decoded;
  std::string read_back;
  pairs headers;
  std::optional<std::string> next_line;
};

// Runs on the connection thread, where the transaction lives and ends. Everything of interest is
// copied out by value, because the test thread looks at it after the transaction is gone.
decode_outcome decode(vorna_conn* conn, uint64_t limit) {
  decode_outcome out;
  trans_ref trans = trans_ref::adopt(vorna_trans_create(nullptr, 0, conn, 1));
  out.head = vorna_http_read_request_head(trans.get());
  // Makes the response keep the connection whenever the request allows it, so a 0 found later is
  // due to the failed body read.
  trans->keepalive_response = trans->keepalive_request;
  out.result = vorna_trans_read_body(trans.get(), limit);
  // Taken immediately, before the calls below can change the thread's error.
  out.error = vorna_error_get();
  out.status = trans->status;
  out.keepalive = uint32_t(vorna_trans_keepalive(trans.get()));
  out.content_length = text(vorna_nvlist_peek(trans->request_headers, "Content-Length"));
  out.transfer_encoding = vorna_nvlist_peek(trans->request_headers, "Transfer-Encoding") != nullptr;
  if (trans->memory_body) out.decoded = text(trans->memory_body);
  // Reading the body back also takes a body that is not chunked off the connection, so the line
  // read next begins after it. After a failure nothing more is read, which leaves the refused
  // bytes to be found there.
  if (out.result == 1) out.read_back = read_all(trans.get(), 1000);
  out.headers = entries(trans->request_headers);
  char* line = nullptr;
  uint32_t length = 0;
  if (vorna_conn_read_line(conn, &line, &length, 1, 1000)) out.next_line = std::string(line, length);
  // The connection must let go of the transaction before the local reference releases it on
  // return.
  vorna_conn_set_transaction(conn, nullptr);
  return out;
}

TEST_F(body_conn_test, chunked_bodies_are_decoded_strictly) {
  // Its length is 186a0 in hexadecimal, the chunk size the row below announces.
  const std::string large(100000, 'z');
  // A chunk is measured against the limit before its data is read. With limit 4 the size 5 gives
  // 413 and "hello" is still on the connection; with limit 5 two chunks of 3 add up to 6, so "def"
  // remains. Twenty hexadecimal digits do not fit in 64 bits and count as too large, not as
  // malformed. Malformed sizes and line ends give 400.
  const std::vector<chunked_case> cases = {
      {"one chunk with an extension", chunked_head, "5;name=value\r\nhello\r\n0\r\n\r\nNEXT\r\n", false, 0, 1, 0,
       "hello", "NEXT"},
      {"several chunks, hexadecimal in either case", chunked_head,
       "3\r\nabc\r\na\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\nNEXT\r\n", false, 0, 1, 0,
       "abc0123456789ABCDEFGHIJ", "NEXT"},
      {"a body exactly at the limit", chunked_head, "5\r\nhello\r\n0\r\n\r\nNEXT\r\n", false, 5, 1, 0, "hello",
       "NEXT"},
      {"no limit takes a large chunk", chunked_head, "186a0\r\n" + large + "\r\n0\r\n\r\nNEXT\r\n", false, 0, 1, 0,
       large, "NEXT"},
      {"trailer fields are consumed and not merged", chunked_head + "",
       "0\r\nX-Late: 1\r\nHost: evil\r\n\r\nNEXT\r\n", false, 0, 1, 0, "", "NEXT"},
      {"a body that is not chunked is left alone", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
       "helloNEXT\r\n", false, 0, 1, 0, std::nullopt, "NEXT"},
      {"size of letters beyond f", chunked_head, "zz\r\nhello\r\n0\r\n\r\n", false, 0, 0, 400, std::nullopt,
       std::nullopt},
      {"size with a plus sign", chunked_head, "+5\r\nhello\r\n0\r\n\r\n", false, 0, 0, 400, std::nullopt,
       std::nullopt},
      {"size after a blank", chunked_head, " 5\r\nhello\r\n0\r\n\r\n", false, 0, 0, 400, std::nullopt, std::nullopt},
      {"size line ended by a bare line feed", chunked_head, "5\nhello\r\n0\r\n\r\n", false, 0, 0, 400, std::nullopt,
       std::nullopt},
      {"size of twenty hexadecimal digits", chunked_head, "FFFFFFFFFFFFFFFFFFFF\r\nhello\r\n", false, 0, 0, 413,
       std::nullopt, std::nullopt},
      {"data longer than its size", chunked_head, "3\r\nhello\r\n0\r\n\r\n", false, 0, 0, 400, std::nullopt,
       std::nullopt},
      {"line end after the data missing", chunked_head, "5\r\nhello0\r\n\r\n", false, 0, 0, 400, std::nullopt,
       std::nullopt},
      {"a chunk beyond the limit is not read", chunked_head, "5\r\nhello\r\n0\r\n\r\n", false, 4, 0, 413, "",
       "hello"},
      {"chunks beyond the limit together", chunked_head, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", false, 5, 0, 413,
       std::nullopt, "def"},
      {"a body cut short", chunked_head, "5\r\nhel", true, 0, 0, 0, std::nullopt, std::nullopt},
      {"the trailer never ends", chunked_head, "0\r\nX-A: 1\r\n", true, 0, 0, 0, std::nullopt, std::nullopt},
  };
  for (const chunked_case& c : cases) {
    SCOPED_TRACE(c.name);
    decode_outcome out;
    auto client = serve([&](vorna_conn* conn) { out = decode(conn, c.limit); });
    ASSERT_TRUE(client->send(c.head + c.body));
    // Ends the input in the middle of the body, so the reader meets the end of the connection
    // instead of waiting for more bytes.
    if (c.close_after) client->close();
    // Must come before any look at the outcome, which the connection thread fills.
    ASSERT_TRUE(script_finished());
    EXPECT_EQ(out.head, 1);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.status, c.status);
    if (c.decoded) {
      EXPECT_EQ(out.decoded, *c.decoded);
    }
    if (c.next_line) {
      EXPECT_EQ(out.next_line, c.next_line);
    }
    // After decoding, the request looks as if it had been sent with a plain length: Content-Length
    // holds the decoded size and Transfer-Encoding is gone. The row that is not chunked has no
    // decoded text and is left out here.
    if (c.result == 1 && c.decoded) {
      EXPECT_EQ(out.read_back, *c.decoded);
      EXPECT_EQ(out.content_length, std::to_string(c.decoded->size()));
      EXPECT_FALSE(out.transfer_encoding);
    }
    if (c.result == 0) {
      EXPECT_EQ(out.keepalive, 0u) << "the rest of the body is still in the connection";
      uint32_t expected_error = c.status == 413 ? uint32_t(E2BIG) : uint32_t(VORNA_ERROR_SESSION);
      // When the client went away no status is set, and the error is then left unchecked.
      EXPECT_TRUE(c.status == 0 || out.error == expected_error) << out.error;
    }
    // A trailer must not add fields to the request or replace them: X-Late must be absent and Host
    // must still be "a".
    for (const auto& [name, value] : out.headers) {
      EXPECT_NE(name, "X-Late");
      EXPECT_TRUE(name != "Host" || value == "a") << value;
    }
    end_connection();
  }
}

struct continue_case {
  const char* name;
  bool final_head_first;  // the response head went out before the body was read
  bool read_body;
  std::string received;
};

TEST_F(body_conn_test, interim_continue_only_when_the_body_is_read) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::vector<continue_case> cases = {
      {"sent once when a handler reads the body", false, true, interim + "DONE"},
      {"not sent when the body is never read", false, false, "DONE"},
      {"not sent after the final response head", true, true, "DONE"},
  };
  for (const continue_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    auto client = serve([&](vorna_conn* conn) {
      trans_ref trans = trans_ref::adopt(vorna_trans_create(nullptr, 0, conn, 1));
      if (vorna_http_read_request_head(trans.get())) {
        // Pretends that the final head has gone out, without writing one, so the bytes received
        // stay easy to compare.
        if (c.final_head_first) trans->head_sent = 1;
        if (c.read_body) {
          // The first read is what sends the interim answer. The explicit call after it must send
          // nothing more, and that is the "once" of the first case.
          body = read_all(trans.get(), 3);
          vorna_trans_send_continue(trans.get());
        }
        // A marker at the end of the output. An interim answer that should not be there would
        // arrive before it and spoil the comparison.
        vorna_conn_write_all(conn, "DONE", 4);
      }
      vorna_conn_set_transaction(conn, nullptr);
    });
    // A client that waits for the interim answer sends its body only then.
    ASSERT_TRUE(client->send(head));
    // Anything longer than the four bytes of "DONE" includes the interim answer, and the client
    // waits for that before it sends the body. Otherwise it asks for 0 bytes and sends at once,
    // since waiting would block both sides.
    std::string received = client->receive(c.received.size() > 4 ? interim.size() : 0);
    ASSERT_TRUE(client->send("hello"));
    // Asks only for the bytes still expected, so the call does not wait for output that never
    // comes.
    received += client->receive(c.received.size() - received.size());
    ASSERT_TRUE(script_finished());
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(body, c.read_body ? "hello" : "");
    end_connection();
  }
}

}  // namespace
