#include "gateways/fastcgi/fcgi_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateways/cgi/cgi_header.h"
#include "gateways/cgi/command.h"
#include "gateways/fastcgi/fcgi_trace.h"
#include "http/body.h"
#include "http/cgienv.h"
#include "http/response.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/process.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr uint32_t default_interval_ms = 1000;
// The attempts of one request spread over this much time.
constexpr uint32_t retry_window_ms = 10000;
// Body and output go in and out in pieces of this size.
constexpr uint32_t piece_size = 4096;
constexpr uint32_t read_buffer_size = 16384;
// A process whose last allowed request is done gets this long (seconds)
// to end by itself.
constexpr uint32_t retire_grace_s = 1000;
// While a local process has not begun its answer, whether it still lives
// is looked at this often.
constexpr uint32_t watch_slice_ms = 100;
// A request that no process took is sent again this often at most.
constexpr uint32_t most_resends = 3;

std::atomic<uint32_t> next_sequence{0};

constexpr const char* management_names[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
constexpr const char* alias_names[] = {"X_VORNA_ALIAS_V", "X_VORNA_ALIAS_R"};

std::string last_error_text() {
  char text[256] = "";
  vorna_error_last_text(text, sizeof text);
  return text;
}

// What each exchange would allocate afresh (its read buffer, its
// parameters, the bytes of its request) is kept by the thread for its next
// one. An exchange nested in another's answer (an include) finds the
// thread's copy taken and makes its own; the last one given back is kept.
template <class T>
class thread_spare {
 public:
  thread_spare() : value_(std::move(slot())) {}
  ~thread_spare() { slot() = std::move(value_); }
  thread_spare(const thread_spare&) = delete;
  thread_spare& operator=(const thread_spare&) = delete;
  T& operator*() { return value_; }

 private:
  static T& slot() {
    thread_local T kept;
    return kept;
  }
  T value_;
};

// Sends at once and waits (within the socket's time-out, the I/O time-out)
// only while the connection is full: a request that fits its buffer costs
// one system call, not a readiness wait before it.
bool send_bytes(vorna_fcgi_request* request, const void* bytes, size_t length) {
  const auto* next = static_cast<const char*>(bytes);
  for (size_t left = length; left > 0;) {
    int64_t sent = vorna_socket_send(request->socket, next, uint32_t(std::min<size_t>(left, UINT32_MAX)));
    if (sent > 0) {
      next += sent;
      left -= size_t(sent);
      continue;
    }
    if (vorna_error_get() == EINTR && !vorna_thread_cancel_requested()) continue;
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_ERROR, "Writing %u bytes failed = %s", unsigned(length),
                             last_error_text().c_str());
    return false;
  }
  return true;
}

// Encodes the table with its trace lines; false (traced) when it cannot be.
bool encode_table(vorna_fcgi_request* request, std::string& out, uint8_t type,
                  const std::vector<vorna_fcgi_pair>& pairs) {
  size_t before = out.size();
  if (!vorna_fcgi_table_encode(out, type, request->id, pairs)) {
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_ERROR, "send_table(type=%u, size=%u bytes, items=%u) = Out of memory",
                             unsigned(type), 0u, unsigned(pairs.size()));
    return false;
  }
  if (!vorna_fcgi_tracing(request->process->application, VORNA_FCGI_TRACE_DETAIL)) return true;
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "send_table(type=%u, size=%u bytes, items=%u)",
                           unsigned(type), unsigned(out.size() - before), unsigned(pairs.size()));
  for (const vorna_fcgi_pair& pair : pairs)
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "send_table_item(key=\"%.*s\", value=\"%.*s\")",
                             int(pair.name.size()), pair.name.data(), int(pair.value.size()), pair.value.data());
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "send_table_end()");
  return true;
}

// ---- reading records ----

// Records arrive through a buffer that takes whatever the connection holds,
// so that a small answer costs one receive; every wait is bounded by the
// I/O time-out.
class record_reader {
 public:
  // With a child to watch, a wait for the first byte ends as soon as the
  // child has ended without taking the connection.
  explicit record_reader(vorna_fcgi_request* request, vorna_process* watched = nullptr)
      : request_(request), watched_(watched) {
    if (!*kept_) *kept_ = std::make_unique_for_overwrite<char[]>(read_buffer_size);
    buffer_ = (*kept_).get();
  }

  // Up to `most` bytes (at least one), lent until the next call.
  bool next(size_t most, std::string_view* bytes) {
    if (begin_ == end_ && !fill(most)) return false;
    size_t take = std::min(most, end_ - begin_);
    *bytes = std::string_view(buffer_ + begin_, take);
    begin_ += take;
    return true;
  }

  bool exact(void* out, size_t length) {
    auto* to = static_cast<char*>(out);
    for (size_t done = 0; done < length;) {
      std::string_view bytes;
      if (!next(length - done, &bytes)) return false;
      std::memcpy(to + done, bytes.data(), bytes.size());
      done += bytes.size();
    }
    return true;
  }

  // Reads and drops.
  bool skip(size_t length) {
    for (std::string_view bytes; length > 0; length -= bytes.size())
      if (!next(length, &bytes)) return false;
    return true;
  }

 private:
  bool fill(size_t wanted) {
    begin_ = end_ = 0;
    int timed_out = 0;
    int64_t got = watched_ ? receive_watching()
                           : vorna_socket_recv_within(request_->socket, buffer_, read_buffer_size,
                                                      request_->io_timeout, &timed_out);
    if (got > 0) {
      end_ = size_t(got);
      watched_ = nullptr;
      return true;
    }
    if (got == 0) vorna_error_set(EPIPE);
    vorna_fcgi_trace_request(request_, VORNA_FCGI_TRACE_ERROR, "Reading %u bytes failed = %s", unsigned(wanted),
                             last_error_text().c_str());
    return false;
  }

  // The first receive, in slices: between two, whether the child still
  // lives. A process that took the connection and died has closed it (the
  // receive ends); one that ended with the connection still open and silent
  // never took it. Receiving in slices rather than waiting for readability
  // first saves a system call on every answer.
  int64_t receive_watching() {
    for (uint32_t waited = 0; waited < request_->io_timeout; waited += watch_slice_ms) {
      int timed_out = 0;
      int64_t got = vorna_socket_recv_within(request_->socket, buffer_, read_buffer_size,
                                             std::min(watch_slice_ms, request_->io_timeout - waited), &timed_out);
      if (!timed_out) return got;
      if (vorna_process_poll_exit(watched_)) {
        if (readable_within(0)) return vorna_socket_recv(request_->socket, buffer_, read_buffer_size);
        request_->unanswered = 1;
        vorna_error_set(EPIPE);
        return -1;
      }
    }
    vorna_error_set(ETIMEDOUT);
    return -1;
  }

  bool readable_within(uint32_t milliseconds) {
    int timed_out = 0, interrupted = 0;
    if (!vorna_socket_record_wait(&request_->socket->record, 1, milliseconds, &timed_out, &interrupted, 0)) return true;
    return !timed_out;
  }

  vorna_fcgi_request* request_;
  vorna_process* watched_;
  thread_spare<std::unique_ptr<char[]>> kept_;
  char* buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// ---- the response ----

class response_relay {
 public:
  response_relay(vorna_fcgi_request* request, vorna_file* error_file)
      : request_(request),
        trans_(request->trans),
        error_file_(error_file),
        reader_(request, request->process->child),
        detail_(vorna_fcgi_tracing(request->process->application, VORNA_FCGI_TRACE_DETAIL)) {}

  // Reads records until the end of the request, the application's end or
  // a failure: all end the exchange quietly.
  void run() {
    if (!vorna_cgi_header_parser_init(&parser_, trans_)) return;
    while (!ended_) {
      uint8_t bytes[VORNA_FCGI_HEADER_SIZE];
      if (!reader_.exact(bytes, sizeof bytes)) break;
      vorna_fcgi_header header = vorna_fcgi_header_decode(bytes);
      if (detail_)
        vorna_fcgi_trace_request(request_, VORNA_FCGI_TRACE_DETAIL, "recv_request() = {type=%u, length=%u, padding=%u}",
                                 unsigned(header.type), unsigned(header.content_length),
                                 unsigned(header.padding_length));
      if (header.type == VORNA_FCGI_END_REQUEST) {
        complete_ = true;
        break;
      }
      if (header.type == VORNA_FCGI_STDOUT || header.type == VORNA_FCGI_STDERR) {
        take_stream(header);
      } else if (!reader_.skip(size_t(header.content_length) + header.padding_length)) {
        break;
      }
    }
    vorna_cgi_header_parser_clear(&parser_);
    settle();
  }

 private:
  // An answer that broke off, or a body short of its length, is never
  // finished as if whole; a client that went away says nothing of the
  // application.
  void settle() {
    if (!complete_ && !client_gone_) request_->broken = 1;
    bool short_body = vorna_cgi_body_bound_short(&bound_, trans_);
    if (vorna_trans_head_sent(trans_) && !trans_->finished && (!complete_ || short_body))
      vorna_trans_cut_response(trans_);
  }

  void send(const char* bytes, uint64_t length) {
    length = vorna_cgi_body_bound_take(&bound_, length);
    if (!vorna_trans_send(trans_, bytes, length)) client_gone_ = ended_ = true;
  }

  // Content and padding in pieces; only content bytes count.
  void take_stream(const vorna_fcgi_header& header) {
    size_t content = header.content_length;
    size_t left = content + header.padding_length;
    while (left > 0 && !ended_) {
      std::string_view piece;
      if (!reader_.next(std::min<size_t>(left, piece_size), &piece)) {
        ended_ = true;
        return;
      }
      left -= piece.size();
      std::string_view counted = piece.substr(0, std::min(piece.size(), content));
      content -= counted.size();
      if (counted.empty()) continue;
      if (detail_)
        vorna_fcgi_trace_request(request_, VORNA_FCGI_TRACE_DETAIL, "read(%u) = \"%.*s\"", unsigned(counted.size()),
                                 int(counted.size()), counted.data());
      if (header.type == VORNA_FCGI_STDERR) {
        if (error_file_) vorna_file_write(error_file_, counted.data(), counted.size());
      } else {
        take_output(counted);
      }
    }
  }

  void take_output(std::string_view bytes) {
    if (head_done_) {
      send(bytes.data(), bytes.size());
      return;
    }
    int64_t result = vorna_cgi_parse_header_line(&parser_, bytes.data(), bytes.size());
    if (result == EAGAIN) return;
    if (result == VORNA_ERROR_EXTERNAL_PROCESS) {
      // The rejected line is dropped and what follows it is the body.
      if (vorna_trans_status(trans_) == 0) vorna_trans_set_status(trans_, 200);
    } else if (result != 0) {
      char text[256] = "";
      vorna_error_last_text(text, sizeof text);
      vorna_fcgi_trace_request(request_, VORNA_FCGI_TRACE_ERROR, "header_decode() = %s", text);
      if (result == E2BIG) vorna_trans_set_status(trans_, 502);
      ended_ = true;
      return;
    }
    head_done_ = true;
    vorna_cgi_body_bound_init(&bound_, trans_);
    vorna_string* rest = parser_.pending;
    send(vorna_string_text(rest), vorna_string_length(rest));
  }

  vorna_fcgi_request* request_;
  vorna_trans* trans_;
  vorna_file* error_file_;
  record_reader reader_;
  // Records and pieces come by the dozen: the level is asked once.
  bool detail_;
  vorna_cgi_header_parser parser_{};
  vorna_cgi_body_bound bound_{};
  bool head_done_ = false;
  bool ended_ = false;
  bool complete_ = false;
  bool client_gone_ = false;
};

// ---- the request ----

enum class sending { done, failed, body_broken };

sending sent_if(bool written) { return written ? sending::done : sending::failed; }

// A body that breaks off never gets its empty STDIN record: the application
// would take what it got for the whole body.
sending send_body(vorna_fcgi_request* request, std::string& head) {
  vorna_trans* trans = request->trans;
  bool reading = vorna_trans_body_length(trans) != 0;
  uint8_t record[VORNA_FCGI_HEADER_SIZE + piece_size];
  while (reading) {
    uint32_t got = vorna_trans_read(trans, record + VORNA_FCGI_HEADER_SIZE, piece_size);
    if (got == 0) break;
    if (got == VORNA_TRANS_READ_ERROR) {
      vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_ERROR, "send_stdin(size = %u) failed err=%d", piece_size,
                               int(vorna_error_get()));
      return sending::body_broken;
    }
    vorna_fcgi_header_encode(record, VORNA_FCGI_STDIN, request->id, uint16_t(got));
    // The first piece leaves with the head of the request.
    head.append(reinterpret_cast<const char*>(record), VORNA_FCGI_HEADER_SIZE + got);
    if (!send_bytes(request, head.data(), head.size())) return sending::failed;
    head.clear();
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "send_stdin(size = %u)", unsigned(got));
  }
  vorna_fcgi_header_encode(record, VORNA_FCGI_STDIN, request->id, 0);
  head.append(reinterpret_cast<const char*>(record), VORNA_FCGI_HEADER_SIZE);
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "send_stdin(size = 0)");
  return sent_if(send_bytes(request, head.data(), head.size()));
}

// BEGIN_REQUEST, the parameters and, for a request without body, the end
// of STDIN go out in one write.
sending send_request(vorna_fcgi_request* request, const std::vector<vorna_fcgi_pair>& parameters) {
  thread_spare<std::string> kept;
  std::string& out = *kept;
  out.assign(VORNA_FCGI_BEGIN_REQUEST_SIZE, '\0');
  // Room for it all at once: the parameters with the room the table is
  // written into (a record header for each pair at worst), a record header
  // each 64 KiB of them, the closing records.
  size_t size = 4 * VORNA_FCGI_HEADER_SIZE;
  for (const vorna_fcgi_pair& pair : parameters)
    size += 8 + VORNA_FCGI_HEADER_SIZE + pair.name.size() + pair.value.size();
  out.reserve(out.size() + size + size / VORNA_FCGI_MAX_CONTENT * VORNA_FCGI_HEADER_SIZE);
  vorna_fcgi_begin_request_encode(reinterpret_cast<uint8_t*>(out.data()), request->id, VORNA_FCGI_ROLE_RESPONDER, 0);
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "send_begin_request(role=%u, flags=%u)",
                           unsigned(VORNA_FCGI_ROLE_RESPONDER), 0u);
  if (!encode_table(request, out, VORNA_FCGI_PARAMS, parameters)) return sending::failed;
  return send_body(request, out);
}

// ---- the management exchange ----

struct learned_values {
  std::string max_conns, max_reqs, mpxs_conns, alias_v, alias_r;

  std::string* slot(std::string_view name) {
    if (name == "FCGI_MAX_CONNS") return &max_conns;
    if (name == "FCGI_MAX_REQS") return &max_reqs;
    if (name == "FCGI_MPXS_CONNS") return &mpxs_conns;
    if (name == "X_VORNA_ALIAS_V") return &alias_v;
    if (name == "X_VORNA_ALIAS_R") return &alias_r;
    return nullptr;
  }
};

void decode_values(vorna_fcgi_request* request, const std::string& content, learned_values& values) {
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "decode_table()");
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  size_t offset = 0;
  vorna_fcgi_pair pair;
  while (vorna_fcgi_pair_decode(bytes, content.size(), &offset, &pair)) {
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "decode_table_item() = {key=\"%.*s\", value=\"%.*s\"}",
                             int(pair.name.size()), pair.name.data(), int(pair.value.size()), pair.value.data());
    if (std::string* slot = values.slot(pair.name)) *slot = std::string(pair.value);
  }
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "decode_table_end()");
}

// One answer record; a missing or foreign answer leaves the values as they
// are.
void read_values(vorna_fcgi_request* request, learned_values& values) {
  record_reader reader(request);
  uint8_t bytes[VORNA_FCGI_HEADER_SIZE];
  if (!reader.exact(bytes, sizeof bytes)) {
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "timeout-header1!");
    return;
  }
  vorna_fcgi_header header = vorna_fcgi_header_decode(bytes);
  std::string content(header.content_length, '\0');
  if (!reader.exact(content.data(), content.size()) || !reader.skip(header.padding_length)) {
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_ERROR, "timeout-header2!");
    return;
  }
  if (header.type != VORNA_FCGI_GET_VALUES_RESULT) {
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_ERROR, "Bad header type (%d)", int(header.type));
    return;
  }
  decode_values(request, content, values);
}

// The aliases of every host of the server but the first, each host's list
// closed by an empty pair.
bool send_aliases(vorna_fcgi_request* request) {
  std::vector<vorna_fcgi_pair> pairs;
  vorna_server* server = request->process->application->owner;
  for (uint32_t i = 1; vorna_vhost* host = server ? vorna_server_host_at(server, i) : nullptr; ++i) {
    vorna_nvlist* aliases = vorna_vhost_aliases(host);
    for (uint32_t j = 0; j < vorna_nvlist_count(aliases); ++j) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(aliases->entries, j);
      pairs.push_back({vorna_string_view(entry->name), vorna_string_view(entry->value)});
    }
    pairs.push_back({});
  }
  std::string out;
  return encode_table(request, out, VORNA_FCGI_ALIASES, pairs) && send_bytes(request, out.data(), out.size());
}

uint16_t limit_from(const std::string& text) {
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  return value == 0 ? 1 : uint16_t(std::min<unsigned long>(value, 0xFFFF));
}

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

void publish_values(vorna_fcgi_process* process, const learned_values& values, bool done) {
  process->values_known = 1;
  process->max_requests = limit_from(values.max_reqs);
  process->max_connections = limit_from(values.max_conns);
  process->multiplexing = values.mpxs_conns == "1" ? 1 : 0;
  if (!process->multiplexing) process->max_requests = std::min(process->max_requests, process->max_connections);
  if (process->application->alias && !values.alias_v.empty() && !values.alias_r.empty()) {
    process->alias_path = without_trailing_slashes(values.alias_v);
    process->real_path = values.alias_r;
  }
  // A process that cannot even be asked takes no more requests.
  if (!done) process->remaining = 0;
}

// ---- the front door ----

// Sets the pair of that name (case ignored) or appends it.
void set_parameter(std::vector<vorna_fcgi_pair>& parameters, std::string_view name, std::string_view value) {
  for (vorna_fcgi_pair& pair : parameters)
    if (vorna_ascii_iequals(pair.name, name)) {
      pair.value = value;
      return;
    }
  parameters.push_back({name, value});
}

std::string_view parameter(const std::vector<vorna_fcgi_pair>& parameters, std::string_view name) {
  for (const vorna_fcgi_pair& pair : parameters)
    if (vorna_ascii_iequals(pair.name, name)) return pair.value;
  return {};
}

bool is_remote(const vorna_fcgi_settings* settings) { return !settings->file || !*settings->file; }

// Whether the pair is one of the server process's own environment, as it
// stands there.
bool of_process_environment(vorna_nvlist* own, std::string_view name, std::string_view value) {
  std::string key(name);
  vorna_string* found = own ? vorna_nvlist_peek(own, key.c_str()) : nullptr;
  return found && vorna_string_view(found) == value;
}

// The transaction's CGI environment as it stands, lent to the pairs. An
// application reached by its address gets the CGI variables but not the
// server process's own environment, which may hold secrets and is none of
// another machine's business; a local program has it anyway.
bool build_parameters(vorna_trans* trans, const vorna_fcgi_settings* settings,
                      std::vector<vorna_fcgi_pair>& parameters) {
  vorna_nvlist* environment = vorna_cgienv_get(trans);
  if (!environment) return false;
  vorna::ref<vorna_nvlist> own;
  if (is_remote(settings)) {
    own = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    if (!own || !vorna_runtime_copy_environment(own.get())) return false;
  }
  uint32_t type = settings->type;
  uint32_t count = vorna_nvlist_count(environment);
  parameters.reserve(count + 3);
  for (uint32_t i = 0; i < count; ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(environment->entries, i);
    std::string_view name = vorna_string_view(entry->name), value = vorna_string_view(entry->value);
    if (!of_process_environment(own.get(), name, value)) parameters.push_back({name, value});
  }
  if (type == 1) {
    std::string_view script_name = parameter(parameters, "SCRIPT_NAME");
    std::string_view script_file = parameter(parameters, "SCRIPT_FILENAME");
    set_parameter(parameters, "PATH_INFO", script_name);
    set_parameter(parameters, "PATH_TRANSLATED", script_file);
  }
  if (type & VORNA_FCGI_TYPE_PARENT_PATHS) set_parameter(parameters, "X_VORNA_FCGI_PARENT_PATHS", "on");
  return true;
}

// A host learns an application's alias once; it is not written again while
// it stands.
void take_alias(vorna_vhost* host, const vorna_fcgi_process* process) {
  if (!host || process->alias_path.empty() || process->real_path.empty()) return;
  vorna_string* current = vorna_nvlist_peek(vorna_vhost_aliases(host), process->alias_path.c_str());
  if (current && vorna_string_view(current) == process->real_path) return;
  vorna_vhost_set_alias(host, process->alias_path.c_str(), process->real_path.c_str());
}

int fail_with(vorna_trans* trans, uint32_t status) {
  if (trans) vorna_trans_set_status(trans, status);
  return 0;
}

// Requests that found no process with room wait on this until one of them
// frees a place (or their next try is due): sleeping out the whole interval
// left them idle for seconds while processes stood free.
struct room_notice {
  std::mutex mutex;
  std::condition_variable freed;
  uint64_t generation = 0;
};

room_notice& room() {
  static room_notice notice;
  return notice;
}

uint64_t room_generation() {
  std::lock_guard<std::mutex> hold(room().mutex);
  return room().generation;
}

// Under the pool lock, once a request has left its process.
void announce_room() {
  {
    std::lock_guard<std::mutex> hold(room().mutex);
    ++room().generation;
  }
  room().freed.notify_all();
}

// Until the deadline, or until a request left its process after `seen` was
// read; false when the thread was asked to end. The wait is sliced so that
// a cancellation is seen as a cancelled sleep would see it.
bool wait_for_room(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::milliseconds slice(50);
  std::unique_lock<std::mutex> hold(room().mutex);
  while (room().generation == seen && !vorna_thread_cancel_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    room().freed.wait_for(hold, std::min<std::chrono::steady_clock::duration>(deadline - now, slice));
  }
  return !vorna_thread_cancel_requested();
}

// After the exchange, under the pool lock: the request leaves its process,
// which stops at once when the exchange failed (unless only its connect
// timed out while others are served), and ends by itself once used up.
void settle_process(vorna_fcgi_request* request, bool delivered) {
  vorna_fcgi_process* process = request->process;
  bool connect_timed_out = request->connect_timed_out != 0;
  vorna_fcgi_request_free(request);
  if (!delivered && !(connect_timed_out && process->in_flight > 0)) vorna_fcgi_process_shutdown(process, 0);
  if (process->in_flight == 0 && process->remaining == 0) vorna_fcgi_process_shutdown(process, retire_grace_s);
  announce_room();
}

// Under the pool lock: a request that never went out leaves its process
// without counting as served there.
void withdraw(vorna_fcgi_request* request) {
  request->trans = nullptr;
  vorna_fcgi_request_free(request);
  announce_room();
}

enum class exchange_outcome { delivered, failed, unanswered, process_ended, no_parameters, broken };

// The request on the process (the pool locked on entry, unlocked on return).
// Parameters not built yet are built here, under the lock. A process that
// ran before this request is first asked whether it still does: its
// request in flight keeps its record in place meanwhile.
exchange_outcome serve(vorna_trans* trans, vorna_fcgi_process* process, vorna_fcgi_pool* pool,
                       const vorna_fcgi_settings* settings, std::vector<vorna_fcgi_pair>& parameters,
                       bool started_here) {
  vorna_fcgi_request* request = vorna_fcgi_request_create(process, trans);
  if (parameters.empty() && !build_parameters(trans, settings, parameters)) {
    vorna_fcgi_request_free(request);
    vorna_fcgi_pool_unlock(pool);
    return exchange_outcome::no_parameters;
  }
  vorna_fcgi_pool_unlock(pool);
  if (!started_here && vorna_fcgi_process_has_ended(process)) {
    vorna_fcgi_pool_lock(pool);
    process->found_ended = 1;
    withdraw(request);
    vorna_fcgi_pool_unlock(pool);
    return exchange_outcome::process_ended;
  }
  bool delivered = vorna_fcgi_request_process(request, parameters, settings->error_file, pool) == 1;
  bool unanswered = request->unanswered != 0;
  bool broken = delivered && !unanswered && request->broken;
  vorna_fcgi_pool_lock(pool);
  // A process stuck in (or cut from) its last answer is not given the next.
  settle_process(request, delivered && !request->broken);
  vorna_fcgi_pool_unlock(pool);
  if (unanswered) return exchange_outcome::unanswered;
  if (broken) return exchange_outcome::broken;
  return delivered ? exchange_outcome::delivered : exchange_outcome::failed;
}

// The argument vector of a local application's program and template. It
// depends on nothing else, so each thread keeps the few it has made: every
// request of a pool asks for it. The vectors are never changed once made;
// an application that keeps one shares it.
vorna::ref<vorna_array> local_command(const char* file, const char* arguments_template) {
  struct made_command {
    std::string file;
    std::optional<std::string> arguments_template;
    vorna::ref<vorna_array> vector;
  };
  constexpr size_t most_kept = 8;
  thread_local std::deque<made_command> kept;
  auto template_is = [&](const std::optional<std::string>& text) {
    return arguments_template ? text && *text == arguments_template : !text;
  };
  for (const made_command& command : kept)
    if (command.file == file && template_is(command.arguments_template)) return command.vector;
  auto vector = vorna::ref<vorna_array>::adopt(
      vorna_scripting_build_command(nullptr, VORNA_OBJECT_UNTRACKED, 0, file, arguments_template, "", 1));
  if (!vector) return vector;
  if (kept.size() == most_kept) kept.pop_front();
  kept.push_back({file, arguments_template ? std::optional<std::string>(arguments_template) : std::nullopt, vector});
  return vector;
}

// The process that serves the request, with the pool locked; null (the
// pool unlocked, the status set) when there is none.
vorna_fcgi_process* obtain_process(vorna_trans* trans, vorna_vhost* host, vorna_fcgi_pool* pool,
                                   vorna_recarray* params, const vorna_fcgi_settings* settings, uint32_t* started) {
  vorna_fcgi_pool_params* record = vorna_fcgi_pool_params_find(params, settings->key);
  uint32_t interval = record && record->conservativetimeout ? record->conservativetimeout : default_interval_ms;
  // An interval beyond the window still gets its one attempt.
  uint32_t attempts = std::max(retry_window_ms / interval, 1u);
  bool local = !is_remote(settings);
  vorna::ref<vorna_array> arguments;
  if (local) {
    arguments = local_command(settings->file, settings->arguments);
    if (!arguments) return fail_with(trans, 500), nullptr;
  }
  bool prestart = !trans && !(settings->type & VORNA_FCGI_TYPE_ALIASES);
  // The counted tries come 1, 2, 3 ... intervals apart; a place freed
  // before the next one is due is tried at once, without counting.
  auto due = std::chrono::steady_clock::now();
  for (uint32_t attempt = 1;;) {
    if (!vorna_fcgi_pool_lock(pool)) return fail_with(trans, 500), nullptr;
    vorna_fcgi_process* process = nullptr;
    if (vorna_fcgi_pool_accepting()) {
      if (local)
        process = vorna_fcgi_get_local(pool, params, arguments.get(), settings, host, attempt > 1, prestart, started);
      else if (trans)
        process = vorna_fcgi_get_remote(pool, settings, trans);
    }
    if (process) return process;
    // Read under the pool lock: a place freed after this try wakes the wait.
    uint64_t seen = room_generation();
    vorna_fcgi_pool_unlock(pool);
    if (!trans) return nullptr;
    auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      if (attempt == attempts) break;
      due = now + std::chrono::milliseconds(uint64_t(attempt) * interval);
      ++attempt;
    }
    if (!wait_for_room(seen, due)) break;
  }
  return fail_with(trans, 504), nullptr;
}

}  // namespace

int vorna_fcgi_run(vorna_trans* trans, vorna_vhost* host, vorna_fcgi_pool* pool, vorna_recarray* params,
                   const vorna_fcgi_settings* settings, uint32_t* started) {
  uint32_t ignored = 0;
  if (!started) started = &ignored;
  *started = 0;
  if (!pool || !settings) return fail_with(trans, 500);
  if (trans) {
    host = vorna_trans_vhost(trans);
    // An application's "Location" reaches the client as it is.
    vorna_trans_set_follow_local_redirect(trans, 0);
    // An application learns the length of a chunked body only once it is
    // decoded (a malformed coding has set 400).
    if (!vorna_trans_read_body(trans, 0)) return 0;
  }
  // The parameters depend on nothing the pool holds, so every connection
  // thread builds its own before it queues for the pool lock; only an
  // application that names aliases changes the host (hence APPL_MD_PATH)
  // first, and gets them built under the lock.
  thread_spare<std::vector<vorna_fcgi_pair>> kept;
  std::vector<vorna_fcgi_pair>& parameters = *kept;
  parameters.clear();
  if (trans && !(settings->type & VORNA_FCGI_TYPE_ALIASES) && !build_parameters(trans, settings, parameters))
    return fail_with(trans, 500);
  for (uint32_t resend = 0;;) {
    vorna_fcgi_process* process = obtain_process(trans, host, pool, params, settings, started);
    if (!process) return 0;
    if (settings->type & VORNA_FCGI_TYPE_ALIASES) {
      take_alias(host, process);
      vorna_fcgi_get_values(process, pool);
    }
    if (!trans) {
      vorna_fcgi_pool_unlock(pool);
      return 1;
    }
    exchange_outcome outcome = serve(trans, process, pool, settings, parameters, *started != 0);
    if (outcome == exchange_outcome::delivered) return 1;
    // The answer broke off: its head, when it went out, stands; otherwise
    // the status set so far (500 when none).
    if (outcome == exchange_outcome::broken) return 1;
    if (outcome == exchange_outcome::no_parameters) return fail_with(trans, 500);
    // Each such process is passed over from now on, so this ends.
    if (outcome == exchange_outcome::process_ended) continue;
    // Nobody saw the request: another process may take it, unless its body
    // is gone already.
    bool again = outcome == exchange_outcome::unanswered && resend++ < most_resends &&
                 vorna_trans_body_length(trans) == 0 && !vorna_trans_head_sent(trans);
    if (!again) return fail_with(trans, 503);
  }
}

vorna_fcgi_request* vorna_fcgi_request_create(vorna_fcgi_process* process, vorna_trans* trans) {
  auto* request = new vorna_fcgi_request{};
  request->process = process;
  request->trans = trans;
  process->requests.push_back(request);
  request->id = uint16_t(process->requests.size());
  request->sequence = next_sequence.fetch_add(1);
  request->query_values_first = process->values_known ? 0 : 1;
  ++process->in_flight;
  return request;
}

void vorna_fcgi_request_free(vorna_fcgi_request* request) {
  if (!request) return;
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "free_request()");
  vorna_fcgi_process* process = request->process;
  auto& list = process->requests;
  list.erase(std::remove(list.begin(), list.end(), request), list.end());
  if (process->in_flight) --process->in_flight;
  if (request->trans && !vorna_trans_is_internal(request->trans)) {
    if (process->remaining != VORNA_FCGI_UNLIMITED && process->remaining > 0) --process->remaining;
    process->last_use = vorna_time_elapsed_s();
  }
  delete request;
}

int vorna_fcgi_request_process(vorna_fcgi_request* request, const std::vector<vorna_fcgi_pair>& parameters,
                               vorna_file* error_file, vorna_fcgi_pool* pool) {
  if (!request || !request->process) return vorna_fail(EINVAL);
  vorna_fcgi_process* process = request->process;
  if (vorna_fcgi_tracing(process->application, VORNA_FCGI_TRACE_DETAIL)) {
    string_ref uri = string_ref::adopt(request->trans ? vorna_trans_script_path(request->trans) : nullptr);
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "request_process(uri=\"%s\")",
                             uri ? vorna_string_text(uri.get()) : "");
  }
  if (request->query_values_first && !vorna_fcgi_get_values(process, pool)) return 0;
  if (!vorna_fcgi_connect(request, process->application, request->trans)) return 0;
  sending sent = send_request(request, parameters);
  if (sent != sending::done) {
    // The closed connection aborts the request; the application itself is
    // sound and keeps serving.
    vorna_fcgi_disconnect(request);
    if (sent == sending::failed) return 0;
    vorna_trans_disable_keepalive(request->trans);
    if (!vorna_trans_head_sent(request->trans)) vorna_trans_set_status(request->trans, 400);
    return 1;
  }
  response_relay(request, error_file).run();
  vorna_fcgi_disconnect(request);
  return 1;
}

int vorna_fcgi_get_values(vorna_fcgi_process* process, vorna_fcgi_pool* pool) {
  if (!process) return vorna_fail(EINVAL);
  vorna_fcgi_application* application = process->application;
  vorna_fcgi_request request{};
  request.process = process;
  learned_values values;
  bool done = false;
  if (vorna_fcgi_connect(&request, application, nullptr)) {
    std::vector<vorna_fcgi_pair> names;
    for (const char* name : management_names) names.push_back({name, ""});
    if (application->alias)
      for (const char* name : alias_names) names.push_back({name, ""});
    std::string out;
    done = encode_table(&request, out, VORNA_FCGI_GET_VALUES, names) && send_bytes(&request, out.data(), out.size());
    if (done) read_values(&request, values);
    if (done && application->alias) done = send_aliases(&request);
    vorna_fcgi_disconnect(&request);
  }
  vorna_fcgi_pool_lock(pool);
  publish_values(process, values, done);
  vorna_fcgi_pool_unlock(pool);
  return done ? 1 : 0;
}

int vorna_fcgi_connect(vorna_fcgi_request* request, vorna_fcgi_application* application, vorna_trans* trans) {
  if (!request || !application) return vorna_fail(EINVAL);
  request->io_timeout = application->io_timeout;
  request->connect_timed_out = 0;
  vorna_socket* socket = vorna_socket_create(nullptr, VORNA_OBJECT_UNTRACKED);
  if (socket) vorna_socket_set_timeout(socket, request->io_timeout);
  bool connected = socket && (application->socket_path.empty()
                                  ? vorna_socket_connect(socket, &application->address, application->port)
                                  : vorna_socket_connect_unix(socket, application->socket_path.c_str()));
  // A new socket connects in blocking mode already: asking costs a call.
  if (connected && (!socket->record.nonblocking || vorna_socket_set_blocking(socket, 1))) {
    request->socket = socket;
    request->trans = trans;
    vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "connect() = OK");
    return 1;
  }
  request->connect_timed_out = vorna_error_get() == ETIMEDOUT ? 1 : 0;
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_ERROR, "connect() = %s", last_error_text().c_str());
  vorna_drop(socket);
  return 0;
}

void vorna_fcgi_disconnect(vorna_fcgi_request* request) {
  if (!request || !request->socket) return;
  vorna_fcgi_trace_request(request, VORNA_FCGI_TRACE_DETAIL, "disconnect()");
  vorna_drop(request->socket);
}
