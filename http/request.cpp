#include "http/request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "http/conn.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/token.h"
#include "runtime/url.h"

namespace {

// The head of one request may not grow without end when no limit was
// configured: every header is kept in memory and looked up by name.
constexpr uint32_t unlimited_head_ceiling = 0x10000;

// A status for the client and the error that says so.
int refuse(vorna_trans* trans, uint32_t status) {
  vorna_trans_set_status(trans, status);
  return vorna_fail(VORNA_ERROR_SESSION);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool at_least_http11(const vorna_trans* trans) {
  return trans->major_version > 1 || (trans->major_version == 1 && trans->minor_version >= 1);
}

// ---- The request line ---------------------------------------------------------

// Past the run of blanks (or of other bytes) that starts at `at`.
size_t skip_run(std::string_view text, size_t at, bool blanks) {
  while (at < text.size() && is_blank(text[at]) == blanks) ++at;
  return at;
}

std::string_view next_word(std::string_view& rest) {
  size_t start = skip_run(rest, 0, true);
  size_t end = skip_run(rest, start, false);
  std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

// Decimal digits only, at most what fits a version number of the head.
bool read_version_number(std::string_view& text, uint32_t& value) {
  size_t n = 0;
  value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    if (n == 9) return false;
    value = value * 10 + uint32_t(text[n] - '0');
    ++n;
  }
  text.remove_prefix(n);
  return n > 0;
}

// "HTTP/major.minor" and nothing else. Versions above what a byte holds are
// kept as 255, which the pipeline answers with 505.
bool parse_version(std::string_view word, vorna_trans* trans) {
  if (word.substr(0, 5) != "HTTP/") return false;
  word.remove_prefix(5);
  uint32_t major = 0, minor = 0;
  if (!read_version_number(word, major) || word.empty() || word[0] != '.') return false;
  word.remove_prefix(1);
  if (!read_version_number(word, minor) || !word.empty()) return false;
  trans->major_version = uint8_t(major > 255 ? 255 : major);
  trans->minor_version = uint8_t(minor > 255 ? 255 : minor);
  return true;
}

bool is_tls(vorna_trans* trans) { return vorna_conn_ssl(trans->conn) != nullptr; }

// "scheme://host:port/path": host and path come from the target itself.
int set_absolute_target(vorna_trans* trans, const std::string& target) {
  auto url = vorna::ref<vorna_string>::adopt(vorna_string_new(target.c_str()));
  auto scheme = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto host = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto rest = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!url || !scheme || !host || !rest) return refuse(trans, 500);
  uint32_t port = 0;
  if (!vorna_url_split(url.get(), nullptr, nullptr, scheme.get(), host.get(), &port, rest.get()))
    return refuse(trans, 400);
  const char* expected = is_tls(trans) ? "https" : "http";
  if (vorna_string_compare_text(scheme.get(), expected, VORNA_STRING_NOCASE) != 0) return refuse(trans, 400);
  if (port > 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ":%u", port);
    if (!vorna_string_append_text(host.get(), suffix)) return refuse(trans, 500);
  }
  if (!vorna_trans_set_host(trans, vorna_string_text(host.get())) && vorna_error_get() != EINVAL)
    return refuse(trans, 500);
  if (!vorna_trans_set_uri(trans, vorna_string_text(rest.get()))) return vorna_fail(VORNA_ERROR_SESSION);
  return 1;
}

int set_target(vorna_trans* trans, std::string_view word) {
  std::string target(word);
  if (word[0] == '/' || word[0] == '*')
    return vorna_trans_set_uri(trans, target.c_str()) ? 1 : vorna_fail(VORNA_ERROR_SESSION);
  return set_absolute_target(trans, target);
}

// A control byte has no place in a target (a bare CR among them): passed
// on, it would reach the heads of requests made from this one.
bool holds_control_byte(std::string_view target) {
  return std::any_of(target.begin(), target.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Method, target and version; *absolute tells that the target named the
// host itself.
int parse_request_line(vorna_trans* trans, std::string_view line, bool* absolute) {
  std::string_view rest = line;
  std::string method(next_word(rest));
  if (!vorna_trans_set_method(trans, method.c_str())) return refuse(trans, 400);
  std::string_view target = next_word(rest);
  if (target.empty() || holds_control_byte(target)) return refuse(trans, 400);
  std::string_view version = next_word(rest);
  if (version.empty()) {
    trans->major_version = 0;
    trans->minor_version = 9;
  } else if (!parse_version(version, trans) || !next_word(rest).empty()) {
    return refuse(trans, 400);
  }
  trans->keepalive_request = (trans->major_version == 1 && trans->minor_version == 1) || trans->major_version >= 2;
  *absolute = target[0] != '/' && target[0] != '*';
  return set_target(trans, target);
}

// A request line without a third word (the "\r" of its end is none) is a
// whole HTTP/0.9 request. Asked of every head that comes in, so the line is
// walked once without taking its words apart.
bool lacks_version(std::string_view line) {
  size_t at = 0;
  for (int word = 0; word < 2; ++word) at = skip_run(line, skip_run(line, at, true), false);
  at = skip_run(line, at, true);
  if (at == line.size()) return true;
  return line[at] == '\r' && (at + 1 == line.size() || is_blank(line[at + 1]));
}

// A NUL would cut the line short of what the client sent, so that the rest
// of it went unseen.
bool holds_nul(const char* line, uint32_t length) { return std::memchr(line, 0, length) != nullptr; }

// The line without its leading blanks becomes the request line; the caller
// has made sure it holds no NUL, so its bytes are the whole text.
bool store_request_line(vorna_trans* trans, std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  vorna_string_clear(trans->request_line);
  return vorna_string_append_bytes(trans->request_line, text.data(), text.size());
}

// A request line refused as too long is kept up to the limit (and up to a
// NUL or a line end), so that the log shows what was refused.
int refuse_long_line(vorna_trans* trans, std::string_view text, uint32_t limit) {
  text = text.substr(0, limit);
  store_request_line(trans, text.substr(0, text.find_first_of(std::string_view("\0\r\n", 3))));
  return refuse(trans, 414);
}

// The bytes the connection holds: a line that did not fit, as far as it came.
std::string_view held_input(const vorna_conn* conn) {
  if (!conn->buffer || conn->buffer_fill < conn->buffer_position) return {};
  return std::string_view(conn->buffer + conn->buffer_position, conn->buffer_fill - conn->buffer_position);
}

int read_request_line(vorna_trans* trans, vorna_conn* conn, const vorna_server* server, std::string_view* out) {
  char* line = nullptr;
  uint32_t length = 0;
  do {
    if (vorna_http_read_line(trans, conn, &line, &length, 1, server->timeout)) continue;
    if (trans->status == 414) refuse_long_line(trans, held_input(conn), server->max_request_line_length);
    return 0;
  } while (length == 0);
  if (length > server->max_request_line_length)
    return refuse_long_line(trans, std::string_view(line, length), server->max_request_line_length);
  if (holds_nul(line, length)) return refuse(trans, 400);
  if (!store_request_line(trans, std::string_view(line, length))) return refuse(trans, 500);
  *out = vorna_string_view(trans->request_line);
  return 1;
}

// ---- Header meanings ------------------------------------------------------------

using meaning_fn = int (*)(vorna_trans* trans, const char* value, int merged);

int apply_expect(vorna_trans* trans, const char* value, int) {
  if (!at_least_http11(trans)) return 1;
  trans->expect_honoured = 1;
  trans->expects_continue = vorna_ascii_iequals(value, "100-continue") ? 1 : 0;
  return 1;
}

int apply_connection(vorna_trans* trans, const char* value, int) {
  if (at_least_http11(trans)) {
    trans->keepalive_request = vorna_ascii_iequals(value, "close") ? 0 : 1;
  } else if (trans->major_version == 1) {
    trans->keepalive_request = vorna_ascii_istarts_with(value, "keep-alive") ? 1 : 0;
  }
  return 1;
}

int apply_content_length(vorna_trans* trans, const char* value, int merged) {
  if (merged) return refuse(trans, 400);
  const char* end = value;
  uint32_t overflow = 0;
  uint64_t length = vorna_string_parse_ulong_strict(value, &end, 10, &overflow);
  if (overflow) return refuse(trans, 413);
  if (end == value || *end) return refuse(trans, 400);
  trans->body_length = length;
  return 1;
}

// Fields the engine acts on; any other field is only stored.
enum class field_kind { other, expect, connection, host, content_length, transfer_encoding };

struct header_meaning {
  std::string_view name;
  field_kind kind;
  meaning_fn apply;  // null: nothing to do beyond storing it
};

constexpr header_meaning header_meanings[] = {
    {"expect", field_kind::expect, apply_expect},
    {"connection", field_kind::connection, apply_connection},
    {"host", field_kind::host, nullptr},
    {"content-length", field_kind::content_length, apply_content_length},
    {"transfer-encoding", field_kind::transfer_encoding, nullptr},
};

constexpr header_meaning no_meaning{{}, field_kind::other, nullptr};

// Every field of every request is looked up here: the length rules out
// nearly all rows before a byte is compared.
const header_meaning& meaning_of(std::string_view name) {
  for (const header_meaning& meaning : header_meanings) {
    if (meaning.name.size() == name.size() && vorna_ascii_iequals(name, meaning.name)) return meaning;
  }
  return no_meaning;
}

bool is_ignored(std::string_view name, const char* const* ignore) {
  for (; ignore && *ignore; ++ignore) {
    if (vorna_ascii_iequals(name, *ignore)) return true;
  }
  return false;
}

// A body must have one framing that every reader of the stream agrees on:
// a length, or the chunked coding that the engine decodes itself. Anything
// else could let body bytes pass for the next request.
// Only a head that held a Transfer-Encoding field is looked at again.
int check_body_framing(vorna_trans* trans, bool coding_seen) {
  vorna_string* coding = coding_seen ? vorna_nvlist_peek(trans->request_headers, "Transfer-Encoding") : nullptr;
  if (!coding) return 1;
  if (vorna_nvlist_peek(trans->request_headers, "Content-Length")) return refuse(trans, 400);
  if (vorna_string_compare_text(coding, "chunked", VORNA_STRING_NOCASE) != 0) return refuse(trans, 501);
  return 1;
}

// One line; a line too long for the buffer is answered with `too_long`.
int read_line_or(vorna_trans* trans, vorna_conn* conn, char** line, uint32_t* length, int accept_first,
                 uint32_t timeout_ms, uint32_t too_long) {
  if (!trans || !conn || !line) return vorna_fail(EINVAL);
  if (vorna_conn_read_line(conn, line, length, accept_first, timeout_ms)) return 1;
  uint32_t code = vorna_error_get();
  if (code == ENOSPC) return refuse(trans, too_long);
  if (code == VORNA_ERROR_TIMEOUT) return refuse(trans, 408);
  return vorna_fail(EPIPE);
}

uint32_t head_limit(const vorna_server* server) {
  uint32_t limit = server->max_request_headers_length;
  return limit == 0 || limit == 0xFFFFFFFFu ? unlimited_head_ceiling : limit;
}

// Host names one request; a second Host line, or one that names no host,
// leaves open which host the client meant, and a proxy before us may have
// read it otherwise. Answers the length of the host name before its port.
int64_t count_host_field(vorna_trans* trans, const char* value) {
  int64_t name_length = ++trans->host_fields > 1 ? -1 : vorna_trans_host_name_length(value);
  if (name_length < 0) refuse(trans, 400);
  return name_length;
}

// The value is checked once: the request's host is its name part, and the
// port is left for the checks of the request.
int take_host(vorna_trans* trans, const char* value, int64_t name_length) {
  return vorna_trans_take_host_name(trans, value, uint64_t(name_length)) ? 1 : refuse(trans, 500);
}

// Adds the field, or appends the value to an earlier one of that name
// (", ", or "; " for cookies); *merged tells which happened.
int store_field(vorna_trans* trans, std::string_view name, std::string_view value, int* merged) {
  // One look-up: appending to an existing entry leaves the count as it was.
  uint32_t before = vorna_nvlist_count(trans->request_headers);
  const char* separator = vorna_ascii_iequals(name, "cookie") ? "; " : ", ";
  if (!vorna_nvlist_append_value_bytes(trans->request_headers, name.data(), name.size(), value.data(), value.size(),
                                       separator))
    return 0;
  if (vorna_ascii_iequals(name, "transfer-encoding")) trans->request_coding = 1;
  if (merged) *merged = vorna_nvlist_count(trans->request_headers) == before;
  return 1;
}

// One field of the head; *coding_seen becomes true once a Transfer-Encoding
// field is stored. The value's text ends with a NUL byte, for the routines
// that read it as a C text.
int handle_field(vorna_trans* trans, std::string_view name, std::string_view value, const char* const* ignore,
                 bool* coding_seen) {
  const header_meaning& meaning = meaning_of(name);
  int64_t host_length = 0;
  if (meaning.kind == field_kind::host && (host_length = count_host_field(trans, value.data())) < 0) return 0;
  if (is_ignored(name, ignore)) return 1;
  if (!vorna_httptoken_fits_header(name, value)) return refuse(trans, 400);
  int merged = 0;
  if (!store_field(trans, name, value, &merged)) return refuse(trans, 500);
  if (meaning.kind == field_kind::transfer_encoding) *coding_seen = true;
  if (meaning.kind == field_kind::host) return take_host(trans, value.data(), host_length);
  return meaning.apply ? meaning.apply(trans, value.data(), merged) : 1;
}

// The fields up to the empty line; *coding_seen as for handle_field.
int read_fields(vorna_trans* trans, const char* const* ignore, bool* coding_seen) {
  if (!trans || !trans->conn) return vorna_fail(EINVAL);
  vorna_conn* conn = trans->conn;
  vorna_server* server = vorna_conn_server(conn);
  if (!server) return vorna_fail(VORNA_ERROR_SESSION_PARAM);
  uint64_t total = 0;
  for (;;) {
    char* line = nullptr;
    uint32_t length = 0;
    if (!read_line_or(trans, conn, &line, &length, 1, server->timeout, 431)) return 0;
    if (length == 0) return 1;
    // A head that came whole is read from a buffer grown past the line
    // limit, where a longer line is found complete.
    if (length > server->max_request_line_length) return refuse(trans, 431);
    total += length;
    if (total > head_limit(server) || ++trans->header_fields > VORNA_HTTP_MAX_HEADER_FIELDS)
      return refuse(trans, 431);
    if (holds_nul(line, length)) return refuse(trans, 400);
    char* name = nullptr;
    char* value = nullptr;
    if (!vorna_httptoken_split_header(line, &name, &value)) return refuse(trans, 400);
    // The line holds no NUL but the one the split put after the name, so
    // the lengths follow from where the pieces start.
    const char* end = line + length;
    std::string_view value_text = value ? std::string_view(value, size_t(end - value)) : std::string_view("");
    if (!handle_field(trans, name, value_text, ignore, coding_seen)) return 0;
  }
}

}  // namespace

int vorna_http_read_line(vorna_trans* trans, vorna_conn* conn, char** line, uint32_t* length, int accept_first,
                         uint32_t timeout_ms) {
  return read_line_or(trans, conn, line, length, accept_first, timeout_ms, 414);
}

int vorna_http_store_header(vorna_trans* trans, const char* name, const char* value, int* merged) {
  if (!trans || !name || !value) return vorna_fail(EINVAL);
  return store_field(trans, name, value, merged);
}

int vorna_http_handle_header(vorna_trans* trans, const char* name, const char* value, const char* const* ignore) {
  if (!trans || !name || !value) return vorna_fail(EINVAL);
  bool coding_seen = false;
  return handle_field(trans, name, value, ignore, &coding_seen);
}

int vorna_http_read_headers(vorna_trans* trans, const char* const* ignore) {
  bool coding_seen = false;
  return read_fields(trans, ignore, &coding_seen);
}

bool vorna_http_head_complete(const char* bytes, uint32_t count, uint32_t line_limit) {
  std::string_view text(bytes ? bytes : "", bytes ? count : 0);
  size_t last_end = text.rfind('\n');
  size_t unfinished = last_end == std::string_view::npos ? text.size() : text.size() - last_end - 1;
  if (unfinished >= line_limit) return true;
  // Empty lines before a request are skipped.
  size_t start = 0;
  for (;;) {
    if (text.substr(start, 1) == "\n") start += 1;
    else if (text.substr(start, 2) == "\r\n") start += 2;
    else break;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) return false;
  if (lacks_version(text.substr(start, end - start))) return true;
  return text.find("\n\r\n", end) != std::string_view::npos || text.find("\n\n", end) != std::string_view::npos;
}

uint32_t vorna_http_head_room(const vorna_server* server) {
  uint32_t line = server && server->max_request_line_length <= 0x10000 ? server->max_request_line_length : 0x10000;
  // Line ends are not counted against the head's limit.
  uint64_t head = server ? head_limit(server) : unlimited_head_ceiling;
  uint64_t room = head + 2 * VORNA_HTTP_MAX_HEADER_FIELDS + line + 4;
  return room > 0x1000000 ? 0x1000000 : uint32_t(room);
}

int vorna_http_read_request_head(vorna_trans* trans) {
  if (!trans || !trans->conn) return vorna_fail(EINVAL);
  vorna_conn* conn = trans->conn;
  vorna_server* server = vorna_conn_server(conn);
  if (!server) return vorna_fail(VORNA_ERROR_SESSION_PARAM);
  std::string_view line;
  bool absolute = false;
  if (!read_request_line(trans, conn, server, &line) || !parse_request_line(trans, line, &absolute))
    return 0;
  if (trans->major_version == 0) return 1;
  static const char* const host_only[] = {"host", nullptr};
  bool coding_seen = false;
  if (!read_fields(trans, absolute ? host_only : nullptr, &coding_seen)) return 0;
  // An HTTP/1.1 client sends Host even with an absolute target.
  if (at_least_http11(trans) && (vorna_string_length(trans->host) == 0 || trans->host_fields == 0))
    return refuse(trans, 400);
  return check_body_framing(trans, coding_seen);
}

int64_t vorna_trans_read_input(vorna_trans* trans, void* destination, uint32_t count, uint32_t timeout_ms) {
  if (!trans || (!destination && count)) {
    vorna_error_set(EINVAL);
    return -1;
  }
  if (!trans->conn) {
    vorna_error_set(EPIPE);
    return -1;
  }
  if (count == 0) return 0;
  if (trans->h2_stream) {
    int64_t n = vorna_h2_stream_read_body_wait(trans->h2_stream, destination, count, timeout_ms);
    if (n == 0) vorna_error_set(VORNA_ERROR_TIMEOUT);
    return n > 0 ? n : -1;
  }
  int64_t n = vorna_conn_read_body(trans->conn, destination, count, timeout_ms);
  return n > 0 ? n : -1;
}

bool vorna_http_check_request(vorna_trans* trans) {
  if (!trans) return false;
  // A host taken from a checked Host field needs no second look.
  if (trans->host && !trans->host_checked && !vorna_trans_split_host_port(trans)) return false;
  std::string_view path = vorna_string_view(trans->path);
  if (path == "*") return trans->method == VORNA_METHOD_OPTIONS;
  return !path.empty() && path[0] == '/';
}
