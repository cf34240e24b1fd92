/*
 * Carries a page from one process to another over a Unix stream socket. hand_to_popover is the
 * sending side: it connects, writes the page info and waits for the reply. On the receiving side,
 * open takes the lock and then binds the socket, after which answer_one serves one connection per
 * call. The lock decides who may listen, so the socket file is replaced or removed only by the
 * process that holds it.
 */
#include "apps/safari-extension/popover_channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

// A stalled peer must not hold either side for long.
constexpr int peer_timeout_seconds = 5;

bool socket_address(const std::string& path, sockaddr_un& address, std::string& error) {
  address = {};
  address.sun_family = AF_UNIX;
  // The equal case is refused too, as the terminating zero needs the last byte of sun_path.
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path is too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A read or write that stalls for the whole timeout fails, which the message functions report as a
// broken stream or a failed write. The limit holds for each call, not for the whole exchange.
void limit_waits(int fd) {
  timeval timeout{peer_timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Reads errno, so it has to come right after the call that failed.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

popover_address popover_address_in(const std::string& runtime_folder) {
  return {runtime_folder + "/orvane-extension.socket", runtime_folder + "/orvane-extension.lock"};
}

bool hand_to_popover(const popover_address& address, const page_info& page, std::string& error) {
  sockaddr_un to;
  if (!socket_address(address.socket_path, to, error)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = system_error("socket");
    return false;
  }
  limit_waits(fd);
  bool handed = false;
  // This fails while nobody listens yet; the host then starts a popover process and tries again.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    error = system_error("cannot reach the popover at " + address.socket_path);
  } else if (!write_native_message(fd, page_info_json(page))) {
    error = system_error("cannot write to the popover");
  } else {
    // A finished write only shows that the bytes were buffered; the reply shows that the page was
    // read.
    native_message reply = read_native_message(fd);
    handed = reply.state == native_read::message && reply.body == native_ok_reply();
    if (!handed) error = "the popover did not take the page: " + (reply.error.empty() ? reply.body : reply.error);
  }
  close(fd);
  return handed;
}

// The lock is released last. Were it dropped before the unlink, a new holder could already have
// bound its own socket at the path, and that one would be deleted.
popover_listener::~popover_listener() {
  if (socket_ >= 0) {
    close(socket_);
    unlink(socket_path_.c_str());
  }
  if (lock_ >= 0) close(lock_);
}

bool popover_listener::open(const popover_address& address, std::string& error) {
  sockaddr_un at;
  if (!socket_address(address.socket_path, at, error)) return false;
  lock_ = ::open(address.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0) {
    error = system_error("cannot open " + address.lock_path);
    return false;
  }
  // Fails at once instead of waiting. The kernel drops the lock when its holder dies, so a
  // leftover lock file blocks nobody.
  if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    error = "another popover process holds " + address.lock_path;
    return false;
  }
  // The lock names its holder, as a PID file would.
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock_, 0) != 0 || write(lock_, pid.data(), pid.size()) != ssize_t(pid.size()))
    error = system_error("cannot write " + address.lock_path);
  // Whoever held the lock before has gone; its socket is stale.
  unlink(address.socket_path.c_str());
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) {
    error = system_error("socket");
    return false;
  }
  socket_path_ = address.socket_path;
  // bind creates the socket file under the umask, so 0077 keeps other users out. The umask belongs
  // to the whole process and is put back at once.
  mode_t before = umask(0077);
  bool bound = bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  umask(before);
  if (!bound || listen(socket_, 8) != 0) {
    error = system_error("cannot listen on " + address.socket_path);
    return false;
  }
  return true;
}

void popover_listener::answer_one(const std::function<void(const page_info&)>& received,
                                  const std::function<void(const std::string&)>& log) const {
  // The listening socket does not block, so a peer that has already gone just ends the call.
  int peer = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  limit_waits(peer);
  native_message message = read_native_message(peer);
  std::string error = message.error;
  std::optional<page_info> page;
  if (message.state == native_read::message) page = read_page_info(message.body, error);
  if (page) {
    write_native_message(peer, native_ok_reply());
  } else {
    if (error.empty()) error = "the connection ended without a message";
    log("Refused a message from the extension's host: " + error);
    write_native_message(peer, native_error_reply(error));
  }
  close(peer);
  // Runs after the reply and the close, so the sender does not wait while the page is being shown.
  if (page) received(*page);
}

}  // namespace orvane
