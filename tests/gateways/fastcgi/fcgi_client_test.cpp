// One request through the FastCGI client against an application played by
// the test on a Unix-domain socket: what goes out (BEGIN_REQUEST, PARAMS
// cut between pairs, STDIN in pieces), how the records that come back
// become the client's response, and the trace lines of a failed connect.
#include "gateways/fastcgi/fcgi_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateways/output_capture.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"
#include "gateways/fastcgi/fcgi_test_peer.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;

using gateway_test::capture;
using gateway_test::captured;

struct received_record {
  vorna_fcgi_header header;
  std::string content;
};

// Builds one record for request id 1. The encoder takes no padding, so the padding length is
// written into byte 6 of the header afterwards. Content "hel" with padding 5 gives 8 + 3 + 5 = 16
// bytes. The length field has 16 bits, so content must stay below 65536 bytes.
std::string record(uint8_t type, const std::string& content, uint8_t padding = 0) {
  uint8_t header[VORNA_FCGI_HEADER_SIZE];
  vorna_fcgi_header_encode(header, type, 1, uint16_t(content.size()));
  header[6] = padding;
  return std::string(reinterpret_cast<char*>(header), sizeof header) + content + std::string(padding, '\0');
}

std::string stdout_record(const std::string& content, uint8_t padding = 0) {
  return record(VORNA_FCGI_STDOUT, content, padding);
}

// Eight zero bytes are the full END_REQUEST body: application status 0 and protocol status
// "request complete".
std::string end_request() { return record(VORNA_FCGI_END_REQUEST, std::string(8, '\0')); }

// A FastCGI application played by the test: one connection at a time, every
// record of a request kept, the answer given written back, the connection
// closed.
class fake_application {
 public:
  // serve() runs on the peer's thread while the test calls answer() and received() from its own,
  // so the shared members are touched only under lock_.
  explicit fake_application(const std::string& path) : peer_(path, [this](int connection) { serve(connection); }) {}
  bool bound() const { return peer_.bound(); }

  // Set this before the request is run. The answer stays in place and is given to every later
  // request until it is replaced.
  void answer(const std::string& records) {
    std::lock_guard hold(lock_);
    answer_ = records;
  }
  std::vector<received_record> received() {
    std::lock_guard hold(lock_);
    return received_;
  }

 private:
  void serve(int connection) {
    std::vector<received_record> records;
    for (received_record r; vorna_test::read_record(connection, &r.header, &r.content);) {
      records.push_back(r);
      // The empty STDIN record ends a request. Reading on would block, because the client keeps
      // the connection open while it waits for the answer.
      if (r.header.type == VORNA_FCGI_STDIN && r.header.content_length == 0) break;
    }
    std::string reply;
    {
      std::lock_guard hold(lock_);
      // Stored before the reply is written, so a test whose run() has come back with the response
      // finds the complete request in received().
      received_ = records;
      reply = answer_;
    }
    (void)!write(connection, reply.data(), reply.size());
  }

  std::mutex lock_;
  std::string answer_;
  std::vector<received_record> received_;
  // Last: its thread ends before the members it uses.
  vorna_test::fcgi_test_peer peer_;
};

// Holds one host, one pool and one trace file per test. A test builds a transaction with
// request(), passes it to run(), and then looks at the transaction and at out_, where the captured
// response lands.
class fcgi_exchange : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    // The two ends may close at different moments, and writing to a socket whose other end is gone
    // would otherwise kill the whole test process.
    saved_pipe_ = signal(SIGPIPE, SIG_IGN);
    // The capture hook writes through this global pointer, so TearDown clears it before out_ goes
    // away with the fixture.
    capture = &out_;
    host_ = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
    pool_ = vorna::ref<vorna_fcgi_pool>::adopt(vorna_fcgi_pool_create(nullptr));
    trace_ = vorna::ref<vorna_file>::adopt(
        vorna_file_open(path("fastcgi.log").c_str(), VORNA_FILE_CREATE | VORNA_FILE_AT_END, VORNA_OBJECT_LOCKED));
    ASSERT_TRUE(host_ && pool_ && trace_);
    socket_path_ = path("app.sock");
    // The path is kept in a member so that the text handed over here stays valid for the whole
    // test.
    settings_ = vorna_test::fcgi_test_settings(trace_.get(), "", socket_path_.c_str());
    settings_.type = 1;
  }
  void TearDown() override {
    signal(SIGPIPE, saved_pipe_);
    capture = nullptr;
    pool_.reset();
    host_.reset();
    trace_.reset();
    scratch_folder_test::TearDown();
  }

  trans_ref request(const std::string& body = "") {
    // Clears what an earlier request left, since several tests run more than one through the same
    // fixture.
    out_ = captured{};
    // An empty body makes a GET with a null data pointer, any other body a POST. The result may be
    // null, and then no capture is attached.
    trans_ref trans = trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, body.empty() ? "GET" : "POST",
                                                                   "/cgi-bin/x.php?q=1",
                                                                   body.empty() ? nullptr : body.data(), body.size(),
                                                                   host_.get(), nullptr));
    if (trans) gateway_test::capture_output(trans.get());
    return trans;
  }

  // Passes no process parameters and no argument list: the settings name no program to start, only
  // the socket of an application that already runs. The result is 1 once a response was passed on
  // and 0 when the connect failed.
  int run(vorna_trans* trans) { return vorna_fcgi_run(trans, nullptr, pool_.get(), nullptr, &settings_, nullptr); }

  static std::string response_header(vorna_trans* trans, const char* name) {
    auto value = vorna::ref<vorna_string>::adopt(vorna_trans_response_header(trans, name));
    return value ? std::string(vorna_string_view(value.get())) : "<none>";
  }

  captured out_;
  vorna::ref<vorna_vhost> host_;
  vorna::ref<vorna_fcgi_pool> pool_;
  vorna::ref<vorna_file> trace_;
  std::string socket_path_;
  vorna_fcgi_settings settings_{};
  sighandler_t saved_pipe_ = SIG_DFL;
};

struct answer_case {
  const char* what;
  std::string records;
  int32_t status;
  std::string body;
  // A null header means that the case checks no response header, and value is then not read.
  const char* header;
  const char* value;
};

TEST_F(fcgi_exchange, answers_reach_the_client_as_their_records_say) {
  fake_application application(socket_path_);
  ASSERT_TRUE(application.bound());
  // In the second case the head ends inside the third record, so "bo" left over from it and "dy"
  // from the next make the body "body". A head without a Status line gives 200, except that a
  // Location on its own gives 302.
  const std::vector<answer_case> cases = {
      {"padding is dropped", stdout_record("Content-Type: text/plain\r\n\r\nhel", 5) + stdout_record("lo", 6) + end_request(),
       200, "hello", "Content-Type", "text/plain"},
      {"a head split over records",
       stdout_record("Sta") + stdout_record("tus: 201 Made\r\nX-A: 1\r") + stdout_record("\n\r\nbo") + stdout_record("dy") +
           end_request(),
       201, "body", "X-A", "1"},
      {"a first line that is no header is dropped, the rest is the body",
       stdout_record("no header here\nline two\n") + end_request(), 200, "line two\n", nullptr, nullptr},
      {"a local Location reaches the client", stdout_record("Location: /elsewhere\r\n\r\n") + end_request(), 302, "",
       "Location", "/elsewhere"},
      {"records of other types are skipped",
       record(11, "ignore me", 7) + stdout_record("Status: 404\r\n\r\nmissing") + end_request(), 404, "missing", nullptr,
       nullptr},
      {"an application that closes without END_REQUEST", stdout_record("X-B: 2\r\n\r\npart"), 200, "part", "X-B", "2"},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    application.answer(c.records);
    trans_ref trans = request();
    ASSERT_TRUE(trans);
    // The case without END_REQUEST also expects 1: the close of the connection ends the response
    // as an ordinary finish.
    EXPECT_EQ(run(trans.get()), 1);
    EXPECT_EQ(vorna_trans_status(trans.get()), c.status);
    EXPECT_TRUE(out_.head);
    EXPECT_EQ(out_.body, c.body);
    if (c.header) {
      EXPECT_EQ(response_header(trans.get(), c.header), c.value);
    }
  }
}

TEST_F(fcgi_exchange, standard_error_goes_to_the_trace_file) {
  fake_application application(socket_path_);
  ASSERT_TRUE(application.bound());
  // The output starts with its blank line, so the head is empty and "ok" is all body. The 3 bytes
  // of padding must not reach the trace file, which is compared as a whole.
  application.answer(record(VORNA_FCGI_STDERR, "PHP Warning: careful\n", 3) + stdout_record("\r\nok") + end_request());
  trans_ref trans = request();
  EXPECT_EQ(run(trans.get()), 1);
  EXPECT_EQ(out_.body, "ok");
  EXPECT_EQ(content("fastcgi.log"), "PHP Warning: careful\n");
}

// Decodes the pairs of a single record as "name=value". Values are cut to 40 characters, so has()
// can find a longer one only by its first 40. whole is true only if decoding stopped exactly at
// the end, so a pair cut off by the record's end makes it false, while an empty record counts as
// whole.
std::vector<std::string> pairs_of(const std::string& content, bool* whole) {
  std::vector<std::string> names;
  size_t offset = 0;
  vorna_fcgi_pair pair;
  while (vorna_fcgi_pair_decode(reinterpret_cast<const uint8_t*>(content.data()), content.size(), &offset, &pair))
    names.push_back(std::string(pair.name) + "=" + std::string(pair.value.substr(0, 40)));
  *whole = offset == content.size();
  return names;
}

bool has(const std::vector<std::string>& list, const std::string& entry) {
  for (const std::string& item : list)
    if (item == entry) return true;
  return false;
}

TEST_F(fcgi_exchange, requests_go_out_as_begin_params_and_stdin_records) {
  fake_application application(socket_path_);
  ASSERT_TRUE(application.bound());
  // The shortest complete answer, an empty head and no body, since this test looks only at what
  // was sent.
  application.answer(stdout_record("\r\n") + end_request());
  struct body_case {
    const char* what;
    uint32_t type;
    std::string body;
    size_t stdin_records;  // the empty one included
  };
  // 10000 bytes go out as 4096 + 4096 + 1808, and the closing empty record makes four.
  const body_case cases[] = {
      {"PHP style, no body: the empty STDIN record alone", 1, "", 1},
      {"parent paths, a body of 10000 bytes in pieces of 4096", VORNA_FCGI_TYPE_PARENT_PATHS, std::string(10000, 'b'),
       4},
  };
  for (const body_case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.type = c.type;
    trans_ref trans = request(c.body);
    // Large request headers make a parameter block of more than 64 KiB
    // (they come back in ALL_HTTP and ALL_RAW), no pair larger than a record.
    for (int i = 0; i < 3; ++i)
      vorna_trans_set_request_header(trans.get(), ("X-Big-" + std::to_string(i)).c_str(), std::string(15000, 'h').c_str());
    ASSERT_EQ(run(trans.get()), 1);
    std::vector<received_record> records = application.received();
    ASSERT_FALSE(records.empty());
    const std::string begin(records[0].content);
    EXPECT_EQ(records[0].header.type, VORNA_FCGI_BEGIN_REQUEST);
    EXPECT_EQ(records[0].header.request_id, 1);
    // The length 8 is given because the text contains zero bytes and would otherwise end at the
    // first. The first two bytes hold role 1, high byte first, and the third holds the flags,
    // where 0 means that the connection is not kept.
    EXPECT_EQ(begin, std::string("\0\1\0\0\0\0\0\0", 8)) << "responder, connection not kept";
    std::vector<std::string> parameters;
    size_t params_records = 0, stdin_records = 0;
    std::string stdin_bytes;
    for (const received_record& r : records) {
      if (r.header.type == VORNA_FCGI_PARAMS) {
        ++params_records;
        bool whole = false;
        for (const std::string& pair : pairs_of(r.content, &whole)) parameters.push_back(pair);
        EXPECT_TRUE(whole) << "a pair runs into the next PARAMS record";
      } else if (r.header.type == VORNA_FCGI_STDIN) {
        ++stdin_records;
        EXPECT_LE(r.content.size(), 4096u);
        stdin_bytes += r.content;
      }
    }
    // The three headers come to 45000 bytes and appear three times, on their own, in ALL_HTTP and
    // in ALL_RAW. That is about 135000 bytes, more than one record's 65535, while the largest
    // single pair of about 45000 still fits.
    EXPECT_GE(params_records, 3u) << "at least two records and the empty one";
    EXPECT_EQ(stdin_records, c.stdin_records);
    EXPECT_EQ(stdin_bytes, c.body);
    EXPECT_EQ(records.back().header.type, VORNA_FCGI_STDIN);
    EXPECT_EQ(records.back().header.content_length, 0);
    EXPECT_TRUE(has(parameters, "SCRIPT_NAME=/cgi-bin/x.php"));
    // Comparing two truth values also checks the other direction: for the type that is not PHP
    // style this PATH_INFO must be absent.
    EXPECT_EQ(has(parameters, "PATH_INFO=/cgi-bin/x.php"), c.type == 1) << "PHP style: PATH_INFO is SCRIPT_NAME";
    EXPECT_EQ(has(parameters, "X_VORNA_FCGI_PARENT_PATHS=on"), c.type != 1);
    EXPECT_TRUE(has(parameters, "QUERY_STRING=q=1"));
  }
}

TEST_F(fcgi_exchange, a_refused_connect_fails_the_request_and_is_traced) {
  struct trace_case {
    uint32_t level;
    bool uri;
  };
  for (const trace_case& c : {trace_case{1, true}, trace_case{2, false}}) {
    SCOPED_TRACE(c.level);
    settings_.debug_level = c.level;
    // A fresh application per level: the pool keeps the one it made.
    std::string missing = path("none-" + std::to_string(c.level) + ".sock");
    settings_.socket_path = missing.c_str();
    trans_ref trans = request();
    EXPECT_EQ(run(trans.get()), 0);
    // The client gets a 503 although run() reports failure, so the response is already set when
    // the caller sees the 0.
    EXPECT_EQ(vorna_trans_status(trans.get()), 503);
  }
  // Both passes write to the same trace file, so it is read once after the loop and the expected
  // lines are told apart by their text. The second pattern has connect() directly after the RUID
  // and so cannot match the line that carries the URI.
  std::string log = content("fastcgi.log");
  EXPECT_NE(log.find("\tRUID: 1\tURI: /cgi-bin/x.php\tconnect() = No such file or directory\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\tRUID: 1\tconnect() = No such file or directory\n"), std::string::npos) << log;
  EXPECT_NE(log.find("server_remote() = {pipe=\"" + path("none-2.sock") + "\"}"), std::string::npos) << log;
  EXPECT_EQ(log.find("none-1.sock"), std::string::npos) << "level 1 does not trace the set-up";
}

}  // namespace
