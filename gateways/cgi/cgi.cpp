#include "gateways/cgi/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "gateways/cgi/cgi_header.h"
#include "gateways/cgi/cgi_log.h"
#include "http/body.h"
#include "http/response.h"
#include "http/trans.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/process.h"
#include "runtime/string.h"

namespace {

using process_ref = vorna::ref<vorna_process>;
using stdio_ref = vorna::ref<vorna_process_stdio>;

// A status line longer than this cannot be passed on unchanged.
constexpr size_t status_line_limit = 65536;
// Seconds the reaper gives a child sent SIGTERM before it sends SIGKILL,
// should the runner's own wait be cut short.
constexpr uint32_t reaper_grace_s = 5;

int poll_timeout(int32_t timeout_ms) { return timeout_ms < 0 ? -1 : int(timeout_ms); }

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the run does with the child's output.
enum class phase { head, relay, ended };

class cgi_run {
 public:
  cgi_run(vorna_trans* trans, vorna_array* arguments, vorna_file* error_file, bool raw, int32_t timeout_ms)
      : trans_(trans), arguments_(arguments), error_file_(error_file), raw_(raw), timeout_ms_(timeout_ms) {}

  bool start(vorna_nvlist* environment, const char* working_directory);
  void exchange();
  void finish();

 private:
  template <class... Args>
  void log(const char* format, Args... arguments) {
    vorna_cgi_log_error(trans_, error_file_, arguments_, format, arguments...);
  }
  void fail(uint32_t status) {
    vorna_trans_set_status(trans_, status);
    phase_ = phase::ended;
  }

  bool feed_body();
  bool fill_slice();
  void write_slice();
  void read_output();
  void close_input();
  void consume(const char* bytes, size_t length);
  void take_head_bytes(const char*& bytes, size_t& length);
  bool end_of_line();
  bool take_status_line();
  bool take_field();
  void end_head();
  void relay(const char* bytes, size_t length);

  vorna_trans* trans_;
  vorna_array* arguments_;
  vorna_file* error_file_;
  bool raw_;
  int32_t timeout_ms_;
  process_ref process_;
  stdio_ref input_, output_;
  int input_fd_ = -1;
  int output_fd_ = -1;
  bool output_ended_ = false;
  bool body_broken_ = false;
  phase phase_ = phase::head;

  uint64_t body_left_ = 0;
  char slice_[VORNA_CGI_READ_SIZE];
  size_t slice_used_ = 0;
  size_t slice_sent_ = 0;

  std::string line_;        // the line in hand, at most VORNA_CGI_LINE_LIMIT bytes
  std::string first_line_;  // the first line as written, for a script that writes its own head
  bool on_first_line_ = true;
  uint64_t head_bytes_ = 0;
  uint32_t head_lines_ = 0;
  vorna_cgi_body_bound bound_{};
};

bool cgi_run::start(vorna_nvlist* environment, const char* working_directory) {
  input_ = stdio_ref::adopt(vorna_process_stdio_new());
  output_ = stdio_ref::adopt(vorna_process_stdio_new());
  stdio_ref error_stream;
  if (error_file_ && error_file_ != VORNA_CGI_LOG_STDERR) {
    error_stream = stdio_ref::adopt(vorna_process_stdio_new());
    if (error_stream) vorna_process_stdio_set_file(error_stream.get(), error_file_);
  }
  auto reason = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!input_ || !output_ || !reason || (error_file_ && error_file_ != VORNA_CGI_LOG_STDERR && !error_stream)) {
    log("%s creation failed - OS error %u", "Pipe", unsigned(ENOMEM));
    fail(500);
    return false;
  }
  process_ = process_ref::adopt(vorna_process_spawn(nullptr, 0, arguments_, environment, working_directory,
                                                    input_.get(), output_.get(), error_stream.get(), reason.get()));
  if (!process_) {
    log("%s", vorna_string_text(reason.get()));
    fail(500);
    return false;
  }
  if (int32_t code = vorna_process_exec_error(process_.get())) {
    char text[256];
    vorna_error_system_text(uint32_t(code), text, sizeof text);
    log("Execve error - %s", text);
    fail(503);
    return false;
  }
  input_fd_ = vorna_process_stdio_fd(input_.get());
  output_fd_ = vorna_process_stdio_fd(output_.get());
  if (!set_nonblocking(input_fd_) || !set_nonblocking(output_fd_)) {
    log("%s creation failed - OS error %u", "Pipe", unsigned(errno));
    fail(500);
    return false;
  }
  uint64_t length = vorna_trans_body_length(trans_);
  body_left_ = length == 0xFFFFFFFFu ? 0 : length;
  if (raw_) {
    vorna_trans_detach_response(trans_);
    phase_ = phase::relay;
  } else {
    vorna_trans_set_status(trans_, 200);
  }
  return true;
}

// The next slice of the request body from the client, when the child has
// taken the last one. false when the run is over.
bool cgi_run::fill_slice() {
  if (slice_sent_ < slice_used_ || body_left_ == 0) return true;
  uint32_t want = body_left_ < sizeof slice_ ? uint32_t(body_left_) : uint32_t(sizeof slice_);
  uint32_t got = vorna_trans_read(trans_, slice_, want);
  if (got == 0 || got == VORNA_TRANS_READ_ERROR) {
    // The end of its input would tell the child that the body is whole: it
    // is stopped before its input closes, and the connection, which holds
    // an unknown rest of the body, ends with this request.
    body_left_ = 0;
    body_broken_ = true;
    vorna_trans_disable_keepalive(trans_);
    if (!vorna_trans_head_sent(trans_)) fail(400);
    phase_ = phase::ended;
    return false;
  }
  body_left_ -= got;
  slice_used_ = got;
  slice_sent_ = 0;
  return true;
}

void cgi_run::close_input() {
  if (input_fd_ < 0) return;
  input_fd_ = -1;
  vorna_process_stdio_set_closed(input_.get());
}

// A child that stopped reading (or ended) loses the rest of the body; the
// body is still read from the client, so that the connection stays in step.
void cgi_run::write_slice() {
  ssize_t n = write(input_fd_, slice_ + slice_sent_, slice_used_ - slice_sent_);
  if (n > 0) {
    slice_sent_ += size_t(n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    slice_sent_ = slice_used_;
    close_input();
  }
}

void cgi_run::read_output() {
  char buffer[VORNA_CGI_READ_SIZE];
  ssize_t n = read(output_fd_, buffer, sizeof buffer);
  if (n > 0) {
    consume(buffer, size_t(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    output_ended_ = true;
  }
}

// The body goes in and the output comes out at once: a child that writes
// much before it has read all of its input never waits on the runner while
// the runner waits on it.
void cgi_run::exchange() {
  while (phase_ != phase::ended && !output_ended_) {
    if (!fill_slice()) return;
    bool pending = input_fd_ >= 0 && slice_sent_ < slice_used_;
    if (!pending && slice_sent_ == slice_used_ && body_left_ == 0) close_input();
    if (input_fd_ < 0) slice_sent_ = slice_used_;
    pollfd entries[2] = {{output_fd_, POLLIN, 0}, {pending ? input_fd_ : -1, POLLOUT, 0}};
    int ready = poll(entries, 2, poll_timeout(timeout_ms_));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (entries[1].revents) write_slice();
    if (entries[0].revents) read_output();
  }
  if (phase_ == phase::head) {
    log("Broken pipe");
    fail(500);
    return;
  }
  // A body that stalled past the time-out, or ended short of its length,
  // must not reach the client as a whole one.
  bool stalled = phase_ == phase::relay && !output_ended_;
  if (!trans_->finished && (stalled || vorna_cgi_body_bound_short(&bound_, trans_))) vorna_trans_cut_response(trans_);
}

void cgi_run::consume(const char* bytes, size_t length) {
  if (phase_ == phase::head) take_head_bytes(bytes, length);
  if (phase_ == phase::relay && length) relay(bytes, length);
}

// Bytes up to the next "\n" join the line in hand; each complete line is
// read before the next.
void cgi_run::take_head_bytes(const char*& bytes, size_t& length) {
  while (phase_ == phase::head && length) {
    const void* found = memchr(bytes, '\n', length);
    size_t take = found ? size_t(static_cast<const char*>(found) - bytes) + 1 : length;
    size_t content = found ? take - 1 : take;
    head_bytes_ += take;
    if (head_bytes_ > VORNA_CGI_HEAD_LIMIT || (found && ++head_lines_ > VORNA_CGI_HEAD_LINES)) {
      log("Response head too large");
      fail(502);
      return;
    }
    if (on_first_line_ && first_line_.size() < status_line_limit) first_line_.append(bytes, take);
    if (line_.size() < VORNA_CGI_LINE_LIMIT)
      line_.append(bytes, std::min(content, size_t(VORNA_CGI_LINE_LIMIT) - line_.size()));
    bytes += take;
    length -= take;
    if (found && !end_of_line()) return;
  }
}

// false once the head is over (or the run is).
bool cgi_run::end_of_line() {
  bool first = on_first_line_;
  on_first_line_ = false;
  if (first && vorna_cgi_is_status_line(line_)) return take_status_line();
  if (!take_field()) return false;
  line_.clear();
  return true;
}

// A script that writes its own head: its output goes out unchanged. An
// HTTP/2 stream has no room for an HTTP/1.x head, so the client is asked to
// come back over HTTP/1.1.
bool cgi_run::take_status_line() {
  if (first_line_.size() >= status_line_limit || !vorna_cgi_take_status_line(trans_, line_)) {
    log("Bad HTTP status line [%s]", line_.c_str());
    fail(500);
    return false;
  }
  if (trans_->h2_stream) {
    vorna_trans_require_http1(trans_);
    phase_ = phase::ended;
    return false;
  }
  vorna_trans_detach_response(trans_);
  phase_ = phase::relay;
  relay(first_line_.data(), first_line_.size());
  return false;
}

bool cgi_run::take_field() {
  std::string_view name, value;
  switch (vorna_cgi_split_header_line(line_, &name, &value)) {
    case VORNA_CGI_LINE_END:
      phase_ = phase::relay;
      end_head();
      return false;
    case VORNA_CGI_LINE_BAD:
      log("Bad CGI header line [%s]", line_.c_str());
      fail(500);
      return false;
    case VORNA_CGI_LINE_EMPTY_VALUE:
      return true;
    case VORNA_CGI_LINE_FIELD:
      break;
  }
  if (vorna_ascii_iequals(name, "status")) {
    if (vorna_trans_set_status_text(trans_, value.data())) return true;
    log("Bad HTTP status value [%s]", value.data());
    fail(500);
    return false;
  }
  // A header the transaction refuses is left out.
  std::string field(name);
  vorna_trans_add_response_header(trans_, field.c_str(), value.data());
  return true;
}

void cgi_run::end_head() {
  if (vorna_trans_status(trans_) == 200 && vorna_trans_has_response_header(trans_, "Location"))
    vorna_trans_set_status(trans_, 302);
  vorna_cgi_body_bound_init(&bound_, trans_);
  // The head goes out with the first body bytes, or on its own right now (a
  // 302 to a local path is then followed inside the server).
  if (!vorna_trans_send_head(trans_)) phase_ = phase::ended;
}

void cgi_run::relay(const char* bytes, size_t length) {
  length = size_t(vorna_cgi_body_bound_take(&bound_, length));
  if (!vorna_trans_send(trans_, bytes, length)) phase_ = phase::ended;
}

// Whatever the child does next, it does not outlive the run.
void cgi_run::finish() {
  if (body_broken_ && process_) vorna_process_terminate(process_.get(), 0);
  close_input();
  if (!process_) return;
  vorna_process* child = process_.get();
  if (vorna_process_wait_exit(child, 0)) return;
  vorna_process_terminate(child, reaper_grace_s);
  if (vorna_process_wait_exit(child, VORNA_CGI_STOP_WAIT_MS)) return;
  vorna_process_terminate(child, 0);
}

}  // namespace

int vorna_cgi_run(vorna_trans* trans, vorna_array* arguments, vorna_nvlist* environment, const char* working_directory,
                  vorna_file* error_file, int raw, int32_t timeout_ms) {
  if (!trans) return 1;
  // A head written by the caller cannot travel in an HTTP/2 stream either.
  if (raw && trans->h2_stream) {
    vorna_trans_require_http1(trans);
    return 1;
  }
  cgi_run run(trans, arguments, error_file, raw != 0, timeout_ms);
  if (run.start(environment, working_directory)) run.exchange();
  run.finish();
  return 1;
}

int64_t vorna_cgi_read(vorna_file_record* record, void* buffer, uint32_t maximum, int32_t timeout_ms) {
  if (!record || !buffer) return vorna_fail(EINVAL), -1;
  pollfd entry{record->fd, POLLIN, 0};
  int ready;
  do ready = poll(&entry, 1, poll_timeout(timeout_ms));
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return 0;
  ssize_t n;
  do n = read(record->fd, buffer, maximum);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return 0;
  return n < 0 ? -1 : int64_t(n);
}
