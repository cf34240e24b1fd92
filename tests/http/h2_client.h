// An HTTP/2 client for the tests: nghttp2's client session driven from
// memory over a plain loopback socket (prior knowledge, no TLS), recording
// every frame and every stream's response. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"

namespace h2test {

// Filled by record_frames from the raw frame header and payload. Fields that don't belong to the
// frame's type stay empty or zero, and stream_id 0 means the connection itself.
struct frame {
  uint8_t type;
  uint8_t flags;
  int32_t stream_id;
  std::vector<nghttp2_settings_entry> settings;  // SETTINGS
  uint32_t error_code;                           // RST_STREAM and GOAWAY
  int32_t last_stream_id;                        // GOAWAY
};

// Built up piece by piece by the session's callbacks. ended means the server finished its side,
// closed that nghttp2 is done with the stream, so while an upload is still going out a response
// can be ended but not closed.
struct response {
  std::vector<std::string> interim;  // statuses of 1xx heads
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ended = false;  // END_STREAM seen
  bool closed = false;
  uint32_t close_error = 0;
  std::string header(const std::string& name) const {
    // The first match wins and case counts, so ask in lower case, as HTTP/2 sends names. A missing
    // field and an empty value both give an empty string.
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

struct options {
  // SETTINGS the client sends; empty: none.
  std::vector<nghttp2_settings_entry> settings;
  // Added to the connection's receive window.
  int32_t connection_window_increase = 0;
  // The socket's receive buffer; 0 leaves the system's.
  int receive_buffer = 0;
  // No WINDOW_UPDATE for what was received: a stream whose window runs out
  // gets nothing more, as from a client that stopped reading it.
  bool windows_never_reopen = false;
};

// Nothing runs in the background: the constructor, request and reset only queue frames in the
// session, and bytes move only inside the pump calls and send_only. Received bytes go to
// record_frames first, then to nghttp2, whose callbacks fill responses_.
class client {
 public:
  explicit client(uint16_t port, const options& opts = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect because TCP settles its window scaling during the handshake.
    if (opts.receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opts.receive_buffer, sizeof opts.receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Leaving here keeps session_ null, which is how ready() reports a failed connect.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    // Heads as large as the limits under test must leave this side.
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // With this option on, nghttp2 reopens windows only for bytes reported through
    // nghttp2_session_consume, which this class never calls.
    nghttp2_option_set_no_auto_window_update(option, opts.windows_never_reopen ? 1 : 0);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    // The session took its own copies of the options and callbacks, so both can go now.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // Even without entries this queues a SETTINGS frame, which HTTP/2 requires as the client's
    // first.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, opts.settings.data(), opts.settings.size());
    if (opts.connection_window_increase)
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, opts.connection_window_increase);
  }
  ~client() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The session holds this object's address as its user data and the destructor closes fd_, so a
  // copy would share both.
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Check this first: the request and pump calls hand session_ to nghttp2 without a null test.
  bool ready() const { return session_ != nullptr; }

  // The stream id, or a negative library error.
  using fields = std::vector<std::pair<std::string, std::string>>;

  // A body goes with its content-length.
  int32_t request(const std::string& method, const std::string& path, const fields& extra = {},
                  const std::string* body = nullptr) {
    // The pseudo-header fields must come before all regular ones, so extra is appended after them.
    fields head = {{":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
    head.insert(head.end(), extra.begin(), extra.end());
    if (body) head.emplace_back("content-length", std::to_string(body->size()));
    return request_fields(head, body);
  }

  // A request with exactly these fields.
  int32_t request_fields(fields head, const std::string* body = nullptr) {
    // The entries point into head's strings. Without the no-copy flags nghttp2 copies names and
    // values on submit, so head may die on return.
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : head) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    // On the heap because nghttp2 keeps this pointer and reads the body during later sends, long
    // after this call returned.
    auto* upload = body ? new upload_state{*body, 0} : nullptr;
    provider.source.ptr = upload;
    // A null provider makes the HEADERS frame end the stream. On an error no stream will read the
    // upload, so it is deleted below instead of being stored.
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    if (id > 0 && upload) uploads_[id].reset(upload);
    else delete upload;
    return id;
  }

  void reset(int32_t stream_id, uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code);
  }

  // Exchanges bytes until the predicate holds, the server closed or the
  // wait ended; whether the predicate held.
  template <class Predicate>
  bool pump_until(Predicate predicate, int milliseconds = loopback::bounded_wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!predicate()) {
      // The predicate is asked once more on the way out, since the last exchange may have made it
      // true, for example by setting eof_.
      if (std::chrono::steady_clock::now() > deadline || !exchange()) return predicate();
    }
    return true;
  }
  // Until the server closes the connection.
  bool pump_until_closed(int milliseconds = loopback::bounded_wait_ms) {
    return pump_until([&] { return eof_; }, milliseconds) || eof_;
  }
  // Sends what the session has without reading anything.
  bool send_only() { return send_pending(); }

  const std::vector<frame>& frames() const { return frames_; }
  // An id not seen yet gets an empty response instead of failing. The reference stays valid while
  // others are added, so a test can hold it across pumps.
  const response& at(int32_t stream_id) { return responses_[stream_id]; }
  bool closed(int32_t stream_id) { return responses_[stream_id].closed; }
  bool eof() const { return eof_; }
  std::vector<frame> frames_of(uint8_t type) const {
    std::vector<frame> out;
    for (const frame& f : frames_) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

 private:
  struct upload_state {
    std::string bytes;
    size_t sent;
  };

  static client* self(void* user_data) { return static_cast<client*>(user_data); }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* user_data) {
    // HEADERS counts too: an answer without a body, or one with trailers, ends on a HEADERS frame.
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self(user_data)->responses_[f->hd.stream_id].ended = true;
    return 0;
  }

  // Big-endian, as on the wire: 00 00 01 00 gives 256. The first byte is widened before the shift
  // because 24 places would overflow a signed int from 128 up.
  static uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

  // Frames as they came on the wire, whatever the session makes of them.
  void record_frames(const uint8_t* bytes, size_t count) {
    wire_.append(reinterpret_cast<const char*>(bytes), count);
    for (;;) {
      // Reads can split a frame anywhere, so an incomplete one waits in wire_ for more bytes. The
      // header is 9 bytes: 00 00 0c 04 00 and a zero stream id announce 12 bytes of SETTINGS, so
      // 21 must be there.
      if (wire_.size() < 9) return;
      auto* head = reinterpret_cast<const uint8_t*>(wire_.data());
      size_t length = size_t(head[0]) << 16 | head[1] << 8 | head[2];
      if (wire_.size() < 9 + length) return;
      const uint8_t* payload = head + 9;
      // The top bit of the stream id is reserved and masked off.
      frame record{head[3], head[4], int32_t(read32(head + 5) & 0x7fffffff), {}, 0, 0};
      if (record.type == NGHTTP2_SETTINGS) {
        // Each setting is a 2-byte id and a 4-byte value, so 12 bytes give two entries.
        for (size_t i = 0; i + 6 <= length; i += 6)
          record.settings.push_back({int32_t(payload[i] << 8 | payload[i + 1]), read32(payload + i + 2)});
      }
      if (record.type == NGHTTP2_RST_STREAM && length >= 4) record.error_code = read32(payload);
      if (record.type == NGHTTP2_GOAWAY && length >= 8) {
        record.last_stream_id = int32_t(read32(payload) & 0x7fffffff);
        record.error_code = read32(payload + 4);
      }
      frames_.push_back(std::move(record));
      // Must come last: head and payload point into wire_.
      wire_.erase(0, 9 + length);
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    response& r = self(user_data)->responses_[f->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":status") {
      // "103" is recorded as interim, "200" becomes the final status. Other fields share one list,
      // whichever head or trailer they came in.
      if (v.size() == 3 && v[0] == '1') r.interim.push_back(v);
      else r.status = v;
    } else {
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                     void* user_data) {
    self(user_data)->responses_[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    response& r = self(user_data)->responses_[stream_id];
    r.closed = true;
    r.close_error = error_code;
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* upload = static_cast<upload_state*>(source->ptr);
    // A body of 20000 bytes offered 16384 at a time goes out as 16384, then 3616 with the EOF
    // flag. An empty body sets the flag on the first call.
    size_t n = std::min(length, upload->bytes.size() - upload->sent);
    std::copy_n(upload->bytes.data() + upload->sent, n, buffer);
    upload->sent += n;
    if (upload->sent == upload->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  bool send_pending() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      // The data belongs to the session and lasts only until the next mem_send, so all n bytes
      // must leave first, however small the partial sends.
      for (ssize_t done = 0; done < n;) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, loopback::bounded_wait_ms) <= 0) return false;
        // Without MSG_NOSIGNAL, writing to a connection the server closed would kill the test
        // process with SIGPIPE.
        ssize_t sent = ::send(fd_, data + done, size_t(n - done), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += sent;
      }
    }
  }

  // One round: what the session has goes out, then what came in within a
  // short wait goes in. False once the connection is over.
  bool exchange() {
    if (eof_ || !send_pending()) return false;
    pollfd p{fd_, POLLIN, 0};
    // Silence is not an end: true lets pump_until check its predicate and deadline again.
    if (::poll(&p, 1, 20) <= 0) return true;
    uint8_t buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    // Recorded before the session parses them, so frames nghttp2 rejects can still be inspected.
    record_frames(buffer, size_t(n));
    // The callbacks run inside this call. An nghttp2 error ends the exchange but leaves eof_
    // false.
    return nghttp2_session_mem_recv(session_, buffer, size_t(n)) == n;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool eof_ = false;
  std::string wire_;
  std::vector<frame> frames_;
  std::map<int32_t, response> responses_;
  std::map<int32_t, std::unique_ptr<upload_state>> uploads_;
};

}  // namespace h2test
