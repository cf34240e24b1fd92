// The request pipeline: every request the server answers (HTTP/1.x requests,
// HTTP/2 streams, internal requests) passes the hook lists in a fixed order
// with the engine's own checks between them, starts again after an internal
// redirect, and ends with the response (or error page) and the lists that
// run after it, unless a phase dropped the request. Here too: the handler of
// every connection with the HTTP/1.x keep-alive loop, redirection, and the
// engine's default routines for directories, index files and content types.
#pragma once

#include <cstdint>

struct vorna_conn;
struct vorna_pipeline;
struct vorna_server;
struct vorna_trans;
struct vorna_vhost;

// The handler every connection thread runs after the handshake.
void vorna_conn_serve(vorna_conn* conn);
// At most the server's keepalive requests, one transaction each.
void vorna_http1_serve(vorna_conn* conn, vorna_server* server);
// The pipeline for an HTTP/2 stream's transaction; *reset receives the
// stream-reset flag.
void vorna_h2_process_request(vorna_trans* trans, uint32_t* reset);

// The pipeline. The outcome is in the transaction: a request that was
// dropped has no response and its connection closes.
void vorna_trans_process(vorna_trans* trans);
// Reads and drops the rest of the request body (4096 bytes at a time, a
// chunked body decoded); 1 when its end was reached. 0 when it could not
// be, and then the connection cannot serve another request.
int vorna_trans_drain_body(vorna_trans* trans);

// Bits of vorna_trans_redirect's flags.
enum : uint32_t {
  VORNA_REDIRECT_DEFAULT = 1,
  // Before an internal redirect the body is dropped and the request
  // becomes a GET without its body headers.
  VORNA_REDIRECT_DROP_BODY = 2,
};

// A location beginning with "/" and not marked external restarts the
// request inside the server on that URI; any other goes to the client as
// 301 (permanent) or 302 with "Location".
int vorna_trans_redirect(vorna_trans* trans, const char* location, int permanent, int external, uint32_t flags);
int vorna_trans_redirect_to(vorna_trans* trans, const char* location, int permanent, int external);
// Releases the cached CGI environment, so that it is built again.
int vorna_trans_drop_cgi_env(vorna_trans* trans);
// The content type through host list 3, "application/octet-stream" when no
// routine sets one. 0 with EINTR when a routine aborted.
int vorna_trans_find_content_type(vorna_trans* trans);

// 0 when the path already ends with "/"; else a permanent redirect to the
// path with "/" (and the query) and 1.
int vorna_http_directory_slash_redirect(vorna_trans* trans);
// Host list 4: a directory asked for without its trailing "/" is
// redirected.
uint32_t vorna_http_directory_hook(vorna_trans* trans, void* extra);
// Host list 4: a directory is served through its first index file that
// exists, by an internal redirect.
uint32_t vorna_http_index_hook(vorna_trans* trans, void* extra);
// Host list 3: the media type of the file's extension from the host's MIME
// map, or the host's default type.
uint32_t vorna_http_content_type_hook(vorna_trans* trans, void* extra);

// The engine's routines every configured host carries: aliases (list 1),
// content type (list 3), directory redirect, index files and static files
// (list 4). The console's host takes only the first two and static files.
int vorna_http_register_core_routines(vorna_vhost* host, int console);

// The entries of this pipeline that the server's lower parts call.
const vorna_pipeline* vorna_http_pipeline();
