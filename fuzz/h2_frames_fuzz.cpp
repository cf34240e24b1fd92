// Arbitrary bytes as the frames an HTTP/2 client sends after its preface,
// fed to a session of the engine on a small site as they arrive. The
// session's streams run the request pipeline on the thread leading the
// session or on threads of their own; once the session has looked at every
// byte and every other thread is done or waits for the next stream or the
// lead, the client ends its side and the answer is
// drained until the server closes. Besides the sanitizers' findings it
// stops when the server's first frame is not its SETTINGS, when what it
// wrote is not a run of whole frames (a frame cut or spliced on its way out
// of the gathered output), or when a frame sits on the wrong kind of
// stream.
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/v2/h2.h"
#include "http/v2/h2_session.h"
#include "socket_feed.h"

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A short time-out bounds the inputs whose streams wait for the client: a
// body that never ends, a window that never opens.
constexpr feed::limits site_limits = {
    .timeout_ms = 300,
    .request_line = 1024,
    .request_headers = 4096,
    .h2_window = 65535,
    .h2_streams = 8,
};

feed::site* the_site = nullptr;

void serve_h2(vorna_conn* conn) { vorna_h2_serve(conn, vorna_conn_server(conn)); }

uint32_t count_idle(const vorna_h2_session* session) {
  uint32_t n = 0;
  for (const vorna_h2_worker* worker = session->idle_workers; worker; worker = worker->next) ++n;
  return n;
}

bool socket_drained(vorna_conn* conn) {
  int unread = 0;
  return ioctl(conn->socket->record.descriptor, FIONREAD, &unread) == 0 && unread == 0 &&
         conn->buffer_position >= conn->buffer_fill;
}

// Under the connection's lock the session cannot go; its own lock is only
// tried, for the session thread takes the connection's lock while it holds
// the session's. The session has nothing left to do without the client
// when it sleeps with every byte fed (or held back for a stream's body)
// and every stream thread idle.
bool session_settled(vorna_conn* conn) {
  vorna::object_lock hold(conn);
  vorna_h2_session* session = conn->h2_session;
  if (!session) return false;
  if (pthread_mutex_trylock(&session->lock) != 0) return false;
  bool settled = session->asleep && !session->starting && session->workers == count_idle(session) &&
                 (session->paused || (session->input_offset == session->input_fill && socket_drained(conn)));
  pthread_mutex_unlock(&session->lock);
  return settled;
}

[[noreturn]] void fail_with(const char* what, size_t offset, uint32_t type, uint32_t stream) {
  std::fprintf(stderr, "%s: frame of type %u on stream %u at byte %zu\n", what, type, stream, offset);
  std::abort();
}

// Frames of the connection itself and frames of a stream, by type.
bool on_connection(uint32_t type) {
  return type == NGHTTP2_SETTINGS || type == NGHTTP2_PING || type == NGHTTP2_GOAWAY;
}
bool on_stream(uint32_t type) {
  return type == NGHTTP2_DATA || type == NGHTTP2_HEADERS || type == NGHTTP2_PRIORITY ||
         type == NGHTTP2_RST_STREAM || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION;
}

void check_frames(std::string_view output) {
  size_t at = 0;
  while (at < output.size()) {
    if (output.size() - at < 9) fail_with("a frame header cut short", at, 0, 0);
    auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(output[at + i])); };
    uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    uint32_t type = byte(3);
    uint32_t stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7FFFFFFF;
    if (at == 0 && type != NGHTTP2_SETTINGS) fail_with("the server's first frame is not SETTINGS", at, type, stream);
    if (output.size() - at - 9 < length) fail_with("a frame cut short", at, type, stream);
    if (on_connection(type) && stream != 0) fail_with("a connection frame on a stream", at, type, stream);
    if (on_stream(type) && stream == 0) fail_with("a stream frame on the connection", at, type, stream);
    at += 9 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::attach_thread();
  the_site = new feed::site(site_limits, serve_h2);
  vorna_server_set_h2_callbacks(the_site->server(), vorna_h2_callbacks_create(), vorna_h2_callbacks_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(preface);
  input.append(reinterpret_cast<const char*>(data), size);
  std::string output = feed::exchange::run(the_site->server(), serve_h2, input, session_settled);
  check_frames(output);
  return 0;
}
