#include "http/response.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "http/conn.h"
#include "http/server.h"
#include "http/status.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

using namespace std::literals;

namespace {

// Error pages and followed redirects nest through subrequests; this many
// levels deep they stop, so that they cannot nest without end.
constexpr uint32_t nesting_limit = 16;

using string_ref = vorna::ref<vorna_string>;

string_ref response_header(vorna_trans* trans, const char* name) {
  return string_ref::adopt(vorna_trans_response_header(trans, name));
}

bool has_header(vorna_trans* trans, const char* name) { return vorna_trans_has_response_header(trans, name); }

void remove_from_both(vorna_trans* trans, const char* pattern) {
  vorna_trans_remove_response_headers(trans, pattern);
  vorna_trans_remove_kept_headers(trans, pattern);
}

bool at_least_http11(const vorna_trans* trans) {
  return trans->major_version > 1 || (trans->major_version == 1 && trans->minor_version >= 1);
}

bool is_http10(const vorna_trans* trans) { return trans->major_version == 1 && trans->minor_version == 0; }

bool bodiless_status(uint32_t status) {
  return (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304;
}

uint32_t run_host_list(vorna_trans* trans, uint32_t number, void* extra) {
  if (!trans->vhost) return VORNA_HOOK_CONTINUE;
  return vorna_vhost_run_hook(trans->vhost, number, trans, extra);
}

// Gathers a head and the start of its body into one write on an HTTP/1.x
// connection; the bytes the client gets do not change.
class cork_scope {
 public:
  explicit cork_scope(vorna_trans* trans) : conn_(trans->h2_stream ? nullptr : trans->conn) {
    vorna_conn_cork(conn_);
  }
  ~cork_scope() {
    if (conn_) vorna_conn_uncork(conn_);
  }
  cork_scope(const cork_scope&) = delete;
  cork_scope& operator=(const cork_scope&) = delete;

 private:
  vorna_conn* conn_;
};

// ---- Following a local redirect inside the server -----------------------------

// The transaction whose error page host list 11 asked for, on this thread:
// a second such request while its page goes out is not honoured, or the
// page would ask for itself without end.
thread_local vorna_trans* page_asked_by_preheaders = nullptr;

// Each followed redirect runs the whole pipeline and its handler again on
// top of this thread's stack; a handler whose frames are large (a script's
// runner with its buffers) would overflow the stack long before the nesting
// limit. Past the first quarter of the stack's room the redirect goes to the
// client instead. Unknown bounds impose nothing.
bool stack_has_room_for_another_request() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return true;
  void* lowest = nullptr;
  size_t size = 0;
  int read = pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  if (read != 0 || !lowest || !size) return true;
  // The frame's own address: a local's may lie in a sanitizer's fake stack.
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto bottom = reinterpret_cast<uintptr_t>(lowest);
  return here > bottom && here - bottom >= size / 4;
}

bool follows_locally(vorna_trans* trans, const vorna_server* server) {
  if (trans->status != 302 || !trans->follow_local_redirect || vorna_trans_depth(trans) >= nesting_limit) return false;
  if (!stack_has_room_for_another_request()) return false;
  if (!server || !server->pipeline.process) return false;
  string_ref location = response_header(trans, "Location");
  if (!location || vorna_string_char_at(location.get(), 0) != '/') return false;
  return !has_header(trans, "set-cookie") && !has_header(trans, "set-cookie2");
}

void drain_body(vorna_trans* trans, const vorna_server* server) {
  if (server->pipeline.drain_body) server->pipeline.drain_body(trans);
}

// The target is served by an internal GET whose status, headers and body
// become this response.
void follow_local_redirect(vorna_trans* trans, vorna_server* server) {
  string_ref location = response_header(trans, "Location");
  drain_body(trans, server);
  vorna_nvlist_remove(trans->response_headers, "*", VORNA_STRING_WILDCARD);
  vorna_nvlist_remove(trans->kept_headers, "*", VORNA_STRING_WILDCARD);
  trans->status = 0;
  trans->chunking_allowed = 1;
  auto target = vorna::ref<vorna_trans>::adopt(vorna_trans_create_internal(
      vorna_context_default_pool(), 0, "GET", vorna_string_text(location.get()), nullptr, 0, trans->vhost, nullptr));
  if (!target) {
    trans->status = 500;
    return;
  }
  vorna_trans_set_parent(target.get(), trans);
  vorna_trans_set_output_hooks(target.get(), vorna_trans_copy_status_to_parent, vorna_trans_send_to_parent,
                               vorna_trans_finish_parent);
  vorna_trans_inherit_request_headers(target.get(), trans);
  server->pipeline.process(target.get());
}

// ---- Framing: keep-alive, length, chunks ---------------------------------------

struct framing {
  bool chunked;
  bool close;
  bool coded;  // the chunked coding's header was added here
};

void strip_bodiless(vorna_trans* trans, framing& f) {
  if (!bodiless_status(trans->status)) return;
  trans->no_body = 1;
  remove_from_both(trans, "Content-*");
  remove_from_both(trans, "Transfer-*");
  f.chunked = false;
}

// The response headers the head itself depends on, found in one walk of the
// lists once the bodiless status has taken what it removes.
enum head_header : uint32_t { content_length, transfer_encoding, date, server, head_header_count };
constexpr std::string_view head_header_names[head_header_count] = {"Content-Length"sv, "Transfer-Encoding"sv,
                                                                     "Date"sv, "Server"sv};
using head_headers = vorna_string* [head_header_count];

bool is_chunked(const vorna_string* coding) {
  return coding && vorna_string_compare_text(coding, "Chunked", VORNA_STRING_NOCASE) == 0;
}

// Whether the client can tell where the body ends without the connection
// closing: a length, a chunked coding of ours, or no body at all.
void choose_length(vorna_trans* trans, framing& f, const head_headers& found) {
  if (found[content_length]) {
    f.chunked = false;
  } else if (found[transfer_encoding]) {
    if (!is_chunked(found[transfer_encoding])) f.close = true;
    f.chunked = false;
  } else if (f.chunked && trans->chunking_allowed) {
    if (vorna_trans_set_response_header(trans, "Transfer-Encoding", "Chunked"))
      f.coded = true;
    else
      f.close = true;
  } else {
    f.close = !trans->no_body;
  }
}

// Whether the head's lists tell the client where the body ends: a length,
// or the chunked coding, named in a found header or added since.
uint32_t head_framing_of(const head_headers& found, const framing& f) {
  bool delimited = found[content_length] || is_chunked(found[transfer_encoding]) || f.coded;
  return delimited ? VORNA_HEAD_FRAMING_DELIMITED : VORNA_HEAD_FRAMING_BY_CLOSE;
}

framing decide_framing(vorna_trans* trans, head_headers& found) {
  framing f{at_least_http11(trans), true, false};
  strip_bodiless(trans, f);
  vorna_trans_peek_response_headers(trans, head_header_names, found, head_header_count);
  if (trans->status < 400 && trans->keepalive_request && trans->keepalive_response) f.close = false;
  if (!f.close) choose_length(trans, f, found);
  if (trans->method == VORNA_METHOD_HEAD) {
    trans->no_body = 1;
    remove_from_both(trans, "Transfer-*");
  }
  if (f.close) {
    trans->keepalive_request = 0;
    f.chunked = false;
  }
  trans->chunked = f.chunked ? 1 : 0;
  return f;
}

// A name and value of our own, set as the response's one field of that name:
// both are known to pass the check every header gets.
void set_own_header(vorna_trans* trans, std::string_view name, std::string_view value) {
  vorna_nvlist_set_bytes(trans->response_headers, name.data(), name.size(), value.data(), value.size());
}

void set_connection_headers(vorna_trans* trans, const framing& f) {
  if (trans->status == 101 || trans->h2_stream) return;
  if (f.close) {
    set_own_header(trans, "Connection"sv, "Close"sv);
    return;
  }
  if (!is_http10(trans) || !trans->keepalive_request) return;
  set_own_header(trans, "Connection"sv, "Keep-Alive"sv);
  if (vorna_server* server = vorna_trans_server(trans)) {
    // "timeout=%d, max=%d"
    char text[64] = "timeout=";
    char* at = std::to_chars(text + 8, text + 32, int(server->keepalive_header_timeout)).ptr;
    std::memcpy(at, ", max=", 6);
    at = std::to_chars(at + 6, text + sizeof text - 1, int(server->keepalive)).ptr;
    set_own_header(trans, "Keep-Alive"sv, std::string_view(text, size_t(at - text)));
  }
}

// The server whose software text names the request's: that of the request's
// host, or of its nearest ancestor's that has one.
vorna_server* software_owner(vorna_trans* trans) {
  for (vorna_trans* at = trans; at; at = at->parent) {
    if (at->vhost) return at->vhost->server;
  }
  return nullptr;
}

// Neither name is in either list when these add it, so an addition is what
// setting it would do; the date is our own text and needs no check.
void set_date_and_server(vorna_trans* trans, const head_headers& found) {
  if (trans->status >= 200 && !found[date]) {
    char text[64];
    if (vorna_datetime_http_date(&trans->request_time, text))
      vorna_nvlist_add_bytes(trans->response_headers, "Date", 4, text, std::strlen(text));
  }
  vorna_server* owner = software_owner(trans);
  if (!owner || !owner->software) return;
  const char* software = vorna_string_text(owner->software);
  vorna_string* present = found[server];
  if (!present) {
    // The text was judged when it was set; one that failed still goes
    // through the check, which refuses it as before.
    if (owner->software_fits_header)
      vorna_nvlist_add_bytes(trans->response_headers, "Server", 6, software, vorna_string_length(owner->software));
    else
      vorna_trans_add_response_header(trans, "Server", software);
    return;
  }
  vorna_server* server = vorna_trans_server(trans);
  if (!server || !server->merge_server_header) return;
  auto merged = string_ref::adopt(vorna_string_new(software));
  if (merged && vorna_string_append_text(merged.get(), " ") && vorna_string_append(merged.get(), present))
    vorna_trans_set_response_header(trans, "Server", vorna_string_text(merged.get()));
}

// ---- The head as text ---------------------------------------------------------

// The head as one text: most heads fit the room on the stack, and only a
// larger one is moved to the heap.
class head_text {
 public:
  head_text() = default;
  head_text(const head_text&) = delete;
  head_text& operator=(const head_text&) = delete;

  void append(std::string_view piece) { std::memcpy(room_for(piece.size()), piece.data(), piece.size()); }

  // "Name: value" and its line end, placed in one step.
  void append_line(std::string_view name, std::string_view value) {
    char* at = room_for(name.size() + value.size() + 4);
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = ':';
    *at++ = ' ';
    std::memcpy(at, value.data(), value.size());
    at += value.size();
    *at++ = '\r';
    *at = '\n';
  }

  std::string_view view() const { return spilled_ ? std::string_view(large_) : std::string_view(room_, used_); }

 private:
  char* room_for(size_t size) {
    if (!spilled_ && used_ + size <= sizeof room_) {
      char* at = room_ + used_;
      used_ += size;
      return at;
    }
    if (!spilled_) large_.assign(room_, used_);
    spilled_ = true;
    size_t held = large_.size();
    large_.resize(held + size);
    return large_.data() + held;
  }

  char room_[1024];
  size_t used_ = 0;
  bool spilled_ = false;
  std::string large_;
};

void append_header_line(head_text& head, const vorna_nvlist_entry* entry) {
  head.append_line(vorna_string_view(entry->name), vorna_string_view(entry->value));
}

bool always_kept(const vorna_string* name) {
  return vorna_string_compare_text(name, "set-cookie", VORNA_STRING_NOCASE) == 0 ||
         vorna_string_compare_text(name, "set-cookie2", VORNA_STRING_NOCASE) == 0;
}

// Nothing changes the lists while the head is built, so their records are
// read in place.
std::span<const vorna_nvlist_entry> entries_of(const vorna_nvlist* list) {
  const vorna_recarray* records = list ? list->entries : nullptr;
  if (!records || !records->count) return {};
  return {reinterpret_cast<const vorna_nvlist_entry*>(records->data), records->count};
}

// Both header lists of a response: every named entry of the response list,
// then the kept entries the response list does not override.

void append_header_lists(head_text& head, vorna_nvlist* response, vorna_nvlist* kept) {
  for (const vorna_nvlist_entry& entry : entries_of(response)) {
    if (!vorna_string_view(entry.name).empty()) append_header_line(head, &entry);
  }
  for (const vorna_nvlist_entry& entry : entries_of(kept)) {
    if (vorna_string_view(entry.name).empty()) continue;
    bool overridden = vorna_nvlist_peek(response, vorna_string_text(entry.name)) != nullptr;
    if (!overridden || always_kept(entry.name)) append_header_line(head, &entry);
  }
}

// "HTTP/1.1 200 OK": the number right-aligned in at least three places.
void append_status_line(head_text& head, const vorna_trans* trans) {
  char line[64];
  char* at = line;
  auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
  put(at_least_http11(trans) ? "HTTP/1.1 " : "HTTP/1.0 ");
  char digits[16];
  auto [digits_end, error] = std::to_chars(digits, digits + sizeof digits, trans->status);
  (void)error;  // ten digits at most
  for (ptrdiff_t width = digits_end - digits; width < 3; ++width) *at++ = ' ';
  put(std::string_view(digits, size_t(digits_end - digits)));
  *at++ = ' ';
  put(vorna_status_reason_text(trans->status));  // 31 bytes at most
  put("\r\n");
  head.append(std::string_view(line, size_t(at - line)));
}

void build_head(head_text& head, vorna_trans* trans) {
  append_status_line(head, trans);
  append_header_lists(head, trans->response_headers, trans->kept_headers);
  head.append("\r\n"sv);
}

bool write_head(vorna_trans* trans) {
  if (trans->h2_stream) {
    vorna_conn* conn = vorna_trans_connection(trans);
    return conn && conn->h2_ops && conn->h2_ops->send_head(trans->h2_stream);
  }
  head_text head;
  build_head(head, trans);
  // The head passes the filters before it counts as sent, so that no stage
  // codes it as body.
  std::string_view text = head.view();
  return vorna_trans_output_write(trans, text.data(), text.size()) && vorna_trans_flush_output(trans);
}

// ---- The built-in page ------------------------------------------------------------

constexpr const char* page_start =
    "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" "
    "CONTENT=\"width=device-width, initial-scale=1\"><TITLE>";

bool append_redirection(vorna_string* page, vorna_string* location) {
  auto escaped = string_ref::adopt(vorna_string_new(nullptr));
  return escaped && vorna_codec_html_escape(escaped.get(), location) &&
         vorna_string_append_text(page, "Redirection</TITLE></HEAD><BODY><P><A HREF=\"") &&
         vorna_string_append(page, escaped.get()) && vorna_string_append_text(page, "\">") &&
         vorna_string_append(page, escaped.get()) && vorna_string_append_text(page, "</A>");
}

bool append_error(vorna_string* page, uint32_t status) {
  char text[128];
  std::snprintf(text, sizeof text, "Error %u</TITLE></HEAD><BODY><H1>Error %u</H1><P>", status, status);
  return vorna_string_append_text(page, text) && vorna_string_append_text(page, vorna_status_reason_text(status));
}

vorna_string* build_page(vorna_trans* trans) {
  auto page = string_ref::adopt(vorna_string_new(page_start));
  if (!page) return nullptr;
  string_ref location = trans->status >= 300 && trans->status <= 399 ? response_header(trans, "Location") : string_ref();
  bool body = location ? append_redirection(page.get(), location.get()) : append_error(page.get(), trans->status);
  vorna_string* signature = vorna_trans_signature(trans);
  if (!body || !vorna_string_append_text(page.get(), "</P>") ||
      (signature && !vorna_string_append(page.get(), signature)) ||
      !vorna_string_append_text(page.get(), "</BODY></HTML>"))
    return nullptr;
  return page.release();
}

int send_built_in_page(vorna_trans* trans) {
  auto page = string_ref::adopt(build_page(trans));
  if (!page) return 0;
  uint64_t length = vorna_string_length(page.get());
  return vorna_trans_set_content_type(trans, "text/html") && vorna_trans_set_content_length(trans, length) &&
         vorna_trans_send(trans, vorna_string_text(page.get()), length);
}

// Host list 11 may take the response over: FINISH asks for the error page
// (1 with *sent_page), ABORT after a head of its own ends the response.
// Returns 1 with *done when nothing more is to be written.
int run_preheaders(vorna_trans* trans, bool* done) {
  *done = false;
  uint32_t result = run_host_list(trans, VORNA_HOST_HOOK_PREHEADERS, nullptr);
  if (result == VORNA_HOOK_FINISH && page_asked_by_preheaders != trans) {
    vorna_trans* outer = page_asked_by_preheaders;
    page_asked_by_preheaders = trans;
    vorna_trans_send_error_page(trans);
    page_asked_by_preheaders = outer;
    *done = true;
    return 0;
  }
  if (result == VORNA_HOOK_ABORT && trans->head_sent) {
    vorna_trans_flush_output(trans);
    trans->no_body = 1;
    *done = true;
  }
  return 1;
}

// Everything of the head after host list 11 and the local redirect.
int produce_head(vorna_trans* trans) {
  if (trans->status == 0) trans->status = 500;
  trans->response_started = 1;
  run_host_list(trans, VORNA_HOST_HOOK_HEADERS, nullptr);
  bool written = true;
  if (trans->head_routine) {
    trans->head_routine(trans, 0);
  } else if (trans->major_version != 0) {
    head_headers found;
    framing f = decide_framing(trans, found);
    set_connection_headers(trans, f);
    set_date_and_server(trans, found);
    // Host lists 11 and 10 may have set a stage to work on this body: what
    // the stages answered for bytes before the head no longer holds.
    trans->stages_aside = 0;
    written = write_head(trans);
    trans->head_framing = head_framing_of(found, f);
  }
  trans->head_sent = 1;
  return written ? 1 : 0;
}

}  // namespace

int vorna_trans_send_head(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  if (trans->head_sent) return 1;
  bool done = false;
  int result = run_preheaders(trans, &done);
  if (done) return result;
  vorna_server* server = vorna_trans_server(trans);
  if (follows_locally(trans, server)) {
    follow_local_redirect(trans, server);
    if (trans->head_sent) return 1;
  }
  return produce_head(trans);
}

int vorna_trans_send(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans || (!bytes && length)) return vorna_fail(EINVAL);
  cork_scope cork(trans);
  if (!vorna_trans_send_head(trans)) return 0;
  if (length == 0 || trans->no_body || trans->finished) return 1;
  if (trans->body_routine) return trans->body_routine(trans, bytes, length);
  return vorna_trans_write_body(trans, bytes, length);
}

int vorna_trans_send_text(vorna_trans* trans, const char* text) {
  return vorna_trans_send(trans, text, text ? std::strlen(text) : 0);
}

int vorna_trans_finish_response(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  cork_scope cork(trans);
  if (!vorna_trans_send_head(trans)) return 0;
  if (trans->finished) return 1;
  trans->finished = 1;
  if (trans->no_body) return vorna_trans_flush_output(trans);
  if (trans->finish_routine) return trans->finish_routine(trans, 0);
  int flushed = vorna_trans_flush_output(trans);
  // Without a length or chunks only the close tells the client where the
  // body ended. A head written here from the lists noted which it was.
  if (trans->head_framing == VORNA_HEAD_FRAMING_DELIMITED) return flushed;
  static constexpr std::string_view framing_names[] = {"Transfer-Encoding"sv, "Content-Length"sv};
  vorna_string* found[2];
  vorna_trans_peek_response_headers(trans, framing_names, found, 2);
  if (!is_chunked(found[0]) && !found[1]) {
    trans->keepalive_request = 0;
    trans->chunking_allowed = 0;
  }
  return flushed;
}

int vorna_trans_cut_response(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  // Nothing is flushed: the end of the body would pass the filters, and
  // the chunked coding would write its last chunk.
  for (vorna_trans* at = trans; at; at = at->parent) {
    at->finished = 1;
    at->keepalive_request = 0;
    at->keepalive_response = 0;
    if (at->h2_stream) at->stream_reset = VORNA_STREAM_RESET_CUT;
  }
  return 1;
}

int vorna_trans_send_error_page(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  cork_scope cork(trans);
  if (trans->status == 0) trans->status = 500;
  // A redirection keeps its "Location"; the kept list (a challenge such as
  // "WWW-Authenticate") stays in every case.
  if (trans->status < 300 || trans->status > 399) vorna_nvlist_remove(trans->response_headers, "*", VORNA_STRING_WILDCARD);
  bool handled = false;
  if (trans->vhost && vorna_trans_depth(trans) < nesting_limit) {
    uint32_t result = run_host_list(trans, VORNA_HOST_HOOK_ERROR, nullptr);
    if (result == VORNA_HOOK_ABORT) return vorna_fail(EINTR);
    handled = result == VORNA_HOOK_HANDLED;
  }
  int sent = handled || trans->status == 200 ? 1 : send_built_in_page(trans);
  int finished = vorna_trans_finish_response(trans);
  return sent && finished ? 1 : 0;
}

const char* vorna_trans_server_software(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  vorna_server* server = software_owner(trans);
  return server && server->software ? vorna_string_text(server->software) : nullptr;
}

int vorna_trans_write_to_parent(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans) return vorna_fail(EINVAL);
  return trans->parent ? vorna_trans_send(trans->parent, bytes, length) : 1;
}

int vorna_trans_send_to_parent(vorna_trans* trans, const void* bytes, uint64_t length) {
  return vorna_trans_write_to_parent(trans, bytes, length);
}

int vorna_trans_finish_parent(vorna_trans* trans, int) {
  if (!trans) return vorna_fail(EINVAL);
  return trans->parent ? vorna_trans_finish_response(trans->parent) : 1;
}
