#include "http/pipeline.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "http/chunk_reader.h"
#include "http/conn.h"
#include "http/hook.h"
#include "http/hostselect.h"
#include "http/mapping.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/static.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

constexpr uint32_t drain_piece = 4096;

// Where the pipeline goes after a phase.
enum class next { from_server, from_host, respond, drop };

// What a phase's list answered, in the pipeline's terms: HANDLED ends the
// phase (or starts a new pass after an internal redirect), FINISH goes to
// the response, ABORT drops the request, anything else goes on.
enum class verdict { go_on, respond, again, drop };

verdict judge(uint32_t result, const vorna_trans* trans) {
  switch (result) {
    case VORNA_HOOK_HANDLED:
      return trans->restart ? verdict::again : verdict::respond;
    case VORNA_HOOK_FINISH:
      return verdict::respond;
    case VORNA_HOOK_ABORT:
      return verdict::drop;
    default:
      return verdict::go_on;
  }
}

next after(verdict v, next again) {
  switch (v) {
    case verdict::again:
      return again;
    case verdict::drop:
      return next::drop;
    default:
      return next::respond;
  }
}

uint32_t run_server_list(vorna_trans* trans, uint32_t number) {
  vorna_server* server = vorna_trans_server(trans);
  return server ? vorna_server_run_hook(server, number, trans, nullptr) : VORNA_HOOK_CONTINUE;
}

uint32_t run_host_list(vorna_trans* trans, uint32_t number) {
  return trans->vhost ? vorna_vhost_run_hook(trans->vhost, number, trans, nullptr) : VORNA_HOOK_CONTINUE;
}

next respond_with(vorna_trans* trans, uint32_t status) {
  vorna_trans_set_status(trans, status);
  return next::respond;
}

bool at_least_http11(const vorna_trans* trans) {
  return trans->major_version > 1 || (trans->major_version == 1 && trans->minor_version >= 1);
}

// ---- The phases -----------------------------------------------------------------

// Checks and lists before a host is known. *refused is set when the engine
// itself refuses the request before a host could be chosen.
next receive(vorna_trans* trans, bool* refused) {
  vorna_datetime_record_now(&trans->start_time);
  *refused = true;
  if (trans->major_version > 2) return respond_with(trans, 505);
  if (!vorna_http_check_request(trans)) return respond_with(trans, 400);
  *refused = false;
  uint32_t received = run_server_list(trans, VORNA_SERVER_HOOK_RECEIVED);
  if (received == VORNA_HOOK_ABORT) return next::drop;
  if (received == VORNA_HOOK_FINISH) return next::respond;
  *refused = !vorna_trans_is_internal(trans) && !vorna_http_select_vhost(trans);
  return *refused ? next::respond : next::from_server;
}

next server_pass(vorna_trans* trans) {
  trans->restart = 0;
  verdict v = judge(run_server_list(trans, VORNA_SERVER_HOOK_REQUEST), trans);
  if (v != verdict::go_on) return after(v, next::from_server);
  if (!trans->vhost) return respond_with(trans, 403);
  return next::from_host;
}

bool unexpected_expectation(vorna_trans* trans) {
  if (!at_least_http11(trans)) return false;
  vorna_string* expect = vorna_nvlist_peek(trans->request_headers, "Expect");
  return expect && vorna_string_length(expect) &&
         vorna_string_compare_text(expect, "100-continue", VORNA_STRING_NOCASE) != 0;
}

bool is_options_star(vorna_trans* trans) {
  return trans->method == VORNA_METHOD_OPTIONS && vorna_string_view(trans->path) == "*";
}

next answer_options(vorna_trans* trans) {
  vorna_trans_set_kept_header(trans, "Allow", "OPTIONS, HEAD, GET");
  vorna_trans_set_status(trans, 204);
  vorna_trans_finish_response(trans);
  return next::respond;
}

next run_handlers(vorna_trans* trans);

next host_pass(vorna_trans* trans) {
  trans->restart = 0;
  verdict v = judge(run_host_list(trans, VORNA_HOST_HOOK_ACCESS), trans);
  if (v != verdict::go_on) return after(v, next::from_server);
  if (unexpected_expectation(trans)) return respond_with(trans, 417);
  if (is_options_star(trans)) return answer_options(trans);
  trans->restart = 0;
  if (!vorna_trans_map_url(trans)) {
    if (vorna_error_get() == EINTR) return next::drop;
    return trans->restart ? next::from_host : next::respond;
  }
  trans->restart = 0;
  v = judge(run_host_list(trans, VORNA_HOST_HOOK_CHECK), trans);
  if (v != verdict::go_on) return after(v, next::from_host);
  return run_handlers(trans);
}

next after_handlers(vorna_trans* trans) {
  return run_host_list(trans, VORNA_HOST_HOOK_AFTER) == VORNA_HOOK_ABORT ? next::drop : next::respond;
}

next run_handlers(vorna_trans* trans) {
  trans->restart = 0;
  if (!vorna_trans_take_mapped_status(trans) &&
      !vorna_stat_record_fill(vorna_string_text(trans->file_path), &trans->file_status)) {
    vorna_trans_set_status_from_errno(trans, errno);
    return after_handlers(trans);
  }
  uint32_t result = run_host_list(trans, VORNA_HOST_HOOK_HANDLER);
  if (result == VORNA_HOOK_CONTINUE) {
    vorna_trans_set_status(trans, (trans->file_status.attributes & VORNA_STAT_DIRECTORY) ? 403 : 404);
  } else if (result == VORNA_HOOK_HANDLED && trans->restart) {
    return next::from_host;
  } else if (result == VORNA_HOOK_FINISH) {
    return next::respond;
  } else if (result == VORNA_HOOK_ABORT) {
    return next::drop;
  }
  return after_handlers(trans);
}

// A request refused before its host was chosen (its head too large, a
// control byte in a field, a host that is not served) is logged by the
// first host of the address it reached, so that an attack on the head
// shows in a log too. Only after the response, which stays the engine's own;
// and only once a request line came, which a log line is made of (a
// connection that timed out silent is no request).
void adopt_address_owner(vorna_trans* trans) {
  if (trans->vhost || vorna_trans_is_internal(trans) || !vorna_string_length(trans->request_line)) return;
  if (vorna_vhost* owner = vorna_http_address_owner(trans)) vorna_trans_set_vhost(trans, owner);
}

// The response, or the error page for the status; then the lists that run
// after every answered request.
next respond(vorna_trans* trans, bool refused_before_host) {
  if (!trans->stream_reset) {
    if (trans->response_started) {
      vorna_trans_finish_response(trans);
    } else if (!vorna_trans_send_error_page(trans)) {
      return next::drop;
    }
  }
  if (refused_before_host) adopt_address_owner(trans);
  if (trans->vhost) run_host_list(trans, VORNA_HOST_HOOK_LOG);
  run_server_list(trans, VORNA_SERVER_HOOK_DONE);
  return next::respond;
}

// ---- The keep-alive loop ----------------------------------------------------------

// One request on the connection: true when the connection serves another.
bool serve_transaction(vorna_trans* trans, vorna_conn* conn, bool last) {
  if (!vorna_http_read_request_head(trans) && trans->status == 0) return false;
  if (last) trans->keepalive_request = 0;
  trans->keepalive_response = trans->keepalive_request;
  // A response's head and small body leave in one write.
  vorna_conn_cork(conn);
  vorna_trans_process(trans);
  vorna_conn_uncork(conn);
  return trans->keepalive_request && trans->keepalive_response && vorna_trans_drain_body(trans) &&
         vorna_conn_is_open(conn);
}

// Gathers what the client has sent without waiting; true once the parser
// can read the head without waiting either (it is whole, or the client
// ended, or the head is past what may be buffered).
bool head_arrived(vorna_conn* conn, vorna_server* server) {
  uint32_t most = vorna_http_head_room(server);
  for (;;) {
    uint32_t length = 0;
    const char* input = vorna_conn_input(conn, &length);
    if (vorna_http_head_complete(input, length, conn->buffer_limit)) return true;
    vorna_conn_fill got = vorna_conn_fill_now(conn, most);
    if (got != VORNA_CONN_FILLED) return got != VORNA_CONN_NOTHING_YET;
  }
}

bool serve_request(vorna_conn* conn, vorna_server* server, bool last) {
  vorna::request_scope scope;
  if (!scope.ok()) return false;
  if (vorna_server_run_hook(server, VORNA_SERVER_HOOK_CONNECTION, nullptr, conn) == VORNA_HOOK_ABORT) return false;
  auto trans = vorna::ref<vorna_trans>::adopt(vorna_trans_create(scope.pool(), 0, conn, 1));
  if (!trans) return false;
  bool kept = serve_transaction(trans.get(), conn, last);
  // Detached here, while the connection may still be looked at through it,
  // and not a second time when the transaction goes.
  vorna_conn_set_transaction(conn, nullptr);
  trans->attached = 0;
  if (kept) vorna_conn_next_request(conn);
  return kept;
}

// ---- Bodies -----------------------------------------------------------------------

bool has_chunked_body(vorna_trans* trans) {
  if (!trans->request_coding) return false;
  vorna_string* coding = vorna_nvlist_peek(trans->request_headers, "Transfer-Encoding");
  return coding && vorna_string_compare_text(coding, "chunked", VORNA_STRING_NOCASE) == 0;
}

uint32_t server_timeout(vorna_trans* trans) {
  vorna_server* server = vorna_trans_server(trans);
  return server ? server->timeout : 0;
}

// Once dropped, a chunked body is gone from the connection: it must not be
// decoded a second time from what follows it.
int drain_chunked(vorna_trans* trans) {
  if (!vorna_http_read_chunked_body(trans, nullptr, nullptr, UINT64_MAX, server_timeout(trans))) return 0;
  vorna_nvlist_remove(trans->request_headers, "Transfer-Encoding", VORNA_STRING_NOCASE);
  return 1;
}

int drain_counted(vorna_trans* trans) {
  char piece[drain_piece];
  while (trans->body_read < trans->body_length) {
    uint64_t left = trans->body_length - trans->body_read;
    int64_t n = vorna_trans_read_input(trans, piece, left < drain_piece ? uint32_t(left) : drain_piece,
                                       server_timeout(trans));
    if (n <= 0) return 0;
    trans->body_read += uint64_t(n);
  }
  return 1;
}

// A client that asked whether to send its body waits for the interim
// answer; once the final answer has gone out it must not come, and the
// body may or may not follow.
bool body_unasked(vorna_trans* trans) {
  return trans->expects_continue && !trans->continue_sent &&
         (has_chunked_body(trans) || trans->body_read < trans->body_length);
}

// ---- Redirects and locations -----------------------------------------------------

std::string_view query_part(vorna_string* uri) {
  std::string_view text = vorna_string_view(uri);
  size_t mark = text.find('?');
  return mark == std::string_view::npos ? std::string_view() : text.substr(mark);
}

std::string_view path_part(vorna_string* uri) {
  std::string_view text = vorna_string_view(uri);
  return text.substr(0, text.find('?'));
}

// A location of ours always names a path on this server: a run of slashes
// at its start would make the client read the next segment as a host.
std::string local_location(std::string_view path) {
  size_t start = path.find_first_not_of("/\\");
  return "/" + std::string(start == std::string_view::npos ? std::string_view() : path.substr(start));
}

void stop_following_local_redirects(vorna_trans* trans) {
  for (vorna_trans* at = trans; at; at = at->parent) at->follow_local_redirect = 0;
}

int redirect_internally(vorna_trans* trans, const char* location, uint32_t flags) {
  if (flags & VORNA_REDIRECT_DROP_BODY) {
    if (!vorna_trans_drain_body(trans)) {
      vorna_trans_set_status(trans, 500);
      return 0;
    }
    if (!vorna_trans_set_method(trans, "GET") || !vorna_trans_drop_body_headers(trans)) {
      vorna_trans_set_status(trans, 500);
      return 0;
    }
  }
  vorna_trans_drop_cgi_env(trans);
  if (!vorna_trans_set_uri(trans, location)) {
    vorna_trans_set_status(trans, 500);
    return 0;
  }
  trans->restart = 1;
  ++trans->redirect_count;
  return 1;
}

bool is_directory(const vorna_trans* trans) { return trans->file_status.attributes & VORNA_STAT_DIRECTORY; }

bool is_plain_file(const std::string& path) {
  vorna_stat_record status{};
  return vorna_stat_record_fill(path.c_str(), &status) && !(status.attributes & VORNA_STAT_DIRECTORY);
}

// The protocol a TLS handshake chose, by ALPN or else by NPN.
bool negotiated_h2(vorna_conn* conn, vorna_server* server) {
  SSL* tls = server->h2_disabled ? nullptr : vorna_conn_ssl(conn);
  if (!tls) return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(tls, &protocol, &length);
#ifndef OPENSSL_NO_NEXTPROTONEG
  if (length == 0) SSL_get0_next_proto_negotiated(tls, &protocol, &length);
#endif
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

}  // namespace

// ---- Entries -----------------------------------------------------------------------

void vorna_trans_process(vorna_trans* trans) {
  if (!trans) return;
  // A status set already is the head reader's refusal.
  bool refused_before_host = trans->status != 0;
  next step = refused_before_host ? next::respond : receive(trans, &refused_before_host);
  while (step == next::from_server || step == next::from_host) {
    step = step == next::from_server ? server_pass(trans) : host_pass(trans);
  }
  if (step == next::respond) step = respond(trans, refused_before_host);
  // A dropped request leaves its client without an answer: the connection
  // cannot go on, or the next answer would be taken for this one.
  if (step == next::drop) trans->keepalive_response = 0;
}

void vorna_http1_serve(vorna_conn* conn, vorna_server* server) {
  if (!conn || !server) return;
  uint32_t limit = server->keepalive ? server->keepalive : 1;
  while (conn->requests_served < limit) {
    // A client that has not sent its whole head holds no thread: the
    // connection waits in the idle set for the rest, and this loop goes on
    // from here on the thread that takes it up.
    if (!head_arrived(conn, server) && vorna_conn_park_for_head(conn)) return;
    uint32_t n = ++conn->requests_served;
    if (!serve_request(conn, server, n == limit)) return;
    // Until the next request comes the connection waits without a thread;
    // this loop goes on from here on the thread that takes it up.
    if (n < limit && vorna_conn_park(conn)) return;
  }
}

void vorna_conn_serve(vorna_conn* conn) {
  vorna_server* server = vorna_conn_server(conn);
  if (!server) return;
  if (negotiated_h2(conn, server)) vorna_h2_serve(conn, server);
  else vorna_http1_serve(conn, server);
  if (vorna_conn_parking(conn)) return;
  vorna_server_run_hook(server, VORNA_SERVER_HOOK_CLOSE, nullptr, conn);
}

void vorna_h2_process_request(vorna_trans* trans, uint32_t* reset) {
  if (!trans) return;
  std::string line = std::string(vorna_string_view(trans->method_text)) + " " +
                     std::string(vorna_string_view(trans->uri)) + " HTTP/2.0";
  vorna_server* server = vorna_trans_server(trans);
  if (!vorna_string_assign_text(trans->request_line, line.c_str())) {
    vorna_trans_set_status(trans, 500);
  } else if (server && line.size() > server->max_request_line_length) {
    vorna_trans_set_status(trans, 414);
  }
  vorna_trans_process(trans);
  if (reset) *reset = trans->stream_reset;
}

int vorna_trans_drain_body(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  if (!trans->conn || trans->memory_body) return 1;
  if (body_unasked(trans)) return vorna_fail(EPIPE);
  return has_chunked_body(trans) ? drain_chunked(trans) : drain_counted(trans);
}

int vorna_trans_redirect(vorna_trans* trans, const char* location, int permanent, int external, uint32_t flags) {
  if (!trans || !location) return vorna_fail(EINVAL);
  if (location[0] == '/' && !external) return redirect_internally(trans, location, flags);
  stop_following_local_redirects(trans);
  if (!vorna_trans_set_response_header(trans, "Location", location)) return 0;
  return vorna_trans_set_status(trans, permanent ? 301 : 302);
}

int vorna_trans_redirect_to(vorna_trans* trans, const char* location, int permanent, int external) {
  return vorna_trans_redirect(trans, location, permanent, external, VORNA_REDIRECT_DEFAULT);
}

int vorna_trans_drop_cgi_env(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  if (trans->cgi_env) vorna_object_release(trans->cgi_env);
  trans->cgi_env = nullptr;
  return 1;
}

int vorna_trans_find_content_type(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  uint32_t result = run_host_list(trans, VORNA_HOST_HOOK_TYPE);
  if (result == VORNA_HOOK_CONTINUE) return vorna_trans_set_content_type(trans, VORNA_VHOST_DEFAULT_TYPE);
  if (result == VORNA_HOOK_HANDLED) return 1;
  return vorna_fail(result == VORNA_HOOK_ABORT ? uint32_t(EINTR) : uint32_t(VORNA_ERROR_SESSION));
}

int vorna_http_directory_slash_redirect(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  std::string_view path = vorna_string_view(trans->path);
  if (!path.empty() && path.back() == '/') return 0;
  std::string location = local_location(vorna_string_view(trans->first_path)) + "/";
  location += query_part(trans->first_uri);
  vorna_trans_redirect(trans, location.c_str(), 1, 1, VORNA_REDIRECT_DEFAULT);
  return 1;
}

uint32_t vorna_http_directory_hook(vorna_trans* trans, void*) {
  if (!trans || !is_directory(trans)) return VORNA_HOOK_CONTINUE;
  return vorna_http_directory_slash_redirect(trans) ? VORNA_HOOK_HANDLED : VORNA_HOOK_CONTINUE;
}

// The index file is looked for below the path the request has now, which an
// internal redirect may have changed since the client asked.
uint32_t vorna_http_index_hook(vorna_trans* trans, void*) {
  if (!trans || !trans->vhost || !is_directory(trans)) return VORNA_HOOK_CONTINUE;
  std::string directory(vorna_string_view(trans->file_path));
  if (directory.empty() || directory.back() != '/') directory += '/';
  vorna_array* names = vorna_vhost_index_files(trans->vhost);
  for (uint32_t i = 0; i < vorna_array_count(names); ++i) {
    std::string_view name = vorna_string_view(static_cast<vorna_string*>(vorna_array_get(names, i)));
    if (name.empty() || !is_plain_file(directory + std::string(name))) continue;
    std::string target = std::string(path_part(trans->uri)) + std::string(name);
    target += query_part(trans->uri);
    vorna_trans_redirect_to(trans, target.c_str(), 0, 0);
    return VORNA_HOOK_HANDLED;
  }
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_http_content_type_hook(vorna_trans* trans, void*) {
  if (!trans || !trans->vhost) return VORNA_HOOK_CONTINUE;
  bool fits = false;
  vorna_string* type = vorna_vhost_find_mime_type(trans->vhost, vorna_string_text(trans->file_extension), &fits);
  if (!type) type = vorna_vhost_mime_type(trans->vhost, nullptr, 1);
  if (!type) return VORNA_HOOK_CONTINUE;
  const char* text = vorna_string_text(type);
  int set = fits ? vorna_trans_set_fitting_content_type(trans, text) : vorna_trans_set_content_type(trans, text);
  if (!set) vorna_trans_set_status(trans, 500);
  return VORNA_HOOK_HANDLED;
}

int vorna_http_register_core_routines(vorna_vhost* host, int console) {
  struct registration {
    uint32_t list;
    uint32_t priority;
    vorna_hook_routine routine;
    bool console_too;
  };
  static constexpr registration core[] = {
      {VORNA_HOST_HOOK_MAP, VORNA_HOOK_PRIORITY_LAST, vorna_http_alias_hook, true},
      {VORNA_HOST_HOOK_TYPE, VORNA_HOOK_PRIORITY_LAST, vorna_http_content_type_hook, true},
      {VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, vorna_http_directory_hook, false},
      {VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_MIDDLE, vorna_http_index_hook, false},
      {VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_LAST, vorna_http_static_handler, true},
  };
  if (!host) return vorna_fail(EINVAL);
  for (const registration& r : core) {
    if (console && !r.console_too) continue;
    if (!vorna_vhost_add_hook(host, r.list, r.priority, r.routine)) return 0;
  }
  return 1;
}

const vorna_pipeline* vorna_http_pipeline() {
  static constexpr vorna_pipeline pipeline = {vorna_conn_serve, vorna_trans_process, vorna_trans_drain_body, 1};
  return &pipeline;
}
