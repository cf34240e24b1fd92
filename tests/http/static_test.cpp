/*
 * Tests for serving static files, from the parsing of single ranges up to whole answers read from
 * a running server. The first tests call the range, Last-Modified and boundary functions directly
 * with made-up records. The fixture tests write files, start a site and compare raw bytes, often
 * sending a second request on the same connection to show where the first body ended. The last
 * group puts a stage that rewrites 'x' to 'y' in the output path, so the letters received tell
 * which way the bytes went. Hooks and bypasses are added before the site starts, and the counters
 * they share are reset for each run.
 */
#include "http/static.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "http/conn.h"
#include "http/filter.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/datetime.h"
#include "runtime/string.h"
#include "site.h"

namespace {

// Offsets are inclusive at both ends. Rows that expect a refusal leave them out, since they are
// not compared then.
struct range_case {
  const char* text;
  uint64_t size;
  bool valid;
  uint64_t start = 0, end = 0;
};

TEST(range_parse, forms_and_bounds) {
  // With 10 bytes the last offset is 9, so "5-100" is cut to 5-9 and "10-" starts too late. A
  // suffix counts from the end: "-3" gives 10 - 3 = 7 up to 9, and "-30" is held at 0 rather than
  // wrapping below it. 18446744073709551616 is 2 to the 64th, one more than a uint64_t holds, and
  // must be refused instead of wrapping to 0. An empty file has no offset to offer, so even "0-"
  // fails.
  const std::vector<range_case> cases = {
      {"0-0", 10, true, 0, 0},
      {"5-", 10, true, 5, 9},
      {"5-100", 10, true, 5, 9},
      {"-3", 10, true, 7, 9},
      {"-30", 10, true, 0, 9},
      {"9-9", 10, true, 9, 9},
      {"8-3", 10, false},
      {"x-4", 10, false},
      {"10-", 10, false},
      {"-0", 10, false},
      {"-", 10, false},
      {"", 10, false},
      {"3", 10, false},
      {"3-4x", 10, false},
      {"-3x", 10, false},
      {" 1-2", 10, false},
      {"0-18446744073709551616", 10, false},
      {"0-", 0, false},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is not an expected offset in any row, so an output left unwritten shows up as a mismatch.
    uint64_t start = 99, end = 99;
    EXPECT_EQ(vorna_http_range_parse(c.text, c.size, &start, &end), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

// The month counts from 0, as the rows below use it: 11 with day 31 is December. Fields not set
// here stay zero through the empty braces.
vorna_datetime_record record_of(int year, int month, int day, int hour, int minute, int second) {
  vorna_datetime_record r{};
  r.year = year;
  r.month = month;
  r.day = day;
  r.hour = hour;
  r.minute = minute;
  r.second = second;
  return r;
}

// created belongs to the host and requested to the transaction; together with the media type they
// are all that a row varies, so the expected text can be a constant.
struct boundary_case {
  const char* name;
  const char* media_type;
  bool with_host;
  vorna_datetime_record created, requested;
  const char* expected;
};

// Last-Modified is the later of the two stamps but never after the request:
// a change stamp can read ahead of the request clock near a second's end.
TEST(last_modified, later_stamp_but_never_after_the_request) {
  struct row {
    const char* name;
    time_t modified, changed, expected;
  };
  // A fixed request time keeps the rows independent of the clock. For "change ahead" the later
  // stamp is request + 1, which is past the request and so comes back as request itself.
  const time_t request = 1800000000;
  const row rows[] = {
      {"both before", request - 50, request - 80, request - 50},
      {"change later", request - 50, request - 10, request - 10},
      {"modified ahead", request + 86400, request - 10, request},
      {"change ahead", request - 50, request + 1, request},
      {"both ahead", request + 86400, request + 1, request},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto trans = vorna::ref<vorna_trans>::adopt(vorna_trans_create(nullptr, 0, nullptr, 0));
    ASSERT_TRUE(trans);
    ASSERT_EQ(vorna_datetime_record_from_time(&trans->request_time, &request, 0), 1);
    // The stamps are written straight into the transaction, so no file with such times has to
    // exist.
    trans->file_status.modification_time = r.modified;
    trans->file_status.change_time = r.changed;
    auto got = vorna::ref<vorna_datetime>::adopt(vorna_trans_last_modified(trans.get()));
    ASSERT_TRUE(got);
    int64_t seconds = 0;
    // Converting back to seconds lets the row compare one number instead of the separate fields of
    // a date.
    ASSERT_EQ(vorna_datetime_record_to_time(&got->record, &seconds), 1);
    EXPECT_EQ(seconds, int64_t(r.expected));
  }
}

TEST(range_boundary, from_media_type_and_times) {
  // The numbers were worked out in python3 with 32-bit wrapping.
  const std::vector<boundary_case> cases = {
      {"short type padded", "text/html", true, record_of(2020, 0, 2, 3, 4, 5), record_of(2024, 11, 31, 23, 59, 59),
       "text_html_________2c628_a6c5c000"},
      {"long type cut, no host", "application/vnd.openxmlformats", false, {}, record_of(1999, 5, 1, 0, 0, 0),
       "application_vnd___0_5db4"},
  };
  auto host = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
  auto other = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
  for (const boundary_case& c : cases) {
    SCOPED_TRACE(c.name);
    host->created = c.created;
    auto trans = vorna::ref<vorna_trans>::adopt(
        vorna_trans_create_internal(nullptr, 0, "GET", "/", nullptr, 0, c.with_host ? host.get() : other.get(), nullptr));
    ASSERT_TRUE(trans);
    // The transaction is created with a host in every row, and the row without one takes it away
    // afterwards.
    if (!c.with_host) trans->vhost = nullptr;
    trans->request_time = c.requested;
    char out[64];
    ASSERT_EQ(vorna_http_range_boundary(trans.get(), c.media_type, out), 1);
    EXPECT_STREQ(out, c.expected);
  }
}

// ---- Served over the loopback interface ------------------------------------------

// Host list 12: a file named shrinking* loses all but 3 bytes once it is
// open.
uint32_t shrink_after_open(vorna_trans* trans, void* extra) {
  auto* options = static_cast<vorna_static_options*>(extra);
  // Checking the path keeps the other files of the fixture whole, since this hook runs for their
  // requests too. By phase 1 the old length is already fixed for the answer, so cutting the file
  // here opens a gap between the length announced and the bytes available.
  if (options->phase == 1 && vorna_string_view(trans->path).starts_with("/shrinking")) {
    EXPECT_EQ(truncate(vorna_string_text(trans->file_path), 3), 0);
  }
  return VORNA_HOOK_CONTINUE;
}

// Gives each test its own running site with the same small files. The hook has to be in place
// before start, and a test may still add or change files afterwards because they are read when
// requested.
class static_site : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.server());
    site_.write_file("ten.txt", "0123456789");
    site_.write_file("twenty.txt", "abcdefghijklmnopqrst");
    site_.write_file("empty.txt", "");
    site_.write_file("shrinking.txt", "0123456789");
    // Begins with the same "012" as the small file, so both leave the same three bytes after the
    // cut, while the length announced runs to more than five blocks.
    site_.write_file("shrinking-large.txt", "012" + std::string(5 * VORNA_STATIC_BLOCK, 'x'));
    ASSERT_TRUE(vorna_vhost_add_hook(site_.host(), VORNA_HOST_HOOK_RANGE, VORNA_HOOK_PRIORITY_MIDDLE, shrink_after_open));
    ASSERT_TRUE(site_.start());
  }

  // Extra headers must be whole lines that end in CRLF, because the CRLF added after them closes
  // the request head. An empty string adds none. Asking for the connection to be closed gives the
  // exchange a definite end.
  std::string raw_get(const std::string& path, const std::string& headers) {
    return site_.exchange("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + headers + "\r\n");
  }

  site site_;
};

// A null body means that the body is not compared, as for the 416 rows.
struct curl_range_case {
  const char* range;
  const char* status;
  const char* content_range;
  const char* body;
};

TEST_F(static_site, single_ranges_with_curl) {
  const std::vector<curl_range_case> cases = {
      {"0-0", "HTTP/1.1 206 Partial Content", "bytes 0-0/10", "0"},
      {"5-", "HTTP/1.1 206 Partial Content", "bytes 5-9/10", "56789"},
      {"5-100", "HTTP/1.1 206 Partial Content", "bytes 5-9/10", "56789"},
      {"-3", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789"},
      {"-30", "HTTP/1.1 206 Partial Content", "bytes 0-9/10", "0123456789"},
      {"8-3", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */10", nullptr},
      {"10-", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */10", nullptr},
  };
  for (const curl_range_case& c : cases) {
    SCOPED_TRACE(c.range);
    // curl takes the range without its unit and puts "bytes=" in front itself. With -i the
    // response head comes along in the output, which the checks below need.
    std::string response = site_.curl(std::string("-s -i --raw -r ") + c.range, "/ten.txt");
    EXPECT_EQ(status_line(response), c.status);
    EXPECT_EQ(header_of(response, "Content-Range"), c.content_range);
    if (c.body) {
      EXPECT_EQ(body_of(response), c.body);
      // The length is that of the part sent, not of the file: "5-" announces 5 although the file
      // has 10 bytes.
      EXPECT_EQ(header_of(response, "Content-Length"), std::to_string(std::strlen(c.body)));
    }
  }
}

// Takes everything after "boundary=", whose length is the 9 added below, up to the end of the
// header value. Without that parameter, or without a Content-Type at all, the result is empty.
std::string boundary_of(const std::string& response) {
  std::string type = header_of(response, "Content-Type");
  size_t at = type.find("boundary=");
  return at == std::string::npos ? std::string() : type.substr(at + 9);
}

struct multipart_case {
  const char* name;
  const char* file;
  const char* range;
  std::vector<std::pair<const char*, const char*>> parts;  // Content-Range and bytes
};

TEST_F(static_site, several_ranges_make_a_multipart_body) {
  // The second row keeps one usable range, yet the answer is still multipart: the form follows
  // from the list in the request, not from how many parts remain. In the third row byte 1 is sent
  // twice, which is allowed because 2 + 2 bytes stay below the file's 10.
  const std::vector<multipart_case> cases = {
      {"two ranges", "/ten.txt", "bytes=0-1,4-5", {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
      {"an unparsable text is skipped", "/ten.txt", "bytes=0-1,zz", {{"bytes 0-1/10", "01"}}},
      {"overlap within the file", "/ten.txt", "bytes=0-1,1-2", {{"bytes 0-1/10", "01"}, {"bytes 1-2/10", "12"}}},
  };
  for (const multipart_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request does not ask for the connection to be closed, so a close seen here is the
    // server's own decision. It has to close, because without a Content-Length the end of the
    // connection marks the end of the body.
    site::answer got = site_.exchange_and_close(
        std::string("GET ") + c.file + " HTTP/1.1\r\nHost: a\r\nRange: " + c.range + "\r\n\r\n", 5000);
    EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(header_of(got.bytes, "Content-Length"), "(none)");
    EXPECT_EQ(header_of(got.bytes, "Connection"), "Close");
    EXPECT_TRUE(got.closed);
    std::string boundary = boundary_of(got.bytes);
    ASSERT_FALSE(boundary.empty());
    std::string expected;
    // Each part carries its own type, range and length, and the CRLF after its bytes belongs to
    // the next delimiter. The final delimiter has two more dashes. Comparing the whole text also
    // rules out stray bytes between parts.
    for (const auto& [content_range, bytes] : c.parts) {
      expected += "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: " + content_range +
                  "\r\nContent-Length: " + std::to_string(std::strlen(bytes)) + "\r\n\r\n" + bytes + "\r\n";
    }
    expected += "--" + boundary + "--\r\n";
    EXPECT_EQ(body_of(got.bytes), expected);
  }
}

struct whole_file_case {
  const char* name;
  std::string range;
};

// Ranges that would make a small request cost far more than the file are
// answered with the file itself.
TEST_F(static_site, range_amplification_gets_the_whole_file) {
  // Seventeen ranges of one byte each, from 0-0 to 16-16. They do not overlap and add up to 17 of
  // the file's 20 bytes, so it is their number alone that makes the server fall back.
  std::string seventeen = "bytes=0-0";
  for (int i = 1; i <= 16; ++i) seventeen += "," + std::to_string(i) + "-" + std::to_string(i);
  // The other two rows stay under the limit on number and exceed the size instead: 0-19 twice is
  // 40 bytes, and the suffix of 20 three times is 60, against a file of 20.
  const std::vector<whole_file_case> cases = {
      {"more than sixteen ranges", seventeen},
      {"overlapping ranges adding up to more than the file", "bytes=0-19,0-19"},
      {"many suffix ranges", "bytes=-20,-20,-20"},
  };
  for (const whole_file_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = raw_get("/twenty.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(response, "Content-Length"), "20");
    EXPECT_EQ(body_of(response), "abcdefghijklmnopqrst");
  }
}

TEST_F(static_site, unsatisfiable_texts_give_416) {
  // "x-4" is refused here because nothing usable is left, whereas an unparsable text beside a good
  // range is merely skipped. The Content-Range still tells the client the real size, 10.
  for (const char* range : {"bytes=x-4", "bytes=8-3", "bytes=10-"}) {
    SCOPED_TRACE(range);
    std::string response = raw_get("/ten.txt", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 416 Requested Range Not Satisfiable");
    EXPECT_EQ(header_of(response, "Content-Range"), "bytes */10");
  }
}

// Moves an HTTP date by a number of seconds, which may be negative. The steps run in order and
// stop at the first failure, and the text returned then does not parse as a date, so a row built
// from it is likely to show the mistake.
std::string shifted_date(const std::string& text, int seconds) {
  auto date = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  char out[VORNA_DATETIME_HTTP_SIZE] = {};
  if (!vorna_datetime_parse(date.get(), text.c_str()) || !vorna_datetime_add_seconds(date.get(), seconds) ||
      !vorna_datetime_format(date.get(), out, VORNA_DATETIME_STYLE_HTTP))
    return "(bad date)";
  return out;
}

struct conditional_case {
  const char* name;
  std::string headers;
  const char* status;
};

TEST_F(static_site, conditional_requests) {
  // The dates in the table are derived from what the server itself reports, so the test does not
  // depend on when the file was written. If the header were absent, header_of would give "(none)"
  // and the rows would be meaningless, hence the assertion.
  std::string first = raw_get("/ten.txt", "");
  std::string modified = header_of(first, "Last-Modified");
  ASSERT_NE(modified, "(none)");
  // One second is the smallest step an HTTP date can express, so this checks the comparison right
  // at its edge.
  std::string earlier = shifted_date(modified, -1);
  // The file's date is equal to modified. For If-Modified-Since an equal date means unchanged and
  // gives 304, while a second earlier makes the file newer and gives 200. If-Unmodified-Since
  // turns this round: the equal date passes and the earlier one fails with 412. If-Range keeps the
  // range for the equal date only; otherwise the whole file is sent with 200, not an error.
  const std::vector<conditional_case> cases = {
      {"modified since the same date", "If-Modified-Since: " + modified + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"modified since a second earlier", "If-Modified-Since: " + earlier + "\r\n", "HTTP/1.1 200 OK"},
      {"modified since a date that does not parse", "If-Modified-Since: yesterday\r\n", "HTTP/1.1 200 OK"},
      {"unmodified since a second earlier", "If-Unmodified-Since: " + earlier + "\r\n",
       "HTTP/1.1 412 Precondition Failed"},
      {"unmodified since the same date", "If-Unmodified-Since: " + modified + "\r\n", "HTTP/1.1 200 OK"},
      {"if-range of another date drops the range", "Range: bytes=0-0\r\nIf-Range: " + earlier + "\r\n",
       "HTTP/1.1 200 OK"},
      {"if-range of the same date keeps it", "Range: bytes=0-0\r\nIf-Range: " + modified + "\r\n",
       "HTTP/1.1 206 Partial Content"},
      // No entity tag is ever sent, so one the client holds names another
      // copy: its resumed download must not get this file's bytes.
      {"if-range with an entity tag sends the whole file", "Range: bytes=0-0\r\nIf-Range: \"tag\"\r\n",
       "HTTP/1.1 200 OK"},
      {"if-range with a weak tag sends the whole file", "Range: bytes=0-0\r\nIf-Range: W/\"tag\"\r\n",
       "HTTP/1.1 200 OK"},
      {"if-range that is no date sends the whole file", "Range: bytes=0-0\r\nIf-Range: yesterday\r\n",
       "HTTP/1.1 200 OK"},
      // If-None-Match decides alone: with no tag of ours it never matches.
      {"none-match with modified-since of the same date", "If-None-Match: \"tag\"\r\nIf-Modified-Since: " +
       modified + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const conditional_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(raw_get("/ten.txt", c.headers)), c.status);
  }
  // curl turns -z into an If-Modified-Since header. The date contains spaces, so it is quoted to
  // stay one argument.
  std::string with_curl = site_.curl("-s -i -z '" + modified + "'", "/ten.txt");
  EXPECT_EQ(status_line(with_curl), "HTTP/1.1 304 Not Modified");
}

TEST_F(static_site, head_and_other_methods) {
  // -I makes curl send HEAD. The length must be that of the file a GET would send, although no
  // body follows.
  std::string head = site_.curl("-s -I", "/ten.txt");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_of(head, "Content-Length"), "10");
  EXPECT_EQ(header_of(head, "Content-Type"), "text/plain");
  EXPECT_EQ(body_of(head), "");

  std::string options = site_.exchange("OPTIONS /ten.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(options), "HTTP/1.1 204 No Content");
  EXPECT_EQ(header_of(options, "Allow"), "OPTIONS, HEAD, GET");
  std::string put = site_.exchange("PUT /ten.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(put), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(header_of(put, "Allow"), "OPTIONS, HEAD, GET");
}

// Builds text whose lines all differ, so a block that is repeated, missing or out of place changes
// the comparison. The result can run past size because whole lines are added: a size of 3 gives
// "0\n1\n", 4 bytes. Callers that need an exact length cut it.
std::string numbered_lines(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST_F(static_site, whole_files_of_every_size) {
  // A little more than three blocks, so the file cannot be sent correctly by a single read of one
  // block.
  std::string large = numbered_lines(3 * VORNA_STATIC_BLOCK + 1234);
  site_.write_file("large.txt", large);
  struct whole_case {
    const char* path;
    std::string body;
  };
  for (const whole_case& c : std::vector<whole_case>{{"/large.txt", large}, {"/empty.txt", ""}, {"/ten.txt", "0123456789"}}) {
    SCOPED_TRACE(c.path);
    std::string response = raw_get(c.path, "");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(response, "Content-Length"), std::to_string(c.body.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print the whole file.
    EXPECT_TRUE(body_of(response) == c.body);
  }
  // Without -i curl prints the body alone, so the output can be compared with the file directly.
  std::string old = site_.curl("-s --http1.0", "/large.txt");
  EXPECT_TRUE(old == large);
}

TEST_F(static_site, future_modification_time_reports_the_request_time) {
  std::string path = site_.root() + "/ten.txt";
  // The first entry is the access time and the second the modification time, both one day (86400
  // seconds) ahead. The change stamp cannot be set this way and stays at the present, so only the
  // modification time lies in the future.
  timespec times[2] = {{time(nullptr) + 86400, 0}, {time(nullptr) + 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::string response = raw_get("/ten.txt", "");
  // Date stands for the moment of the answer, so equality shows that the future stamp was held at
  // the request time.
  EXPECT_EQ(header_of(response, "Last-Modified"), header_of(response, "Date"));
}

// The length was announced before the file shrank: the body falls short,
// and only the end of the connection tells the client so.
TEST_F(static_site, file_shrinking_while_sent_closes_the_connection) {
  for (const char* path : {"/shrinking.txt", "/shrinking-large.txt"}) {
    SCOPED_TRACE(path);
    // The size has to be read before the request, because serving the file cuts it down to 3
    // bytes.
    uint64_t announced = std::filesystem::file_size(site_.root() + path);
    // A second request is sent along on purpose. Had the server kept the connection, its answer
    // would have been taken for the missing bytes of the first body; the body must therefore be
    // exactly "012" and then end.
    site::answer got = site_.exchange_and_close(
        std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\nGET /ten.txt HTTP/1.1\r\nHost: a\r\n\r\n", 5000);
    EXPECT_EQ(header_of(got.bytes, "Content-Length"), std::to_string(announced));
    EXPECT_EQ(body_of(got.bytes), "012");
    EXPECT_TRUE(got.closed);
  }
}

// A small file is read straight behind its head when both fit the
// connection's holding area, and takes the way through a buffer when they
// do not; either way, on a kept connection, the client gets the file's bytes
// and the next answer right after them.
TEST_F(static_site, small_files_around_the_holding_area_end_where_their_length_says) {
  struct size_case {
    const char* name;
    uint64_t size;
  };
  // The two middle rows sit on either side of the point where head and file together fill the
  // area: 400 bytes left over are meant to hold the head, 40 are too few for it. The last two
  // check the capacity itself and one byte beyond.
  const std::vector<size_case> cases = {
      {"one byte", 1},
      {"a page", 4096},
      {"fits beside the head", VORNA_CONN_HELD_CAPACITY - 400},
      {"the head no longer fits beside it", VORNA_CONN_HELD_CAPACITY - 40},
      {"as large as the area", VORNA_CONN_HELD_CAPACITY},
      {"one byte more", VORNA_CONN_HELD_CAPACITY + 1},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut to the exact size, because the generator stops at a line end and may overshoot.
    const std::string file = numbered_lines(c.size).substr(0, c.size);
    // The same name is rewritten for each row while the site keeps running, so every answer must
    // show the current size and not that of the row before.
    site_.write_file("sized.txt", file);
    site::answer got = site_.exchange_and_close(
        "GET /sized.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /ten.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 5000);
    EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(got.bytes, "Content-Length"), std::to_string(c.size));
    std::string rest = body_of(got.bytes);
    EXPECT_TRUE(rest.compare(0, file.size(), file) == 0) << "body differs";
    // The search starts at the first offset after the file, and the match must lie right there. A
    // body one byte too long or too short would move the second status line.
    EXPECT_EQ(rest.find("HTTP/1.1 200 OK\r\n", file.size()), file.size()) << "the second answer does not follow";
    EXPECT_TRUE(rest.ends_with("0123456789"));
  }
}

// An empty range pointer sends no Range header. The offsets in parts are inclusive, as in
// Content-Range.
struct large_range_case {
  const char* name;
  const char* range;  // null: none
  const char* status;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // inclusive offsets
};

// Bodies larger than what leaves with the head in one write go to the
// socket straight from the file; the client must see the same bytes in the
// same places as for small ones.
TEST_F(static_site, large_files_whole_and_in_ranges_over_one_connection) {
  const std::string large = numbered_lines(4 * VORNA_STATIC_BLOCK + 77);
  site_.write_file("large.txt", large);
  // Offsets count from 0, so the last byte is one below the size. The tail row likewise starts at
  // size - 70000 to cover exactly 70000 bytes.
  const uint64_t last = large.size() - 1;
  const std::vector<large_range_case> cases = {
      {"whole", nullptr, "HTTP/1.1 200 OK", {{0, last}}},
      {"middle", "bytes=40000-99999", "HTTP/1.1 206 Partial Content", {{40000, 99999}}},
      {"tail", "bytes=-70000", "HTTP/1.1 206 Partial Content", {{large.size() - 70000, last}}},
      {"two large parts", "bytes=0-29999,50000-89999", "HTTP/1.1 206 Partial Content", {{0, 29999}, {50000, 89999}}},
  };
  for (const large_range_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string range = c.range ? std::string("Range: ") + c.range + "\r\n" : std::string();
    // A second request behind the first shows that the body ended where
    // its framing said.
    std::string request = "GET /large.txt HTTP/1.1\r\nHost: a\r\n" + range + "\r\n";
    site::answer got = site_.exchange_and_close(request + "GET /ten.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 5000);
    EXPECT_EQ(status_line(got.bytes), c.status);
    // One part means a plain body with a Content-Length, after which the connection stays usable
    // and the second answer must follow.
    if (c.parts.size() == 1) {
      auto [start, end] = c.parts[0];
      // Both ends count, hence the + 1: 40000-99999 is 60000 bytes.
      std::string expected = large.substr(start, end - start + 1);
      EXPECT_EQ(header_of(got.bytes, "Content-Length"), std::to_string(expected.size()));
      std::string body = body_of(got.bytes);
      EXPECT_TRUE(body.compare(0, expected.size(), expected) == 0) << "body differs";
      // The start is limited to the body's length because substr throws when it lies beyond the
      // end; a short body then fails the check instead of ending the test with an exception.
      EXPECT_EQ(body.substr(std::min(body.size(), expected.size())).find("HTTP/1.1 200 OK"), 0u);
      EXPECT_TRUE(body.ends_with("0123456789"));
      continue;
    }
    std::string boundary = boundary_of(got.bytes);
    std::string expected;
    // Several parts are framed by the boundary alone, and the expected text has nothing after the
    // closing delimiter. The second request therefore must stay unanswered here, unlike in the
    // branch above.
    for (auto [start, end] : c.parts) {
      expected += "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes " + std::to_string(start) +
                  "-" + std::to_string(end) + "/" + std::to_string(large.size()) +
                  "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n" +
                  large.substr(start, end - start + 1) + "\r\n";
    }
    expected += "--" + boundary + "--\r\n";
    EXPECT_TRUE(body_of(got.bytes) == expected) << "multipart body differs";
  }
}

// A filter stage that changes every byte it sees: 'x' becomes 'y'.
uint32_t x_to_y(vorna_trans*, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  vorna_filter_buffer* input = chain->stage_input;
  // A buffer without data, an empty one and the end-of-body marker are handed on as they came. The
  // marker is a special value in the length field and not a count of bytes, so copying that many
  // would read far outside the data.
  if (!input->data || input->length == 0 || input->length == VORNA_FILTER_END_OF_BODY) {
    vorna_filter_buffer_set(chain->stage_output, input->data, input->length);
    vorna_filter_buffer_consume(input);
    return VORNA_HOOK_CONTINUE;
  }
  // Static storage keeps the changed bytes in place after the function returns, and thread_local
  // gives each thread its own string, so stages running at once do not overwrite each other. The
  // next call on the same thread reuses it.
  static thread_local std::string changed;
  changed.assign(input->data, input->length);
  for (char& c : changed) c = c == 'x' ? 'y' : c;
  // One letter replaces one letter, so the length is unchanged and a Content-Length announced
  // earlier stays right.
  vorna_filter_buffer_set(chain->stage_output, changed.data(), input->length);
  // Marks the input as taken, on this path as on the one above.
  vorna_filter_buffer_consume(input);
  return VORNA_HOOK_CONTINUE;
}

// Selects which of the two hook lists the rewriting stage joins; the expected body is the same for
// both.
struct filtered_case {
  const char* name;
  bool on_host;  // the host's filter list, else the server's output list
};

// With a module's stage in the chain, every byte of a large file still
// passes it.
TEST(static_filtered, every_byte_of_a_large_file_passes_a_filter_stage) {
  // Each round builds a new site, so the stage of the first round is not present in the second.
  for (const filtered_case& c : {filtered_case{"host filter list", true}, filtered_case{"server output list", false}}) {
    SCOPED_TRACE(c.name);
    site filtered;
    ASSERT_TRUE(filtered.server());
    // Nothing but 'x' goes in, so a single 'x' in the body received betrays a byte that missed the
    // stage.
    filtered.write_file("large.txt", std::string(3 * VORNA_STATIC_BLOCK, 'x'));
    if (c.on_host) {
      ASSERT_TRUE(vorna_vhost_add_hook(filtered.host(), VORNA_HOST_HOOK_FILTER, VORNA_HOOK_PRIORITY_MIDDLE, x_to_y));
    } else {
      ASSERT_TRUE(vorna_server_add_hook(filtered.server(), VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST, x_to_y));
    }
    ASSERT_TRUE(filtered.start());
    std::string response = filtered.exchange("GET /large.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(body_of(response) == std::string(3 * VORNA_STATIC_BLOCK, 'y')) << "bytes skipped the stage";
  }
}

// Total of the bytes reported as having gone around a stage. It is atomic because the server's
// side adds to it while the test reads it, and global because the callbacks are plain functions
// without room for a context.
std::atomic<uint64_t> counted_around{0};
// The two fixed answers to whether a transaction's bytes may go around the stage: 1 lets them, 0
// keeps them in.
int passes_always(vorna_trans*) { return 1; }
int passes_never(vorna_trans*) { return 0; }
void count_around(vorna_trans*, uint64_t length) { counted_around += length; }

// A stage that declares it would pass a transaction's bytes unchanged lets
// a large file go from the file to the socket without it (the stage here
// would change them, which shows where they went) and hears how many went
// around it; one that says it would not sees every byte.
TEST(static_filtered, a_stage_that_steps_aside_lets_file_bodies_go_straight_to_the_socket) {
  for (bool aside : {true, false}) {
    SCOPED_TRACE(aside ? "steps aside" : "stays");
    site filtered;
    ASSERT_TRUE(filtered.server());
    filtered.write_file("large.txt", std::string(3 * VORNA_STATIC_BLOCK, 'x'));
    ASSERT_TRUE(vorna_server_add_hook(filtered.server(), VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST, x_to_y));
    // Names the stage it speaks for, then the function that decides, then the one told how many
    // bytes went around. The stage is the same function that was added as a hook just above.
    const vorna_stage_bypass bypass{x_to_y, aside ? passes_always : passes_never, count_around};
    ASSERT_EQ(vorna_server_add_stage_bypass(filtered.server(), &bypass), 1);
    // The counter outlives each round, so without this the second one would start from the bytes
    // of the first.
    counted_around = 0;
    ASSERT_TRUE(filtered.start());
    std::string response = filtered.exchange("GET /large.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    // An unchanged 'x' proves that the bytes went around the stage and 'y' that they went through
    // it; the counter must agree, with three blocks in one case and 0 in the other.
    EXPECT_TRUE(body_of(response) == std::string(3 * VORNA_STATIC_BLOCK, aside ? 'x' : 'y'));
    EXPECT_EQ(counted_around.load(), aside ? 3u * VORNA_STATIC_BLOCK : 0u);
  }
}

// The transaction host list 11 chose the stage to work on, as compression
// chooses in that list; its bypass answers for that one alone.
std::atomic<vorna_trans*> stage_chosen_for{nullptr};
uint32_t choose_stage_for_stay(vorna_trans* trans, void*) {
  // Set for every response: a later transaction may sit where an earlier one did.
  stage_chosen_for = vorna_string_view(trans->path) == "/stay.txt" ? trans : nullptr;
  return VORNA_HOOK_CONTINUE;
}
// The pointer serves as an identity only and is not followed. With null stored, as for any path
// but /stay.txt, every transaction differs from it and is let around.
int passes_unless_chosen(vorna_trans* trans) { return trans != stage_chosen_for.load() ? 1 : 0; }

// What a stage answers holds for one response, from its head on: on one
// connection the response the stage was chosen for in host list 11 passes
// through it, the next one goes around it.
TEST(static_filtered, a_stage_chosen_in_host_list_11_sees_that_response_alone) {
  site filtered;
  ASSERT_TRUE(filtered.server());
  // Both files have the same content, so a difference between the two bodies can come only from
  // the way they took.
  filtered.write_file("stay.txt", std::string(100, 'x'));
  filtered.write_file("go.txt", std::string(100, 'x'));
  ASSERT_TRUE(vorna_server_add_hook(filtered.server(), VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST, x_to_y));
  const vorna_stage_bypass bypass{x_to_y, passes_unless_chosen, count_around};
  ASSERT_EQ(vorna_server_add_stage_bypass(filtered.server(), &bypass), 1);
  ASSERT_TRUE(vorna_vhost_add_hook(filtered.host(), VORNA_HOST_HOOK_PREHEADERS, VORNA_HOOK_PRIORITY_MIDDLE,
                                   choose_stage_for_stay));
  counted_around = 0;
  // Starts with no transaction chosen; the hook sets it anew when each response reaches host list
  // 11.
  stage_chosen_for = nullptr;
  ASSERT_TRUE(filtered.start());
  std::string response = filtered.exchange("GET /stay.txt HTTP/1.1\r\nHost: a\r\n\r\n"
                                           "GET /go.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // body_of removes the first head only, so this string holds the first body with the whole second
  // answer behind it.
  std::string first = body_of(response);
  EXPECT_EQ(first.substr(0, 100), std::string(100, 'y'));
  size_t second = first.find("HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(second, 100u) << "the second answer does not follow the first body";
  EXPECT_EQ(body_of(first.substr(second)), std::string(100, 'x'));
  // Only the 100 bytes of /go.txt are counted. 200 would mean that the first body had been let
  // around as well.
  EXPECT_EQ(counted_around.load(), 100u);
}

// What the host's log list saw of the GET on the connection.
std::atomic<uint64_t> logged_all{0};
std::atomic<uint64_t> logged_body{0};

// Takes both totals at logging time. The second argument selects what is counted: 0 gives head and
// body together, 1 the body alone, as the checks in the test below rely on.
uint32_t note_bytes_sent(vorna_trans* trans, void*) {
  // The HEAD request that follows on the same connection is logged too, and without this test its
  // numbers would replace those of the GET.
  if (trans->method != VORNA_METHOD_GET) return VORNA_HOOK_CONTINUE;
  uint64_t all = 0, body = 0;
  vorna_trans_bytes_sent(trans, 0, &all);
  vorna_trans_bytes_sent(trans, 1, &body);
  logged_all = all;
  logged_body = body;
  return VORNA_HOOK_CONTINUE;
}

// Small bodies take the same way: around a stage that steps aside they
// leave unchanged and are counted, and the response still ends where its
// length says (the second answer on the connection follows it at once); a
// stage that stays sees every byte. The head goes around it as well,
// unchanged, and counts as the head: the stage hears of the body alone.
TEST(static_filtered, a_stage_that_steps_aside_lets_small_bodies_go_around_it_too) {
  // Runs the same exchange both ways, so the expected letters, counter and header differ only by
  // whether the stage steps aside.
  for (bool aside : {true, false}) {
    SCOPED_TRACE(aside ? "steps aside" : "stays");
    site filtered;
    ASSERT_TRUE(filtered.server());
    filtered.write_file("small.txt", std::string(100, 'x'));
    ASSERT_TRUE(vorna_server_add_hook(filtered.server(), VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST, x_to_y));
    const vorna_stage_bypass bypass{x_to_y, aside ? passes_always : passes_never, count_around};
    ASSERT_EQ(vorna_server_add_stage_bypass(filtered.server(), &bypass), 1);
    ASSERT_TRUE(vorna_vhost_add_hook(filtered.host(), VORNA_HOST_HOOK_LOG, VORNA_HOOK_PRIORITY_MIDDLE, note_bytes_sent));
    counted_around = 0;
    logged_all = logged_body = 0;
    ASSERT_TRUE(filtered.start());
    const std::string request = "GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\n";
    // HEAD comes second because its answer has no body: whatever follows the first 100 bytes is
    // then a head alone, and its place shows where the first body ended.
    std::string response = filtered.exchange(request + "HEAD /small.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string body(100, aside ? 'x' : 'y');
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(response, "Content-Length"), "100");
    std::string rest = body_of(response);
    EXPECT_EQ(rest.substr(0, 100), body);
    EXPECT_EQ(rest.find("HTTP/1.1 200 OK\r\n"), 100u) << "the second answer does not follow the body";
    EXPECT_EQ(counted_around.load(), aside ? 100u : 0u);
    // The head goes through a stage that stays, so the 'x' in "text" turns into 'y' as well. The
    // status line and the Content-Length line contain no lowercase 'x' and can be checked in both
    // rounds.
    EXPECT_EQ(header_of(response, "Content-Type"), aside ? "text/plain" : "teyt/plain");
    EXPECT_EQ(logged_body.load(), 100u);
    // The response without rest is the length of the first head, and the 100 bytes of the body are
    // added to it. The second head lies inside rest and is therefore left out of the sum.
    EXPECT_EQ(logged_all.load(), response.size() - rest.size() + 100);
  }
}

}  // namespace
