// The library's callbacks. All run on the session thread inside
// nghttp2_session_mem_recv or nghttp2_session_mem_send, with the session
// lock held.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/request.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "http/v2/h2_session.h"
#include "runtime/clock.h"
#include "runtime/error.h"

namespace {

vorna_h2_session* session_of(void* user_data) { return static_cast<vorna_h2_session*>(user_data); }

vorna_h2_stream* stream_of(nghttp2_session* library, int32_t stream_id) {
  return static_cast<vorna_h2_stream*>(nghttp2_session_get_stream_user_data(library, stream_id));
}

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

void refuse(vorna_h2_session* session, int32_t stream_id) {
  nghttp2_submit_rst_stream(session->library, NGHTTP2_FLAG_NONE, stream_id, VORNA_H2_REFUSED_STREAM);
  session->want_write = 1;
}

// ---- Header fields ----------------------------------------------------------------

using field_setter = int (*)(vorna_trans* trans, const char* value);

int ignore_field(vorna_trans*, const char*) { return 1; }

struct pseudo_field {
  std::string_view name;
  field_setter apply;
};

constexpr pseudo_field pseudo_fields[] = {
    {":path", vorna_trans_set_uri},
    {":method", vorna_trans_set_method},
    {":authority", vorna_trans_set_host},
    {":scheme", ignore_field},
};

int apply_header(vorna_trans* trans, std::string_view name, const char* value) {
  for (const pseudo_field& field : pseudo_fields) {
    if (name == field.name) return field.apply(trans, value);
  }
  // Like a header line of HTTP/1.x, with its meaning applied.
  return vorna_http_handle_header(trans, name.data(), value, nullptr);
}

// The limits of an HTTP/1.x head, with each field counted as its line
// "name: value": a line longer than a request line may be, header lines
// adding up to more than a head may hold, or more fields than a request may
// carry, answer the request with an error instead of storing more. A path
// too long is a URI too long.
uint32_t over_limit(vorna_h2_session* session, vorna_h2_stream* stream, std::string_view name, size_t value_length) {
  uint64_t line = name.size() + 2 + value_length;
  bool pseudo = !name.empty() && name[0] == ':';
  if (!pseudo) {
    stream->header_bytes += line;
    if (++stream->trans->header_fields > VORNA_HTTP_MAX_HEADER_FIELDS) return 431;
  }
  if (line + 2 > session->header_line_limit) return name == ":path" ? 414 : 431;
  return stream->header_bytes > session->header_list_limit ? 431 : 0;
}

// ---- Stream ids -------------------------------------------------------------------

bool is_skipped(const vorna_h2_skipped_ids& ids, uint32_t id) {
  for (uint32_t i = 0; i < ids.count; ++i)
    if (id >= ids.first[i] && id <= ids.last[i]) return true;
  return false;
}

void note_opened(vorna_h2_skipped_ids& ids, uint32_t id) {
  uint32_t next_expected = ids.highest_opened ? ids.highest_opened + 2 : 1;
  ids.highest_opened = id;
  if (id <= next_expected) return;
  if (ids.count == VORNA_H2_SKIPPED_RUNS) {
    std::memmove(ids.first, ids.first + 1, sizeof ids.first - sizeof ids.first[0]);
    std::memmove(ids.last, ids.last + 1, sizeof ids.last - sizeof ids.last[0]);
    --ids.count;
  }
  ids.first[ids.count] = next_expected;
  ids.last[ids.count] = id - 2;
  ++ids.count;
}

}  // namespace

int vorna_h2_on_begin_frame(nghttp2_session* library, const nghttp2_frame_hd* head, void* user_data) {
  auto id = uint32_t(head->stream_id);
  if (head->type != NGHTTP2_HEADERS || (id & 1) == 0) return 0;
  vorna_h2_skipped_ids& ids = session_of(user_data)->skipped;
  if (id > ids.highest_opened) {
    note_opened(ids, id);
  } else if (is_skipped(ids, id)) {
    // The library would ignore the frame: it cannot tell a closed idle id
    // from a stream it forgot.
    nghttp2_session_terminate_session(library, NGHTTP2_PROTOCOL_ERROR);
    session_of(user_data)->want_write = 1;
  }
  return 0;
}

int vorna_h2_on_begin_headers(nghttp2_session* library, const nghttp2_frame* frame, void* user_data) {
  if (!is_request_headers(frame)) return 0;
  vorna_h2_session* session = session_of(user_data);
  vorna_h2_stream* stream = vorna_h2_stream_create(session, uint32_t(frame->hd.stream_id));
  if (!stream) {
    refuse(session, frame->hd.stream_id);
    return 0;
  }
  nghttp2_session_set_stream_user_data(library, frame->hd.stream_id, stream);
  return 0;
}

int vorna_h2_on_header(nghttp2_session* library, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
  if (!is_request_headers(frame)) return 0;
  vorna_h2_stream* stream = stream_of(library, frame->hd.stream_id);
  if (!stream || !stream->trans) return 0;
  vorna_trans* trans = stream->trans;
  std::string_view field(reinterpret_cast<const char*>(name), name_length);
  uint32_t status = over_limit(session_of(user_data), stream, field, value_length);
  // Once refused, the rest of the head is only counted.
  if (trans->status) return 0;
  if (status) return vorna_trans_set_status(trans, status), 0;
  // The library hands names and values NUL-terminated.
  if (!apply_header(trans, field, reinterpret_cast<const char*>(value))) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return 0;
}

int vorna_h2_on_frame_recv(nghttp2_session* library, const nghttp2_frame* frame, void*) {
  vorna_h2_stream* stream = stream_of(library, frame->hd.stream_id);
  if (!stream) return 0;
  bool carries_request = frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
  // A body may end with its last DATA frame, with trailers, or with the
  // head itself; a reader waiting for more must learn it either way.
  if (carries_request && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    stream->request_ended = 1;
    vorna_llevent_set(&stream->body_available);
  }
  if (is_request_headers(frame)) {
    // Without a length, the DATA frames up to the end of the stream are the
    // body.
    vorna_trans* trans = stream->trans;
    if (trans && !stream->request_ended && !vorna_trans_has_request_header(trans, "content-length"))
      trans->body_unsized = 1;
    if (!stream->thread) vorna_h2_stream_queue_start(stream);
  }
  return 0;
}

int vorna_h2_on_data_chunk_recv(nghttp2_session* library, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t length, void* user_data) {
  vorna_h2_session* session = session_of(user_data);
  vorna_h2_stream* stream = stream_of(library, stream_id);
  if (stream && !stream->response_done && !stream->closed) {
    if (!vorna_h2_stream_put_body(stream, data, uint32_t(length))) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!stream->body_pending_count) return 0;
    // The rest waits in the input buffer until the stream's reader made
    // room; meanwhile the session goes on sending.
    session->paused = stream;
    session->paused_since_ms = vorna_time_elapsed_ms();
    return NGHTTP2_ERR_PAUSE;
  }
  nghttp2_submit_rst_stream(library, NGHTTP2_FLAG_NONE, stream_id, VORNA_H2_CANCEL);
  session->want_write = 1;
  if (stream) {
    stream->reset_submitted = 1;
    vorna_h2_stream_abort(stream);
  }
  return 0;
}

int vorna_h2_on_stream_close(nghttp2_session* library, int32_t stream_id, uint32_t, void*) {
  vorna_h2_stream* stream = stream_of(library, stream_id);
  if (!stream) return 0;
  vorna_h2_stream_abort(stream);
  // A stream whose head never completed has no thread to free it.
  if (vorna_h2_stream_threadless(stream)) vorna_h2_stream_discard(stream);
  return 0;
}

int vorna_h2_on_frame_not_send(nghttp2_session* library, const nghttp2_frame* frame, int, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  vorna_h2_stream* stream = stream_of(library, frame->hd.stream_id);
  if (!stream) return 0;
  vorna_h2_stream_reset(stream, VORNA_H2_INTERNAL_ERROR);
  vorna_h2_stream_abort(stream);
  return 0;
}

void* vorna_h2_callbacks_create() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    vorna_error_set(ENOMEM);
    return nullptr;
  }
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, vorna_h2_on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, vorna_h2_on_stream_close);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, vorna_h2_on_header);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, vorna_h2_on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, vorna_h2_on_begin_headers);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, vorna_h2_on_frame_not_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, vorna_h2_on_data_chunk_recv);
  return callbacks;
}

void vorna_h2_callbacks_free(void* callbacks) {
  nghttp2_session_callbacks_del(static_cast<nghttp2_session_callbacks*>(callbacks));
}
