/*
 * Checks a buffered stream that reads lines and raw bytes from an upstream and writes to it. Each
 * test holds both ends of a local socket pair: it sends bytes or hangs up on one end, then calls
 * the stream on the other and looks at the result, the error code and often the buffer's counters.
 * Line reads fill the buffer, and later reads must take what is left there before they touch the
 * socket. Failures are told by the return value together with the last error, which has to be read
 * before another call can change it.
 */
#include "gateways/client/clientstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/socket.h"

namespace {

// A stream over one end of a socket pair; the test plays the upstream on
// the other end.
class clientstream_test : public testing::Test {
 protected:
  void SetUp() override {
    vorna_time_init();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer_ = ends[1];
    socket_ = vorna_socket_new(VORNA_OBJECT_UNTRACKED);
    ASSERT_TRUE(socket_);
    // The first end goes to the stream's socket record by hand in place of a connect; the second
    // stays with the test as the upstream.
    socket_->record.descriptor = ends[0];
    socket_->record.unix_domain = 1;
    stream_ = vorna_clientstream_create(nullptr, VORNA_OBJECT_UNTRACKED, socket_, size_);
    ASSERT_TRUE(stream_);
  }
  // The table of lines also calls this directly, to get a new stream for each case. SetUp then
  // sets the peer, socket and stream again.
  void TearDown() override {
    vorna_drop(stream_);
    vorna_drop(socket_);
    if (peer_ >= 0) close(peer_);
  }

  // Nobody reads while this writes, so the bytes must fit into the socket's buffer or the call
  // would block.
  void send(const std::string& bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void hang_up() {
    close(peer_);
    // The mark keeps TearDown from closing the same descriptor a second time, when its number may
    // already belong to something else.
    peer_ = -1;
  }
  // This reads past the stream, straight from its descriptor, and so shows only what the stream
  // has not taken yet. It doesn't wait; an empty socket gives an empty string.
  std::string pending_in_socket() {
    char buffer[64];
    ssize_t n = recv(socket_->record.descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  uint32_t size_ = 0;
  int peer_ = -1;
  vorna_socket* socket_ = nullptr;
  vorna_clientstream* stream_ = nullptr;
};

TEST_F(clientstream_test, the_default_buffer_holds_4094_bytes_of_one_line) {
  send(std::string(5000, 'a'));
  char* line = nullptr;
  // The 5000 bytes hold no LF, so the buffer fills up before a line is found. That is ENOSPC, a
  // different error from the EPIPE of a peer that is gone.
  EXPECT_EQ(vorna_clientstream_read_line(stream_, &line, 1, 2000), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOSPC));
  EXPECT_EQ(stream_->filled, 4094u);
  EXPECT_EQ(stream_->limit, 4095u);
}

TEST_F(clientstream_test, lines_end_where_their_rules_say) {
  struct line_case {
    const char* what;
    std::string sent;
    int any_lf;
    std::vector<std::string> lines;  // the lines read, in order, before the read that fails
    uint32_t error;                  // of that failing read
  };
  // With any_lf at 0, a line that isn't empty is complete only when one more byte has come after
  // its LF, so "Name: v\r\n" needs the X behind it. An empty line is taken at once. The case with
  // the NUL gives its length of 6 explicitly, because the literal would otherwise end at the NUL;
  // the 4100 bytes after it overfill the buffer.
  const line_case cases[] = {
      {"an empty line comes at once", "\r\n", 0, {""}, EPIPE},
      {"a line waits for a byte after its LF", "HTTP/1.1 200 OK\r\n", 0, {}, EPIPE},
      {"with that byte it is taken", "Name: v\r\nX", 0, {"Name: v"}, EPIPE},
      {"any LF ends a line when asked", "HTTP/1.1 200 OK\r\n", 1, {"HTTP/1.1 200 OK"}, EPIPE},
      {"a bare LF ends a line too", "a\nb\n\n", 1, {"a", "b", ""}, EPIPE},
      {"only the CR right before the LF goes", "a\rb\r\r\n", 1, {"a\rb\r"}, EPIPE},
      {"a NUL hides the LF behind it", std::string("ab\0c\r\n", 6) + std::string(4100, 'x'), 1, {}, ENOSPC},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    send(c.sent);
    // Bytes already sent stay readable after the hang-up. Once they are used up, the next read
    // sees the end at once and doesn't wait for its time-out.
    hang_up();
    for (const std::string& expected : c.lines) {
      char* line = nullptr;
      ASSERT_EQ(vorna_clientstream_read_line(stream_, &line, c.any_lf, 2000), 1);
      EXPECT_EQ(std::string(line), expected);
    }
    char* line = nullptr;
    EXPECT_EQ(vorna_clientstream_read_line(stream_, &line, c.any_lf, 2000), 0);
    EXPECT_EQ(vorna_error_get(), c.error);
  }
}

TEST_F(clientstream_test, reads_take_buffered_bytes_first_and_return_short_counts) {
  send("HTTP/1.1 200 OK\r\n\r\nbody");
  char* line = nullptr;
  ASSERT_EQ(vorna_clientstream_read_line(stream_, &line, 1, 2000), 1);
  ASSERT_EQ(vorna_clientstream_read_line(stream_, &line, 1, 2000), 1);
  // Four body bytes sit in the buffer: reading them touches no socket.
  char out[16] = {};
  EXPECT_EQ(vorna_clientstream_read(stream_, out, 2, 2000), 2);
  EXPECT_EQ(std::string(out, 2), "bo");
  EXPECT_EQ(vorna_clientstream_read(stream_, out, 2, 2000), 2);
  EXPECT_EQ(std::string(out, 2), "dy");
  // Once the last buffered byte is taken, both counters return to 0, so the next refill can use
  // the whole buffer.
  EXPECT_EQ(stream_->filled, 0u);
  EXPECT_EQ(stream_->position, 0u);
  // Some bytes and then nothing waiting: the short count, at once.
  send("12345");
  int64_t start = vorna_time_elapsed_ms();
  // Five bytes are waiting and sixteen are asked for. The call must return the five and not spend
  // its 30 seconds waiting for more.
  EXPECT_EQ(vorna_clientstream_read(stream_, out, sizeof out, 30000), 5);
  EXPECT_LT(vorna_time_elapsed_ms() - start, 5000);
  // Nothing at all: the peer is taken for gone.
  hang_up();
  EXPECT_EQ(vorna_clientstream_read(stream_, out, sizeof out, 2000), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
}

TEST_F(clientstream_test, a_silent_peer_reads_as_gone_after_the_time_out) {
  char out[4];
  // The peer is still connected here, yet the error is the same EPIPE as after a hang-up, so
  // callers can't tell the two apart by the code.
  EXPECT_EQ(vorna_clientstream_read(stream_, out, sizeof out, 1000), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
  char* line = nullptr;
  EXPECT_EQ(vorna_clientstream_read_line(stream_, &line, 1, 1000), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
}

TEST_F(clientstream_test, bytewise_refills_leave_what_follows_the_answer_in_the_socket) {
  // This must come before the first read: an ordinary refill could take the TLS bytes into the
  // buffer along with the head, and whoever reads the socket next would miss them.
  vorna_clientstream_set_bytewise(stream_);
  send("HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\n\r\nTLS bytes");
  char* line = nullptr;
  for (const char* expected : {"HTTP/1.0 200 Connection established", "Proxy-Agent: x", ""}) {
    // Only the status line is read with any_lf. The field line waits for one byte more, which is
    // the CR of the empty line and still part of the head. The empty line needs no further byte,
    // so nothing behind it is touched.
    ASSERT_EQ(vorna_clientstream_read_line(stream_, &line, std::string(expected).rfind("HTTP", 0) == 0, 2000), 1);
    EXPECT_EQ(std::string(line), expected);
  }
  EXPECT_EQ(vorna_clientstream_unread(stream_), 0u);
  EXPECT_EQ(pending_in_socket(), "TLS bytes");
}

TEST_F(clientstream_test, compacting_keeps_the_unread_bytes_and_restarts_the_counters) {
  send("line\r\nrest");
  char* line = nullptr;
  ASSERT_EQ(vorna_clientstream_read_line(stream_, &line, 1, 2000), 1);
  // The counter tells what came from the socket, not what was handed out: 6 bytes of the line and
  // 4 still unread make 10.
  EXPECT_EQ(vorna_clientstream_bytes_read(stream_), 10u);
  vorna_clientstream_compact(stream_);
  EXPECT_EQ(vorna_clientstream_bytes_read(stream_), 0u);
  EXPECT_EQ(std::string(stream_->buffer), "rest");
  EXPECT_EQ(vorna_clientstream_write(stream_, "GET / HTTP/1.1\r\n\r\n", 18), 1);
  EXPECT_EQ(vorna_clientstream_bytes_written(stream_), 18u);
  // A null stream reads as the largest 64-bit value, which can't be mistaken for a count of 0.
  EXPECT_EQ(vorna_clientstream_bytes_read(nullptr), ~uint64_t(0));
}

TEST_F(clientstream_test, writes_to_a_gone_peer_fail_and_a_null_stream_is_refused) {
  hang_up();
  std::string big(1 << 20, 'x');
  // With default signal handling, a SIGPIPE would end the test program here, so the write has to
  // report the lost peer as an error instead.
  EXPECT_EQ(vorna_clientstream_write(stream_, big.data(), big.size()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
  char* line = nullptr;
  char out[1];
  EXPECT_EQ(vorna_clientstream_read_line(nullptr, &line, 1, 10), 0);
  EXPECT_EQ(vorna_clientstream_read(nullptr, out, 1, 10), -1);
  EXPECT_EQ(vorna_clientstream_write(nullptr, "x", 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_clientstream_socket(nullptr), nullptr);
}

}  // namespace
