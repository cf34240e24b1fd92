/*
 * Checks the socket layer over loopback TCP, Unix-domain paths and TLS, against raw system calls,
 * sockets of the same runtime and the openssl command-line tool. listen_on, connect_to and
 * accept_from combine into connected_pair, where the client usually plays the peer and the server
 * end is the one under test. SocketTest ignores SIGPIPE for its suite, and TlsSocketTest adds
 * certificates made once and shared by its tests. Results come back as return values plus a code
 * in the runtime's error slot, which has to be cleared before a call whose code matters. Tests
 * with a second thread join it, or wait for its end, before reading what it wrote.
 */
#include "runtime/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/thread.h"
#include "runtime/tls.h"

// POSIX leaves this declaration to the program. It hands the test's own environment to spawned
// commands.
extern char** environ;

namespace {

using socket_ref = vorna::ref<vorna_socket>;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Helpers: scratch files, child processes, loopback connections.

struct scratch_dir {
  scratch_dir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array. When it fails,
    // path stays empty, and the destructor then removes nothing.
    char pattern[] = "/tmp/vorna-socket-XXXXXX";
    if (mkdtemp(pattern)) path = pattern;
  }
  ~scratch_dir() {
    // Takes the error instead of letting remove_all throw out of a destructor.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(std::string_view name) const { return path + "/" + std::string(name); }
  std::string path;
};

// A command run with its standard input and its joined standard output and
// error on pipes. Every wait on it is bounded.
class child_process {
 public:
  // The parent keeps input[1] to write and output[0] to read. All four ends close on exec, while
  // the copies made by dup2 do not, so the child is left with descriptors 0, 1 and 2 alone. If it
  // also inherited input[1], it would never see the end of its own standard input.
  explicit child_process(const std::vector<std::string>& arguments) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::vector<char*> argv;
    // The spawn call wants non-const pointers but does not write through them. They point into
    // arguments, which outlives the call.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop the child's ends. While it held output[1] itself, reading would never
    // report the end of the output.
    close(input[0]);
    close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  // Killing comes first and also reaps the child, so that no process and no zombie outlives the
  // object.
  ~child_process() {
    kill_now();
    close_input();
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Reads output until the text shows up; false when it did not in time.
  bool wait_for(std::string_view text, int limit_ms = 10000) {
    // The whole output gathered so far is searched, so text that came during an earlier wait is
    // found at once, without reading. Reads wait in slices of 50 ms to keep the deadline in view.
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    while (output_.find(text) == std::string::npos) {
      if (clock_type::now() >= deadline || read_some(50) == output_end) return false;
    }
    return true;
  }
  // Waits for the process to end, collecting its output; false when it did
  // not end in time.
  bool wait_exit(int limit_ms = 10000) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    while (pid_ > 0 && clock_type::now() < deadline) {
      // Output is drained while waiting, because a child blocked on a full pipe would never get to
      // its exit.
      read_some(20);
      // Once reaped, the process id may be given to another process, so it is forgotten at once
      // and kill_now leaves it alone.
      if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    }
    // The child can leave text in the pipe when it ends. This takes what is there without waiting
    // for more.
    while (read_some(0) == output_read) {
    }
    return pid_ <= 0;
  }
  void write(std::string_view text) {
    // The negation counts as a use of the result; a bare cast to void does not quiet the
    // compiler's unused-result warning everywhere.
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void kill_now() {
    // The guard matters: kill with -1 would signal every process the user may signal. SIGKILL
    // cannot be caught, so the blocking waitpid that follows ends soon.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  const std::string& output() const { return output_; }

 private:
  enum read_outcome { output_read, output_quiet, output_end };
  // Tells three cases apart: bytes were added to output_, nothing came within wait_ms, or the
  // stream is over. A closed pipe makes poll report the descriptor as ready, and the read then
  // returns 0, which becomes output_end. A failed poll counts as quiet, so callers go on until
  // their deadline.
  read_outcome read_some(int wait_ms) {
    if (out_ < 0) return output_end;
    pollfd waited{out_, POLLIN, 0};
    if (poll(&waited, 1, wait_ms) <= 0) return output_quiet;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return output_end;
    output_.append(buffer, size_t(n));
    return output_read;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string output_;
};

vorna_ipaddr_value address_of(const char* text) {
  vorna_ipaddr_value value{};
  EXPECT_EQ(vorna_ipaddr_value_parse(&value, text), 1) << text;
  return value;
}

std::string text_of(const vorna_ipaddr_value& value) {
  char text[VORNA_IPADDR_TEXT_SIZE] = "";
  vorna_ipaddr_value_to_text(&value, text);
  return text;
}

// Asks the kernel which port the descriptor really has, needed because listeners here bind to port
// 0. The number is in network byte order and sits in a different structure for each family.
uint16_t local_port(int descriptor) {
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &size);
  return own.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6&>(own).sin6_port);
}

bool closes_on_exec(int descriptor) { return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }

struct listening {
  socket_ref socket;
  // Not always the bound address: nobody can connect to the wildcard address as such, so listen_on
  // then puts connect_text here.
  vorna_ipaddr_value address{};  // where clients connect
  uint16_t port = 0;
};

// A listener on a free port; bound to any IPv6 address when bind_text is null.
listening listen_on(const char* bind_text, const char* connect_text = "127.0.0.1", int backlog = 16) {
  listening result;
  result.socket = socket_ref::adopt(vorna_socket_new(0));
  vorna_ipaddr_value local{};
  if (bind_text) local = address_of(bind_text);
  // Port 0 lets the kernel choose a free port, which is read back below once the socket is bound.
  // Tests can then run side by side without agreeing on numbers.
  EXPECT_EQ(vorna_socket_bind(result.socket.get(), bind_text ? &local : nullptr, 0), 1);
  EXPECT_EQ(vorna_socket_listen(result.socket.get(), backlog), 1);
  result.address = address_of(bind_text ? bind_text : connect_text);
  result.port = local_port(vorna_socket_record_fd(&result.socket->record));
  return result;
}

socket_ref connect_to(const listening& where, uint32_t timeout_ms = VORNA_SOCKET_NO_TIMEOUT) {
  auto client = socket_ref::adopt(vorna_socket_new(0));
  // Set before the connect, because the socket's time-out bounds the connect as well as later
  // calls.
  vorna_socket_set_timeout(client.get(), timeout_ms);
  EXPECT_EQ(vorna_socket_connect(client.get(), &where.address, where.port), 1);
  return client;
}

// A failed accept gives an empty ref, which callers test before they use it.
socket_ref accept_from(const listening& where) {
  return socket_ref::adopt(vorna_socket_accept(vorna_context_default_pool(), where.socket.get()));
}

struct socket_pair {
  listening where;
  socket_ref client;
  socket_ref server;
};

// One thread can do both ends: the kernel completes the handshake for a listening socket and
// queues the connection, so the connect returns before anyone accepts. The listener stays in the
// pair and is open as long as the pair is.
socket_pair connected_pair() {
  socket_pair pair;
  pair.where = listen_on("127.0.0.1");
  pair.client = connect_to(pair.where);
  pair.server = accept_from(pair.where);
  EXPECT_TRUE(pair.server);
  return pair;
}

int fd_of(const socket_ref& socket) { return vorna_socket_record_fd(&socket->record); }

// Goes round the runtime's own send, so that a fault there cannot hide one in the receiving call
// under test. A failed assertion leaves only this helper, and the calling test goes on.
void send_raw(const socket_ref& socket, std::string_view bytes) {
  ASSERT_EQ(::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// Closes at once with a reset, as a crashed peer's kernel would.
void reset_connection(const socket_ref& socket) {
  // Lingering switched on with a time of zero makes close drop the connection with a reset instead
  // of the usual orderly end.
  linger abort_now{1, 0};
  setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  // A shutdown before the close would announce an orderly end first, and the peer might see that
  // instead of the reset.
  vorna_socket_set_shutdown_on_close(socket.get(), 0);
  vorna_socket_close(socket.get());
}

// A thread of the test with a runtime context of its own.
template <class Body>
std::thread runtime_thread(Body body) {
  // Runtime calls on a new thread need a context, so one is attached around the body. The body is
  // copied in, but what it captured by reference is not: the caller must join before those
  // variables go.
  return std::thread([body] {
    vorna_context_attach();
    body();
    vorna_context_detach();
  });
}

class SocketTest : public testing::Test {
 protected:
  // Writing to a peer that has gone would otherwise end the whole test process. With the signal
  // ignored, the write fails with an error that a test can check.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

// ---------------------------------------------------------------------------
// TCP sockets.

TEST_F(SocketTest, AcceptFillsThePeerAndEveryDescriptorClosesOnExec) {
  struct address_case {
    const char* bind;  // null: any IPv6 address, reachable over IPv4 too
    const char* connect;
    const char* seen;  // the peer address and the accepted socket's own
    int family;
  };
  const address_case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", AF_INET},
      {"::1", "::1", "::1", AF_INET6},
      {nullptr, "127.0.0.1", "127.0.0.1", AF_INET6},  // IPv4-mapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    listening where = listen_on(c.bind, c.connect);
    socket_ref client = connect_to(where);
    socket_ref server = accept_from(where);
    ASSERT_TRUE(server);
    EXPECT_EQ(text_of(server->peer_address), c.seen);
    EXPECT_EQ(server->peer_address.family, c.family);
    EXPECT_EQ(server->peer_port, local_port(fd_of(client)));
    // Accepted sockets start with the defaults: no time-out, and a shutdown on close.
    EXPECT_EQ(server->record.timeout_ms, VORNA_SOCKET_NO_TIMEOUT);
    EXPECT_EQ(server->record.shutdown_on_close, 1u);
    for (const socket_ref* s : {&where.socket, &client, &server}) EXPECT_TRUE(closes_on_exec(fd_of(*s)));
    vorna_ipaddr_value own{};
    EXPECT_EQ(vorna_socket_record_local_address(&server->record, &own), 1);
    EXPECT_EQ(text_of(own), c.seen);
    EXPECT_EQ(own.family, c.family);
  }
}

// The peer's part of a read step: bytes to send, nothing (empty), or its
// close (null).
void peer_acts(socket_pair& pair, const char* sends) {
  if (!sends)
    vorna_socket_close(pair.client.get());
  else if (*sends)
    send_raw(pair.client, sends);
}

TEST_F(SocketTest, ReadTimeoutTakesWhatIsThereAndTellsTimeOutFromEnd) {
  socket_pair pair = connected_pair();
  struct step {
    const char* peer_sends;  // null: the peer closes
    uint32_t length;
    uint32_t timeout_ms;
    int64_t result;
    const char* bytes;
    uint32_t error;
  };
  // The steps share one connection and depend on their order. Ten bytes arrive and four are read;
  // the next step sends nothing, asks for 100 and gets the remaining six. With the stream empty
  // the third step times out, and the last one meets the close. Both of those return -1, so the
  // error code alone tells them apart.
  const step steps[] = {
      {"0123456789", 4, 1000, 4, "0123", 0},
      {"", 100, 1000, 6, "456789", 0},
      {"", 16, 100, -1, "", VORNA_ERROR_TIMEOUT},
      {nullptr, 16, 1000, -1, "", EPIPE},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.bytes);
    peer_acts(pair, s.peer_sends);
    char buffer[128] = {};
    vorna_error_set(0);
    EXPECT_EQ(vorna_socket_read_timeout(pair.server.get(), buffer, s.length, s.timeout_ms), s.result);
    if (s.result > 0) {
      EXPECT_EQ(std::string(buffer, size_t(s.result)), s.bytes);
    } else {
      EXPECT_EQ(vorna_error_get(), s.error);
    }
  }
}

TEST_F(SocketTest, RecvWithinTakesWhatComesInTimeAndTellsTimeOutFromEnd) {
  struct step {
    const char* peer_sends;  // null: the peer closes
    uint32_t length;
    uint32_t timeout_ms;
    int64_t result;
    const char* bytes;
    int timed_out;
    uint32_t error;
  };
  // Same order of steps as for read_timeout, but the outcomes are told differently. A close is a
  // plain 0 without an error, and a time-out is -1 with ETIMEDOUT and the flag set. A time-out of
  // 0 still takes the "abc" that is already waiting.
  const step steps[] = {
      {"0123456789", 4, 1000, 4, "0123", 0, 0},
      {"", 100, 1000, 6, "456789", 0, 0},
      {"", 16, 100, -1, "", 1, ETIMEDOUT},
      {"abc", 16, 0, 3, "abc", 0, 0},
      {nullptr, 16, 1000, 0, "", 0, 0},
  };
  // Blocking sockets receive in one blocking call, non-blocking ones wait
  // first: both answer alike.
  for (int blocking : {1, 0}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    socket_pair pair = connected_pair();
    ASSERT_EQ(vorna_socket_set_blocking(pair.server.get(), blocking), 1);
    for (const auto& s : steps) {
      SCOPED_TRACE(s.bytes);
      peer_acts(pair, s.peer_sends);
      char buffer[128] = {};
      vorna_error_set(0);
      // Starts at a value the call does not give, so a flag left unwritten fails the check.
      int timed_out = -1;
      EXPECT_EQ(vorna_socket_recv_within(pair.server.get(), buffer, s.length, s.timeout_ms, &timed_out), s.result);
      EXPECT_EQ(timed_out, s.timed_out);
      // A result of -1 becomes length 0, since as a size it would be a huge number.
      EXPECT_EQ(std::string(buffer, size_t(std::max<int64_t>(s.result, 0))), s.bytes);
      if (s.result < 0) {
        EXPECT_EQ(vorna_error_get(), s.error);
      }
    }
  }
}

struct blocked_receive {
  vorna_socket* socket;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  // No receive into an eight-byte buffer can return 99, so a value never written stands out.
  int64_t result = 99;
  uint32_t error = 0;
  char buffer[8] = {};
};

void receive_for_a_long_time(void* argument) {
  auto* run = static_cast<blocked_receive*>(argument);
  // Registration has to come before started is set: the test wakes the socket as soon as it sees
  // the flag, and expects to find a waiter.
  vorna_socket_register_waiter(run->socket);
  run->started = true;
  // Ten minutes is far longer than the test runs, so the call can end only through data or a
  // cancellation.
  run->result = vorna_socket_recv_within(run->socket, run->buffer, sizeof run->buffer, 600000, nullptr);
  run->error = vorna_error_get();
  run->done = true;
}

TEST_F(SocketTest, RecvWithinWaitsOnThroughOtherSignalsAndEndsOnCancellation) {
  ASSERT_EQ(vorna_socket_install_sigurg(), 1);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "woken");
    socket_pair pair = connected_pair();
    blocked_receive run;
    run.socket = pair.server.get();
    auto thread = vorna::ref<vorna_thread>::adopt(vorna_thread_new(receive_for_a_long_time, &run));
    ASSERT_TRUE(thread);
    while (!run.started) std::this_thread::yield();
    // A signal may land before the thread is blocked in its receive, so it is repeated: 20 times,
    // 5 ms apart, about 100 ms. Cancelling must end the wait within the rounds or after them;
    // plain wakes must leave it running, so that the bytes sent afterwards are what ends it.
    for (int i = 0; i < 20 && !run.done; ++i) {
      if (cancel)
        vorna_thread_cancel(thread.get());
      else
        EXPECT_EQ(vorna_socket_wake_waiter(pair.server.get()), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!cancel) {
      EXPECT_FALSE(run.done) << "a wake that is no cancellation ended the wait";
      send_raw(pair.client, "late");
    }
    while (!vorna_thread_has_ended(thread.get())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread has ended by now, so its plain fields can be read, and run can leave the stack.
    EXPECT_EQ(run.result, cancel ? -1 : 4);
    EXPECT_EQ(run.error, cancel ? uint32_t(ECANCELED) : 0u);
    EXPECT_EQ(std::string(run.buffer, cancel ? 0 : 4), cancel ? "" : "late");
  }
}

TEST_F(SocketTest, RecvExactNeedsEveryByte) {
  struct exact_case {
    const char* peer_sends;
    bool peer_closes;
    uint32_t length;
    uint32_t timeout_ms;
    int result;
  };
  // A partial message is a failure: five of eight bytes followed by a close give 0, just as no
  // bytes at all do.
  const exact_case cases[] = {
      {"abcdefgh", false, 8, 1000, 1},
      {"abcde", true, 8, 1000, 0},
      {"", false, 4, 100, 0},  // nothing in time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer_sends);
    socket_pair pair = connected_pair();
    if (*c.peer_sends) send_raw(pair.client, c.peer_sends);
    if (c.peer_closes) vorna_socket_close(pair.client.get());
    char buffer[16] = {};
    vorna_error_set(0);
    EXPECT_EQ(vorna_socket_recv_exact(pair.server.get(), buffer, c.length, c.timeout_ms), c.result);
    if (c.result) {
      EXPECT_EQ(std::string(buffer, c.length), c.peer_sends);
    } else {
      // Running out of time gives the same code as a peer that closed, so callers of recv_exact
      // cannot tell the two apart by it.
      EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
    }
  }
}

TEST_F(SocketTest, SendAllDeliversEverythingOrReportsThePeerGone) {
  // Four MiB is far more than one send normally takes, so the call has to go on through partial
  // sends while the reader makes room.
  std::vector<uint8_t> data(4 << 20);
  // The multiplied part alone repeats every 256 bytes. Adding i >> 12 shifts it by one from each
  // 4096-byte block to the next (byte 0 is 0, byte 4096 is 1), so a lost or doubled block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 12));

  socket_pair pair = connected_pair();
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd_of(pair.client), buffer, sizeof buffer, 0)) > 0) received.insert(received.end(), buffer, buffer + n);
  });
  EXPECT_EQ(vorna_socket_send_all(pair.server.get(), data.data(), uint32_t(data.size()), 5000), 1);
  // The close is what ends the reader's loop: its recv returns 0 after the last byte. Only after
  // the join may received be compared.
  vorna_socket_close(pair.server.get());
  reader.join();
  EXPECT_TRUE(received == data);

  socket_pair gone = connected_pair();
  reset_connection(gone.client);
  vorna_error_set(0);
  EXPECT_EQ(vorna_socket_send_all(gone.server.get(), data.data(), uint32_t(data.size()), 1000), 0);
  // A kernel may answer a reset connection with ECONNRESET, but send_all has to report a vanished
  // peer as EPIPE.
  EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
}

TEST_F(SocketTest, SendAndRecvGiveUpAfterTheSocketTimeOut) {
  const std::vector<uint8_t> chunk(1 << 16, 'x');
  struct timeout_case {
    bool sending;
    uint32_t timeout_ms;
    bool nonblocking;  // the mode the socket was given, which it keeps
  };
  // A time-out of 0 means giving up at once instead of waiting for ever. The non-blocking rows
  // make sure that the time-out is served in that mode too.
  const timeout_case cases[] = {{false, 0, false},  {false, 100, false}, {true, 0, false},
                                {true, 100, false}, {false, 100, true},  {true, 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.sending ? "send " : "recv ") << c.timeout_ms
                                    << (c.nonblocking ? " non-blocking" : " blocking"));
    socket_pair pair = connected_pair();
    vorna_socket_set_timeout(pair.server.get(), c.timeout_ms);
    if (c.nonblocking) {
      ASSERT_EQ(vorna_socket_set_blocking(pair.server.get(), 0), 1);
    }
    // Receiving fails in the first round, as nothing was sent. Sending needs more rounds to fill
    // the buffers; 4096 chunks of 64 KiB make 256 MiB, the most it will try before the check below
    // fails.
    int64_t result = 0;
    // Nobody reads on the other side, so the buffers fill up within a bounded
    // number of sends.
    for (int i = 0; i < 4096 && result >= 0; ++i) {
      char buffer[64];
      result = c.sending ? vorna_socket_send(pair.server.get(), chunk.data(), uint32_t(chunk.size()))
                         : vorna_socket_recv(pair.server.get(), buffer, sizeof buffer);
    }
    EXPECT_EQ(result, -1);
    // Unlike recv_within, which says ETIMEDOUT, the plain send and recv report a time-out as
    // EAGAIN.
    EXPECT_EQ(vorna_error_get(), uint32_t(EAGAIN));
    EXPECT_EQ((fcntl(fd_of(pair.server), F_GETFL) & O_NONBLOCK) != 0, c.nonblocking) << "mode changed";
  }
}

// Reads what arrives on the socket until count bytes came or nothing more
// does within a second.
std::string receive_up_to(const socket_ref& socket, size_t count) {
  std::string got;
  char buffer[65536];
  // Each receive asks for no more than is still missing, so bytes beyond count stay in the socket.
  // A count of 0 returns at once without looking at it.
  while (got.size() < count) {
    pollfd waited{fd_of(socket), POLLIN, 0};
    if (poll(&waited, 1, 1000) <= 0) break;
    ssize_t n = ::recv(fd_of(socket), buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

TEST_F(SocketTest, SendFileSendsTheFileStretchAndKeepsTheSocketNonBlocking) {
  scratch_dir dir;
  std::string content;
  // Counting text ("0,1,2,...") differs from place to place, so a stretch sent from a wrong offset
  // does not compare equal.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  std::ofstream(dir.file("data"), std::ios::binary) << content;
  int file = open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct send_file_case {
    const char* name;
    uint64_t offset;
    uint32_t length;
    // Less than length when the file ends first: from ten bytes before the end, asking for 100
    // sends 10. At the end itself the count is 0, which is no failure.
    int64_t expected;  // the count; the bytes are the file's from the offset
  };
  const uint64_t size = content.size();
  const send_file_case cases[] = {
      {"whole file", 0, uint32_t(size), int64_t(size)},
      {"middle stretch", 1000, 5000, 5000},
      {"asked past the end", size - 10, 100, 10},
      {"at the end", size, 100, 0},
      {"nothing asked", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socket_pair pair = connected_pair();
    vorna_socket_set_timeout(pair.server.get(), 5000);
    std::string got;
    std::thread reader([&] { got = receive_up_to(pair.client, size_t(c.expected)); });
    // One call may send only part of the stretch, so the loop moves the offset on and shortens the
    // length by what has gone. A 0 or a failure stops it, and the total then falls short of the
    // expected count.
    int64_t sent = 0, total = 0;
    while (total < c.expected &&
           (sent = vorna_socket_send_file(pair.server.get(), file, c.offset + total, uint32_t(c.length - total))) > 0)
      total += sent;
    // With nothing expected the loop above never ran. This single call must answer 0, since a -1
    // would land in total and fail the comparison.
    if (c.expected == 0) total = vorna_socket_send_file(pair.server.get(), file, c.offset, c.length);
    reader.join();
    EXPECT_EQ(total, c.expected);
    EXPECT_TRUE(got == content.substr(c.offset, size_t(c.expected)));
    // A request for no bytes is left out, as it need not touch the descriptor's mode.
    if (c.length) {
      EXPECT_NE(fcntl(fd_of(pair.server), F_GETFL) & O_NONBLOCK, 0) << "left blocking";
    }
  }
  EXPECT_EQ(vorna_socket_send_file(nullptr, file, 0, 1), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  socket_pair pair = connected_pair();
  EXPECT_EQ(vorna_socket_send_file(pair.server.get(), -1, 0, 1), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  close(file);
}

// sendfile knows no MSG_NOSIGNAL: a vanished peer must cost a failed call,
// not the process, even where SIGPIPE still has its default action.
TEST_F(SocketTest, SendFileToAVanishedPeerFailsWithoutSigpipe) {
  scratch_dir dir;
  std::ofstream(dir.file("data"), std::ios::binary) << std::string(1 << 20, 'z');
  int file = open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  socket_pair pair = connected_pair();
  vorna_socket_set_timeout(pair.server.get(), 5000);
  reset_connection(pair.client);
  // Puts the default action back for the calls under test: a signal that got through would now end
  // the process instead of passing unnoticed.
  signal(SIGPIPE, SIG_DFL);
  int64_t result = 0;
  // The first calls may still succeed, so sending is repeated until one fails, at most 64 times.
  for (int i = 0; i < 64 && result >= 0; ++i) result = vorna_socket_send_file(pair.server.get(), file, 0, 1 << 20);
  // Restored before the checks, so that later tests find the suite's setting whatever happens
  // here.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(vorna_error_get() == uint32_t(EPIPE) || vorna_error_get() == uint32_t(ECONNRESET)) << vorna_error_get();
  // A signal that was held back but not consumed would strike as soon as something unblocked it,
  // so none may be pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE is left waiting";
  close(file);
}

// Once the process ignores SIGPIPE for good, sendfile runs without the
// signal held back; a vanished peer must still cost only a failed call. The
// promise lasts for the rest of a process, so a child of the test makes it.
TEST_F(SocketTest, SendFileToAVanishedPeerFailsOnceSigpipeIsIgnoredForGood) {
  scratch_dir dir;
  std::ofstream(dir.file("data"), std::ios::binary) << std::string(1 << 20, 'z');
  // Everything the child made is gone before it exits, for the leak check.
  auto sends_and_fails = [&] {
    int file = open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
    socket_pair pair = connected_pair();
    vorna_socket_set_timeout(pair.server.get(), 5000);
    reset_connection(pair.client);
    // Starts from the default action, so that the SIG_IGN found below can only be the work of
    // vorna_socket_ignore_sigpipe.
    signal(SIGPIPE, SIG_DFL);
    bool ignored = vorna_socket_ignore_sigpipe() == 1;
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    int64_t result = 0;
    for (int i = 0; i < 64 && result >= 0; ++i) result = vorna_socket_send_file(pair.server.get(), file, 0, 1 << 20);
    uint32_t error = vorna_error_get();
    close(file);
    return ignored && now.sa_handler == SIG_IGN && result == -1 &&
           (error == uint32_t(EPIPE) || error == uint32_t(ECONNRESET));
  };
  // EXPECT_EXIT runs the statement in a child process, which keeps the lasting change out of the
  // other tests. The exit code is the child's whole report: 0 only when each condition in the
  // lambda held.
  EXPECT_EXIT(std::exit(sends_and_fails() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(SocketTest, WaitAnswersReadyAndTimedOutAlikeAndFailsOnAClosedSocket) {
  socket_pair pair = connected_pair();
  // Nothing was sent, yet the wait answers 1 when its time is up. A caller learns whether there is
  // data from vorna_socket_pending: 0 here, and 5 after "hello".
  EXPECT_EQ(vorna_socket_wait(pair.server.get(), 1, 100), 1);
  EXPECT_EQ(vorna_socket_pending(pair.server.get()), 0u);
  EXPECT_EQ(vorna_socket_wait(pair.server.get(), 0, 1000), 1);
  send_raw(pair.client, "hello");
  EXPECT_EQ(vorna_socket_wait(pair.server.get(), 1, 5000), 1);
  EXPECT_EQ(vorna_socket_pending(pair.server.get()), 5u);

  int timed_out = -1, interrupted = -1;
  // The record-level wait returns 1 for a time-out as well, but says so through its flag. Both
  // flags start at -1 to show that they were written.
  EXPECT_EQ(vorna_socket_record_wait(&pair.client->record, 1, 50, &timed_out, &interrupted, 0), 1);
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(interrupted, 0);

  for (int blocking : {0, 1}) {
    EXPECT_EQ(vorna_socket_set_blocking(pair.server.get(), blocking), 1);
    EXPECT_EQ((fcntl(fd_of(pair.server), F_GETFL) & O_NONBLOCK) == 0, blocking == 1);
  }

  vorna_socket_close(pair.server.get());
  EXPECT_EQ(vorna_socket_set_blocking(pair.server.get(), 1), 0);
  EXPECT_EQ(vorna_socket_wait(pair.server.get(), 1, 100), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EBADF));
  EXPECT_EQ(vorna_socket_close(pair.server.get()), 1) << "closing twice";
}

TEST_F(SocketTest, WaitReadableAnswersTheFirstReadySocketInArrayOrder) {
  struct array_case {
    const char* kinds;  // n: null, c: closed, q: quiet, r: readable
    uint32_t timeout_ms;
    uint32_t array_flags;
    int64_t index;
  };
  // Null and closed entries are passed over but still count towards the index: in "ncqrr" the
  // first readable socket is at 3, although another one follows. Arrays without a usable socket
  // give -1, as a time-out does.
  const array_case cases[] = {
      {"ncqrr", VORNA_SOCKET_NO_TIMEOUT, 0, 3},
      {"rq", 1000, VORNA_OBJECT_LOCKED, 0},
      {"qq", 100, 0, -1},
      {"nc", 100, 0, -1},
      {"", 200, VORNA_OBJECT_LOCKED, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    std::vector<socket_pair> pairs;
    // Without a release callback the array only borrows the sockets. They belong to pairs, which
    // therefore has to outlive the array.
    vorna_array* array = vorna_array_create(vorna_context_default_pool(), c.array_flags, nullptr, nullptr);
    for (const char* k = c.kinds; *k; ++k) {
      if (*k == 'n') {
        vorna_array_push(array, nullptr);
        continue;
      }
      pairs.push_back(connected_pair());
      if (*k == 'c') vorna_socket_close(pairs.back().server.get());
      if (*k == 'r') send_raw(pairs.back().client, "x");
      vorna_array_push(array, pairs.back().server.get());
    }
    // The call may hold the array while it waits, but has to leave the count as it found it, also
    // on the early ways out.
    uint32_t references = array->reference_count;
    EXPECT_EQ(vorna_socket_wait_readable(array, c.timeout_ms), c.index);
    EXPECT_EQ(array->reference_count, references);
    vorna_object_release(array);
  }
  EXPECT_EQ(vorna_socket_wait_readable(nullptr, 10), -1);
}

TEST_F(SocketTest, ConnectFailsWithTheReasonAndTimesOutOnTheSocketTimeOut) {
  // A listener with a zero backlog takes one connection; later handshakes
  // stay unanswered while it is not accepted.
  listening full = listen_on("127.0.0.1", "127.0.0.1", 0);
  // Takes the listener's one place and is never accepted. It has to stay open through the loop, or
  // the "unanswered" row would get through.
  socket_ref first = connect_to(full);
  listening gone = listen_on("127.0.0.1");
  // Closing a listener leaves a port that was valid a moment ago and has nobody behind it, so
  // connecting there is refused at once.
  vorna_socket_close(gone.socket.get());
  vorna_ipaddr_value no_family{};

  struct connect_case {
    const char* name;
    const vorna_ipaddr_value* address;
    uint16_t port;
    uint32_t error;
    int timed_out;
  };
  const connect_case cases[] = {
      {"refused", &gone.address, gone.port, ECONNREFUSED, 0},
      {"unanswered", &full.address, full.port, ETIMEDOUT, 1},
      {"no family", &no_family, 80, EAFNOSUPPORT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = socket_ref::adopt(vorna_socket_new(0));
    vorna_socket_set_timeout(client.get(), 200);
    EXPECT_EQ(vorna_socket_connect(client.get(), c.address, c.port), 0);
    EXPECT_EQ(vorna_error_get(), c.error);
    // This call names no socket, so it is asked directly after the connect it is meant to
    // describe.
    EXPECT_EQ(vorna_socket_timed_out(), c.timed_out);
  }
}

TEST_F(SocketTest, ConnectingAgainClosesTheOldConnectionAndKeepsTheSettings) {
  listening where = listen_on("127.0.0.1");
  auto client = socket_ref::adopt(vorna_socket_new(0));
  vorna_socket_set_timeout(client.get(), 1234);
  vorna_socket_set_shutdown_on_close(client.get(), 0);
  ASSERT_EQ(vorna_socket_connect(client.get(), &where.address, where.port), 1);
  // Accepted before the second connect, so this is certainly the older of the two connections.
  socket_ref first = accept_from(where);
  ASSERT_EQ(vorna_socket_connect(client.get(), &where.address, where.port), 1);
  char byte;
  // A 0 is the orderly end of the stream. Had connecting again merely dropped the old descriptor
  // without closing it, this receive would wait for ever.
  EXPECT_EQ(vorna_socket_recv(first.get(), &byte, 1), 0) << "the first connection ended";
  EXPECT_EQ(client->record.timeout_ms, 1234u);
  EXPECT_EQ(client->record.shutdown_on_close, 0u);
}

TEST_F(SocketTest, WakeWaiterInterruptsARegisteredRead) {
  ASSERT_EQ(vorna_socket_install_sigurg(), 1);
  socket_pair pair = connected_pair();
  // With no waiter there is no thread to signal, and the answer is 0.
  EXPECT_EQ(vorna_socket_wake_waiter(pair.server.get()), 0) << "nobody registered";
  std::atomic<bool> registered{false}, done{false};
  int64_t result = 0;
  uint32_t error = 0;
  std::thread waiter = runtime_thread([&] {
    vorna_socket_register_waiter(pair.server.get());
    registered = true;
    char buffer[8];
    // The waking loop lasts at most 500 times 10 ms, five seconds, well under this limit of 20. An
    // early end is therefore the work of a wake. Unlike recv_within, read_timeout gives up on any
    // wake and reports EINTR.
    result = vorna_socket_read_timeout(pair.server.get(), buffer, sizeof buffer, 20000);
    error = vorna_error_get();
    done = true;
  });
  while (!registered) std::this_thread::yield();
  // The signal may come before the read waits; wake until it is seen.
  for (int i = 0; i < 500 && !done; ++i) {
    EXPECT_EQ(vorna_socket_wake_waiter(pair.server.get()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // result and error are plain variables, so they are read only after the join.
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, uint32_t(EINTR));
}

TEST_F(SocketTest, RegisterWaiterKeepsTheFirstThread) {
  socket_pair pair = connected_pair();
  pthread_t first{};
  std::thread other([&] {
    first = pthread_self();
    vorna_socket_register_waiter(pair.server.get());
  });
  other.join();
  // A second registration is answered with success but changes nothing: the recorded thread is
  // still the first one, and that is the one a wake would signal.
  EXPECT_EQ(vorna_socket_register_waiter(pair.server.get()), 1);
  EXPECT_EQ(pair.server->record.waiter_registered, 1u);
  EXPECT_TRUE(pthread_equal(pair.server->record.waiter_thread, first));
}

TEST_F(SocketTest, InstallSigurgSetsAHandlerThatInterruptsBlockedCalls) {
  ASSERT_EQ(vorna_socket_install_sigurg(), 1);
  struct sigaction now{};
  sigaction(SIGURG, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  // A restarting handler would leave a woken thread blocked in its read.
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
}

TEST_F(SocketTest, NullArgumentsAreRefused) {
  char buffer[4];
  vorna_ipaddr_value address = address_of("127.0.0.1");
  struct null_case {
    const char* name;
    // Wrapping each call lets functions with different parameters and result types share one table
    // and one loop.
    std::function<int64_t()> call;
    int64_t result;
  };
  const null_case cases[] = {
      {"connect", [&] { return vorna_socket_connect(nullptr, &address, 80); }, 0},
      {"connect address", [] {
         // The socket is real, so the null address is the only thing to refuse.
         auto s = socket_ref::adopt(vorna_socket_new(0));
         return int64_t(vorna_socket_connect(s.get(), nullptr, 80));
       }, 0},
      {"connect_unix", [] { return vorna_socket_connect_unix(nullptr, "/tmp/x"); }, 0},
      {"bind", [] { return vorna_socket_bind(nullptr, nullptr, 0); }, 0},
      {"bind_unix path", [] {
         auto s = socket_ref::adopt(vorna_socket_new(0));
         return int64_t(vorna_socket_bind_unix(s.get(), nullptr));
       }, 0},
      {"listen", [] { return vorna_socket_listen(nullptr, 1); }, 0},
      {"accept", [] { return int64_t(vorna_socket_accept(nullptr, nullptr) != nullptr); }, 0},
      {"close", [] { return vorna_socket_close(nullptr); }, 0},
      {"tls_accept", [] { return vorna_socket_tls_accept(nullptr, nullptr, nullptr); }, 0},
      {"tls_connect", [] { return vorna_socket_tls_connect(nullptr, nullptr, nullptr); }, 0},
      {"set_shutdown_on_close", [] { return vorna_socket_set_shutdown_on_close(nullptr, 1); }, 0},
      {"set_blocking", [] { return vorna_socket_set_blocking(nullptr, 1); }, 0},
      {"pending", [] { return int64_t(vorna_socket_pending(nullptr)); }, 0},
      {"wait", [] { return vorna_socket_wait(nullptr, 1, 0); }, 0},
      {"read_timeout", [&] { return vorna_socket_read_timeout(nullptr, buffer, 4, 0); }, -1},
      {"send", [&] { return vorna_socket_send(nullptr, buffer, 4); }, -1},
      {"recv", [&] { return vorna_socket_recv(nullptr, buffer, 4); }, -1},
      {"send_all", [&] { return vorna_socket_send_all(nullptr, buffer, 4, 0); }, 0},
      {"recv_exact", [&] { return vorna_socket_recv_exact(nullptr, buffer, 4, 0); }, 0},
      {"register_waiter", [] { return vorna_socket_register_waiter(nullptr); }, 0},
      {"wake_waiter", [] { return vorna_socket_wake_waiter(nullptr); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so the EINVAL has to come from this very call and not from the row
    // before.
    vorna_error_set(0);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
  // Nothing is compared here; passing means that the call came back.
  vorna_socket_set_timeout(nullptr, 5);
}

// ---------------------------------------------------------------------------
// Unix-domain sockets.

TEST_F(SocketTest, UnixPathsMustBeShorterThan104Bytes) {
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  struct length_case {
    size_t length;
    uint32_t error;  // 0: accepted
  };
  const length_case cases[] = {{103, 0}, {104, ENAMETOOLONG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string path = dir.path + "/";
    // Pads the name to the exact length. The scratch path has 24 characters and the slash makes
    // 25, so 78 letters give a path of 103, which is accepted, and 79 give 104, which is not.
    path.append(c.length - path.size(), 's');
    auto listener = socket_ref::adopt(vorna_socket_new(0));
    vorna_error_set(0);
    EXPECT_EQ(vorna_socket_bind_unix(listener.get(), path.c_str()), c.error ? 0 : 1);
    EXPECT_EQ(vorna_error_get(), c.error);
    struct stat status{};
    if (c.error) {
      // A refused path must leave nothing behind in the folder, and connecting has to apply the
      // same limit as binding.
      EXPECT_NE(lstat(path.c_str(), &status), 0);
      auto client = socket_ref::adopt(vorna_socket_new(0));
      EXPECT_EQ(vorna_socket_connect_unix(client.get(), path.c_str()), 0);
      EXPECT_EQ(vorna_error_get(), c.error);
      continue;
    }
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Only the owner may connect, whatever the creation mask of the process is.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(closes_on_exec(fd_of(listener)));
    EXPECT_EQ(vorna_socket_close(listener.get()), 1);
    EXPECT_NE(lstat(path.c_str(), &status), 0) << "left behind at close";
  }
}

TEST_F(SocketTest, UnixSocketsCarryBytesAndOnlyTheBoundSocketRemovesItsPath) {
  scratch_dir dir;
  std::string path = dir.file("app.sock");
  std::ofstream(path) << "stale";  // whatever lies at the path is replaced
  auto listener = socket_ref::adopt(vorna_socket_new(0));
  ASSERT_EQ(vorna_socket_bind_unix(listener.get(), path.c_str()), 1);
  ASSERT_EQ(vorna_socket_listen(listener.get(), 4), 1);
  auto client = socket_ref::adopt(vorna_socket_new(0));
  ASSERT_EQ(vorna_socket_connect_unix(client.get(), path.c_str()), 1);
  socket_ref server = socket_ref::adopt(vorna_socket_accept(vorna_context_default_pool(), listener.get()));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->record.unix_domain, 1u);

  EXPECT_EQ(vorna_socket_send_all(client.get(), "ping", 4, 1000), 1);
  char buffer[4];
  ASSERT_EQ(vorna_socket_recv_exact(server.get(), buffer, 4, 1000), 1);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // Filled with another address first, so that the zeros below prove the call wrote to it. A
  // Unix-domain socket has no IP address: the answer is 0 and the value is cleared.
  vorna_ipaddr_value own = address_of("10.1.2.3");
  EXPECT_EQ(vorna_socket_record_local_address(&server->record, &own), 0);
  EXPECT_EQ(text_of(own), "0.0.0.0");
  EXPECT_EQ(vorna_socket_register_waiter(server.get()), 1);
  // Registering on a Unix-domain socket is answered with success but records no thread.
  EXPECT_EQ(server->record.waiter_registered, 0u);

  // TLS runs over TCP only; without a context the socket stays plain.
  vorna_tlsctx holder{SSL_CTX_new(TLS_server_method())};
  EXPECT_EQ(vorna_socket_tls_accept(server.get(), &holder, nullptr), 0);
  EXPECT_EQ(vorna_socket_tls_accept(server.get(), nullptr, nullptr), 1);
  EXPECT_EQ(server->record.tls, nullptr);
  SSL_CTX_free(holder.context);

  struct stat status{};
  // The order of the closes is the point here. The accepted socket and the client go first and
  // must leave the path alone; the listener, which created it, goes last and takes it away.
  vorna_socket_close(server.get());
  vorna_socket_close(client.get());
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << "an accepted socket removed the listener's path";
  vorna_socket_close(listener.get());
  EXPECT_NE(lstat(path.c_str(), &status), 0);
}

// ---------------------------------------------------------------------------
// TLS against the openssl command-line peers.

class TlsSocketTest : public SocketTest {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base class's one, which would not run by itself, and SIGPIPE
    // would keep its default action.
    SocketTest::SetUpTestSuite();
    ASSERT_EQ(vorna_tls_init(nullptr), 1);
    dir_ = new scratch_dir;
    ASSERT_FALSE(dir_->path.empty());
    for (const char* name : {"localhost", "alt.example"}) {
      // Each certificate is self-signed and so is its own root: putting both into trust.pem is
      // enough for a client to verify either. The subjectAltName entry is what a name check looks
      // at first.
      std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                            std::string(name) + " -addext subjectAltName=DNS:" + name + " -keyout " +
                            file(name, "key") + " -out " + file(name, "crt") + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The stream is closed when the function returns, so the file is complete before the first
    // test loads it.
    std::ofstream trust(file("trust", "pem"));
    for (const char* name : {"localhost", "alt.example"}) trust << std::ifstream(file(name, "crt")).rdbuf();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(std::string_view name, std::string_view extension) {
    return dir_->file(std::string(name) + "." + std::string(extension));
  }

  // The verifying client context of an outgoing connection.
  static vorna_tlsctx client_context() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context, file("trust", "pem").c_str(), nullptr);
    return {context};
  }
  static vorna_tlsctx server_context(const char* name) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context, file(name, "crt").c_str());
    SSL_CTX_use_PrivateKey_file(context, file(name, "key").c_str(), SSL_FILETYPE_PEM);
    return {context};
  }

  // An openssl server answering each line with the line reversed; "CLOSE"
  // ends the connection.
  static std::unique_ptr<child_process> reversing_server(uint16_t& port) {
    // The server picks its own port and prints it. It presents the second certificate to a client
    // that names alt.example and the first one otherwise, and it ends after one connection.
    auto server = std::make_unique<child_process>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", file("localhost", "crt"), "-key",
        file("localhost", "key"), "-servername", "alt.example", "-cert2", file("alt.example", "crt"), "-key2",
        file("alt.example", "key"), "-rev", "-naccept", "1"});
    port = 0;
    if (server->wait_for("ACCEPT 127.0.0.1:")) {
      // The text searched for is 17 characters long, so this is the index of the first digit of
      // the port; stoi stops at the first character that is no digit.
      size_t at = server->output().find("ACCEPT 127.0.0.1:") + 17;
      server->wait_for("\n");
      port = uint16_t(std::stoi(server->output().substr(at)));
    }
    return server;
  }

  // A client connection to a fresh reversing server, handshake done (or
  // failed: handshake 0).
  struct reversing_session {
    // Declared before the socket and so destroyed after it: the connection is closed while the
    // server may still be running.
    std::unique_ptr<child_process> server;
    socket_ref socket;
    int handshake = 0;
  };
  static reversing_session open_session(const vorna_tlsctx& context, const char* name) {
    reversing_session session;
    listening where;
    where.address = address_of("127.0.0.1");
    session.server = reversing_server(where.port);
    if (!where.port) {
      ADD_FAILURE() << "no server: " << session.server->output();
      return session;
    }
    // The ten seconds stay set on the socket, so they bound the handshake on the next line as
    // well.
    session.socket = connect_to(where, 10000);
    session.handshake = vorna_socket_tls_connect(session.socket.get(), &context, name);
    return session;
  }

  static std::string peer_name(const socket_ref& socket) {
    // A borrowed pointer: the certificate belongs to the connection and must not be freed here.
    X509* certificate = SSL_get0_peer_certificate(socket->record.tls);
    char name[256] = "";
    if (certificate)
      X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return name;
  }

  static scratch_dir* dir_;
};

scratch_dir* TlsSocketTest::dir_ = nullptr;

// Owns the SSL_CTX inside the struct and frees it at the end of the test. It must not be copied,
// since both copies would free the same context.
struct context_holder {
  explicit context_holder(vorna_tlsctx holder) : holder(holder) {}
  ~context_holder() { SSL_CTX_free(holder.context); }
  vorna_tlsctx holder;
};

TEST_F(TlsSocketTest, ClientHandshakeSendsTheNameAndChecksTheCertificateAgainstIt) {
  context_holder client(client_context());
  struct name_case {
    const char* name;
    int result;
    const char* certificate;  // the name the server's certificate carries
  };
  const name_case cases[] = {
      {"alt.example", 1, "alt.example"},  // chosen through the server name
      {"localhost", 1, "localhost"},
      {"wrong.example", 0, ""},
      {nullptr, 1, "localhost"},  // no name: the chain alone is checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    reversing_session session = open_session(client.holder, c.name);
    socket_ref& socket = session.socket;
    // For "wrong.example" the chain is trusted, but no certificate carries that name, so the
    // handshake has to fail on the name alone.
    ASSERT_EQ(session.handshake, c.result);
    if (!session.handshake) {
      EXPECT_NE(vorna_error_get(), 0u);
      continue;
    }
    EXPECT_EQ(peer_name(socket), c.certificate);
    // An exchange in both directions shows that the connection works beyond its handshake. The
    // server reverses the line but keeps the newline at its end.
    EXPECT_EQ(vorna_socket_send_all(socket.get(), "hello\n", 6, 5000), 1);
    char reply[6];
    ASSERT_EQ(vorna_socket_recv_exact(socket.get(), reply, 6, 5000), 1);
    EXPECT_EQ(std::string(reply, 6), "olleh\n");
  }
}

TEST_F(TlsSocketTest, ReadsCountDecryptedBytesAsPending) {
  context_holder client(client_context());
  reversing_session session = open_session(client.holder, "localhost");
  socket_ref& socket = session.socket;
  ASSERT_EQ(session.handshake, 1);
  ASSERT_EQ(vorna_socket_send_all(socket.get(), "abcdefghi\n", 10, 5000), 1);
  ASSERT_EQ(vorna_socket_wait(socket.get(), 1, 5000), 1);
  // Before the record is decrypted only one byte is sure to be there.
  EXPECT_EQ(vorna_socket_pending(socket.get()), 1u);
  char buffer[16] = {};
  // Four bytes are asked for but one is returned, as that is all pending could promise. Reading it
  // decrypts the whole ten-byte record and leaves nine.
  EXPECT_EQ(vorna_socket_read_timeout(socket.get(), buffer, 4, 5000), 1);
  EXPECT_EQ(vorna_socket_pending(socket.get()), 9u);

  // Decrypted bytes are readable although the descriptor has nothing.
  socket_pair quiet = connected_pair();
  vorna_array* array = vorna_array_new(nullptr, nullptr);
  vorna_array_push(array, quiet.server.get());
  vorna_array_push(array, socket.get());
  // The plain socket at index 0 is quiet, so the answer is 1. There is no time-out: a wait that
  // looked at descriptors alone would not come back, since the bytes have already left the kernel.
  EXPECT_EQ(vorna_socket_wait_readable(array, VORNA_SOCKET_NO_TIMEOUT), 1);
  vorna_object_release(array);
  int timed_out = -1, interrupted = -1;
  // The flag makes the wait count decrypted bytes as readable, so it returns at once although it
  // has no time-out.
  EXPECT_EQ(vorna_socket_record_wait(&socket->record, 1, VORNA_SOCKET_NO_TIMEOUT, &timed_out, &interrupted,
                                     VORNA_SOCKET_WAIT_TLS_BUFFERED),
            1);
  EXPECT_EQ(timed_out, 0);

  // Now the count is known, so all four bytes come at once: 1 + 4 + 5 make the ten of the record.
  // The rest of the buffer is still zero, which ends the string for the comparison.
  EXPECT_EQ(vorna_socket_read_timeout(socket.get(), buffer + 1, 4, 5000), 4);
  EXPECT_EQ(vorna_socket_pending(socket.get()), 5u);
  EXPECT_EQ(vorna_socket_recv_exact(socket.get(), buffer + 5, 5, 5000), 1);
  EXPECT_STREQ(buffer, "ihgfedcba\n");
}

TEST_F(TlsSocketTest, ClientTellsAnOrderlyCloseFromAVanishedServer) {
  context_holder client(client_context());
  struct end_case {
    const char* name;
    bool kill_server;
    int64_t result;
  };
  const end_case cases[] = {
      {"close-notify", false, 0},
      {"killed", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reversing_session session = open_session(client.holder, "localhost");
    socket_ref& socket = session.socket;
    ASSERT_EQ(session.handshake, 1);
    // One exchange first, so that the server is past its handshake.
    ASSERT_EQ(vorna_socket_send_all(socket.get(), "ab\n", 3, 5000), 1);
    char buffer[64];
    ASSERT_EQ(vorna_socket_recv_exact(socket.get(), buffer, 3, 5000), 1);
    if (c.kill_server)
      session.server->kill_now();
    else
      ASSERT_EQ(vorna_socket_send_all(socket.get(), "CLOSE\n", 6, 5000), 1);
    vorna_error_set(0);
    // A server that closes properly sends a close-notify, and the client reads 0. A killed one
    // just stops, and that has to be an error: otherwise a message cut short would look complete.
    EXPECT_EQ(vorna_socket_recv(socket.get(), buffer, sizeof buffer), c.result);
    if (c.result < 0) {
      EXPECT_EQ(vorna_error_get(), uint32_t(EPIPE));
    }
  }
}

// Records what the server-name callback finds on the connection.
struct name_seen {
  void* app_record = nullptr;
  std::string name;
};
// The record in use, null outside a handshake under test. The callback writes through this
// pointer, so it must be cleared before the record it points to goes away.
name_seen* seen_by_callback = nullptr;

int record_server_name(SSL* connection, int*, void*) {
  if (seen_by_callback) {
    seen_by_callback->app_record = vorna_tls_get_app_data(connection);
    const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
    seen_by_callback->name = name ? name : "";
  }
  // Accepts whatever name was sent, so the handshake goes on with the context it started with.
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(TlsSocketTest, ServerHandshakeServesAnOpensslClientAndClosesAsConfigured) {
  context_holder server_side(server_context("localhost"));
  SSL_CTX_set_tlsext_servername_callback(server_side.holder.context, record_server_name);
  struct close_case {
    uint32_t shutdown_on_close;
    bool client_sees_unexpected_end;
  };
  const close_case cases[] = {{1, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown_on_close);
    listening where = listen_on("127.0.0.1");
    // The client may start before anyone accepts, since the listener is already open and queues
    // the connection.
    child_process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(where.port),
                          "-servername", "www.example", "-quiet"});
    ASSERT_TRUE(client.started());
    socket_ref socket = accept_from(where);
    ASSERT_TRUE(socket);
    vorna_socket_set_timeout(socket.get(), 10000);
    name_seen seen;
    seen_by_callback = &seen;
    // Only its address matters. The callback runs in the middle of the handshake, so finding this
    // pointer there proves that it was attached to the connection before the handshake began.
    int listener_record = 0;
    int handshake = vorna_socket_tls_accept(socket.get(), &server_side.holder, &listener_record);
    seen_by_callback = nullptr;
    ASSERT_EQ(handshake, 1) << client.output();
    EXPECT_EQ(seen.app_record, &listener_record);
    EXPECT_EQ(seen.name, "www.example");

    client.write("ping\n");
    char buffer[5];
    ASSERT_EQ(vorna_socket_recv_exact(socket.get(), buffer, 5, 10000), 1);
    EXPECT_EQ(std::string(buffer, 5), "ping\n");
    ASSERT_EQ(vorna_socket_send_all(socket.get(), "pong\n", 5, 10000), 1);
    // Waiting for the reply here makes sure that the client has printed it before the connection
    // goes, so the way it ends is all that is left to observe.
    EXPECT_TRUE(client.wait_for("pong\n")) << client.output();

    vorna_socket_set_shutdown_on_close(socket.get(), c.shutdown_on_close);
    EXPECT_EQ(vorna_socket_close(socket.get()), 1);
    EXPECT_TRUE(client.wait_exit()) << client.output();
    // With the shutdown on, the client gets a close-notify and ends quietly. Without it the
    // connection just stops, which the openssl client reports as an unexpected end.
    EXPECT_EQ(client.output().find("unexpected eof") != std::string::npos, c.client_sees_unexpected_end)
        << client.output();
  }
}

TEST_F(TlsSocketTest, HandshakesGiveUpAfterTheSocketTimeOut) {
  context_holder client(client_context());
  context_holder server(server_context("localhost"));
  for (bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "accept" : "connect");
    // The other end connects but never says a word.
    socket_pair pair = connected_pair();
    // Either end can be the one under test; the other is a plain socket that never answers a
    // handshake message.
    vorna_socket* side = accepting ? pair.server.get() : pair.client.get();
    vorna_socket_set_timeout(side, 200);
    vorna_error_set(0);
    int result = accepting ? vorna_socket_tls_accept(side, &server.holder, nullptr)
                           : vorna_socket_tls_connect(side, &client.holder, "localhost");
    EXPECT_EQ(result, 0);
    // A handshake out of time reports EAGAIN, as plain sends and receives do. The connection
    // object stays on the record until the close frees it.
    EXPECT_EQ(vorna_error_get(), uint32_t(EAGAIN));
    EXPECT_NE(side->record.tls, nullptr) << "kept for the close";
    EXPECT_EQ(vorna_socket_close(side), 1);
    EXPECT_EQ(side->record.tls, nullptr);
  }
}

TEST_F(TlsSocketTest, HandshakeNeedsAContextAndAnOpenSocket) {
  socket_pair pair = connected_pair();
  vorna_tlsctx empty{nullptr};
  // A struct with no context inside is an error, while a null pointer instead of the struct means
  // that no TLS is wanted: that succeeds and leaves the socket plain.
  EXPECT_EQ(vorna_socket_tls_connect(pair.client.get(), &empty, "localhost"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_socket_tls_connect(pair.client.get(), nullptr, "localhost"), 1);
  EXPECT_EQ(pair.client->record.tls, nullptr);
  context_holder client(client_context());
  // Never connected, so there is no descriptor to run a handshake on.
  auto closed = socket_ref::adopt(vorna_socket_new(0));
  EXPECT_EQ(vorna_socket_tls_connect(closed.get(), &client.holder, "localhost"), 0);
}

// ---------------------------------------------------------------------------
// OpenSSL glue.

TEST_F(TlsSocketTest, AppDataIsKeptOnTheConnection) {
  context_holder context(client_context());
  SSL* connection = SSL_new(context.holder.context);
  int record = 0;
  // A fresh connection carries nothing, so null means that no data was set, the same answer as for
  // a null connection.
  EXPECT_EQ(vorna_tls_get_app_data(connection), nullptr);
  EXPECT_EQ(vorna_tls_set_app_data(connection, &record), 1);
  EXPECT_EQ(vorna_tls_get_app_data(connection), &record);
  EXPECT_EQ(vorna_tls_get_app_data(nullptr), nullptr);
  EXPECT_EQ(vorna_tls_set_app_data(nullptr, &record), 0);
  SSL_free(connection);
}

// Gives the standard output of a shell command, or an empty string when it could not be started;
// the caller's check of the "Modulus=" prefix catches that.
std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

// The caller owns the key and frees it. Null stands for a file that cannot be opened as well as
// for one that does not hold a key of the kind asked for.
EVP_PKEY* read_key(const std::string& path, bool is_public) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return nullptr;
  EVP_PKEY* key = is_public ? PEM_read_PUBKEY(file, nullptr, nullptr, nullptr)
                            : PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  return key;
}

std::string hex_of(const BIGNUM* number) {
  if (!number) return "";
  // The text is allocated by OpenSSL and has to go back through OPENSSL_free. The digits are upper
  // case and come in whole bytes, so the exponent 65537 reads "010001".
  char* text = BN_bn2hex(number);
  std::string hex = text;
  OPENSSL_free(text);
  return hex;
}

TEST_F(TlsSocketTest, RsaKeyPartsAreTheOnesTheOpensslToolReads) {
  std::string private_file = file("rsa", "key"), public_file = file("rsa", "pub");
  ASSERT_EQ(std::system(("openssl genrsa -out " + private_file + " 1024 2>/dev/null && openssl rsa -in " +
                         private_file + " -pubout -out " + public_file + " 2>/dev/null")
                            .c_str()),
            0);
  std::string modulus = command_output("openssl rsa -in " + private_file + " -noout -modulus 2>/dev/null");
  ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
  // Cuts off the eight characters of the prefix and the final newline. For "Modulus=AB" and a
  // newline, the last other character is at index 9, and 9 - 7 = 2 characters remain.
  modulus = modulus.substr(8, modulus.find_last_not_of("\n") - 7);

  struct key_case {
    const char* name;
    std::string path;
    bool is_public;
  };
  const key_case cases[] = {{"private", private_file, false}, {"public", public_file, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_PKEY* key = read_key(c.path, c.is_public);
    ASSERT_NE(key, nullptr);
    // The same pointer comes back for an RSA key, so there is still one key, freed once at the end
    // of the round.
    ASSERT_EQ(vorna_tls_pkey_rsa(key), key);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    ASSERT_EQ(vorna_tls_rsa_key_parts(vorna_tls_pkey_rsa(key), &n, &e, &d), 1);
    EXPECT_EQ(hex_of(n), modulus);
    EXPECT_EQ(hex_of(e), "010001");
    // A public key has no private exponent, so d stays null, and the call still counts as a
    // success.
    EXPECT_EQ(d == nullptr, c.is_public);
    // The numbers belong to the caller. Freeing a null d is allowed, and BN_clear_free also wipes
    // the private exponent from memory.
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    EVP_PKEY_free(key);
  }

  EVP_PKEY* ec_key = read_key(file("localhost", "key"), false);
  ASSERT_NE(ec_key, nullptr);
  // Null is how a key of another type is told apart, here the elliptic-curve one made for the
  // suite.
  EXPECT_EQ(vorna_tls_pkey_rsa(ec_key), nullptr);
  EVP_PKEY_free(ec_key);
  BIGNUM* n = nullptr;
  // Null is accepted for the key and for outputs the caller does not want. The answer is still 1,
  // so success alone does not mean that n was filled.
  EXPECT_EQ(vorna_tls_rsa_key_parts(nullptr, &n, nullptr, nullptr), 1);
  EXPECT_EQ(n, nullptr) << "a null key fills nothing";
}

}  // namespace
