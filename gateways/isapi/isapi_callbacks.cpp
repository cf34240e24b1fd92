// The server side of the control block: the four callbacks an extension
// calls with its ConnID, the response head built from its status and header
// texts, and the mapping of URLs to file paths.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "gateways/isapi/isapi.h"
#include "http/body.h"
#include "http/conn.h"
#include "http/mapping.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/trans.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using trans_ref = vorna::ref<vorna_trans>;

// An HCONN is a plain void pointer and the cast checks nothing, so it must be the vorna_isapi_conn
// given out as ConnID. Null stays null, and each callback tests for it before use.
vorna_isapi_conn* record_of(HCONN conn) { return static_cast<vorna_isapi_conn*>(conn); }

// Extensions read why a callback refused from errno, as they read it from
// the thread's last error elsewhere.
BOOL refuse(int error) {
  // The server's own error record gets the same code. errno is written last, so whatever the call
  // above it does to errno cannot hide the reason. The result is 0, so a callback can refuse and
  // return in one statement.
  vorna_error_set(uint32_t(error));
  errno = error;
  return 0;
}

// Asked for by name, these read as empty when the request has no value.
constexpr std::string_view always_known[] = {
    "AUTH_TYPE",   "CONTENT_LENGTH", "CONTENT_TYPE",   "HTTP_ACCEPT",     "PATH_INFO",       "PATH_TRANSLATED",
    "QUERY_STRING", "REMOTE_ADDR",   "REMOTE_USER",    "REMOTE_HOST",     "REQUEST_METHOD",  "SCRIPT_NAME",
    "SERVER_NAME", "SERVER_PORT",    "SERVER_PROTOCOL", "SERVER_SOFTWARE", "URL",
};

// Decides between an empty answer and a failure for a name missing from the environment. Any name
// starting with "HTTP_" counts as known, so "HTTP_X_TOKEN" reads as empty, while "X_TOKEN" fails.
// The comparison is case sensitive.
bool known_when_empty(std::string_view name) {
  if (name.substr(0, 5) == "HTTP_") return true;
  return std::find(std::begin(always_known), std::end(always_known), name) != std::end(always_known);
}

// Names of the requests this host refuses, for the trace.
const char* refused_name(DWORD request) {
  // These labels only serve the trace text. A request gets here through the default branch of
  // vorna_isapi_server_support, so a case added there stops using its name here.
  switch (request) {
    case HSE_REQ_ASYNC_READ_CLIENT:
      return "HSE_REQ_ASYNC_READ_CLIENT";
    case HSE_REQ_CLOSE_CONNECTION:
      return "HSE_REQ_CLOSE_CONNECTION";
    case HSE_REQ_GET_CERT_INFO_EX:
      return "HSE_REQ_GET_CERT_INFO_EX";
    case HSE_REQ_GET_IMPERSONATION_TOKEN:
      return "HSE_REQ_GET_IMPERSONATION_TOKEN";
    case HSE_REQ_GET_SSPI_INFO:
      return "HSE_REQ_GET_SSPI_INFO";
    case HSE_REQ_IO_COMPLETION:
      return "HSE_REQ_IO_COMPLETION";
    case HSE_REQ_REFRESH_ISAPI_ACL:
      return "HSE_REQ_REFRESH_ISAPI_ACL";
    case HSE_REQ_TRANSMIT_FILE:
      return "HSE_REQ_TRANSMIT_FILE";
    case HSE_REQ_EXTENSION_TRIGGER:
      return "HSE_REQ_EXTENSION_TRIGGER";
    case HSE_REQ_VECTOR_SEND:
      return "HSE_REQ_VECTOR_SEND";
    case HSE_REQ_MAP_UNICODE_URL_TO_PATH:
      return "HSE_REQ_MAP_UNICODE_URL_TO_PATH";
    case HSE_REQ_MAP_UNICODE_URL_TO_PATH_EX:
      return "HSE_REQ_MAP_UNICODE_URL_TO_PATH_EX";
    case HSE_REQ_EXEC_URL:
      return "HSE_REQ_EXEC_URL";
    case HSE_REQ_GET_EXEC_URL_STATUS:
      return "HSE_REQ_GET_EXEC_URL_STATUS";
    case HSE_REQ_SEND_CUSTOM_ERROR:
      return "HSE_REQ_SEND_CUSTOM_ERROR";
    case HSE_REQ_IS_IN_PROCESS:
      return "HSE_REQ_IS_IN_PROCESS";
    default:
      // Null tells refuse_request that the code has no name, and the trace then shows the number
      // alone.
      return nullptr;
  }
}

// Pairs with text_of for "%.*s": a null text prints as zero characters whatever length came with
// it.
int text_length(const char* text, uint32_t length) { return text ? int(length) : 0; }
const char* text_of(const char* text) { return text ? text : ""; }

// The head is complete: the bytes that followed it go out as body, the head
// first.
BOOL send_pending(vorna_isapi_conn* conn) {
  // Set before the send, so from here on WriteClient takes the body route even if this send fails.
  conn->head_complete = 1;
  vorna_string* pending = conn->parser.pending;
  // feed_parser gets here with an empty pending too, and the send is still made, with length 0.
  BOOL sent = vorna_trans_send(conn->trans, vorna_string_text(pending), vorna_string_length(pending)) ? 1 : 0;
  // Cleared only after the send has used its text, and whether or not the send worked, so that
  // send_body does not put the same bytes out a second time.
  vorna_string_clear(pending);
  return sent;
}

// Body bytes once the head is complete; what followed the head in the
// extension's header text goes first.
BOOL send_body(vorna_isapi_conn* conn, const char* bytes, uint32_t size) {
  // If the held bytes cannot be sent, the new ones are not tried, because the body would then have
  // a gap.
  if (vorna_string_length(conn->parser.pending) && !send_pending(conn)) return 0;
  return vorna_trans_send(conn->trans, bytes, size) ? 1 : 0;
}

// Feeds the header parser; the answer of WriteClient.
BOOL feed_parser(vorna_isapi_conn* conn, const void* bytes, uint64_t length) {
  // The parser keeps its state between calls, so a head may arrive split over several WriteClient
  // blocks. EAGAIN means it wants more, and 0 means the head has ended.
  int64_t result = vorna_cgi_parse_header_line(&conn->parser, bytes, length);
  if (result == VORNA_ERROR_EXTERNAL_PROCESS) {
    // This result also ends the head: a transaction that has no status by now gets 200, a status
    // set earlier is kept, and pending goes out as body.
    if (vorna_trans_status(conn->trans) == 0) vorna_trans_set_status(conn->trans, 200);
    result = 0;
  }
  if (result == 0) return send_pending(conn);
  // A head that is still open counts as success for the extension. Any other result makes
  // WriteClient fail.
  return result == EAGAIN ? 1 : 0;
}

// A script run by an ActivePerl-style extension prints its own status line;
// its first three digits are the status, and the parser reads the rest as
// if it followed a status line of ours.
BOOL sniff_status(vorna_isapi_conn* conn, const char* bytes, uint32_t size) {
  // The search for digits stops at the first NUL, though the bytes after it are still handed on
  // with the rest below.
  uint32_t end = uint32_t(std::find(bytes, bytes + size, '\0') - bytes);
  // At least one byte must follow the three digits. In "HTTP/1.0 404 Not Found" the single digits
  // of the version do not match, and i stops at 9, where "404" begins.
  for (uint32_t i = 0; i + 3 < end; ++i) {
    auto digit = [&](uint32_t at) { return bytes[at] >= '0' && bytes[at] <= '9'; };
    if (!digit(i) || !digit(i + 1) || !digit(i + 2)) continue;
    uint32_t status = uint32_t((bytes[i] - '0') * 100 + (bytes[i + 1] - '0') * 10 + (bytes[i + 2] - '0'));
    vorna_trans_set_status(conn->trans, status);
    char line[32];
    int length = std::snprintf(line, sizeof line, "HTTP/1.1 %u ", status);
    // A lone status line must leave the parser asking for more, so any answer but EAGAIN is a
    // failure.
    if (vorna_cgi_parse_header_line(&conn->parser, line, uint64_t(length)) != EAGAIN) return 0;
    // Continues right behind the digits. With "404 Not Found" the parser has had "HTTP/1.1 404 "
    // and now gets " Not Found" and all that follows it in the block.
    return feed_parser(conn, bytes + i + 3, size - i - 3);
  }
  // Without three digits in a row the block is accepted and nothing reaches the parser.
  return 1;
}

// The mapped file's path and the matching lengths; false when the URL does
// not map.
bool map_to_file(vorna_isapi_conn* conn, const std::string& url, std::string* path, uint32_t* path_match,
                 uint32_t* url_match) {
  // The URL is mapped by an internal HEAD transaction on the same virtual host, so the path
  // follows that host's mapping and the client's own transaction is left as it is. The probe is
  // released on return, which is why its texts are copied into path.
  vorna_trans* trans = conn->trans;
  trans_ref probe = trans_ref::adopt(vorna_trans_create_internal(vorna_context_default_pool(), 0, "HEAD", url.c_str(),
                                                                 nullptr, 0, trans->vhost, nullptr));
  if (!probe || !vorna_trans_map_url(probe.get()) || !probe->file_path) return false;
  *path = vorna_string_view(probe->file_path);
  struct stat status {};
  // A path that does not exist fails stat and is treated like a file, so no "/" is added or
  // counted for it. For a folder mapped to "/srv/docs/" from "/docs/", the slashes are cut and
  // counted again: path_match is 9 + 1 = 10 and url_match is 5 + 1 = 6.
  bool directory = stat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  string_ref script = string_ref::adopt(vorna_trans_script_path(probe.get()));
  std::string_view script_url = vorna_string_view(script.get());
  // A folder is counted without the "/" it may already end with, then with
  // the one it gets.
  if (directory) {
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    while (script_url.size() > 1 && script_url.back() == '/') script_url.remove_suffix(1);
  }
  *path_match = uint32_t(path->size()) + (directory ? 1 : 0);
  *url_match = uint32_t(script_url.size()) + (directory ? 1 : 0);
  // Path info is what the URL holds beyond the script. It is joined with exactly one "/":
  // "/srv/run.dll" and "/a/b" give "/srv/run.dll/a/b". The match lengths were taken before this
  // and leave it out.
  std::string_view info = probe->path_info ? vorna_string_view(probe->path_info) : std::string_view();
  if (!info.empty()) {
    if (info.front() == '/') info.remove_prefix(1);
    *path += '/';
    *path += info;
  } else if (directory) {
    *path += '/';
  }
  return true;
}

// Shared by the redirect request and by send_url for targets that are not local paths.
BOOL send_redirect(vorna_isapi_conn* conn, const char* location) {
  return vorna_trans_redirect(conn->trans, location, 0, 1, VORNA_REDIRECT_DEFAULT) ? 1 : 0;
}

// Only a target starting with "/" is handled as a local URL. Anything else, such as an absolute
// URL or an empty text, takes the same way as HSE_REQ_SEND_URL_REDIRECT_RESP.
BOOL send_url(vorna_isapi_conn* conn, const char* url) {
  if (url[0] != '/') return send_redirect(conn, url);
  return vorna_trans_redirect(conn->trans, url, 0, 0, VORNA_REDIRECT_DROP_BODY) ? 1 : 0;
}

// The caller's buffer must have room for a whole BOOL, four bytes. It is filled by memcpy because
// an untyped pointer need not be aligned for an int.
BOOL put_boolean(LPVOID buffer, bool value) {
  if (!buffer) return refuse(EINVAL);
  BOOL answer = value ? 1 : 0;
  std::memcpy(buffer, &answer, sizeof answer);
  return 1;
}

// The buffer is input and output at once: it brings the URL and takes the path, and size is both
// the limit for reading and the room for writing.
BOOL map_in_place(vorna_isapi_conn* conn, char* buffer, LPDWORD size) {
  if (!buffer || !size || !*size) return refuse(EINVAL);
  // Emptying the text makes vorna_isapi_map_url fall back to the running script's own URL, so
  // extensions of this type get their script's path whatever they passed.
  if (conn->type == VORNA_ISAPI_TYPE_ACTIVEPERL) buffer[0] = '\0';
  // The URL need not be terminated within size, hence strnlen. It is copied because the path is
  // written over the same bytes.
  std::string url(buffer, strnlen(buffer, *size));
  vorna_isapi_map_url(conn, url.c_str(), uint32_t(url.size()), buffer, *size, nullptr, nullptr);
  *size = DWORD(strnlen(buffer, *size));
  return 1;
}

// Here the URL and the result have separate places, and the path is cut to fit the fixed field of
// the info record. The two match lengths go straight into that record.
BOOL map_extended(vorna_isapi_conn* conn, const char* url, HSE_URL_MAPEX_INFO* info) {
  if (!url || !info) return refuse(EINVAL);
  info->dwFlags = HSE_URL_FLAGS_READ;
  vorna_isapi_map_url(conn, url, uint32_t(std::strlen(url)), info->lpszPath, sizeof info->lpszPath,
                      &info->cchMatchingURL, &info->cchMatchingPath);
  return 1;
}

// A known code is traced as name and number, such as "HSE_REQ_EXEC_URL/1026", and an unknown one
// as its number only. Both are refused with EPERM.
BOOL refuse_request(vorna_isapi_conn* conn, DWORD request) {
  const char* name = refused_name(request);
  vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_REFUSED, "Unsupported Callback ServerSupportFunction(dwHSERequest=%s%s%u)",
                    text_of(name), name ? "/" : "", request);
  return refuse(EPERM);
}

}  // namespace

// The errno values tell the failures apart: EINVAL for missing arguments, EIO for an unknown
// variable and ESRCH for a buffer that is absent or too small. A null buffer is allowed and serves
// to ask for the size.
BOOL vorna_isapi_get_server_variable(HCONN handle, LPSTR name, LPVOID buffer, LPDWORD size) {
  vorna_isapi_conn* conn = record_of(handle);
  if (!conn || !name || !size) return refuse(EINVAL);
  vorna_string* found = vorna_nvlist_peek(conn->environment, name);
  if (!found && !known_when_empty(name)) {
    vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "GetServerVariable(szVariableName=\"%s\") not found", name);
    return refuse(EIO);
  }
  std::string_view value = found ? vorna_string_view(found) : std::string_view();
  // Callers size their buffer from the answer of a first call that failed,
  // so the answer tells them what the value needs.
  uint64_t needed = value.size() + 1;
  // The terminating NUL counts: "GET" needs 4, so a buffer of 3 is refused, size becomes 4 and
  // nothing is written to the buffer.
  if (!buffer || needed > *size) {
    *size = DWORD(std::min<uint64_t>(needed, UINT32_MAX));
    return refuse(ESRCH);
  }
  // An empty value may come from a default string_view whose data is null, and memcpy must not be
  // given a null pointer even for zero bytes.
  if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = DWORD(needed);
  vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "GetServerVariable(szVariableName=\"%s\")=\"%.*s\"", name,
                    int(value.size()), value.data());
  return 1;
}

// size brings the room in the buffer and takes the number of bytes read.
BOOL vorna_isapi_read_client(HCONN handle, LPVOID buffer, LPDWORD size) {
  vorna_isapi_conn* conn = record_of(handle);
  if (!conn || !buffer || !size) return refuse(EINVAL);
  uint32_t got = vorna_trans_read(conn->trans, buffer, *size);
  // A failed read leaves size as it was. No error is set here, unlike the refusals of bad
  // arguments.
  if (got == VORNA_TRANS_READ_ERROR) return 0;
  vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_DATA, "ReadClient() = \"%.*s\"", int(got), static_cast<const char*>(buffer));
  *size = got;
  return 1;
}

// A null buffer is accepted only together with a size of 0. The state of the head picks the route:
// body bytes, the status search for ActivePerl, or the header parser.
BOOL vorna_isapi_write_client(HCONN handle, LPVOID buffer, LPDWORD size, DWORD reserved) {
  vorna_isapi_conn* conn = record_of(handle);
  if (!conn || !size || (!buffer && *size)) return refuse(EINVAL);
  const char* bytes = static_cast<const char*>(buffer);
  vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_DATA, "WriteClient(Buffer=\"%.*s\", dwSize=%u, dwSync=%u)", int(*size),
                    text_of(bytes), *size, reserved);
  // Either sign is enough: the extension finished its head through the parser, or the transaction
  // has already sent one. From then on nothing is parsed as header text.
  if (conn->head_complete || vorna_trans_head_sent(conn->trans)) return send_body(conn, bytes, *size);
  // The search runs only while the parser still expects its first line, so digits in later header
  // lines are not taken for a status.
  if (conn->type == VORNA_ISAPI_TYPE_ACTIVEPERL && conn->parser.first_line) return sniff_status(conn, bytes, *size);
  return feed_parser(conn, bytes, *size);
}

// What buffer, size and data_type mean depends on the request code, so each case casts and checks
// its own arguments. The requests handled here are traced before they are carried out.
BOOL vorna_isapi_server_support(HCONN handle, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD data_type) {
  vorna_isapi_conn* conn = record_of(handle);
  if (!conn) return refuse(EINVAL);
  char* text = static_cast<char*>(buffer);
  // Length of the text for tracing: bounded by size when the caller gave one, otherwise up to the
  // NUL, and 0 for a null text.
  auto given = [&]() { return text ? int(size ? strnlen(text, *size) : std::strlen(text)) : 0; };
  switch (request) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_REQ_SEND_URL_REDIRECT_RESP, lpvBuffer=\"%.*s\")",
                        given(), text_of(text));
      return text ? send_redirect(conn, text) : refuse(EINVAL);
    case HSE_REQ_SEND_URL:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_REQ_SEND_URL, lpvBuffer=\"%.*s\")", given(),
                        text_of(text));
      return text ? send_url(conn, text) : refuse(EINVAL);
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      // For this request the data type pointer carries the header text, and the buffer carries the
      // status. Both must be terminated, since size is not looked at.
      const char* header = reinterpret_cast<const char*>(data_type);
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_REQ_SEND_RESPONSE_HEADER, lpvBuffer=\"%s\", "
                        "lpdwDataType=\"%s\")",
                        text_of(text), text_of(header));
      return vorna_isapi_parse_status(conn, text, text ? uint32_t(std::strlen(text)) : 0, header,
                                      header ? uint32_t(std::strlen(header)) : 0);
    }
    // Accepted without any action beyond the trace.
    case HSE_REQ_DONE_WITH_SESSION:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "ServerSupportFunction(dwHSERequest=HSE_REQ_DONE_WITH_SESSION)");
      return 1;
    case HSE_REQ_MAP_URL_TO_PATH:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_REQ_MAP_URL_TO_PATH, lpvBuffer=\"%.*s\")", given(),
                        text_of(text));
      return map_in_place(conn, text, size);
    case HSE_APPEND_LOG_PARAMETER: {
      // A log text without a size is logged as empty, since the length is taken from size alone.
      // The text is traced twice, as a call and as a log line at the error level.
      int length = text && size ? int(*size) : 0;
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_APPEND_LOG_PARAMETER, lpvBuffer=\"%.*s\", lpdwSize=%u)",
                        length, text_of(text), DWORD(length));
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_ERRORS, "Log: %.*s", length, text_of(text));
      return 1;
    }
    case HSE_REQ_IS_KEEP_CONN:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "ServerSupportFunction(dwHSERequest=HSE_REQ_IS_KEEP_CONN)");
      // Only the exact answer 1 counts as keep-alive.
      return put_boolean(buffer, vorna_trans_keepalive(conn->trans) == 1);
    case HSE_REQ_MAP_URL_TO_PATH_EX:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_REQ_MAP_URL_TO_PATH_EX, lpvBuffer=\"%.*s\")",
                        text ? int(std::strlen(text)) : 0, text_of(text));
      // As with the header text above, the data type pointer stands for something else here: the
      // record to be filled.
      return map_extended(conn, text, reinterpret_cast<HSE_URL_MAPEX_INFO*>(data_type));
    case HSE_REQ_ABORTIVE_CLOSE:
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "ServerSupportFunction(dwHSERequest=HSE_REQ_ABORTIVE_CLOSE)");
      return 1;
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (!info) return refuse(EINVAL);
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS,
                        "ServerSupportFunction(dwHSERequest=HSE_REQ_SEND_RESPONSE_HEADER_EX, szStatus=\"%.*s\", "
                        "szHeader=\"%.*s\")",
                        text_length(info->pszStatus, info->cchStatus), text_of(info->pszStatus),
                        text_length(info->pszHeader, info->cchHeader), text_of(info->pszHeader));
      return vorna_isapi_parse_status(conn, info->pszStatus, info->cchStatus, info->pszHeader, info->cchHeader);
    }
    case HSE_REQ_IS_CONNECTED: {
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "ServerSupportFunction(dwHSERequest=HSE_REQ_IS_CONNECTED)");
      vorna_conn* client = vorna_trans_connection(conn->trans);
      // A transaction that has no connection reports false and does not fail the request.
      return put_boolean(buffer, client && vorna_conn_is_open(client) == 1);
    }
    default:
      return refuse_request(conn, request);
  }
}

// Builds the whole head in one call from a status text, header lines or both. Either may be
// missing, and with neither there is nothing to do and the answer is 1. A head that is already
// complete or sent cannot be changed, so the call then fails.
BOOL vorna_isapi_parse_status(vorna_isapi_conn* conn, const char* status, uint32_t status_length, const char* header,
                              uint32_t header_length) {
  if (!conn) return refuse(EINVAL);
  bool has_status = status && status_length;
  bool has_header = header && header_length;
  if (!has_status && !has_header) return 1;
  if (conn->head_complete || vorna_trans_head_sent(conn->trans)) return 0;
  vorna_cgi_header_parser* parser = &conn->parser;
  int64_t result = EAGAIN;
  if (has_status) {
    // A status the extension names itself reaches the client as it is.
    vorna_trans_set_follow_local_redirect(conn->trans, 0);
    // The text is wrapped as a CGI header, so "404 Not Found" is parsed as "Status: 404 Not
    // Found". One line cannot end the head, so anything but EAGAIN is an error.
    std::string line = "Status: " + std::string(status, strnlen(status, status_length)) + "\r\n";
    result = vorna_cgi_parse_header_line(parser, line.data(), line.size());
    if (result != EAGAIN) return 0;
  } else {
    // Set before the header lines are parsed.
    vorna_trans_set_status(conn->trans, 200);
  }
  if (has_header) {
    // Makes the parser take the header text from its first-line state, also when a Status line
    // went through it just before.
    parser->first_line = 1;
    result = vorna_cgi_parse_header_line(parser, header, strnlen(header, header_length));
    if (result != EAGAIN && result != 0) return 0;
  }
  // The header text did not end the head itself, or there was none, so an empty line closes it.
  // When the text already held the empty line the result is 0, and a second one is not fed.
  if (result == EAGAIN) {
    result = vorna_cgi_parse_header_line(parser, "\r\n", 2);
    if (result != 0) return 0;
  }
  conn->head_complete = 1;
  // With only one of the two texts nothing is sent yet. Bytes left in pending wait for send_body,
  // which puts them before the next body block.
  if (!has_status || !has_header) return 1;
  return send_pending(conn);
}

// Serves both mapping requests. Returns 0 with EINVAL for missing arguments and plain 0 for a URL
// that does not map, in which case the destination and the lengths stay untouched.
int vorna_isapi_map_url(vorna_isapi_conn* conn, const char* url, uint32_t url_length, char* destination,
                        uint32_t destination_size, uint32_t* matching_url, uint32_t* matching_path) {
  if (!conn || !url || !destination || !destination_size) return vorna_fail(EINVAL);
  std::string target(url, strnlen(url, url_length));
  if (target.empty() || target[0] != '/') {
    // A URL without a leading "/" is taken as lying below the running script: with the script
    // "/app/run.dll", "x/y" becomes "/app/run.dll/x/y". An empty URL gives the script's URL
    // itself.
    string_ref script = string_ref::adopt(vorna_trans_script_path(conn->trans));
    std::string base(script ? vorna_string_view(script.get()) : std::string_view());
    target = base + (target.empty() ? "" : "/") + target;
  }
  std::string path;
  uint32_t path_match = 0, url_match = 0;
  if (!map_to_file(conn, target, &path, &path_match, &url_match)) return 0;
  // One byte is kept for the NUL. A longer path is cut and still counts as success: with room for
  // 8, "/srv/www/a" is stored as "/srv/ww".
  size_t kept = std::min<size_t>(path.size(), destination_size - 1);
  std::memcpy(destination, path.data(), kept);
  destination[kept] = '\0';
  if (matching_path) *matching_path = path_match;
  // map_to_file counts a folder's "/" even if the caller left it out. For "/docs" it reports 6,
  // and the limit brings that back to the 5 characters the caller passed.
  if (matching_url) *matching_url = std::min(url_match, url_length);
  return 1;
}
