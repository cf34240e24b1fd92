// HTTP/2 sessions: a TLS connection that chose "h2" is served by nghttp2 fed
// from memory. The thread leading the session (at first the connection's)
// reads the socket into a 16384-byte buffer, hands the bytes to the library
// and writes what the library produces; every request stream gets a
// transaction and runs the same pipeline as HTTP/1.x. A stream whose request
// is complete runs on the leading thread itself, and the lead passes to
// another thread as soon as such a stream would wait; a stream whose body
// is still coming runs on a thread of its own (see h2_lead.cpp).
//
// The leading thread and the stream threads meet under the session's lock
// and through per-stream events. A stream that has something for a waiting
// leader wakes it through a descriptor the session polls together with the
// socket, so a wake-up that comes before the leader blocks is not lost; the
// connection's wake signal is left to the connection layer.
#pragma once

#include <cstdint>

struct vorna_conn;
struct vorna_h2_session;
struct vorna_h2_stream;
struct vorna_server;
struct vorna_trans;
struct vorna_vhost;

// HTTP/2 error codes the server sends in RST_STREAM.
enum : uint32_t {
  VORNA_H2_INTERNAL_ERROR = 2,
  VORNA_H2_REFUSED_STREAM = 7,
  VORNA_H2_CANCEL = 8,
  VORNA_H2_HTTP_1_1_REQUIRED = 13,
};

// The library's callback set, shared by every session of a server
// (vorna_server_set_h2_callbacks takes it with vorna_h2_callbacks_free).
void* vorna_h2_callbacks_create();
void vorna_h2_callbacks_free(void* callbacks);

// Server list 0 with (null, connection), then, unless it aborted, the
// session with the server's time-out and HTTP/2 settings.
void vorna_h2_serve(vorna_conn* conn, vorna_server* server);
// Serves the connection until the session ends and every stream thread has
// left. A null callback set makes one for this session.
void vorna_h2_session_run(vorna_conn* conn, vorna_server* server, void* callbacks, uint32_t idle_timeout_s,
                          uint32_t max_concurrent_streams, uint32_t initial_window_size);

// Stream side, called on the stream's own thread.
// 1 when the response head was submitted; 0 when not (the stream is reset).
int vorna_h2_send_head(vorna_h2_stream* stream);
// Queues body bytes and waits until the library took them all; (null, 0)
// ends the body. The count, or -1 once the stream is closed, reset, or the
// client took nothing for the server's time-out (the stream is then reset).
int64_t vorna_h2_stream_write(vorna_h2_stream* stream, const void* bytes, uint32_t count);
// An interim ":status" 100 head.
int vorna_h2_send_continue(vorna_h2_stream* stream);
// Request body bytes: the count; 0 when nothing came within the time-out;
// -1 with EPIPE once the stream is closed or the body ended and was used up.
int64_t vorna_h2_stream_read_body_wait(vorna_h2_stream* stream, void* buffer, uint32_t count, uint32_t timeout_ms);
// 1 once the client ended the stream and every body byte was read: a
// read's failure then is the end of the body, not a break in it.
int vorna_h2_stream_body_ended(vorna_h2_stream* stream);
// The two numbers of H2_STREAM_TAG: the connection id (0 once the stream
// left its session) and the stream id.
uint64_t vorna_h2_stream_connection_id(vorna_h2_stream* stream);
uint32_t vorna_h2_stream_id(vorna_h2_stream* stream);

// Session side, for the connection layer.
// 1 with the index-th stream's transaction (retained), 0 past the last.
int vorna_h2_session_stream_trans_at(vorna_h2_session* session, uint32_t index, vorna_trans** trans);
int vorna_h2_session_uses_vhost(vorna_h2_session* session, vorna_vhost* host);
void vorna_h2_session_cancel_streams(vorna_h2_session* session);
