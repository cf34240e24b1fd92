// The CGI response head as gateways that get a script's output in pieces
// read it.
#include "gateways/cgi/cgi_header.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;
using host_ref = vorna::ref<vorna_vhost>;

// Internal transactions need a host.
host_ref new_host() { return host_ref::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/")); }

// A bare GET of "/" without a body is enough, since these tests look only at the response side of
// the transaction.
trans_ref new_trans(vorna_vhost* host) {
  return trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, "GET", "/", nullptr, 0, host, nullptr));
}

std::string response_header(vorna_trans* trans, const char* name) {
  auto value = vorna::ref<vorna_string>::adopt(vorna_trans_response_header(trans, name));
  return value ? std::string(vorna_string_view(value.get())) : "<none>";
}

std::string repeated(const std::string& text, uint32_t count) {
  std::string all;
  for (uint32_t i = 0; i < count; ++i) all += text;
  return all;
}

// The parser keeps its state between calls of feed(), so a test can hand over a head in as many
// pieces as it likes. Members are destroyed in reverse order, so the transaction goes before its
// host.
class header_parser : public testing::Test {
 protected:
  void SetUp() override {
    host_ = new_host();
    trans_ = new_trans(host_.get());
    ASSERT_TRUE(trans_);
    ASSERT_EQ(vorna_cgi_header_parser_init(&parser_, trans_.get()), 1);
  }
  // The parser is cleared while the transaction it was set up with still exists.
  void TearDown() override { vorna_cgi_header_parser_clear(&parser_); }

  // The result is the verdict on all bytes so far: EAGAIN while the head is incomplete, 0 once the
  // blank line has been read, and another code for a head that is refused.
  int64_t feed(const std::string& bytes) { return vorna_cgi_parse_header_line(&parser_, bytes.data(), bytes.size()); }
  std::string pending() const { return std::string(vorna_string_view(parser_.pending)); }

  host_ref host_;
  trans_ref trans_;
  vorna_cgi_header_parser parser_{};
};

// The first piece holds two full lines but no blank line, so it ends in EAGAIN. The second brings
// the blank line and the first body bytes, which the parser must leave in pending, because the
// caller has to send them on as body.
TEST_F(header_parser, a_head_in_pieces_completes_with_the_body_start_pending) {
  EXPECT_EQ(feed("Status: 201 Made\r\nX-Kind: one\r\n"), EAGAIN);
  EXPECT_EQ(feed("\r\nbody"), 0);
  EXPECT_EQ(pending(), "body");
  EXPECT_EQ(vorna_trans_status(trans_.get()), 201);
  EXPECT_EQ(response_header(trans_.get(), "X-Kind"), "one");
}

TEST_F(header_parser, a_line_split_anywhere_reads_the_same) {
  // Even the LF that ends a field gives EAGAIN, because only an empty line ends the head. Of the
  // blanks around the value " b ", those in front go and the one behind stays.
  for (char byte : std::string("Content-Type: text/plain\nX-A:  b \n")) EXPECT_EQ(feed(std::string(1, byte)), EAGAIN);
  EXPECT_EQ(feed("\n"), 0);
  EXPECT_EQ(response_header(trans_.get(), "Content-Type"), "text/plain");
  EXPECT_EQ(response_header(trans_.get(), "X-A"), "b ");
  EXPECT_EQ(vorna_trans_status(trans_.get()), 200);
}

// A null header means that no header is checked. A header with a null value means that this header
// must be absent.
struct head_case {
  const char* name;
  std::string input;
  int64_t result;
  int32_t status;  // after the call
  const char* header;
  const char* value;
  std::string pending;
};

TEST(header_parser_table, heads_give_their_status_headers_and_verdicts) {
  // A refused head leaves the status at 0, while fields stored before the bad line stay. The bad
  // line itself is consumed: "x\n\n" leaves "\n" pending. For the line bound, the full number of
  // fields is refused with the blank line still unread, and one field fewer passes. An endless
  // line past the byte bound gives E2BIG instead of another EAGAIN, and all of it stays pending.
  const std::vector<head_case> cases = {
      {"no status is 200", "A: b\n\nrest", 0, 200, "A", "b", "rest"},
      {"location alone is 302", "Location: /x\n\n", 0, 302, "Location", "/x", ""},
      {"location with status 200 is 302", "Status: 200\nLocation: /x\n\n", 0, 302, "Location", "/x", ""},
      {"location with another status keeps it", "Status: 303\nLocation: /x\n\n", 0, 303, "Location", "/x", ""},
      {"status line then headers", "HTTP/1.1 404 Gone\nA: b\n\nx", 0, 404, "A", "b", "x"},
      {"status line in any case", "http/1.0 204 None\n\n", 0, 204, nullptr, nullptr, ""},
      {"status line without blank is bad", "HTTP/1.1\nA: b\n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, nullptr, nullptr,
       "A: b\n\n"},
      {"status line out of range is bad", "HTTP/1.1 1000 x\n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, nullptr, nullptr,
       "\n"},
      {"HTTP/ after the first line is a bad line", "A: b\nHTTP/1.1 200 OK\n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, "A",
       "b", "\n"},
      {"status value out of range is bad", "Status: 1000\n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, nullptr, nullptr, "\n"},
      {"status value with a sign", "Status: +202\n\n", 0, 202, nullptr, nullptr, ""},
      {"status value without digits reads as 0, then 200", "Status: abc\n\n", 0, 200, nullptr, nullptr, ""},
      {"a line without colon is bad", "x\n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, nullptr, nullptr, "\n"},
      {"a line of blanks is bad, not the end", "   \n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, nullptr, nullptr, "\n"},
      {"a lone CR ends the head", "A: b\r\n\r\n", 0, 200, "A", "b", ""},
      {"an empty value is skipped", "A:\nB:  \t\n\n", 0, 200, "A", nullptr, ""},
      {"control bytes inside become blanks", std::string("A: b\tc\x01" "d\n\n"), 0, 200, "A", "b c d", ""},
      {"a header the transaction refuses is bad", "Bad Name: v\n\n", VORNA_ERROR_EXTERNAL_PROCESS, 0, nullptr, nullptr,
       "\n"},
      {"no newline yet", "A: b", EAGAIN, 0, nullptr, nullptr, "A: b"},
      // Heads past the bounds of a client's head are refused, whether the
      // line never ends or the lines never stop.
      {"a line past the head's bound", "A: " + std::string(VORNA_CGI_HEAD_LIMIT, 'a'), E2BIG, 0, nullptr, nullptr,
       "A: " + std::string(VORNA_CGI_HEAD_LIMIT, 'a')},
      {"more lines than a head may have", repeated("A: b\n", VORNA_CGI_HEAD_LINES) + "\n", E2BIG, 0, "A", "b", "\n"},
      {"as many lines as a head may have", repeated("A: b\n", VORNA_CGI_HEAD_LINES - 1) + "\n", 0, 200, "A", "b", ""},
  };
  host_ref host = new_host();
  // Status, headers and pending bytes all live in the transaction or the parser, so each case gets
  // a new pair. Only the host is shared.
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = new_trans(host.get());
    ASSERT_TRUE(trans);
    vorna_cgi_header_parser parser{};
    ASSERT_EQ(vorna_cgi_header_parser_init(&parser, trans.get()), 1);
    EXPECT_EQ(vorna_cgi_parse_header_line(&parser, c.input.data(), c.input.size()), c.result);
    EXPECT_EQ(vorna_trans_status(trans.get()), c.status);
    if (c.header) {
      EXPECT_EQ(response_header(trans.get(), c.header), c.value ? c.value : "<none>");
    }
    EXPECT_EQ(std::string(vorna_string_view(parser.pending)), c.pending);
    vorna_cgi_header_parser_clear(&parser);
  }
}

// The kind depends on the bytes as written: a line of control bytes alone counts as the end of the
// head, whereas the table above refuses a line of blanks. The first colon splits, so "value:x"
// keeps its own. A CR at the end goes, but blanks before the colon or after the value stay. Name
// and value are both empty unless the line is a field.
TEST(header_line_split, control_bytes_and_the_cut_follow_the_bytes_as_written) {
  struct split_case {
    std::string line;
    vorna_cgi_line_kind kind;
    const char* name;
    const char* value;
  };
  const std::vector<split_case> cases = {
      {"", VORNA_CGI_LINE_END, "", ""},
      {"\r", VORNA_CGI_LINE_END, "", ""},
      {"\x01\x02", VORNA_CGI_LINE_END, "", ""},
      {"Name: value\r", VORNA_CGI_LINE_FIELD, "Name", "value"},
      {"Name : value ", VORNA_CGI_LINE_FIELD, "Name ", "value "},
      {"Name:\t value:x", VORNA_CGI_LINE_FIELD, "Name", "value:x"},
      {"Name:", VORNA_CGI_LINE_EMPTY_VALUE, "", ""},
      {"Name:   \r", VORNA_CGI_LINE_EMPTY_VALUE, "", ""},
      {"x", VORNA_CGI_LINE_BAD, "", ""},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    std::string_view name, value;
    EXPECT_EQ(vorna_cgi_split_header_line(line, &name, &value), c.kind);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace

namespace {

// What of a script's body goes out under the length its head announced.
TEST(body_bound_table, a_body_keeps_to_the_length_its_head_announced) {
  // The entries of taken belong to those of pieces one by one, so a piece that is dropped whole
  // still has its 0.
  struct bound_case {
    const char* name;
    std::vector<std::string> lengths;  // the head's Content-Length lines
    std::vector<uint64_t> pieces;      // what the script writes
    std::vector<uint64_t> taken;       // what of each goes out
    bool short_body;
    const char* header_after;  // the head's length once the bound is set
  };
  // With a length of 5 and pieces of 3, 4 and 2 bytes, the first goes out whole, two bytes are
  // left for the second and none for the third. With a length of 10 only 7 bytes come, so the body
  // is short. A length that is refused leaves no bound, and the whole body passes.
  const std::vector<bound_case> cases = {
      {"no length: all of it", {}, {3, 4}, {3, 4}, false, "<none>"},
      {"past the length: dropped", {"5"}, {3, 4, 2}, {3, 2, 0}, false, "5"},
      {"short of the length", {"10"}, {3, 4}, {3, 4}, true, "10"},
      {"repeated lengths that agree", {"2", "2"}, {3}, {2}, false, "2"},
      {"lengths that disagree leave the head", {"2", "3"}, {3}, {3}, false, "<none>"},
      {"a length that is no number leaves the head", {"5x"}, {7}, {7}, false, "<none>"},
  };
  host_ref host = new_host();
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = new_trans(host.get());
    ASSERT_TRUE(trans);
    // The lengths go straight into the transaction as separate header lines, without the parser,
    // so that repeated and conflicting ones reach the bound as they are.
    for (const std::string& length : c.lengths) vorna_trans_add_response_header(trans.get(), "Content-Length", length.c_str());
    vorna_cgi_body_bound bound;
    vorna_cgi_body_bound_init(&bound, trans.get());
    // Setting up the bound also changes the response: agreeing lengths become a single header, and
    // unusable ones are removed, so that the client isn't told a length the body may not keep.
    EXPECT_EQ(response_header(trans.get(), "Content-Length"), c.header_after);
    std::vector<uint64_t> taken;
    for (uint64_t piece : c.pieces) taken.push_back(vorna_cgi_body_bound_take(&bound, piece));
    EXPECT_EQ(taken, c.taken);
    // Only a response whose head went out can be short.
    EXPECT_FALSE(vorna_cgi_body_bound_short(&bound, trans.get()));
    // Setting the field by hand marks the head as sent without producing any output.
    trans->head_sent = 1;
    EXPECT_EQ(vorna_cgi_body_bound_short(&bound, trans.get()), c.short_body);
  }
}

}  // namespace
