/*
 * Carries byte streams over TCP and Unix-domain sockets, plain or through TLS, and turns failures
 * into errno plus the runtime's own error value. Connecting, binding and accepting fill a record
 * with a descriptor. A handshake may then attach a TLS connection to it, and from there the send
 * and receive calls choose the TLS or the plain path by that pointer. Most transfers are attempts
 * that do not block, repeated by one loop that polls between them until the socket's time-out is
 * used up. Closing ends TLS before it gives up the descriptor, and leaves the socket object ready
 * to be opened again.
 */
#include "runtime/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/thread.h"
#include "runtime/tls.h"

namespace {

// Unix-domain paths must fit the smallest sun_path of the platforms the
// server runs on, so a configuration behaves the same everywhere.
constexpr size_t unix_path_limit = 104;

// waiter_registered while the registering thread stores its id.
constexpr uint32_t waiter_claimed = 2;

// Sets errno as well as the runtime's error, since callers here go on to test errno
// (interrupted_only, for one). The 0 returned also serves as false in the functions that return
// bool.
int fail(int code) {
  errno = code;
  vorna_error_set(uint32_t(code));
  return 0;
}

int fail_errno() { return fail(errno); }

// For the calls that return a byte count, where 0 can mean an orderly end and so cannot stand for
// failure.
int64_t fail_count(int code) {
  fail(code);
  return -1;
}

// A signal interrupted the last call and the thread was not asked to end,
// so the call may simply be made again.
bool interrupted_only() { return errno == EINTR && !vorna_thread_cancel_requested(); }

vorna_ipaddr_value any_ipv4() {
  vorna_ipaddr_value value{};
  value.family = AF_INET;
  return value;
}

// Socket address of an IP address value and a port; 0 for another family.
socklen_t to_sockaddr(const vorna_ipaddr_value& value, uint16_t port, sockaddr_storage& storage) {
  // Clearing the storage also leaves the IPv6 scope and flow fields at 0. The length returned is
  // what bind and connect need, and a 0 is turned into EAFNOSUPPORT by the callers before any
  // socket is opened.
  storage = {};
  if (value.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, value.address, 4);
    return sizeof v4;
  }
  if (value.family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, value.address, 16);
    return sizeof v6;
  }
  return 0;
}

// The IP address and port a socket address carries; false for other families.
bool from_sockaddr(const sockaddr_storage& storage, vorna_ipaddr_value& value, uint16_t& port) {
  value = {};
  // The family is stored even when it is not an IP one, and the port is then left alone. A caller
  // that gets false therefore has to put a usable address back itself, as the accept and the local
  // address query do.
  value.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    std::memcpy(value.address, &v4.sin_addr, 4);
    port = ntohs(v4.sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(value.address, &v6.sin6_addr, 16);
    port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

// The longest path accepted has 103 bytes. Because the structure is cleared first, the copied path
// is followed by a zero byte, so callers can pass the whole structure's size.
bool unix_address(const char* path, sockaddr_un& address) {
  if (!path) return fail(EINVAL);
  size_t length = std::strlen(path);
  if (length >= unix_path_limit) return fail(ENAMETOOLONG);
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  return true;
}

// Reads the flags first so that the other status flags survive, and saves the second call when the
// mode is already the wanted one.
bool switch_blocking(int descriptor, bool blocking) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || fcntl(descriptor, F_SETFL, wanted) == 0;
}

// poll takes a signed int in which a negative value means no limit. A time-out of 3000000000 ms is
// therefore cut to INT_MAX instead of turning negative.
int poll_timeout(uint32_t milliseconds) {
  return milliseconds == VORNA_SOCKET_NO_TIMEOUT ? -1 : int(std::min<uint32_t>(milliseconds, INT_MAX));
}

// ---------------------------------------------------------------------------
// The would-block loop: every TLS step and every plain send or receive is
// tried without blocking and waits on the descriptor between attempts, so
// that the socket's time-out bounds it.

enum class blocked_on { nothing, reading, writing };

// What one attempt answered. An attempt that is not blocked ends the loop
// with its result; error is the errno to leave behind (0: an orderly end).
struct attempt {
  // The call's own result: a byte count, a handshake's 1, or a value of 0 or less whose meaning
  // error tells.
  long result;
  blocked_on waits_for;
  int error;
};

// With a time-out of 1000 ms, 400 ms spent leave 600, and 1000 or more leave 0. No time-out stays
// no time-out however long the wait has lasted.
uint32_t remaining_ms(uint32_t timeout, int64_t spent) {
  if (timeout == VORNA_SOCKET_NO_TIMEOUT) return timeout;
  return spent >= int64_t(timeout) ? 0 : uint32_t(timeout - spent);
}

template <class Step>
attempt run_until_not_blocked(vorna_socket_record* record, Step step) {
  // The clock starts at the first attempt that would block, so a step that succeeds at once never
  // reads it. With a time-out of 500 ms and a first block at 2000, the poll may last until 2500.
  // The step is then tried once more, and if it still blocks, nothing remains and the loop ends
  // with EAGAIN. A time-out of 0 allows a single attempt.
  int64_t first_block = -1;
  attempt last;
  for (;;) {
    last = step();
    if (last.waits_for == blocked_on::nothing) break;
    int64_t now = vorna_time_elapsed_ms();
    if (first_block < 0) first_block = now;
    uint32_t remaining = remaining_ms(record->timeout_ms, now - first_block);
    if (remaining == 0) break;
    int timed_out = 0, interrupted = 0;
    // The two flags are not looked at: after a time-out or a wake-up the next attempt and the
    // clock decide. Only a failed wait, a cancellation (ECANCELED) among them, ends the loop here,
    // and its errno replaces the attempt's EAGAIN.
    if (!vorna_socket_record_wait(record, last.waits_for == blocked_on::reading, remaining, &timed_out,
                                  &interrupted, 0)) {
      last.error = errno;
      break;
    }
  }
  errno = last.error;
  return last;
}

// TLS reads and writes the descriptor itself, so its steps need it
// non-blocking. A descriptor kept non-blocking is left as it is; any other
// is switched for the step and back after it. Plain sends and receives ask
// for no blocking per call and never touch the mode.
template <class Step>
attempt run_nonblocking(vorna_socket_record* record, Step step) {
  // Stays false when the mode could not be changed, so that the step back below undoes only a
  // switch that was made.
  bool switched = !record->nonblocking && switch_blocking(record->descriptor, false);
  attempt last = run_until_not_blocked(record, step);
  if (switched) switch_blocking(record->descriptor, true);
  // Switching back may have overwritten errno, so the attempt's error is set again.
  errno = last.error;
  return last;
}

// A result of 0 counts as finished with error 0, which is how a receive reports that the peer has
// closed. Errors other than EAGAIN, EINTR among them, end the loop and are left to the caller.
attempt plain_attempt(long result, blocked_on on_would_block) {
  if (result >= 0) return {result, blocked_on::nothing, 0};
  int error = errno;
  return {result, error == EAGAIN ? on_would_block : blocked_on::nothing, error};
}

// Why a TLS step did not succeed, told as the socket's errno.
attempt tls_attempt(SSL* tls, int result) {
  // Taken before the library is asked, because its calls may change errno and SSL_ERROR_SYSCALL is
  // explained by errno alone.
  int saved_errno = errno;
  switch (SSL_get_error(tls, result)) {
    case SSL_ERROR_WANT_READ:
      // A read may have to wait for writing and a write for reading, since TLS exchanges messages
      // of its own; the direction to poll for comes from the library and not from the operation.
      return {result, blocked_on::reading, EAGAIN};
    case SSL_ERROR_WANT_WRITE:
      return {result, blocked_on::writing, EAGAIN};
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close-notify: error 0 marks it as an orderly end, which vorna_socket_recv hands
      // on as 0.
      return {result, blocked_on::nothing, 0};
    case SSL_ERROR_SYSCALL:
      return {result, blocked_on::nothing, saved_errno ? saved_errno : EPIPE};
    default: {
      // A peer that drops the connection without a close-notify is reported as a broken pipe,
      // apart from real protocol errors.
      bool eof = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      return {result, blocked_on::nothing, eof ? EPIPE : EPROTO};
    }
  }
}

// Set once the process has ignored SIGPIPE for good: a raised one is then
// dropped by the kernel, and holding it back would only cost three calls.
std::atomic<bool> sigpipe_ignored_for_good{false};

// sendfile has no MSG_NOSIGNAL: for its call SIGPIPE is held back on the
// thread, and one raised by a vanished peer (also by a call that still
// moved some bytes) is taken before it would be delivered.
class sigpipe_held {
 public:
  sigpipe_held() {
    if (sigpipe_ignored_for_good.load(std::memory_order_acquire)) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // held_ stays false when the thread had SIGPIPE blocked already: a pending signal may then be
    // the caller's and must not be taken by the destructor.
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0 && !sigismember(&previous_, SIGPIPE);
  }
  ~sigpipe_held() {
    if (!held_) return;
    int saved = errno;
    sigset_t pending;
    timespec none{};
    // The pending signal has to be taken while it is still blocked, since restoring the mask first
    // would deliver it. The zero time-out keeps sigtimedwait from waiting should the signal be
    // gone by now.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) sigtimedwait(&pipe_, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    // The caller still reads the errno of the sendfile attempt after this object is gone.
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool held_ = false;
};

int clamp_length(uint32_t length) { return int(std::min<uint32_t>(length, INT_MAX)); }

attempt tls_read(vorna_socket_record* record, void* buffer, uint32_t length) {
  return run_nonblocking(record, [&] {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
    // operation, even one on another connection, would make this result look like a failure of its
    // own.
    ERR_clear_error();
    int result = SSL_read(record->tls, buffer, clamp_length(length));
    return result > 0 ? attempt{result, blocked_on::nothing, 0} : tls_attempt(record->tls, result);
  });
}

// A write that would block is repeated with the same bytes and the same length, as OpenSSL demands
// of a retried SSL_write. The buffer must therefore stay unchanged until the call returns.
attempt tls_write(vorna_socket_record* record, const void* bytes, uint32_t length) {
  return run_nonblocking(record, [&] {
    ERR_clear_error();
    int result = SSL_write(record->tls, bytes, clamp_length(length));
    return result > 0 ? attempt{result, blocked_on::nothing, 0} : tls_attempt(record->tls, result);
  });
}

// Handshakes and shutdowns end at any result of 0 or more; only would-block
// failures are retried.
template <class Operation>
attempt tls_step(vorna_socket_record* record, Operation operation) {
  return run_nonblocking(record, [&] {
    ERR_clear_error();
    int result = operation(record->tls);
    if (result == 1) return attempt{result, blocked_on::nothing, 0};
    attempt failed = tls_attempt(record->tls, result);
    // For a shutdown, 0 means that our close-notify went out and the peer's has not arrived.
    // Waiting and calling again is left to the caller, so the loop must not treat it as blocked.
    if (result == 0) failed.waits_for = blocked_on::nothing;
    return failed;
  });
}

// ---------------------------------------------------------------------------
// Opening and closing.

// Opens the socket's record for a new descriptor. A socket opened again is
// closed first; its time-out and close behaviour stay as the caller set them,
// since a connect is bounded by that time-out.
int open_socket(vorna_socket* socket, uint32_t unix_domain, int family) {
  // Has to come first: opening the record resets each of its fields and would lose a descriptor or
  // TLS connection still held there. The two settings are saved across that reset and are put back
  // even when opening fails.
  vorna_socket_close(socket);
  uint32_t timeout = socket->record.timeout_ms;
  uint32_t shutdown_on_close = socket->record.shutdown_on_close;
  int opened = vorna_socket_record_open(&socket->record, unix_domain, family);
  socket->record.timeout_ms = timeout;
  socket->record.shutdown_on_close = shutdown_on_close;
  return opened;
}

// Waits for a non-blocking connect in progress to finish.
bool finish_connect(vorna_socket_record* record) {
  int timed_out = 0, interrupted = 0;
  // A connect in progress reports its end by making the descriptor writable, whether it succeeded
  // or not.
  if (!vorna_socket_record_wait(record, 0, record->timeout_ms, &timed_out, &interrupted, 0)) return false;
  if (timed_out) {
    errno = ETIMEDOUT;
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // Being writable does not tell success. SO_ERROR holds the outcome, 0 or the errno of the failed
  // connect, and it is handed on through errno.
  if (getsockopt(record->descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  errno = error;
  return error == 0;
}

// The socket was just opened and is blocking, so it is made non-blocking for the connect alone and
// set back on success and failure alike. On failure the descriptor stays in the record until the
// socket is closed or opened again.
int connect_within_timeout(vorna_socket_record* record, const sockaddr_storage& address, socklen_t size) {
  if (!switch_blocking(record->descriptor, false)) return fail_errno();
  bool connected = ::connect(record->descriptor, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  // A connect interrupted by a signal goes on in the background, and calling it again would not
  // start it over. It is therefore waited for just like one in progress.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) connected = finish_connect(record);
  // Kept before the mode is switched back, which may change errno.
  int error = errno;
  switch_blocking(record->descriptor, true);
  return connected ? 1 : fail(error);
}

// The path a bound Unix-domain socket owns. Accepted sockets name their
// listener's path too, but they have a peer, and the path is not theirs.
bool owned_unix_path(int descriptor, char (&path)[sizeof(sockaddr_un::sun_path) + 1]) {
  sockaddr_un own{};
  socklen_t size = sizeof own;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
  // An unnamed socket returns no path bytes, and an abstract name begins with a zero byte; neither
  // has a file to remove.
  if (size <= offsetof(sockaddr_un, sun_path) || own.sun_path[0] == '\0') return false;
  sockaddr_un peer{};
  socklen_t peer_size = sizeof peer;
  if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) return false;
  std::memcpy(path, own.sun_path, size - offsetof(sockaddr_un, sun_path));
  // The returned name may fill sun_path without a terminator. The destination is one byte longer
  // than sun_path, so this write stays inside it even then.
  path[size - offsetof(sockaddr_un, sun_path)] = '\0';
  return true;
}

void end_tls(vorna_socket_record* record) {
  // Marking the peer's close-notify as received makes the shutdown send ours
  // without waiting for it; marking ours as sent too sends nothing.
  SSL_set_shutdown(record->tls, record->shutdown_on_close ? SSL_RECEIVED_SHUTDOWN
                                                          : SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  if (tls_step(record, SSL_shutdown).result == 0) {
    char discard[1024];
    while (tls_read(record, discard, sizeof discard).result > 0) {
    }
  }
  // Freed while the descriptor is still open, because the shutdown above reads and writes it.
  // close_record relies on this order.
  SSL_free(record->tls);
  record->tls = nullptr;
}

void close_record(vorna_socket_record* record) {
  if (record->tls) end_tls(record);
  int descriptor = record->descriptor;
  if (descriptor == -1) return;
  char path[sizeof(sockaddr_un::sun_path) + 1];
  // Only a bound socket can own a path: connected and accepted ones are
  // not asked, which spares them two system calls on every close.
  bool remove_path = record->owns_path && owned_unix_path(descriptor, path);
  if (record->shutdown_on_close) {
    // Ends the connection for every holder of it, a forked process with a copy of the descriptor
    // included. Without this setting only our own copy is closed, and end_tls sends no
    // close-notify, so that another holder can carry on.
    shutdown(descriptor, SHUT_RDWR);
  } else {
    linger off{};
    // With lingering off, close returns at once and the kernel sends what is still queued in the
    // background.
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  // The path was read from the descriptor earlier, while the socket was intact. The name goes
  // before the descriptor does, so a new connect finds no file instead of a dead socket.
  if (remove_path) unlink(path);
  close(descriptor);
  record->descriptor = -1;
}

// ---------------------------------------------------------------------------
// Handshakes.

// Creates the socket's TLS connection over its descriptor.
SSL* attach_tls(vorna_socket* socket, const vorna_tlsctx* holder) {
  vorna_socket_record* record = &socket->record;
  // TLS needs an open TCP socket without a TLS connection. A failure further down leaves the new
  // connection in the record, where vorna_socket_close frees it; until then another handshake on
  // this socket is refused here.
  if (record->unix_domain || !holder->context || record->tls || record->descriptor == -1) {
    fail(EINVAL);
    return nullptr;
  }
  record->tls = SSL_new(holder->context);
  if (!record->tls) {
    fail(ENOMEM);
    return nullptr;
  }
  if (!SSL_set_fd(record->tls, record->descriptor)) {
    fail(EPROTO);
    return nullptr;
  }
  return record->tls;
}

template <class Operation>
int handshake(vorna_socket_record* record, Operation operation) {
  attempt last = tls_step(record, operation);
  return last.result == 1 ? 1 : fail(last.error ? last.error : EPROTO);
}

// ---------------------------------------------------------------------------
// Waiting on several sockets.

int64_t first_readable(vorna_array* sockets, uint32_t timeout) {
  std::vector<pollfd> waited;
  // Maps places in the poll list back to places in the array, because null and closed entries are
  // left out. For an array of null, A and B the map is 1, 2: when B turns readable, k is 1 and the
  // answer is 2.
  std::vector<uint32_t> index_of;
  uint32_t count = vorna_array_count(sockets);
  for (uint32_t i = 0; i < count; ++i) {
    auto* socket = static_cast<vorna_socket*>(vorna_array_get(sockets, i));
    if (!socket || socket->record.descriptor == -1) continue;
    // Bytes the TLS library has already taken off the descriptor are invisible to poll, so without
    // this check the wait could last although data is there.
    if (socket->record.tls && SSL_pending(socket->record.tls) > 0) return i;
    waited.push_back({socket->record.descriptor, POLLIN, 0});
    index_of.push_back(i);
  }
  if (waited.empty()) {
    // Sleeping keeps a caller that loops over an array without open sockets from spinning. Without
    // a time-out it is sent back after a second, so that it can look at the array again.
    vorna_thread_sleep_ms(timeout == VORNA_SOCKET_NO_TIMEOUT ? 1000 : timeout);
    return -1;
  }
  int ready;
  while ((ready = poll(waited.data(), waited.size(), poll_timeout(timeout))) < 0 && interrupted_only()) {
  }
  if (ready <= 0) return -1;
  // When several sockets are ready, the one with the lowest index is returned.
  for (size_t k = 0; k < waited.size(); ++k) {
    // An error or a hang-up is for the next read to report.
    if (waited[k].revents & (POLLIN | POLLERR | POLLHUP)) return index_of[k];
  }
  return -1;
}

bool set_receive_timeout(vorna_socket_record* record, uint32_t timeout_ms) {
  // Remembers the limit last set on the descriptor and spares the call when it is unchanged. The
  // limit stays in force, but the plain receives that ask for no blocking are not affected by it.
  if (record->receive_timeout_ms == timeout_ms) return true;
  // For SO_RCVTIMEO a zero time means no limit at all, which is what a missing time-out needs. A
  // time-out of 0 ms must therefore not get here. As an example, 1500 ms become 1 s and 500000 µs.
  timeval limit{};
  if (timeout_ms != VORNA_SOCKET_NO_TIMEOUT) {
    limit.tv_sec = time_t(timeout_ms / 1000);
    limit.tv_usec = suseconds_t(timeout_ms % 1000) * 1000;
  }
  if (setsockopt(record->descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  record->receive_timeout_ms = timeout_ms;
  return true;
}

// A waiting thread pays one wake-up and one call per receive instead of a
// poll and a receive: the kernel bounds the wait by the receive time-out.
// A signal that is no cancellation starts the wait again for what is left.
int64_t blocking_receive(vorna_socket_record* record, void* buffer, uint32_t length, uint32_t timeout_ms,
                         int* timed_out) {
  int64_t start = vorna_time_elapsed_ms();
  // After a signal 300 ms into a wait of 1000, the next receive gets 700 ms. When nothing is left
  // the loop ends as a time-out, which also keeps a 0 from reaching set_receive_timeout.
  for (uint32_t left = timeout_ms; left != 0; left = remaining_ms(timeout_ms, vorna_time_elapsed_ms() - start)) {
    if (!set_receive_timeout(record, left)) return fail_count(errno);
    ssize_t received = ::recv(record->descriptor, buffer, length, 0);
    if (received >= 0) return received;
    // On a blocking descriptor this is the receive time-out running out. A non-blocking one would
    // answer the same at once, which is why vorna_socket_recv_within keeps those away from here.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno != EINTR) return fail_count(errno);
    if (vorna_thread_cancel_requested()) return fail_count(ECANCELED);
  }
  *timed_out = 1;
  return fail_count(ETIMEDOUT);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

void vorna_socket_record_init(vorna_socket_record* record, uint32_t unix_domain) {
  // Only overwrites the fields and closes nothing, so a record that holds a descriptor has to be
  // closed before it gets here.
  record->descriptor = -1;
  record->waiter_thread = pthread_t();
  record->tls = nullptr;
  record->shutdown_on_close = 1;
  record->waiter_registered = 0;
  record->unix_domain = unix_domain ? 1 : 0;
  record->owns_path = 0;
  record->timeout_ms = VORNA_SOCKET_NO_TIMEOUT;
  record->nonblocking = 0;
  // Matches a new descriptor, on which the kernel sets no receive limit; set_receive_timeout
  // compares against this value.
  record->receive_timeout_ms = VORNA_SOCKET_NO_TIMEOUT;
}

int vorna_socket_record_open(vorna_socket_record* record, uint32_t unix_domain, int family) {
  if (!record) return fail(EINVAL);
  vorna_socket_record_init(record, unix_domain);
  // Close-on-exec keeps the socket out of the programs the server starts, where a leftover copy
  // would hold the connection open.
  record->descriptor = ::socket(unix_domain ? AF_UNIX : family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (record->descriptor == -1) return fail_errno();
  // Address reuse is a matter of TCP's TIME_WAIT; Unix-domain sockets have
  // none, and a FastCGI connection per request should not pay the call.
  if (unix_domain) return 1;
  int on = 1;
  if (setsockopt(record->descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_errno();
  return 1;
}

int vorna_socket_record_fd(const vorna_socket_record* record) { return record ? record->descriptor : -1; }

// The result is a valid address even on failure, namely the IPv4 wildcard. It is set a second time
// below because from_sockaddr stores a foreign family before it reports false.
int vorna_socket_record_local_address(const vorna_socket_record* record, vorna_ipaddr_value* value) {
  if (!value) return fail(EINVAL);
  *value = any_ipv4();
  if (!record || record->unix_domain) return fail(EINVAL);
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  if (getsockname(record->descriptor, reinterpret_cast<sockaddr*>(&own), &size) != 0) return fail_errno();
  uint16_t port = 0;
  if (from_sockaddr(own, *value, port)) return 1;
  *value = any_ipv4();
  return fail(EAFNOSUPPORT);
}

// Answers 1 for a ready socket, for a time-out and for an allowed interruption; the two flags tell
// them apart. 0 means failure, with the reason in errno alone: the runtime's error value is left
// to the callers.
int vorna_socket_record_wait(vorna_socket_record* record, int readable, uint32_t timeout_ms, int* timed_out,
                             int* interrupted, uint32_t options) {
  int unused_timed_out, unused_interrupted;
  if (!timed_out) timed_out = &unused_timed_out;
  if (!interrupted) interrupted = &unused_interrupted;
  *timed_out = 0;
  *interrupted = 0;
  if (!record || record->descriptor == -1) {
    errno = EBADF;
    return 0;
  }
  // poll sees only the descriptor, while a decrypted rest may be waiting inside the TLS library.
  if ((options & VORNA_SOCKET_WAIT_TLS_BUFFERED) && readable && record->tls && SSL_pending(record->tls) > 0)
    return 1;
  pollfd waited{record->descriptor, short(readable ? POLLIN : POLLOUT), 0};
  for (;;) {
    int ready = poll(&waited, 1, poll_timeout(timeout_ms));
    if (ready > 0) break;
    if (ready == 0) {
      *timed_out = 1;
      return 1;
    }
    if (errno == EINTR) {
      // A wake-up signal ends the wait only when the thread was asked to end or the caller allows
      // interruptions. Otherwise the poll is simply made again.
      if (vorna_thread_cancel_requested()) {
        errno = ECANCELED;
        return 0;
      }
      if (options & VORNA_SOCKET_WAIT_INTERRUPTIBLE) {
        *interrupted = 1;
        return 1;
      }
    } else if (errno != EAGAIN) {
      return 0;
    }
  }
  if (waited.revents & POLLNVAL) {
    errno = EBADF;
    return 0;
  }
  // An error or a hang-up is ready too: the next call on the socket reports it.
  return (waited.revents & (waited.events | POLLERR | POLLHUP)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Socket objects.

vorna_socket* vorna_socket_create(vorna_mempool* pool, uint32_t flags) {
  auto* socket = vorna_object_create_as<vorna_socket>(pool, flags);
  if (!socket) return nullptr;
  // Initialised before the destructor is set, so that a socket released early is seen as closed
  // and nothing is done to a stray descriptor.
  vorna_socket_record_init(&socket->record, 0);
  socket->peer_address = any_ipv4();
  socket->peer_port = 0;
  if (!vorna_object_set_destructor(socket, vorna_socket_destroy, nullptr)) {
    vorna_object_release(socket);
    return nullptr;
  }
  return socket;
}

vorna_socket* vorna_socket_new(uint32_t flags) { return vorna_socket_create(vorna_context_default_pool(), flags); }

void vorna_socket_destroy(vorna_object* object) { vorna_socket_close(static_cast<vorna_socket*>(object)); }

int vorna_socket_connect(vorna_socket* socket, const vorna_ipaddr_value* address, uint16_t port) {
  if (!socket || !address) return fail(EINVAL);
  sockaddr_storage peer;
  // The address is checked before open_socket closes what the socket holds, so an unsupported
  // family leaves an existing connection untouched.
  socklen_t size = to_sockaddr(*address, port, peer);
  if (!size) return fail(EAFNOSUPPORT);
  if (!open_socket(socket, 0, address->family)) return 0;
  return connect_within_timeout(&socket->record, peer, size);
}

int vorna_socket_connect_unix(vorna_socket* socket, const char* path) {
  sockaddr_un peer;
  if (!socket) return fail(EINVAL);
  if (!unix_address(path, peer) || !open_socket(socket, 1, AF_UNIX)) return 0;
  // Made on a blocking descriptor, so unlike the TCP connect it is not bounded by the socket's
  // time-out.
  if (::connect(socket->record.descriptor, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    return fail_errno();
  return 1;
}

int vorna_socket_bind(vorna_socket* socket, const vorna_ipaddr_value* address, uint16_t port) {
  if (!socket) return fail(EINVAL);
  // Stands in for a null address: the listener is then bound to the IPv6 wildcard.
  vorna_ipaddr_value any_ipv6{};
  any_ipv6.family = AF_INET6;
  const vorna_ipaddr_value& local = address ? *address : any_ipv6;
  sockaddr_storage own;
  socklen_t size = to_sockaddr(local, port, own);
  if (!size) return fail(EAFNOSUPPORT);
  if (!open_socket(socket, 0, local.family)) return 0;
  if (::bind(socket->record.descriptor, reinterpret_cast<const sockaddr*>(&own), size) != 0) return fail_errno();
  return 1;
}

int vorna_socket_bind_unix(vorna_socket* socket, const char* path) {
  sockaddr_un own;
  if (!socket) return fail(EINVAL);
  if (!unix_address(path, own) || !open_socket(socket, 1, AF_UNIX)) return 0;
  // bind fails with EADDRINUSE when the name exists, as it does after a server that ended without
  // closing its socket. Whatever has that name is removed.
  unlink(path);
  if (::bind(socket->record.descriptor, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0)
    return fail_errno();
  // Set as soon as the file exists, so that closing removes it even when the chmod below fails.
  // The chmod leaves access to the owner alone.
  socket->record.owns_path = 1;
  if (chmod(path, S_IRUSR | S_IWUSR) != 0) return fail_errno();
  return 1;
}

int vorna_socket_listen(vorna_socket* socket, int backlog) {
  if (!socket) return fail(EINVAL);
  return ::listen(socket->record.descriptor, backlog) == 0 ? 1 : fail_errno();
}

vorna_socket* vorna_socket_accept(vorna_mempool* pool, vorna_socket* listener) {
  if (!listener) {
    fail(EINVAL);
    return nullptr;
  }
  sockaddr_storage peer;
  int descriptor;
  do {
    // accept4 overwrites the size, so it is set anew for each attempt.
    socklen_t size = sizeof peer;
    descriptor = accept4(listener->record.descriptor, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  } while (descriptor == -1 && interrupted_only());
  if (descriptor == -1) {
    // An EINTR that ends the loop comes with a request to end the thread, hence ECANCELED.
    fail(errno == EINTR ? ECANCELED : errno);
    return nullptr;
  }
  // Takes over the listener's object flags except the mark, but not its time-out or close
  // behaviour: those start at their defaults.
  vorna_socket* socket = vorna_socket_create(pool, listener->flags & ~uint32_t(VORNA_OBJECT_MARK));
  if (!socket) {
    // No object owns the descriptor yet, so it has to be closed here.
    close(descriptor);
    return nullptr;
  }
  socket->record.unix_domain = listener->record.unix_domain;
  socket->record.descriptor = descriptor;
  // The peer of a Unix-domain socket has no IP address; it is shown as the IPv4 wildcard with the
  // port 0 set at creation.
  if (!from_sockaddr(peer, socket->peer_address, socket->peer_port)) socket->peer_address = any_ipv4();
  return socket;
}

// May be called repeatedly: a closed record has neither a TLS connection nor a descriptor, so
// nothing happens the second time.
int vorna_socket_close(vorna_socket* socket) {
  if (!socket) return fail(EINVAL);
  close_record(&socket->record);
  return 1;
}

int vorna_socket_tls_accept(vorna_socket* socket, const vorna_tlsctx* holder, void* app_record) {
  if (!socket) return fail(EINVAL);
  // Without a TLS context the connection stays plain and the call succeeds, so callers need no
  // branch of their own.
  if (!holder) return 1;
  SSL* tls = attach_tls(socket, holder);
  if (!tls) return 0;
  // The server-name callback finds the connection through this record.
  if (!vorna_tls_set_app_data(tls, app_record)) return 0;
  return handshake(&socket->record, SSL_accept);
}

int vorna_socket_tls_connect(vorna_socket* socket, const vorna_tlsctx* holder, const char* server_name) {
  if (!socket) return fail(EINVAL);
  if (!holder) return 1;
  SSL* tls = attach_tls(socket, holder);
  if (!tls) return 0;
  // Both settings must precede the handshake: the first puts the name into the opening message,
  // the second makes certificate verification compare it. A null name does neither.
  if (server_name && (!SSL_set_tlsext_host_name(tls, server_name) || !SSL_set1_host(tls, server_name)))
    return fail(EINVAL);
  return handshake(&socket->record, SSL_connect);
}

void vorna_socket_set_timeout(vorna_socket* socket, uint32_t milliseconds) {
  // Bounds connects, handshakes, sends and receives from the next call on, and survives a
  // reopening of the socket.
  if (socket) socket->record.timeout_ms = milliseconds;
}

int vorna_socket_set_shutdown_on_close(vorna_socket* socket, uint32_t on) {
  if (!socket) return fail(EINVAL);
  socket->record.shutdown_on_close = on;
  return 1;
}

int vorna_socket_set_blocking(vorna_socket* socket, int blocking) {
  if (!socket) return fail(EINVAL);
  if (!switch_blocking(socket->record.descriptor, blocking != 0)) return fail_errno();
  // Changed only after the descriptor has followed, because run_nonblocking and
  // vorna_socket_recv_within trust this field instead of asking the kernel.
  socket->record.nonblocking = blocking ? 0 : 1;
  return 1;
}

// After a wait that found the socket readable, 0 means that the peer has closed; the reading calls
// below rely on that. For TLS, a record of 100 bytes not yet read answers 1, and once that byte is
// read the library holds the other 99 and reports them.
uint32_t vorna_socket_pending(vorna_socket* socket) {
  if (!socket) return fail(EINVAL);
  SSL* tls = socket->record.tls;
  if (tls) {
    int buffered = SSL_pending(tls);
    if (buffered > 0) return uint32_t(buffered);
  }
  int queued = 0;
  if (ioctl(socket->record.descriptor, FIONREAD, &queued) != 0 || queued <= 0) return 0;
  // Raw bytes may be no more than a record header: one byte is all that a
  // TLS read is sure to find.
  return tls ? 1 : uint32_t(queued);
}

// Returns 1 when the time has run out too, so success is no proof of readiness. Callers find out
// through the pending count or the next transfer.
int vorna_socket_wait(vorna_socket* socket, int readable, uint32_t timeout_ms) {
  if (!socket) return fail(EINVAL);
  int timed_out, interrupted;
  if (!vorna_socket_record_wait(&socket->record, readable, timeout_ms, &timed_out, &interrupted,
                                VORNA_SOCKET_WAIT_TLS_BUFFERED))
    return fail_errno();
  return 1;
}

int64_t vorna_socket_read_timeout(vorna_socket* socket, void* buffer, uint32_t length, uint32_t timeout_ms) {
  if (!socket) return fail_count(EINVAL);
  int timed_out, interrupted;
  if (!vorna_socket_record_wait(&socket->record, 1, timeout_ms, &timed_out, &interrupted,
                                VORNA_SOCKET_WAIT_TLS_BUFFERED | VORNA_SOCKET_WAIT_INTERRUPTIBLE))
    return fail_count(errno == ECANCELED ? ECANCELED : EINVAL);
  // Unlike the other reads, this one returns to its caller on any signal, so that the caller can
  // look at its own state. It gives a positive count or -1: a closed peer is EPIPE, not 0.
  if (interrupted) return fail_count(EINTR);
  if (timed_out) return fail_count(VORNA_ERROR_TIMEOUT);
  uint32_t pending = vorna_socket_pending(socket);
  if (pending == 0) return fail_count(EPIPE);
  int64_t received = vorna_socket_recv(socket, buffer, std::min(pending, length));
  if (received > 0) return received;
  // An orderly end (a close-notify) after readable bytes is the peer closing too.
  if (received == 0) fail(EPIPE);
  return -1;
}

namespace {

// May send fewer bytes than asked for; vorna_socket_send_all repeats until all are gone. The extra
// flags reach the kernel on the plain path only, so sending ahead over TLS is an ordinary send.
int64_t send_with(vorna_socket* socket, const void* bytes, uint32_t length, int flags) {
  if (!socket || (!bytes && length)) return fail_count(EINVAL);
  vorna_socket_record* record = &socket->record;
  if (length == 0) return 0;
  attempt last = record->tls ? tls_write(record, bytes, length) : run_until_not_blocked(record, [&] {
    return plain_attempt(::send(record->descriptor, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT | flags),
                         blocked_on::writing);
  });
  if (last.result > 0) return last.result;
  return fail_count(last.error ? last.error : EPIPE);
}

}  // namespace

int64_t vorna_socket_send(vorna_socket* socket, const void* bytes, uint32_t length) {
  return send_with(socket, bytes, length, 0);
}

int64_t vorna_socket_send_ahead(vorna_socket* socket, const void* bytes, uint32_t length) {
  // MSG_MORE lets the kernel hold back a part-filled segment for what follows, so that a header
  // and the body sent after it can share one. The last piece should go out without it.
  return send_with(socket, bytes, length, MSG_MORE);
}

int64_t vorna_socket_send_file(vorna_socket* socket, int file_descriptor, uint64_t offset, uint32_t length) {
  if (!socket || file_descriptor < 0 || offset > uint64_t(INT64_MAX)) return fail_count(EINVAL);
  vorna_socket_record* record = &socket->record;
  // sendfile would put the file's bytes on the wire unencrypted, in the middle of the TLS stream.
  if (record->tls) return fail_count(EINVAL);
  if (length == 0) return 0;
  // sendfile has no flag for a single call that does not block, so the socket itself is made
  // non-blocking and stays so. Later calls of vorna_socket_recv_within then take the polling way.
  if (!record->nonblocking && !vorna_socket_set_blocking(socket, 0)) return -1;
  // sendfile reads from and advances this copy, not the file's own offset, so several threads can
  // send from one descriptor.
  off_t position = off_t(offset);
  attempt last;
  {
    sigpipe_held held;
    last = run_until_not_blocked(record, [&] {
      return plain_attempt(::sendfile(record->descriptor, file_descriptor, &position, length), blocked_on::writing);
    });
  }
  // 0 is no error here: the offset lies at or beyond the end of the file.
  if (last.result >= 0) return last.result;
  return fail_count(last.error ? last.error : EPIPE);
}

int vorna_socket_ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return fail_errno();
  // Set only after the signal is really ignored, since from then on sigpipe_held does nothing.
  // SIGPIPE must not be given another disposition afterwards.
  sigpipe_ignored_for_good.store(true, std::memory_order_release);
  return 1;
}

int64_t vorna_socket_recv(vorna_socket* socket, void* buffer, uint32_t length) {
  if (!socket || (!buffer && length)) return fail_count(EINVAL);
  vorna_socket_record* record = &socket->record;
  attempt last = record->tls ? tls_read(record, buffer, length) : run_until_not_blocked(record, [&] {
    return plain_attempt(::recv(record->descriptor, buffer, length, MSG_DONTWAIT), blocked_on::reading);
  });
  if (last.result > 0) return last.result;
  // Error 0 without bytes is the orderly end, a closed stream or a close-notify. A used-up
  // time-out is a failure with EAGAIN instead.
  if (last.error == 0) return 0;
  return fail_count(last.error);
}

// A single attempt without the waiting loop, so the socket's time-out plays no part; -1 with
// EAGAIN means nothing can be had right now.
int64_t vorna_socket_recv_now(vorna_socket* socket, void* buffer, uint32_t length) {
  if (!socket || (!buffer && length)) return fail_count(EINVAL);
  vorna_socket_record* record = &socket->record;
  attempt last{};
  if (!record->tls) {
    last = plain_attempt(::recv(record->descriptor, buffer, length, MSG_DONTWAIT), blocked_on::reading);
  } else {
    bool switched = !record->nonblocking && switch_blocking(record->descriptor, false);
    ERR_clear_error();
    int result = SSL_read(record->tls, buffer, clamp_length(length));
    last = result > 0 ? attempt{result, blocked_on::nothing, 0} : tls_attempt(record->tls, result);
    if (switched) switch_blocking(record->descriptor, true);
  }
  if (last.result > 0) return last.result;
  // Covers a TLS read that has to write first as well: to the caller both are the same not yet.
  if (last.waits_for != blocked_on::nothing) return fail_count(EAGAIN);
  return last.error == 0 ? 0 : fail_count(last.error);
}

int64_t vorna_socket_recv_within(vorna_socket* socket, void* buffer, uint32_t length, uint32_t timeout_ms,
                                 int* timed_out) {
  int unused;
  if (!timed_out) timed_out = &unused;
  *timed_out = 0;
  if (!socket || (!buffer && length)) return fail_count(EINVAL);
  vorna_socket_record* record = &socket->record;
  // These cases cannot use the kernel's receive time-out: TLS may hold buffered bytes, a
  // non-blocking descriptor ignores the limit, and a limit of 0 would mean none. They poll first,
  // and the receive that follows is bounded by the socket's own time-out.
  if (record->tls || record->nonblocking || timeout_ms == 0) {
    int interrupted = 0;
    if (!vorna_socket_record_wait(record, 1, timeout_ms, timed_out, &interrupted, VORNA_SOCKET_WAIT_TLS_BUFFERED))
      return fail_count(errno);
    return *timed_out ? fail_count(ETIMEDOUT) : vorna_socket_recv(socket, buffer, length);
  }
  return blocking_receive(record, buffer, length, timeout_ms, timed_out);
}

int vorna_socket_send_all(vorna_socket* socket, const void* bytes, uint32_t length, uint32_t timeout_ms) {
  if (!socket || (!bytes && length)) return fail(EINVAL);
  const auto* next = static_cast<const uint8_t*>(bytes);
  uint32_t left = length;
  while (left > 0) {
    // The time-out applies to each wait and not to the whole transfer, so a peer that takes a few
    // bytes at a time can stretch the call well beyond it.
    if (!vorna_socket_wait(socket, 0, timeout_ms)) return 0;
    int64_t sent = vorna_socket_send(socket, next, left);
    if (sent < 0) {
      // The failed send has left its code in errno. A plain interruption moved no bytes, so the
      // same rest is offered again; other failures become EPIPE, and the caller is not told how
      // much had gone out.
      if (interrupted_only()) continue;
      return fail(EPIPE);
    }
    next += sent;
    left -= uint32_t(sent);
  }
  return 1;
}

int vorna_socket_recv_exact(vorna_socket* socket, void* buffer, uint32_t length, uint32_t timeout_ms) {
  if (!socket || (!buffer && length)) return fail(EINVAL);
  auto* next = static_cast<uint8_t*>(buffer);
  uint32_t missing = length;
  while (missing > 0) {
    if (!vorna_socket_wait(socket, 1, timeout_ms)) return 0;
    uint32_t pending = vorna_socket_pending(socket);
    // Nothing to read after the wait: the peer has closed or the time ran out, and both end as
    // EPIPE. Bytes received so far are in the buffer, but their number is not reported.
    if (pending == 0) return fail(EPIPE);
    // With 10 bytes missing and 4 pending, 4 are read and the next round asks for at most 6, so
    // nothing beyond the requested length is taken from the stream.
    int64_t received = vorna_socket_recv(socket, next, std::min(pending, missing));
    if (received <= 0) {
      if (received < 0 && interrupted_only()) continue;
      return fail(EPIPE);
    }
    next += received;
    missing -= uint32_t(received);
  }
  return 1;
}

int64_t vorna_socket_wait_readable(vorna_array* sockets, uint32_t timeout_ms) {
  if (!sockets || !vorna_object_retain(sockets)) return -1;
  // Takes over the reference just retained. It is declared before the lock and so destroyed after
  // it: the array is unlocked before it can go away. The lock is held during the whole wait, so
  // others who want it wait as long.
  auto held = vorna::ref<vorna_array>::adopt(sockets);
  vorna::object_lock lock(sockets);
  if (!lock.locked()) return -1;
  return first_readable(sockets, timeout_ms);
}

int vorna_socket_register_waiter(vorna_socket* socket) {
  if (!socket) return fail(EINVAL);
  vorna_socket_record& record = socket->record;
  // A Unix-domain socket serves local applications, which nobody wakes.
  if (record.unix_domain) return 1;
  std::atomic_ref<uint32_t> registered(record.waiter_registered);
  uint32_t expected = 0;
  // The first thread to register wins and later calls change nothing until the record is
  // initialised again. The state goes from 0 to claimed to 1, and the release store publishes the
  // thread id to whoever reads the 1.
  if (registered.compare_exchange_strong(expected, waiter_claimed)) {
    record.waiter_thread = pthread_self();
    registered.store(1, std::memory_order_release);
  }
  return 1;
}

int vorna_socket_wake_waiter(vorna_socket* socket) {
  if (!socket) return fail(EINVAL);
  vorna_socket_record& record = socket->record;
  // While the id is still being stored the state is not 1, and the answer is 0 as for no waiter,
  // without an error being set.
  if (std::atomic_ref<uint32_t>(record.waiter_registered).load(std::memory_order_acquire) != 1) return 0;
  // The signal merely interrupts the poll. The wait ends only if cancellation was requested
  // beforehand or the wait is interruptible. The registered thread must still exist, as its id is
  // used unchecked.
  int error = pthread_kill(record.waiter_thread, SIGURG);
  return error == 0 ? 1 : fail(error);
}

int vorna_socket_install_sigurg() {
  // One handler for the whole process: a restarting one would keep a woken
  // thread blocked in calls other than poll.
  vorna_thread_install_wake_signal();
  return 1;
}

// Goes by the runtime's last error, so it has to be asked before another call sets a new one.
// Connects and vorna_socket_recv_within leave ETIMEDOUT; a send or receive that used up the
// socket's own time-out leaves EAGAIN and is not counted.
int vorna_socket_timed_out() { return vorna_error_get() == ETIMEDOUT ? 1 : 0; }
