/*
 * Changes the places where an upstream's answer names itself, so that they name the proxy instead:
 * location headers, and the Domain and Path attributes of cookies. The map functions work on one
 * text and return 0 when it is to stay as it is. The rewrite functions look the headers up in the
 * list, pass each value through a map function and store the result only if there is one. Both
 * kinds of header go by the same base (host and prefixes) and share lies_under and moved_path for
 * the prefix.
 */
#include "gateways/client/httpclient_rewrite.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "gateways/client/httpclient.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/url.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// A null or empty prefix means the root. The result is never empty, which lies_under needs for its
// look at the last character.
std::string_view or_root(const char* prefix) { return prefix && *prefix ? std::string_view(prefix) : "/"; }

// Fills in the scheme's default, so that a URL without a port compares equal to one that spells
// out 80 or 443.
uint32_t port_of(uint32_t scheme, uint32_t port) {
  if (port) return port;
  return scheme == VORNA_HTTPCLIENT_SCHEME_HTTPS ? 443 : 80;
}

// The path equals the prefix or goes on below it.
bool lies_under(std::string_view path, std::string_view prefix) {
  // A prefix has to end at a segment border: "/app" covers "/app" and "/app/x" but not "/apple".
  // The size comparison comes first, so that the character behind the prefix is read only when
  // there is one.
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// The local prefix without its trailing "/", a "/" unless the rest starts
// with one, then the rest of the path after the remote prefix.
std::string moved_path(const vorna_httpclient_rewrite_base* base, std::string_view path) {
  // The path must already have passed lies_under, since the length of the remote prefix is cut off
  // unchecked. From "/app" to "/pub/", "/app/x" becomes "/pub/x" and "/app" becomes "/pub/". A
  // local prefix of "/" shrinks to nothing, and "/app/x" becomes "/x".
  std::string_view local = or_root(base->local_prefix);
  while (!local.empty() && local.back() == '/') local.remove_suffix(1);
  std::string_view rest = path.substr(or_root(base->remote_prefix).size());
  std::string moved(local);
  if (rest.empty() || rest[0] != '/') moved += '/';
  moved += rest;
  return moved;
}

struct url_parts {
  std::string scheme;
  std::string host;
  uint32_t port = 0;
  std::string rest;
};

bool split_url(const char* value, url_parts* parts) {
  auto url = string_ref::adopt(vorna_string_new(value));
  auto scheme = string_ref::adopt(vorna_string_new(nullptr));
  auto host = string_ref::adopt(vorna_string_new(nullptr));
  auto rest = string_ref::adopt(vorna_string_new(nullptr));
  if (!url || !scheme || !host || !rest ||
      !vorna_url_split(url.get(), nullptr, nullptr, scheme.get(), host.get(), &parts->port, rest.get()))
    return false;
  parts->scheme = vorna_string_view(scheme.get());
  parts->host = vorna_string_view(host.get());
  parts->rest = vorna_string_view(rest.get());
  return true;
}

// The scheme of a location's URL, or 0 for one this proxy never names.
uint32_t known_scheme(std::string_view scheme) {
  // An empty scheme counts as http and so gets port 80 by default.
  if (scheme.empty() || vorna_ascii_iequals(scheme, "http")) return VORNA_HTTPCLIENT_SCHEME_HTTP;
  if (vorna_ascii_iequals(scheme, "https")) return VORNA_HTTPCLIENT_SCHEME_HTTPS;
  return 0;
}

// The path part of a location that names the upstream, with what follows
// it (query, fragment) apart; false for any other location.
bool upstream_path(const vorna_httpclient_rewrite_base* base, const char* value, std::string* path) {
  if (value[0] == '/') {
    *path = value;
    return true;
  }
  url_parts parts;
  if (!split_url(value, &parts)) return false;
  uint32_t scheme = known_scheme(parts.scheme);
  if (!scheme || port_of(scheme, parts.port) != port_of(base->scheme, base->port) ||
      !vorna_ascii_iequals(parts.host, base->host ? base->host : ""))
    return false;
  *path = parts.rest;
  return true;
}

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The client's Host header without its port; an IPv6 literal keeps its
// brackets.
std::string_view without_port(std::string_view host) {
  size_t cut = host.size();
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) cut = close + 1;
  } else {
    // "example.com:8080" becomes "example.com". Without a colon find returns npos, and the minimum
    // keeps the whole text. Bracketed literals go the other way because their own colons would cut
    // them short: "[::1]:8080" becomes "[::1]".
    cut = std::min(cut, host.find(':'));
  }
  return host.substr(0, cut);
}

// Splits at each ";" and always yields at least one part. The first is the cookie's own name and
// value and keeps its blanks; the attributes after it are trimmed, so "a=1; Path=/x;Secure" gives
// "a=1", "Path=/x" and "Secure".
std::vector<std::string> cookie_parts(std::string_view value) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = value.find(';', start);
    std::string_view part = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    parts.emplace_back(parts.empty() ? part : trimmed(part));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool attribute_value(const std::string& part, std::string_view attribute, std::string_view* value) {
  // The attribute is passed with its "=" and matches in any letter case. The value is a view into
  // the part and becomes invalid once that part is assigned anew.
  if (!vorna_ascii_istarts_with(part, attribute)) return false;
  *value = std::string_view(part).substr(attribute.size());
  return true;
}

// Domain attributes naming the upstream name the client's host instead.
// False when the cookie has a Domain and none of them moved.
bool move_domains(const vorna_httpclient_rewrite_base* base, std::string_view client_host,
                  std::vector<std::string>& parts, bool* changed) {
  bool has_domain = false, moved = false;
  // Starts at 1 because part 0 is the cookie itself, which may well be called "Domain".
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view domain;
    if (!attribute_value(parts[i], "Domain=", &domain)) continue;
    has_domain = true;
    // Without a client host no domain can move, so a cookie that carries one is then left alone.
    if (client_host.empty() || !vorna_ascii_iequals(domain, base->host ? base->host : "")) continue;
    parts[i] = "Domain=" + std::string(client_host);
    moved = *changed = true;
  }
  return !has_domain || moved;
}

void move_paths(const vorna_httpclient_rewrite_base* base, std::vector<std::string>& parts, bool* changed) {
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view path;
    if (!attribute_value(parts[i], "Path=", &path) || !lies_under(path, or_root(base->remote_prefix))) continue;
    // The new text is complete before it is assigned, so the path, a view into the old one, is
    // still valid while it is read.
    parts[i] = "Path=" + moved_path(base, path);
    *changed = true;
  }
}

}  // namespace

int vorna_httpclient_map_location(const vorna_httpclient_rewrite_base* base, const char* value, std::string* out) {
  if (!base || !value || !out) return vorna_fail(EINVAL);
  std::string location;
  if (!upstream_path(base, value, &location)) return 0;
  // Query and fragment are set aside so that only the path is matched and moved. With "/app"
  // mapped to "/pub", "/app?x=1" is judged as "/app" and becomes "/pub/?x=1"; left in place, the
  // "?" would fail the segment test.
  size_t tail = location.find_first_of("?#");
  std::string_view path = std::string_view(location).substr(0, tail);
  if (!lies_under(path, or_root(base->remote_prefix))) return 0;
  *out = moved_path(base, path);
  if (tail != std::string::npos) *out += location.substr(tail);
  return 1;
}

int vorna_httpclient_map_cookie(const vorna_httpclient_rewrite_base* base, const char* client_host, const char* value,
                                std::string* out) {
  if (!base || !value || !out) return vorna_fail(EINVAL);
  std::vector<std::string> parts = cookie_parts(value);
  bool changed = false;
  // A Domain that stays ends the work here, before any Path is touched: the cookie is either
  // adapted or left whole.
  if (!move_domains(base, without_port(client_host ? client_host : ""), parts, &changed)) return 0;
  move_paths(base, parts, &changed);
  if (!changed) return 0;
  // Reached only when something changed, so out keeps its old content whenever the result is 0.
  // Parts are joined anew with "; ", whatever the spacing was: "a=1;Path=/app/x" becomes "a=1;
  // Path=/pub/x".
  out->clear();
  for (const std::string& part : parts) {
    if (!out->empty()) *out += "; ";
    *out += part;
  }
  return 1;
}

int vorna_httpclient_rewrite_location(vorna_nvlist* headers, const char* name,
                                      const vorna_httpclient_rewrite_base* base) {
  if (!headers || !name || !base) return vorna_fail(EINVAL);
  int64_t index = vorna_nvlist_find(headers, name, 0, 1);
  // A missing header and a location that names another place both count as success.
  if (index < 0) return 1;
  std::string moved;
  const char* value = vorna_string_text(vorna_nvlist_peek_value_at(headers, uint32_t(index)));
  if (!vorna_httpclient_map_location(base, value, &moved)) return 1;
  return vorna_nvlist_set_value_at(headers, uint32_t(index), moved.c_str());
}

int vorna_httpclient_rewrite_cookie(vorna_nvlist* headers, const vorna_httpclient_rewrite_base* base,
                                    const char* client_host) {
  if (!headers || !base) return vorna_fail(EINVAL);
  // An answer may set several cookies, each in its own header. The step past the handled index is
  // needed because a rewritten header still has the same name and would be found again.
  for (int64_t index = 0; (index = vorna_nvlist_find(headers, "Set-Cookie", uint32_t(index), 1)) >= 0; ++index) {
    std::string moved;
    const char* value = vorna_string_text(vorna_nvlist_peek_value_at(headers, uint32_t(index)));
    if (vorna_httpclient_map_cookie(base, client_host, value, &moved) &&
        !vorna_nvlist_set_value_at(headers, uint32_t(index), moved.c_str()))
      return 0;
  }
  return 1;
}
