/*
 * Uploads one file over FTP without blocking on socket traffic, as a state machine driven by
 * socket watches. After open, each reply on the control connection goes from read_replies to
 * answer, which checks it against phase_ and sends the next command: login, binary type, folders,
 * passive port, then STOR. Once the server accepts STOR the client is told the stream is open and
 * may write to the data connection. close ends that connection and waits for the server's verdict.
 * The client routine and the credentials belong before open, because events and the login draw on
 * them as soon as the exchange runs.
 */
#include "apps/shell/ftp_write_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/platform/ascii.h"
#include "apps/platform/file_url.h"

namespace orvane {

namespace {

// How long a closed stream waits for the server to confirm the file.
constexpr uint32_t completion_patience_ms = 30000;

// A line break inside an argument would end the command and start another one. The explicit length
// 3 keeps the NUL in the search set, which a plain C string would lose.
bool safe_in_command(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::optional<std::string> decoded_part(std::string_view part) {
  // The check has to follow the decoding: "%0D%0A" looks harmless as text but decodes to a line
  // break.
  std::optional<std::string> text = percent_decoded(part);
  if (!text || !safe_in_command(*text)) return std::nullopt;
  return text;
}

// A non-blocking TCP connection under way to the host and port; -1 and
// the error when it cannot start.
int start_connection(const std::string& host, uint16_t port, stream_error& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // This lookup blocks the caller until it is answered; only the connection that follows is
  // non-blocking. Of the addresses found, just the first is tried.
  int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    error = {stream_error_lookup, lookup};
    return -1;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  // EINPROGRESS is the normal result for a non-blocking socket. Whether the connection succeeded
  // is learned later, through connection_error, when the socket becomes writable.
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    error = {stream_error_posix, errno};
    ::close(fd);
    fd = -1;
  } else if (fd < 0) {
    error = {stream_error_posix, errno};
  }
  freeaddrinfo(found);
  return fd;
}

int connection_error(int fd) {
  int problem = 0;
  socklen_t length = sizeof problem;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) != 0) return errno;
  return problem;
}

// The data port of a 227 answer "(h1,h2,h3,h4,p1,p2)" or a 229 answer
// "(|||port|)"; 0 when the answer holds none.
uint16_t passive_port(const std::string& reply, int code) {
  size_t open = reply.find('(');
  if (open == std::string::npos) return 0;
  unsigned h1, h2, h3, h4, p1, p2, port;
  // The port arrives as two bytes, high one first: "(10,0,0,5,19,137)" gives 19 * 256 + 137 =
  // 5001. The four address numbers are parsed only to reach it.
  if (code == 227 && std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) == 6 &&
      p1 < 256 && p2 < 256)
    return uint16_t(p1 * 256 + p2);
  if (code == 229 && std::sscanf(reply.c_str() + open, "(|||%u|)", &port) == 1 && port > 0 && port < 65536)
    return uint16_t(port);
  return 0;
}

std::string peer_host(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[NI_MAXHOST] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

bool ipv6_peer(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET6;
}

}  // namespace

std::optional<ftp_target> parse_ftp_target(const std::string& url) {
  if (ascii_lowercase(url.substr(0, 6)) != "ftp://") return std::nullopt;
  std::string rest = url.substr(6);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // User information in the URL is discarded; the login uses what set_credentials stored.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  ftp_target target;
  size_t colon = authority.rfind(':');
  // A "]" after the last colon means that the colon belongs to a bracketed IPv6 address such as
  // "[::1]" and no port is given.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    authority.resize(colon);
    // Digits only, and at most five of them, so stoul can neither throw nor overflow before the
    // range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned number = unsigned(std::stoul(port));
    if (number == 0 || number > 65535) return std::nullopt;
    target.port = uint16_t(number);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  // The host needs the command check too, because it becomes part of the USER command when a proxy
  // is used.
  if (authority.empty() || !safe_in_command(authority)) return std::nullopt;
  target.host = authority;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::optional<std::string> part = decoded_part(std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!part) return std::nullopt;
    if (end == std::string::npos) {
      // The file's name: a base name, whatever its escapes decode to.
      if (part->empty() || *part == "." || *part == ".." || part->find('/') != std::string::npos) return std::nullopt;
      target.name = *part;
      return target;
    }
    if (!part->empty()) target.folders.push_back(*part);
    start = end + 1;
  }
}

std::unique_ptr<ftp_write_stream> ftp_write_stream::create(network& net, timers& clock, const std::string& url) {
  std::optional<ftp_target> target = parse_ftp_target(url);
  if (!target) return nullptr;
  return std::unique_ptr<ftp_write_stream>(new ftp_write_stream(net, clock, std::move(*target)));
}

ftp_write_stream::~ftp_write_stream() {
  // The timer and the watches hold a plain this pointer, so they must be gone before the object
  // is.
  if (close_timer_) clock_.cancel(close_timer_);
  shut_data();
  shut_control();
}

bool ftp_write_stream::set_client(unsigned events, std::function<void(stream_event)> routine) {
  if (!routine) return false;
  events_ = events;
  client_ = std::move(routine);
  return true;
}

bool ftp_write_stream::set_credentials(const std::string& user, const std::string& password) {
  if (!safe_in_command(user) || !safe_in_command(password)) return false;
  user_ = user;
  password_ = password;
  return true;
}

bool ftp_write_stream::open() {
  // A stream can be opened once, since no path leads back to idle. A failure to start is reported
  // by the return value and error_, without an event.
  if (phase_ != phase::idle) return false;
  const std::string& host = proxy_ ? proxy_->host : target_.host;
  control_ = start_connection(host, proxy_ ? proxy_->port : target_.port, error_);
  if (control_ < 0) {
    phase_ = phase::failed;
    return false;
  }
  phase_ = phase::connecting;
  control_watch_ = net_.watch(control_, io_readable | io_writable, [this](unsigned ready) { control_ready(ready); });
  return true;
}

void ftp_write_stream::emit(stream_event event) {
  if ((events_ & event) && client_) client_(event);
}

// Ends the stream on the first error; later ones are ignored, so error_ keeps the original cause.
// During closing the waiting close callback is run through finish instead of an error event, with
// error_ already set.
void ftp_write_stream::fail(long domain, int code) {
  if (phase_ == phase::failed || phase_ == phase::done) return;
  bool closing = phase_ == phase::closing;
  error_ = {domain, code};
  shut_data();
  shut_control();
  if (closing) {
    finish();
    return;
  }
  phase_ = phase::failed;
  emit(stream_error_occurred);
}

void ftp_write_stream::shut_control() {
  // The watch goes before the descriptor is closed, because the system may give the same number to
  // the next socket. The reset values make a repeated call harmless.
  if (control_watch_) net_.unwatch(control_watch_);
  control_watch_ = 0;
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

void ftp_write_stream::shut_data() {
  if (data_watch_) net_.unwatch(data_watch_);
  data_watch_ = 0;
  if (data_ >= 0) ::close(data_);
  data_ = -1;
}

void ftp_write_stream::finish() {
  if (close_timer_) clock_.cancel(close_timer_);
  close_timer_ = 0;
  shut_data();
  shut_control();
  phase_ = phase::done;
  // The callback runs last, when sockets, timer and phase are settled, and from a local, so it
  // does not depend on the member while it executes.
  if (auto done = std::move(on_finished_)) done();
}

void ftp_write_stream::control_ready(unsigned ready) {
  // The first wake-up tells how the connection attempt ended; only then is the server's greeting
  // awaited.
  if (phase_ == phase::connecting) {
    if (int problem = connection_error(control_)) return fail(stream_error_posix, problem);
    phase_ = phase::greeting;
  }
  if ((ready & io_writable) && !pending_.empty()) {
    ssize_t sent = send(control_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return fail(stream_error_posix, errno);
    // A short send keeps the remainder: if 4 of the 6 bytes of "PASV" and its line end go out, the
    // line end stays pending.
    if (sent > 0) pending_.erase(0, size_t(sent));
  }
  if (control_ >= 0 && control_watch_) {
    // Writability is watched only while something is pending; an idle socket is nearly always
    // writable and would keep waking the loop.
    net_.unwatch(control_watch_);
    control_watch_ = net_.watch(control_, io_readable | (pending_.empty() ? 0u : unsigned(io_writable)),
                                [this](unsigned r) { control_ready(r); });
  }
  if (ready & io_readable) read_replies();
}

void ftp_write_stream::read_replies() {
  char buffer[4096];
  ssize_t n = recv(control_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The server hung up: after the file was sent this is its way to end.
    if (phase_ == phase::closing) return finish();
    return fail(stream_error_posix, n == 0 ? ECONNRESET : errno);
  }
  replies_.append(buffer, size_t(n));
  // Whole replies only; a reply of several lines ends with "NNN " at a
  // line's start.
  for (;;) {
    size_t end = replies_.find('\n');
    if (end == std::string::npos) return;
    std::string line = replies_.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // In a reply such as "230-Welcome" followed by "230 Logged in", the first line has "-" in the
    // fourth place and is skipped, so answer sees one reply with code 230.
    bool last = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
                line[3] == ' ';
    bool only_code = line.size() == 3 && line.find_first_not_of("0123456789") == std::string::npos;
    replies_.erase(0, end + 1);
    if (!last && !only_code) continue;
    answer(std::stoi(line.substr(0, 3)), line);
    if (phase_ == phase::failed || phase_ == phase::done) return;
  }
}

void ftp_write_stream::send_command(const std::string& command, phase next) {
  // The phase is set before sending because control_ready may fail at once, and the failed phase
  // must not be overwritten by the next one.
  phase_ = next;
  pending_ += command + "\r\n";
  control_ready(io_writable);
}

// The answer to what was asked last moves the exchange on; a refusal ends
// the stream with the reply's code.
void ftp_write_stream::answer(int code, const std::string& text) {
  // Preliminary replies are followed by a final one, so they are skipped. In the storing phase
  // they are the awaited signal that data may flow.
  if (code >= 100 && code < 200 && phase_ != phase::storing) return;
  switch (phase_) {
    case phase::greeting:
      if (code != 220) return fail(stream_error_ftp, code);
      // A proxy learns the real server from the user name: user "u" with host "h" and port 2121
      // gives "u@h:2121", while port 21 is left out.
      return send_command(
          "USER " + (proxy_ ? user_ + "@" + target_.host + (target_.port == 21 ? "" : ":" + std::to_string(target_.port)) : user_),
          phase::user);
    case phase::user:
      // The server accepted the user name alone, so PASS is skipped.
      if (code == 230) return send_command("TYPE I", phase::binary);
      if (code != 331) return fail(stream_error_ftp, code);
      return send_command("PASS " + password_, phase::password);
    case phase::password:
      if (code != 230 && code != 202) return fail(stream_error_ftp, code);
      return send_command("TYPE I", phase::binary);
    case phase::binary:
      if (code != 200) return fail(stream_error_ftp, code);
      return next_folder_or_passive();
    case phase::folder:
      if (code != 250) return fail(stream_error_ftp, code);
      return next_folder_or_passive();
    case phase::passive:
      if (!connect_data(text, code)) return;
      return;
    case phase::storing:
      if (code != 125 && code != 150) return fail(stream_error_ftp, code);
      phase_ = phase::open;
      emit(stream_open_completed);
      // The client may have closed the stream or failed it from inside the event, so the state is
      // checked again before the data socket is watched.
      if (data_ >= 0 && phase_ == phase::open)
        data_watch_ = net_.watch(data_, io_writable, [this](unsigned ready) { data_ready(ready); });
      return;
    case phase::open:
      // The server ended the transfer before the file was complete.
      return fail(stream_error_ftp, code);
    // A refusal is recorded in error_, yet the close callback still runs. QUIT gets a single send
    // attempt, since finish shuts the connection right after it.
    case phase::closing:
      if (code >= 400) error_ = {stream_error_ftp, code};
      pending_.clear();
      send_command("QUIT", phase::closing);
      return finish();
    default:
      return;
  }
}

void ftp_write_stream::next_folder_or_passive() {
  // folder_ is the index of the next folder to enter, and each 250 reply leads back here: folders
  // "a" and "b" give CWD a, CWD b, then the passive request. EPSV serves IPv6 because a PASV reply
  // has room for only four address bytes.
  if (folder_ < target_.folders.size()) return send_command("CWD " + target_.folders[folder_++], phase::folder);
  // Active mode is not offered: the server would have to reach back to us.
  send_command(ipv6_peer(control_) ? "EPSV" : "PASV", phase::passive);
}

// The data connection goes to the address the control connection reached;
// only the port comes from the answer.
bool ftp_write_stream::connect_data(const std::string& reply, int code) {
  uint16_t port = passive_port(reply, code);
  // Port 0 covers both a refused passive request and a reply that cannot be parsed; either way the
  // reply's code becomes the error.
  if (port == 0) {
    fail(stream_error_ftp, code);
    return false;
  }
  data_ = start_connection(peer_host(control_), port, error_);
  if (data_ < 0) {
    fail(error_.domain, error_.code);
    return false;
  }
  phase_ = phase::data_connecting;
  data_watch_ = net_.watch(data_, io_writable, [this](unsigned ready) { data_ready(ready); });
  return true;
}

void ftp_write_stream::data_ready(unsigned ready) {
  if (phase_ == phase::data_connecting) {
    // The connected socket would report itself writable right away, so it stays unwatched until
    // the server has accepted STOR.
    net_.unwatch(data_watch_);
    data_watch_ = 0;
    if (int problem = connection_error(data_)) return fail(stream_error_posix, problem);
    return send_command("STOR " + target_.name, phase::storing);
  }
  if (phase_ == phase::open && (ready & io_writable)) emit(stream_can_accept_bytes);
}

// Returns how many bytes were taken, which may be fewer than count, so the caller must continue
// from there. 0 means try again at the next stream_can_accept_bytes event, and -1 means that the
// stream is not open or the send failed.
long ftp_write_stream::write(const char* bytes, size_t count) {
  if (phase_ != phase::open || data_ < 0) return -1;
  ssize_t sent = send(data_, bytes, count, MSG_NOSIGNAL);
  if (sent >= 0) return long(sent);
  if (errno == EAGAIN || errno == EINTR) return 0;
  int problem = errno;
  // The error event follows from the main loop, not from inside the write.
  std::weak_ptr<bool> alive = alive_;
  clock_.post([this, alive, problem] {
    if (alive.lock()) fail(stream_error_posix, problem);
  });
  return -1;
}

void ftp_write_stream::close(std::function<void()> finished) {
  on_finished_ = std::move(finished);
  // Before the stream is open, or after it failed, there is no transfer to confirm, so finished is
  // called before close returns.
  if (phase_ != phase::open) {
    finish();
    return;
  }
  // The server learns the file is whole when the data connection ends, and
  // says so on the control connection.
  phase_ = phase::closing;
  shut_data();
  close_timer_ = clock_.schedule(completion_patience_ms, [this] {
    // The timer has already fired, so its id is cleared to keep finish from cancelling it.
    close_timer_ = 0;
    finish();
  });
}

}  // namespace orvane
