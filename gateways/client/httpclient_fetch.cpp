/*
 * Sends requests to upstream servers and leaves the answers in the caller's own objects, in three
 * layers. The fetch runs the redirect loop and hands each hop to the by-URL form, which splits the
 * URL and calls the plain perform. That one fills a single exchange record, runs it and copies
 * status and error back out. The headers and body of the answer go straight into the caller's list
 * and string, so the loop empties both before each hop.
 */
#include "gateways/client/httpclient_fetch.h"

#include <cerrno>
#include <string>

#include "gateways/client/httpclient.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/url.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// Any other status, 304 for instance, ends a fetch as its final answer.
constexpr uint32_t redirect_statuses[] = {301, 302, 303, 307, 308};

bool is_redirect(uint32_t status) {
  for (uint32_t code : redirect_statuses)
    if (code == status) return true;
  return false;
}

// The strings are made by the member initialisers, which have no way to report a failed
// allocation, so split_target checks them before it uses any. The field rest holds path and query
// together until they are parted.
struct url_target {
  string_ref scheme = string_ref::adopt(vorna_string_new(nullptr));
  string_ref host = string_ref::adopt(vorna_string_new(nullptr));
  string_ref rest = string_ref::adopt(vorna_string_new(nullptr));
  string_ref path = string_ref::adopt(vorna_string_new(nullptr));
  string_ref query = string_ref::adopt(vorna_string_new(nullptr));
  uint32_t port = 0;
  uint32_t secure = 0;
};

bool split_target(const char* url, url_target* target) {
  auto whole = string_ref::adopt(vorna_string_new(url));
  if (!whole || !target->scheme || !target->host || !target->rest || !target->path || !target->query) return false;
  if (!vorna_url_split(whole.get(), nullptr, nullptr, target->scheme.get(), target->host.get(), &target->port,
                       target->rest.get()))
    return false;
  // An absolute URL without a path names the root.
  if (!vorna_string_length(target->rest.get()) && !vorna_string_assign_text(target->rest.get(), "/")) return false;
  if (!vorna_url_parse_query(target->rest.get(), target->path.get(), target->query.get())) return false;
  target->secure = vorna_ascii_iequals(vorna_string_view(target->scheme.get()), "https") ? 1 : 0;
  if (!target->port) target->port = target->secure ? 443 : 80;
  return true;
}

}  // namespace

int vorna_httpclient_perform(const char* method, const char* host, uint32_t port, uint32_t secure, const char* path,
                             const char* query, vorna_nvlist* request_headers, const void* body, uint64_t body_length,
                             uint32_t connect_timeout_ms, uint32_t io_timeout_ms, uint16_t* status,
                             vorna_nvlist* response_headers, vorna_string* response_body, uint32_t* error,
                             const vorna_httpclient_proxy* proxy) {
  if (!method || !path) return vorna_fail(EINVAL);
  // Nothing is set here; the init call zeroes the record even when it fails, so the status, the
  // error and the clear below can rely on it on both paths.
  vorna_httpclient_request request;
  int result = 0;
  if (vorna_httpclient_request_init(&request, method, host, port, secure, path, query, connect_timeout_ms,
                                    io_timeout_ms)) {
    // These pointers are only lent to the record: the clear releases its texts, not the header
    // lists, the body or the response string. Target and source stay null, which makes the
    // exchange keep the answer in memory.
    request.extra_headers = request_headers;
    request.body = body;
    request.body_length = body_length;
    request.response_body = response_body;
    request.response_headers = response_headers;
    request.proxy = proxy;
    result = vorna_httpclient_exchange(&request);
  }
  // Copied on failure as well, so that the caller learns of a resolution error. Status codes have
  // at most three digits and fit the narrower type.
  if (status) *status = uint16_t(request.status);
  if (error) *error = request.error;
  vorna_httpclient_request_clear(&request);
  return result;
}

int vorna_httpclient_perform_url(const char* method, const char* url, vorna_nvlist* request_headers, const void* body,
                                 uint64_t body_length, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                 uint16_t* status, vorna_nvlist* response_headers, vorna_string* response_body,
                                 uint32_t* error, const vorna_httpclient_proxy* proxy) {
  if (!method || !url) return vorna_fail(EINVAL);
  url_target target;
  // A URL that cannot be split returns before *status and *error are written.
  if (!split_target(url, &target)) return 0;
  return vorna_httpclient_perform(method, vorna_string_text(target.host.get()), target.port, target.secure,
                                  vorna_string_text(target.path.get()), vorna_string_text(target.query.get()),
                                  request_headers, body, body_length, connect_timeout_ms, io_timeout_ms, status,
                                  response_headers, response_body, error, proxy);
}

// The unnamed parameter is the connection time-out. It has to stay in the signature, since the
// header asserts that this function has exactly the type vorna_httpclient_fetch_fn.
int vorna_httpclient_fetch(const char* method, const char* url, vorna_nvlist* request_headers, const void* body,
                           uint64_t body_length, uint32_t, uint32_t io_timeout_ms, uint16_t* status,
                           vorna_nvlist* response_headers, vorna_string* response_body, uint32_t max_requests,
                           uint32_t* error, const vorna_httpclient_proxy* proxy) {
  if (!method || !url) return vorna_fail(EINVAL);
  std::string current_method(method), current_url(url);
  // The Location is needed even when the caller keeps no headers.
  auto own_headers = vorna::ref<vorna_nvlist>::adopt(response_headers ? nullptr : vorna_nvlist_new(0));
  // Without a list from the caller a local one takes its place; own_headers releases it on every
  // return.
  if (!response_headers && !(response_headers = own_headers.get())) return 0;
  uint16_t answered = 0;
  // The count includes the first request: with 3, two redirects can be followed and a third one
  // ends in status 310. With 0 nothing is sent and the result is 310 too.
  for (uint32_t sent = 0; sent < max_requests; ++sent) {
    vorna_nvlist_remove(response_headers, "*", VORNA_STRING_WILDCARD);
    if (response_body) vorna_string_clear(response_body);
    if (!vorna_httpclient_perform_url(current_method.c_str(), current_url.c_str(), request_headers, body, body_length,
                                      io_timeout_ms, io_timeout_ms, &answered, response_headers, response_body, error,
                                      proxy)) {
      // When a later hop's URL could not be split, answered still holds the code of the redirect
      // that led to it.
      if (status) *status = answered;
      return 0;
    }
    if (status) *status = answered;
    if (!is_redirect(answered)) return 1;
    vorna_string* location = vorna_nvlist_peek(response_headers, "Location");
    if (!location) continue;
    // The change lasts for the remaining hops: a POST turned into GET by a 303 stays GET through a
    // later 307.
    if ((answered == 302 || answered == 303) && !vorna_ascii_iequals(current_method, "HEAD")) current_method = "GET";
    // The text is copied because location belongs to the header list, which the next round
    // empties.
    current_url = vorna_string_text(location);
  }
  if (status) *status = VORNA_HTTPCLIENT_REDIRECT_LOOP;
  return 0;
}
