// A write stream to a file on an FTP server, our own passive-mode client:
// it logs in, switches to binary, changes into the target's folders, opens
// a passive data connection and stores the file, all driven by the
// sockets' readiness on the main loop. Its client hears the events of a
// write stream: open completed, can accept bytes, error, end. Closing it
// completes the file: the data connection is shut and the server's final
// answer awaited before the control connection says QUIT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/platform/network.h"
#include "apps/platform/timers.h"

namespace orvane {

enum stream_event : unsigned {
  stream_open_completed = 1,
  stream_has_bytes_available = 2,
  stream_can_accept_bytes = 4,
  stream_error_occurred = 8,
  stream_end_encountered = 16,
};

// domain 1: a POSIX error number; domain 2: an FTP reply code; domain 3:
// an address lookup error (getaddrinfo's).
struct stream_error {
  long domain = 0;
  int code = 0;
};
constexpr long stream_error_posix = 1, stream_error_ftp = 2, stream_error_lookup = 3;

// The parts of "ftp://[user@]host[:port]/folder/.../name", decoded.
struct ftp_target {
  std::string host;
  uint16_t port = 21;
  std::vector<std::string> folders;
  std::string name;
};

// Nothing for another scheme, no host or file name, a bad port or escape,
// or a line break (CR or LF) or NUL anywhere in the decoded parts.
std::optional<ftp_target> parse_ftp_target(const std::string& url);

class ftp_write_stream {
 public:
  // Nothing when the URL is no usable FTP target (parse_ftp_target).
  static std::unique_ptr<ftp_write_stream> create(network& net, timers& clock, const std::string& url);
  ~ftp_write_stream();
  ftp_write_stream(const ftp_write_stream&) = delete;
  ftp_write_stream& operator=(const ftp_write_stream&) = delete;

  // The routine hears the events of the mask; false when there is no routine.
  bool set_client(unsigned events, std::function<void(stream_event)> routine);
  // Without them the stream logs in anonymously. False for a line break or NUL.
  bool set_credentials(const std::string& user, const std::string& password);
  void set_proxy(std::optional<proxy_address> proxy) { proxy_ = std::move(proxy); }
  void set_passive(bool passive) { passive_ = passive; }

  // Starts the connection; false when it cannot even start (error() says why).
  bool open();
  // Bytes the server took now: 0 when it can take none at this moment, -1
  // on an error (the error event follows).
  long write(const char* bytes, size_t count);
  // Ends the stream; the file is completed on the server on the main loop
  // afterwards, while the object lives. The routine runs once that is done
  // (at once when there is nothing to complete).
  void close(std::function<void()> finished = nullptr);
  stream_error error() const { return error_; }
  // Closed and done with the server.
  bool finished() const { return phase_ == phase::done; }

 private:
  enum class phase {
    idle, connecting, greeting, user, password, binary, folder, passive, data_connecting, storing, open,
    closing, done, failed
  };
  ftp_write_stream(network& net, timers& clock, ftp_target target) : net_(net), clock_(clock), target_(std::move(target)) {}

  void control_ready(unsigned ready);
  void data_ready(unsigned ready);
  void read_replies();
  void answer(int code, const std::string& text);
  void send_command(const std::string& command, phase next);
  void next_folder_or_passive();
  bool connect_data(const std::string& reply, int code);
  void fail(long domain, int code);
  void emit(stream_event event);
  void shut_control();
  void shut_data();
  void finish();

  network& net_;
  timers& clock_;
  ftp_target target_;
  std::string user_ = "anonymous", password_ = "anonymous@";
  std::optional<proxy_address> proxy_;
  bool passive_ = true;
  unsigned events_ = 0;
  std::function<void(stream_event)> client_;
  phase phase_ = phase::idle;
  int control_ = -1, data_ = -1;
  watch_id control_watch_ = 0, data_watch_ = 0;
  timer_id close_timer_ = 0;
  std::string replies_;  // what came on the control connection, not yet read
  std::string pending_;  // a command not yet sent whole
  size_t folder_ = 0;
  stream_error error_;
  std::function<void()> on_finished_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane
