/*
 * Sends one HTTP/1.1 request to an upstream and passes the answer on, either to a client's
 * transaction (the target) or into the request's own status, headers and body. The addresses and
 * the whole request head are prepared once; up to three passes then send the head, send the body
 * and read the answer's head, and one answer is delivered. The stream taken for a pass is held in
 * one field until it goes back to the pool, with word whether the connection may be kept. That is
 * decided from the answer's version, headers and framing and from how its body ended. The free
 * functions at the end fill, run and clear a request, and edit header lists for both directions.
 */
#include "gateways/client/httpclient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gateways/client/clientstream.h"
#include "gateways/client/httpclient_head.h"
#include "gateways/client/httpclient_rewrite.h"
#include "gateways/client/upstream_pool.h"
#include "http/body.h"
#include "http/chunk_reader.h"
#include "http/conn.h"
#include "http/response.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "runtime/token.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using list_ref = vorna::ref<vorna_nvlist>;

constexpr uint32_t piece = VORNA_HTTPCLIENT_PIECE;
// The table of pauses below has this size. When the count is raised, a pause left out of the
// initialiser is zero, so the new pass would follow at once.
constexpr uint32_t pass_count = 3;
// The pause before each pass; the first follows no other.
constexpr uint32_t pause_before_pass_ms[pass_count] = {0, 0, 200};

// Methods that may be sent again after the upstream may have seen them.
constexpr std::string_view idempotent_methods[] = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};

// Headers whose first entry may name the upstream (fix locations).
constexpr const char* location_headers[] = {"Location", "URI", "Content-Location", "Destination"};

// The status that tells the client of an error.
struct error_status {
  uint32_t error;
  uint32_t status;
};
// A client's body that could not be read.
constexpr error_status body_refusals[] = {{VORNA_ERROR_TIMEOUT, 408}, {ERANGE, 413}};
constexpr uint32_t body_refused_otherwise = 400;
// An answer's head that could not be read.
constexpr error_status head_failures[] = {{VORNA_ERROR_TIMEOUT, 504}, {VORNA_ERROR_SESSION, 503}, {ENOSPC, 502}};
constexpr uint32_t head_failed_otherwise = 500;

const char* text_of(const vorna_string* string) { return vorna_string_text(string); }

// The result points into the text given, so it lives no longer than that text. A text of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The comma-separated tokens of every header of the name.
std::vector<std::string> listed_tokens(vorna_nvlist* headers, const char* name) {
  // The tokens are copies, so a caller may remove the headers they came from and still use them;
  // vorna_httpclient_drop_hop_by_hop depends on this.
  std::vector<std::string> tokens;
  for (int64_t i = 0; (i = vorna_nvlist_find(headers, name, uint32_t(i), 1)) >= 0; ++i) {
    std::string_view value = vorna_string_view(vorna_nvlist_peek_value_at(headers, uint32_t(i)));
    // For "a, b" (size 4) the first token ends at 1 and the next start is 2; that token runs to 4,
    // the start becomes 5 and the loop ends. Empty places, as in "a,,b", yield nothing.
    for (size_t start = 0; start <= value.size();) {
      size_t end = std::min(value.find(',', start), value.size());
      std::string_view token = trimmed(value.substr(start, end - start));
      if (!token.empty()) tokens.emplace_back(token);
      start = end + 1;
    }
  }
  return tokens;
}

// Compares whole tokens without regard to case: "keep-alive, Upgrade" lists "upgrade", while
// "upgrades" does not.
bool lists_token(vorna_nvlist* headers, const char* name, std::string_view token) {
  for (const std::string& listed : listed_tokens(headers, name))
    if (vorna_ascii_iequals(listed, token)) return true;
  return false;
}

void remove_named(vorna_nvlist* headers, const char* name) { vorna_nvlist_remove(headers, name, VORNA_STRING_NOCASE); }

// Every header whose name is one of the names, in one walk of the list.
void remove_each(vorna_nvlist* headers, std::initializer_list<std::string_view> names,
                 const std::vector<std::string>& more = {}) {
  // Walks from the end, because removing an entry moves those behind it down; the entries still to
  // be visited keep their indexes.
  for (uint32_t i = vorna_nvlist_count(headers); i-- > 0;) {
    std::string_view name = vorna_string_view(vorna_recarray_at<vorna_nvlist_entry>(headers->entries, i)->name);
    bool listed =
        std::any_of(names.begin(), names.end(), [&](std::string_view n) { return vorna_ascii_iequals(name, n); }) ||
        std::any_of(more.begin(), more.end(), [&](const std::string& n) { return vorna_ascii_iequals(name, n); });
    if (listed) vorna_nvlist_remove_at(headers, i);
  }
}

// Replaces however many headers have the name by one. The old ones go first, so the value must not
// point into an entry of the list; callers pass text of their own. If the addition fails, the
// header is gone.
bool set_only(vorna_nvlist* headers, const char* name, const char* value) {
  remove_named(headers, name);
  return vorna_nvlist_add(headers, name, value) == 1;
}

// The comparison is exact in case, so "get" does not count as idempotent and is not sent again.
bool is_idempotent(std::string_view method) {
  return std::find(std::begin(idempotent_methods), std::end(idempotent_methods), method) !=
         std::end(idempotent_methods);
}

bool at_least_http11(const vorna_httpclient_status& status) {
  return status.major > 1 || (status.major == 1 && status.minor >= 1);
}

std::string decimal(uint64_t value) { return std::to_string(value); }

// Hexadecimal digits at the start of a chunk's size line; whatever follows
// them is ignored.
bool chunk_size(const char* line, uint64_t* size) {
  uint64_t value = 0;
  size_t digits = 0;
  for (;; ++digits) {
    char c = line[digits];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    // Another digit shifts the value by four bits, so with any of the top four bits set it would
    // overflow. Sixteen digits fit, and leading zeros cost nothing. "1A;x" gives 1, then 1 * 16 +
    // 10 = 26, and stops at the semicolon.
    if (value >> 60) return false;
    value = value << 4 | uint64_t(digit);
  }
  *size = value;
  // A line without a leading digit, the empty line included, is no size. Taking it as 0 would end
  // the body early.
  return digits > 0;
}

template <size_t count>
uint32_t status_for(uint32_t error, const error_status (&table)[count], uint32_t otherwise) {
  for (const error_status& row : table)
    if (row.error == error) return row.status;
  return otherwise;
}

// How the request's body goes out, settled by frame_body together with the header that announces
// it: memory is the caller's own buffer, counted is read from the source under a Content-Length,
// chunked is read from the source and coded in chunks.
enum class body_kind { none, memory, counted, chunked };
// Tells whose side broke off. An upstream failure becomes a 502, a client failure one of the
// body_refusals statuses.
enum class body_outcome { sent, upstream_failed, client_failed };
enum class framing { length, chunked, until_close };

// The state of one request, used for a single run. The request, its source and its target are
// borrowed; the stream is held from a successful send_head until give_back.
class exchange {
 public:
  explicit exchange(vorna_httpclient_request* request) : r_(request) {}

  // Returns 1 when the outcome is in the status, which may be an error status set here, and 0 when
  // no answer could be had. A failure in find_addresses leaves its reason in the request's error
  // and sets no status.
  int run() {
    // The early returns leave before any stream is held, so the connection counts as not kept
    // until give_back says otherwise.
    r_->close_after = 1;
    r_->http11_required = 0;
    r_->relay_broken = 0;
    if (!find_addresses()) return 0;
    if (!build_head()) return failed(500);
    for (uint32_t pass = 0; pass < pass_count; ++pass) {
      if (pause_before_pass_ms[pass]) vorna_thread_sleep_ms(pause_before_pass_ms[pass]);
      // No address took the head, and nothing of the client's body has been read yet, so the next
      // pass may start over whatever the method is.
      if (!send_head()) continue;
      body_outcome body = send_body();
      if (body == body_outcome::client_failed) {
        give_back(true);
        return client_body_refused();
      }
      if (body == body_outcome::upstream_failed) {
        give_back(true);
        // The rest of the client's body was never read.
        if (body_touched_) vorna_trans_disable_keepalive(r_->source);
        return failed(502);
      }
      // From here on the answer decides. Once its head is read there is no further pass, even if
      // the body breaks off later.
      if (read_answer_head()) return deliver();
      uint32_t error = vorna_error_get();
      give_back(true);
      // A connection the upstream had dropped before our request reached it.
      if (error == EPIPE && may_send_again()) continue;
      if (error == EPIPE) return failed(502);
      set_status(status_for(error, head_failures, head_failed_otherwise));
      return 1;
    }
    // Reached when the last pass ended in a continue: no address took the head, or the connection
    // was lost before an answer to a request that may be repeated.
    return failed(502);
  }

 private:
  // ---- Before the passes ----------------------------------------------------

  bool find_addresses() {
    if (!vorna_string_length(r_->host)) {
      r_->error = EINVAL;
      return vorna_fail(EINVAL);
    }
    addresses_ = vorna::ref<vorna_recarray>::adopt(vorna_recarray_new(sizeof(vorna_ipaddr_value), nullptr, nullptr));
    if (!addresses_) return keep_error();
    std::string_view named = vorna_string_view(r_->host);
    // An IPv6 literal may come in brackets, as in "[::1]"; the parser gets "::1".
    if (named.size() > 2 && named.front() == '[' && named.back() == ']') named = named.substr(1, named.size() - 2);
    std::string literal(named);
    vorna_ipaddr_value address{};
    if (vorna_ipaddr_value_parse(&address, literal.c_str())) {
      // The brackets are put back for IPv6, whether or not the caller gave them, so that
      // host_header can append a port: "[::1]:8080" and not "::1:8080".
      host_ = address.family == AF_INET6 ? "[" + literal + "]" : literal;
      return vorna_recarray_append(addresses_.get(), &address) || keep_error();
    }
    host_ = text_of(r_->host);
    return vorna_httpclient_resolve(addresses_.get(), host_.c_str(), r_->port) || keep_error();
  }

  // Copies the thread's last error into the request before another call can replace it. It returns
  // false so that it can end an || chain.
  bool keep_error() {
    r_->error = vorna_error_get();
    return false;
  }

  // The finished head is kept in head_ and goes out unchanged to each address and in each pass, so
  // nothing in it may depend on the connection. The path is percent-encoded here, while the query
  // is appended as given; an empty path becomes "/".
  bool build_head() {
    headers_ = list_ref::adopt(vorna_nvlist_new(0));
    if (!headers_ || !build_headers(headers_.get())) return false;
    auto path = string_ref::adopt(vorna_string_new(nullptr));
    if (!path || !vorna_codec_percent_encode(path.get(), r_->path)) return false;
    head_.reserve(1024);
    head_.append(vorna_string_view(r_->method)).append(" ");
    head_.append(vorna_string_length(path.get()) ? vorna_string_view(path.get()) : "/");
    if (vorna_string_length(r_->query)) head_.append("?").append(vorna_string_view(r_->query));
    head_.append(" HTTP/1.1\r\n");
    for (uint32_t i = 0; i < vorna_nvlist_count(headers_.get()); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(headers_->entries, i);
      head_.append(vorna_string_view(entry->name)).append(": ").append(vorna_string_view(entry->value)).append("\r\n");
    }
    head_.append("\r\n");
    return true;
  }

  // The order matters. Tunnelling is decided while Connection and Upgrade are still there, since
  // dropping the hop-by-hop headers removes or replaces them. The extra headers come after that
  // drop, so a Connection among them survives, but before the removal of the framing headers, so
  // they cannot bring in a Transfer-Encoding.
  bool build_headers(vorna_nvlist* h) {
    vorna_trans* source = r_->source;
    if (source && !vorna_trans_export_request_headers(source, h)) return false;
    // An upgrade reaches the upstream only from an HTTP/1.x client, whose
    // connection can become the tunnel.
    tunnelling_ = source && vorna_trans_protocol(source) == 1 && vorna_nvlist_peek(h, "Upgrade") &&
                  lists_token(h, "Connection", "upgrade");
    vorna_httpclient_drop_hop_by_hop(h, tunnelling_);
    if ((!r_->preserve_host_header || !vorna_nvlist_peek(h, "Host")) && !set_only(h, "Host", host_header().c_str()))
      return false;
    if (r_->extra_headers && !vorna_nvlist_add_all(h, r_->extra_headers)) return false;
    // The client's expectation was the server's to answer (the body follows
    // the head at once); the framing is the exchange's own.
    remove_each(h, {"Expect", "TE", "Trailers", "Transfer-Encoding", "Accept-Encoding"});
    // For a tunnel the drop above has already added "Connection: Upgrade", and the extra headers
    // may bring their own; the default must not join either.
    if (!vorna_nvlist_peek(h, "Connection") && !vorna_nvlist_add(h, "Connection", "keep-Alive")) return false;
    return (!source || add_forwarding_headers(h)) && frame_body(h);
  }

  // The port is left out when it is the scheme's default: 443 with https gives "host", 8080 gives
  // "host:8080", and so does 443 with plain http give "host:443".
  std::string host_header() const {
    bool default_port = r_->port == (r_->scheme == VORNA_HTTPCLIENT_SCHEME_HTTPS ? 443u : 80u);
    return default_port ? host_ : host_ + ":" + decimal(r_->port);
  }

  bool add_forwarding_headers(vorna_nvlist* h) {
    vorna_trans* source = r_->source;
    vorna_vhost* vhost = vorna_trans_vhost(source);
    const char* scheme = vhost && vorna_vhost_is_secure(vhost) ? "https" : "http";
    auto host_name = string_ref::adopt(vorna_trans_host_name(source));
    if (vorna_string_length(host_name.get())) {
      auto client_host = string_ref::adopt(vorna_trans_request_header(source, "Host"));
      if (client_host && !vorna_httpclient_append_header(h, "X-Forwarded-Host", text_of(client_host.get())))
        return false;
      if (!vorna_httpclient_append_header(h, "X-Forwarded-Server", text_of(host_name.get())) ||
          !vorna_httpclient_append_header(h, "X-Forwarded-Scheme", scheme) ||
          !vorna_httpclient_append_header(h, "X-Forwarded-Port", decimal(vhost ? vorna_vhost_port(vhost) : 0).c_str()))
        return false;
    }
    // What the client says of its own connection is not to be believed.
    char address[VORNA_IPADDR_TEXT_SIZE] = "";
    const vorna_ipaddr_value* remote = vorna_trans_remote_address_ref(source);
    if (remote) vorna_ipaddr_value_to_text(remote, address);
    // X-Forwarded-For keeps what earlier hops wrote and gets this client's address at its end, so
    // just the last entry is this server's own knowledge. X-Forwarded-Proto and X-Real-IP are
    // replaced outright.
    return set_only(h, "X-Forwarded-Proto", scheme) && vorna_httpclient_append_header(h, "X-Forwarded-For", address) &&
           set_only(h, "X-Real-IP", address);
  }

  // The body goes out with a framing the upstream reads exactly, taken from
  // the transaction and never from headers a client could have dropped.
  bool frame_body(vorna_nvlist* h) {
    vorna_trans* source = r_->source;
    if (!source) {
      if (!r_->body || !r_->body_length) return true;
      body_ = body_kind::memory;
      return set_only(h, "Content-Length", decimal(r_->body_length).c_str());
    }
    // An unsized body has no length to announce, so it goes out chunked. A Content-Length left
    // beside Transfer-Encoding would give the upstream two framings to choose from.
    if (vorna_trans_body_unsized(source) == 1) {
      body_ = body_kind::chunked;
      remove_named(h, "Content-Length");
      return vorna_nvlist_add(h, "Transfer-Encoding", "chunked") == 1;
    }
    uint64_t length = vorna_trans_body_length(source);
    body_ = length ? body_kind::counted : body_kind::none;
    // A length of zero is announced only if the client did so itself: a POST with "Content-Length:
    // 0" keeps it, a GET without the header gets none.
    if (!length && !vorna_trans_has_request_header(source, "Content-Length")) {
      remove_named(h, "Content-Length");
      return true;
    }
    return set_only(h, "Content-Length", decimal(length).c_str());
  }

  // ---- One pass -----------------------------------------------------------------

  bool send_head() {
    for (uint32_t i = 0; i < vorna_recarray_count(addresses_.get()); ++i) {
      auto* address = vorna_recarray_at<vorna_ipaddr_value>(addresses_.get(), i);
      vorna_clientstream* stream =
          vorna_httpclient_pool_get(address, r_->port, r_->scheme == VORNA_HTTPCLIENT_SCHEME_HTTPS, host_.c_str(),
                                    r_->connection_timeout, r_->io_timeout, r_->proxy);
      if (!stream) continue;
      if (vorna_clientstream_write(stream, head_.data(), head_.size())) {
        stream_ = stream;
        return true;
      }
      vorna_httpclient_pool_release(stream, 1);
    }
    return false;
  }

  // Bytes read from the client cannot be read a second time, so a touched body rules out another
  // pass even for PUT. A body in memory does not count as touched and can be sent again.
  bool may_send_again() const { return is_idempotent(vorna_string_view(r_->method)) && !body_touched_; }

  body_outcome send_body() {
    switch (body_) {
      case body_kind::memory:
        return vorna_clientstream_write(stream_, r_->body, r_->body_length) ? body_outcome::sent
                                                                            : body_outcome::upstream_failed;
      case body_kind::counted:
        return send_counted_body();
      case body_kind::chunked:
        return send_chunked_body();
      default:
        return body_outcome::sent;
    }
  }

  body_outcome send_counted_body() {
    char buffer[piece];
    for (;;) {
      uint32_t got = vorna_trans_read(r_->source, buffer, piece);
      // The error value is tested before the count is used, since it comes back through the same
      // unsigned result as a length.
      if (got == VORNA_TRANS_READ_ERROR) return body_outcome::client_failed;
      if (got == 0) return body_outcome::sent;
      body_touched_ = true;
      if (!vorna_clientstream_write(stream_, buffer, got)) return body_outcome::upstream_failed;
    }
  }

  struct chunk_relay {
    vorna_clientstream* stream;
    bool upstream_failed;
  };

  // Each piece the client's coding decodes to leaves as a chunk of its own.
  static int relay_chunk(void* argument, const char* bytes, uint32_t length) {
    auto* relay = static_cast<chunk_relay*>(argument);
    // An empty piece would go out as a chunk of size 0, which ends the body for the upstream. The
    // last chunk is send_chunked_body's to write.
    if (length == 0) return 1;
    char size[24];
    std::snprintf(size, sizeof size, "%x\r\n", length);
    std::string chunk(size);
    // Size line, bytes and closing CRLF leave in one write: 26 bytes go out as "1a", CRLF, the
    // bytes, CRLF.
    chunk.append(bytes, length).append("\r\n");
    if (vorna_clientstream_write(relay->stream, chunk.data(), chunk.size())) return 1;
    // The reader that calls this reports one kind of failure for both sides; the flag lets
    // send_chunked_body tell a lost upstream from a bad client body.
    relay->upstream_failed = true;
    return 0;
  }

  // The client's own chunks, decoded and coded again.
  bool relay_coded(chunk_relay* relay) {
    vorna_trans* source = r_->source;
    vorna_server* server = vorna_trans_server(source);
    // A body limit of 0 means none, so the largest value stands in for it.
    uint64_t limit = source->body_limit ? source->body_limit : UINT64_MAX;
    return vorna_http_read_chunked_body(source, relay_chunk, relay, limit, server ? server->timeout : r_->io_timeout);
  }

  // An HTTP/2 body without a length, each piece as it comes.
  bool relay_unsized(chunk_relay* relay) {
    char buffer[piece];
    for (;;) {
      uint32_t got = vorna_trans_read(r_->source, buffer, piece);
      if (got == VORNA_TRANS_READ_ERROR) return false;
      if (got == 0) return true;
      if (!relay_chunk(relay, buffer, got)) return false;
    }
  }

  body_outcome send_chunked_body() {
    vorna_trans* source = r_->source;
    vorna_trans_send_continue(source);
    // Set before the first read, unlike in send_counted_body, so even a chunked body that turns
    // out empty prevents another pass.
    body_touched_ = true;
    chunk_relay relay{stream_, false};
    if (!(source->body_unsized ? relay_unsized(&relay) : relay_coded(&relay)))
      return relay.upstream_failed ? body_outcome::upstream_failed : body_outcome::client_failed;
    // Read to its end: nothing of it is left on the client's connection.
    vorna_trans_remove_request_headers(source, "Transfer-Encoding");
    // The last chunk is written only after the client's body was read to its end. When that fails,
    // the upstream is left with an unfinished body and cannot take it for a whole one.
    return vorna_clientstream_write(stream_, "0\r\n\r\n", 5) ? body_outcome::sent : body_outcome::upstream_failed;
  }

  // The client's connection holds an unknown rest of its body.
  int client_body_refused() {
    uint32_t error = vorna_error_get();
    vorna_trans_disable_keepalive(r_->source);
    set_status(status_for(error, body_refusals, body_refused_otherwise));
    return 1;
  }

  bool read_answer_head() {
    do {
      // Each head gets a fresh list; otherwise the headers of a 100 that comes before the 200
      // would be passed on with the final answer.
      answer_headers_ = list_ref::adopt(vorna_nvlist_new(0));
      if (!answer_headers_ || !vorna_httpclient_read_status(stream_, &answer_, answer_headers_.get(), r_->io_timeout))
        return false;
      // Interim answers to a request that already went out whole.
    } while (answer_.code < 200 && answer_.code != 101);
    return true;
  }

  // ---- The answer ----------------------------------------------------------------

  int deliver() {
    vorna_nvlist* h = answer_headers_.get();
    // A 101 ends the connection's life as HTTP.
    bool keep = at_least_http11(answer_) && answer_.code != 101 && !lists_token(h, "Connection", "close");
    // Set early, so that a later refusal, such as the 504 for a framing that cannot be followed,
    // simply replaces it.
    set_status(answer_.code);
    remove_each(h, {"Expect", "Keep-Alive"});
    if (r_->target) rewrite();
    framing kind = framing::until_close;
    uint64_t length = 0;
    // An answer that has no body ends with its head, whatever it announces.
    if (!bodiless() && !choose_framing(&kind, &length, &keep)) return finish(true);
    vorna_httpclient_drop_hop_by_hop(h, answer_.code == 101);
    // The body is handed on decoded, so the upstream's coding header no longer describes it.
    if (answer_.code != 101) remove_named(h, "Transfer-Encoding");
    if (!pass_headers()) {
      set_status(500);
      return finish(true);
    }
    if (answer_.code == 101 && r_->target) {
      tunnel();
      return finish(true);
    }
    // Nothing follows the head on the connection, so it can be kept without reading further. The
    // Content-Length of an answer to HEAD passes through unchecked.
    if (bodiless()) return send_head_only() ? finish(!keep) : broken();
    // The head is asked for after the body as well: with an empty body pass_body is never called,
    // and the client would get no head at all.
    if (!relay(kind, length, &keep) || !send_head_only()) return broken();
    return finish(!keep);
  }

  bool bodiless() const {
    uint32_t code = answer_.code;
    return code == 204 || code == 304 || code < 200 ||
           vorna_string_compare_text(r_->method, "HEAD", VORNA_STRING_NOCASE) == 0;
  }

  // How the answer's body ends. False after setting the status for an
  // answer whose framing cannot be trusted. A length is kept to exactly,
  // from an HTTP/1.0 upstream too: bytes past it must never reach the
  // client's connection as the start of another answer.
  bool choose_framing(framing* kind, uint64_t* length, bool* keep) {
    vorna_nvlist* h = answer_headers_.get();
    bool http11 = at_least_http11(answer_);
    vorna_string* coding = vorna_nvlist_peek(h, "Transfer-Encoding");
    // An HTTP/1.0 answer's Transfer-Encoding is ignored; its Content-Length or the close of the
    // connection decides.
    if (http11 && coding) {
      // Chunked must be the whole value. "gzip, chunked" is refused, because only the chunk
      // framing can be undone here.
      if (vorna_string_compare_text(coding, "Chunked", VORNA_STRING_NOCASE) != 0) return set_status(504), false;
      // Both framings at once: the coding decides, and the connection's
      // rest cannot be trusted.
      if (vorna_nvlist_peek(h, "Content-Length")) {
        remove_named(h, "Content-Length");
        *keep = false;
      }
      *kind = framing::chunked;
      return true;
    }
    if (vorna_nvlist_peek(h, "Content-Length")) {
      uint32_t status = content_length(length);
      if (status) return set_status(status), false;
      if (!http11) *keep = false;
      *kind = framing::length;
      return true;
    }
    *kind = framing::until_close;
    *keep = false;
    // Here the close is what marks the end of the body, so no connection is left to keep.
    return true;
  }

  // 0 with the length, or the status that refuses it. Repeated headers must
  // agree; the client then gets one.
  uint32_t content_length(uint64_t* length) {
    vorna_nvlist* h = answer_headers_.get();
    // The caller has found at least one Content-Length, so front() below exists. The values are
    // copies because set_only removes the headers they came from.
    std::vector<std::string> values;
    for (int64_t i = 0; (i = vorna_nvlist_find(h, "Content-Length", uint32_t(i), 1)) >= 0; ++i)
      values.emplace_back(vorna_string_view(vorna_nvlist_peek_value_at(h, uint32_t(i))));
    for (const std::string& value : values)
      if (value != values.front()) return 504;
    const char* end = nullptr;
    uint32_t overflow = 0;
    // The whole text must be digits: "12x" stops at the x and gives 504, as does "5, 5"; a number
    // too large gives 413. Repeated headers are compared as text before this, so "5" and "05"
    // already count as disagreeing.
    uint64_t parsed = vorna_string_parse_ulong_strict(values.front().c_str(), &end, 10, &overflow);
    if (end == values.front().c_str() || *end) return 504;
    if (overflow) return 413;
    *length = parsed;
    if (values.size() > 1 && !set_only(h, "Content-Length", values.front().c_str())) return 500;
    return 0;
  }

  // Builds the address under which the upstream knows itself, for the rewriting of its links. With
  // the Host header preserved the upstream saw the client's name for this server, so host, scheme
  // and port come from the target and its virtual host, else from the request. base.host points
  // into client_name or host_, which both outlive the calls.
  void rewrite() {
    vorna_trans* target = r_->target;
    vorna_vhost* vhost = vorna_trans_vhost(target);
    auto client_name = string_ref::adopt(r_->preserve_host_header ? vorna_trans_host_name(target) : nullptr);
    vorna_httpclient_rewrite_base base{};
    base.host = r_->preserve_host_header ? text_of(client_name.get()) : host_.c_str();
    base.scheme = r_->preserve_host_header ? (vhost && vorna_vhost_is_secure(vhost) ? VORNA_HTTPCLIENT_SCHEME_HTTPS
                                                                                    : VORNA_HTTPCLIENT_SCHEME_HTTP)
                                           : r_->scheme;
    base.port = r_->preserve_host_header ? (vhost ? vorna_vhost_port(vhost) : 0) : r_->port;
    base.remote_prefix = text_of(r_->remote_prefix);
    base.local_prefix = text_of(r_->local_prefix);
    vorna_nvlist* h = answer_headers_.get();
    if (r_->fix_locations)
      for (const char* name : location_headers) vorna_httpclient_rewrite_location(h, name, &base);
    if (r_->fix_cookies) {
      auto client_host = string_ref::adopt(vorna_trans_request_header(target, "Host"));
      vorna_httpclient_rewrite_cookie(h, &base, text_of(client_host.get()));
    }
  }

  // Adds to the target if there is one, else to the caller's list. A fetch without a list just
  // drops the headers.
  bool pass_headers() {
    vorna_nvlist* h = answer_headers_.get();
    for (uint32_t i = 0; i < vorna_nvlist_count(h); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(h->entries, i);
      const char* name = text_of(entry->name);
      const char* value = text_of(entry->value);
      bool added = r_->target ? vorna_trans_add_response_header(r_->target, name, value)
                              : !r_->response_headers || vorna_nvlist_add(r_->response_headers, name, value);
      if (!added) return false;
    }
    return true;
  }

  // ---- Bodies ----------------------------------------------------------------------

  bool relay(framing kind, uint64_t length, bool* keep) {
    switch (kind) {
      case framing::length:
        return relay_length(length);
      case framing::chunked:
        return relay_chunked(keep);
      default:
        return relay_until_close();
    }
  }

  // A fetch without a response body still has its bytes read and dropped, so the connection
  // reaches the answer's end and may be kept.
  bool pass_body(const char* bytes, uint64_t length) {
    if (r_->target) return vorna_trans_send(r_->target, bytes, length) == 1;
    return !r_->response_body || vorna_string_append_bytes(r_->response_body, bytes, length);
  }

  bool send_head_only() { return !r_->target || vorna_trans_send_head(r_->target) == 1; }

  // Each read waits at most the I/O time-out for bytes; a silence that long
  // ends the body like a close.
  bool relay_length(uint64_t left) {
    char buffer[piece];
    while (left) {
      // Asking for no more than what is left keeps the bytes after the body out of it: of 10
      // bytes, after a read of 4, at most 6 are asked for. A close before the last byte makes the
      // read fail, and the answer counts as broken.
      int64_t got = vorna_clientstream_read(stream_, buffer, uint32_t(std::min<uint64_t>(left, piece)), r_->io_timeout);
      if (got <= 0 || !pass_body(buffer, uint64_t(got))) return false;
      left -= uint64_t(got);
    }
    return true;
  }

  bool relay_until_close() {
    char buffer[piece];
    for (;;) {
      int64_t got = vorna_clientstream_read(stream_, buffer, piece, r_->io_timeout);
      // With this framing EPIPE is the regular end of the body. Any other error means that it
      // broke off.
      if (got < 0) return vorna_error_get() == EPIPE;
      if (!pass_body(buffer, uint64_t(got))) return false;
    }
  }

  // Reads may come back short, so this goes on until all n bytes are there; a CRLF can arrive as
  // two single bytes.
  bool read_exactly(char* destination, uint32_t n) {
    for (uint32_t got = 0; got < n;) {
      int64_t more = vorna_clientstream_read(stream_, destination + got, n - got, r_->io_timeout);
      if (more <= 0) return false;
      got += uint32_t(more);
    }
    return true;
  }

  // Trailer fields after the last chunk are not read: the body is whole, but
  // the connection is not kept.
  bool relay_chunked(bool* keep) {
    for (;;) {
      // Size lines would otherwise pile up in the stream's buffer until a
      // long body of small chunks no longer fits.
      vorna_clientstream_compact(stream_);
      char* line = nullptr;
      uint64_t size = 0;
      // The line is taken as soon as its LF is there, without waiting for a byte behind it. It
      // points into the stream's buffer and is valid only until the next stream operation, so
      // chunk_size turns it into a number at once.
      if (!vorna_clientstream_read_line(stream_, &line, 1, r_->io_timeout) || !chunk_size(line, &size)) return false;
      if (size && !relay_chunk_data(size)) return false;
      char end[2];
      // After a chunk's data these two bytes must be CRLF, or the framing is lost and the answer
      // is broken. After the chunk of size 0, CRLF means that no trailer follows; anything else,
      // such as the first two letters of a trailer field, leaves the body whole but the connection
      // unfit for another request.
      bool ended = read_exactly(end, 2) && end[0] == '\r' && end[1] == '\n';
      if (size == 0) {
        if (!ended) *keep = false;
        return true;
      }
      if (!ended) return false;
    }
  }

  // Stops exactly at the chunk's last byte, so that the CRLF behind it is still there for
  // relay_chunked to check.
  bool relay_chunk_data(uint64_t left) {
    char buffer[piece];
    while (left) {
      int64_t got = vorna_clientstream_read(stream_, buffer, uint32_t(std::min<uint64_t>(left, piece)), r_->io_timeout);
      if (got <= 0 || !pass_body(buffer, uint64_t(got))) return false;
      left -= uint64_t(got);
    }
    return true;
  }

  // The body broke off: a client that already has the head must not get
  // the response finished as if it were whole; one that has nothing yet
  // gets an error; a fetch fails.
  int broken() {
    // Called for its release of the stream; the result differs by case below. The connection is
    // closed because an unknown rest of the answer may still come on it.
    finish(true);
    if (!r_->target) return 0;
    // Once the head is out, the status can no longer change, so the flag in the request has to
    // carry the news to the caller.
    if (vorna_trans_head_sent(r_->target))
      r_->relay_broken = 1;
    else
      set_status(502);
    return 1;
  }

  // ---- The tunnel after a 101 ------------------------------------------------------

  void tunnel() {
    vorna_trans* target = r_->target;
    vorna_conn* conn = vorna_trans_connection(target);
    // Without a socket of the client's own there is nothing to carry the tunnel's bytes. The
    // caller learns through http11_required that the client must come again over HTTP/1.1.
    if (!conn || !vorna_conn_socket(conn)) {
      vorna_trans_require_http1(target);
      r_->http11_required = 1;
      return;
    }
    if (vorna_trans_finish_response(target)) carry_both_ways(conn);
    // Applies whether the tunnel ran or not: after a 101 the client's connection no longer speaks
    // HTTP.
    vorna_trans_disable_keepalive(target);
  }

  void carry_both_ways(vorna_conn* conn) {
    char buffer[piece];
    // What each side sent before the tunnel stood; the first read also
    // sends the 101 the connection may still hold.
    for (int64_t got = piece; got == piece;) {
      got = vorna_conn_read(conn, buffer, piece, 0);
      if (got > 0 && !vorna_clientstream_write(stream_, buffer, uint64_t(got))) return;
    }
    // Bytes already in the stream's buffer do not make its socket readable. Left here, they would
    // wait until the upstream happened to send more.
    while (vorna_clientstream_unread(stream_)) {
      int64_t got = vorna_clientstream_read(stream_, buffer, piece, 0);
      if (got <= 0 || !vorna_conn_write_all(conn, buffer, uint64_t(got))) return;
    }
    auto sockets = vorna::ref<vorna_array>::adopt(vorna_array_new(nullptr, nullptr));
    // The order fixes the meaning of the wait's result below: index 0 is the client's socket,
    // index 1 the upstream's.
    if (!sockets || !vorna_array_push(sockets.get(), vorna_conn_socket(conn)) ||
        !vorna_array_push(sockets.get(), vorna_clientstream_socket(stream_)))
      return;
    for (;;) {
      // One thread serves both directions in turn: it waits for either socket, then moves one
      // piece to the other side. A failed wait, read or write ends the whole tunnel, since there
      // is no half-closed state.
      int64_t ready = vorna_socket_wait_readable(sockets.get(), r_->io_timeout);
      if (ready < 0) return;
      if (ready == 0) {
        int64_t got = vorna_conn_read(conn, buffer, piece, 0);
        if (got <= 0 || !vorna_clientstream_write(stream_, buffer, uint64_t(got))) return;
      } else {
        int64_t got = vorna_clientstream_read(stream_, buffer, piece, 0);
        if (got <= 0 || !vorna_conn_write_all(conn, buffer, uint64_t(got))) return;
        // A TLS close-notify leaves nothing on the socket to wake the wait.
        if (stream_->peer_ended) return;
      }
    }
  }

  // ---- Endings ----------------------------------------------------------------------

  void set_status(uint32_t code) {
    if (r_->target)
      vorna_trans_set_status(r_->target, code);
    else
      r_->status = code;
  }

  int failed(uint32_t code) {
    set_status(code);
    return 0;
  }

  // Releases the stream once: the pointer is cleared, so a second call does nothing and leaves
  // close_after as the first one set it.
  void give_back(bool close) {
    if (!stream_) return;
    vorna_httpclient_pool_release(stream_, close ? 1 : 0);
    stream_ = nullptr;
    r_->close_after = close ? 1 : 0;
  }

  int finish(bool close) {
    give_back(close);
    return 1;
  }

  vorna_httpclient_request* r_;
  vorna::ref<vorna_recarray> addresses_;
  // The upstream's name for the Host header, the pool and the rewriting; IPv6 literals are in
  // brackets.
  std::string host_;
  std::string head_;
  list_ref headers_;
  body_kind body_ = body_kind::none;
  bool tunnelling_ = false;
  // Set once bytes of the source's body may have been taken, and not reset between passes.
  bool body_touched_ = false;
  vorna_clientstream* stream_ = nullptr;
  vorna_httpclient_status answer_{};
  list_ref answer_headers_;
};

}  // namespace

// An empty host is not caught here but in find_addresses, which also records EINVAL in the
// request.
int vorna_httpclient_exchange(vorna_httpclient_request* request) {
  if (!request || !request->method || !request->path) return vorna_fail(EINVAL);
  return exchange(request).run();
}

// The request is zeroed before any string is made, so after a failure
// vorna_httpclient_request_clear can drop whatever was created. It must not be called on a request
// that still holds strings, whose references would be lost.
int vorna_httpclient_request_init(vorna_httpclient_request* request, const char* method, const char* host,
                                  uint32_t port, uint32_t secure, const char* path, const char* query,
                                  uint32_t connect_timeout_ms, uint32_t io_timeout_ms) {
  if (!request) return vorna_fail(EINVAL);
  *request = {};
  request->method = vorna_string_new(method);
  request->host = vorna_string_new(host);
  request->path = vorna_string_new(path);
  request->query = vorna_string_new(query);
  request->port = port;
  request->scheme = secure ? VORNA_HTTPCLIENT_SCHEME_HTTPS : VORNA_HTTPCLIENT_SCHEME_HTTP;
  request->connection_timeout = connect_timeout_ms;
  request->io_timeout = io_timeout_ms;
  return request->method && request->host && request->path && request->query ? 1 : 0;
}

void vorna_httpclient_request_clear(vorna_httpclient_request* request) {
  if (!request) return;
  // Drops just the strings made by the set-up. Target, source, bodies and header lists were lent
  // and stay the caller's.
  for (vorna_string** text : {&request->method, &request->host, &request->path, &request->query, &request->local_prefix,
                              &request->remote_prefix})
    vorna_drop(*text);
}

int vorna_httpclient_forward(vorna_trans* trans, const char* method, const char* host, uint32_t port, uint32_t secure,
                             const char* path, const char* query, vorna_trans* source, const char* local_prefix,
                             const char* remote_prefix, uint32_t fix_cookies, uint32_t fix_locations,
                             vorna_nvlist* extra_headers, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                             uint32_t* http11_required, uint32_t preserve_host_header, uint32_t* relay_broken) {
  if (!trans || !method || !host || !path) return vorna_fail(EINVAL);
  vorna_httpclient_request request;
  int result = 0;
  // The conditions run left to right and stop at the first failure; the clear below then runs on
  // success and failure alike.
  if (vorna_httpclient_request_init(&request, method, host, port, secure, path, query, connect_timeout_ms,
                                    io_timeout_ms) &&
      (request.local_prefix = vorna_string_new(local_prefix)) &&
      (request.remote_prefix = vorna_string_new(remote_prefix))) {
    request.target = trans;
    request.source = source;
    request.fix_cookies = fix_cookies;
    request.fix_locations = fix_locations;
    request.extra_headers = extra_headers;
    request.preserve_host_header = preserve_host_header;
    result = vorna_httpclient_exchange(&request);
  }
  // Written after a failed set-up too, as 0, because the set-up zeroes the request first. The
  // EINVAL return above leaves both outputs untouched.
  if (http11_required) *http11_required = request.http11_required;
  if (relay_broken) *relay_broken = request.relay_broken;
  vorna_httpclient_request_clear(&request);
  return result;
}

// Besides the fixed names, removes the headers that Connection itself lists: "Connection: close,
// X-Foo" takes X-Foo along. With keep_upgrade and an Upgrade header present, that header stays and
// a new "Connection: Upgrade" announces it; otherwise it goes like the others.
int vorna_httpclient_drop_hop_by_hop(vorna_nvlist* headers, int keep_upgrade) {
  if (!headers) return vorna_fail(EINVAL);
  bool upgrade = keep_upgrade && vorna_nvlist_peek(headers, "Upgrade");
  // Collected before the removal, which deletes the Connection headers that hold these names.
  std::vector<std::string> named = listed_tokens(headers, "Connection");
  if (upgrade)
    named.erase(std::remove_if(named.begin(), named.end(),
                               [](const std::string& n) { return vorna_ascii_iequals(n, "Upgrade"); }),
                named.end());
  else
    named.emplace_back("Upgrade");
  remove_each(headers, {"Connection", "Keep-Alive", "Proxy-Authorization", "TE", "Trailer"}, named);
  return upgrade ? vorna_nvlist_add(headers, "Connection", "Upgrade") : 1;
}

// Folds all headers of the name and the new text into one, in their order: "a" and "b" with the
// text "c" become "a, b, c".
int vorna_httpclient_append_header(vorna_nvlist* headers, const char* name, const char* text) {
  if (!headers || !name || !text) return vorna_fail(EINVAL);
  std::string joined;
  for (int64_t i = 0; (i = vorna_nvlist_find(headers, name, uint32_t(i), 1)) >= 0; ++i) {
    auto value =
        string_ref::adopt(vorna_string_new(vorna_string_text(vorna_nvlist_peek_value_at(headers, uint32_t(i)))));
    // Works on a copy, so the list stays as it was until set_only. Values that are blank are left
    // out, or the joined list would have empty places.
    if (!value || !vorna_string_collapse_blanks(value.get()) || !vorna_string_length(value.get())) continue;
    if (!joined.empty()) joined += ", ";
    joined += vorna_string_view(value.get());
  }
  if (!joined.empty()) joined += ", ";
  joined += text;
  return set_only(headers, name, joined.c_str()) ? 1 : 0;
}
