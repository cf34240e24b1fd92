/*
 * Takes URLs apart by position on views or copies of their text and writes the pieces into the
 * caller's strings. A full URL is first cut into prefix and rest, then the prefix into scheme,
 * host and port. A request URI is cut at its first "?" before any decoding, so an encoded "?"
 * stays in the path. The query is handled first, with the path string as its scratch space, and
 * only then does the path get its own content. Outs are written along the way, so after a failure
 * they may hold partial results.
 */
#include "runtime/url.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/form.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using vorna::ref;

constexpr size_t npos = std::string_view::npos;
constexpr uint32_t highest_port = 65535;

// Replaces an optional out string's content by bytes from outside it.
int assign(vorna_string* out, std::string_view bytes) {
  // An out the caller did not ask for counts as success, which lets the calls be chained with
  // "&&".
  if (!out) return 1;
  vorna_string_clear(out);
  return vorna_string_append_bytes(out, bytes.data(), bytes.size());
}

bool parse_port(std::string_view text, uint32_t* port) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
    // Testing after each digit keeps the value at 65535 or less before the next multiplication, so
    // it cannot wrap however long the text is. An empty text passes as 0.
    if (value > highest_port) return false;
  }
  *port = value;
  return true;
}

// Where the host of an authority ends, or npos when a bracketed host is
// malformed.
size_t host_end(std::string_view authority) {
  // Without a ":" the search gives npos, the largest value, and the minimum turns it into the full
  // length.
  if (authority.empty() || authority[0] != '[') return std::min(authority.find(':'), authority.size());
  size_t close = authority.find(']');
  if (close == npos) return npos;
  size_t end = close + 1;
  // In "[::1]:80" the bracket closes at 4 and the host ends at 5, on the ":". "[::1]x" is refused.
  return end == authority.size() || authority[end] == ':' ? end : npos;
}

// The name is a reference that must be released, hence the adopting holder; the value is only
// borrowed from the list. An empty value is written without "=", so "a=&b=1" becomes "a&b=1".
int rebuild_query(vorna_nvlist* list, vorna_string* query) {
  vorna_string_clear(query);
  for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
    auto name = ref<vorna_string>::adopt(vorna_nvlist_name_at(list, i));
    vorna_string* value = vorna_nvlist_peek_value_at(list, i);
    if (i > 0 && !vorna_string_append_text(query, "&")) return 0;
    if (!vorna_string_append(query, name.get())) return 0;
    if (vorna_string_length(value) > 0 && (!vorna_string_append_text(query, "=") || !vorna_string_append(query, value)))
      return 0;
  }
  return 1;
}

// The query out gets the text; its components are checked and, when one
// had to be re-encoded, the query is rebuilt.
int take_query(std::string_view text, vorna_string* scratch, vorna_string* query) {
  auto list = ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  if (!list || !assign(query, text) || !vorna_http_parse_form(list.get(), query, 0)) return 0;
  uint32_t changed = 0;
  for (uint32_t i = 0; i < vorna_nvlist_count(list.get()); ++i) {
    // The list lives only for this call, so re-encoding a name in place
    // (which leaves its entry's lookup hash stale) does no harm.
    auto name = ref<vorna_string>::adopt(vorna_nvlist_name_at(list.get(), i));
    if (!vorna_url_decode_component(name.get(), scratch, &changed) ||
        !vorna_url_decode_component(vorna_nvlist_peek_value_at(list.get(), i), scratch, &changed))
      return 0;
  }
  // One changed component is enough to rebuild the whole query; with none, it stays byte for byte
  // as it arrived.
  return changed ? rebuild_query(list.get(), query) : 1;
}

}  // namespace

int vorna_url_split_scheme(const vorna_string* url, vorna_string* prefix, vorna_string* rest) {
  if (!url) return vorna_fail(EINVAL);
  // A copy: either out may be the URL itself.
  std::string text(vorna_string_view(url));
  size_t marker = text.find("://");
  if (marker != npos && text.find('/') > marker) {
    size_t path = text.find('/', marker + 3);
    return assign(prefix, text.substr(0, path)) && assign(rest, path == npos ? "" : text.substr(path));
  }
  size_t colon = text.find(':');
  if (marker != npos || colon == npos) return assign(rest, text);
  return assign(prefix, text.substr(0, colon)) && assign(rest, text.substr(colon));
}

int vorna_url_split(const vorna_string* url, vorna_string* unused_1, vorna_string* unused_2, vorna_string* scheme,
                    vorna_string* host, uint32_t* port, vorna_string* rest) {
  if (!url || !port) return vorna_fail(EINVAL);
  *port = 0;
  // A fresh string, because the split leaves a prefix it does not find untouched. For "/a" it
  // stays empty, and so do scheme and host, with port 0.
  auto prefix = ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!prefix || !vorna_url_split_scheme(url, prefix.get(), rest)) return 0;
  std::string_view text = vorna_string_view(prefix.get());
  size_t marker = text.find("://");
  std::string_view authority = marker == npos ? text : text.substr(marker + 3);
  size_t end = host_end(authority);
  if (end == npos) return vorna_fail(EINVAL);
  if (end < authority.size() && !parse_port(authority.substr(end + 1), port)) return vorna_fail(EINVAL);
  return assign(scheme, marker == npos ? "" : text.substr(0, marker)) && assign(host, authority.substr(0, end));
}

// The scratch must be another string, since decoding there would otherwise destroy the component
// that has to survive when its bytes are valid.
int vorna_url_decode_component(vorna_string* component, vorna_string* scratch, uint32_t* changed) {
  if (!component || !scratch || component == scratch) return vorna_fail(EINVAL);
  if (!vorna_string_assign(scratch, component)) return 0;
  if (!vorna_codec_form_decode(scratch)) return vorna_fail(ERANGE);
  if (vorna_utf_is_valid(scratch, 0)) return 1;
  vorna_string_clear(component);
  if (!vorna_codec_percent_encode(component, scratch)) return 0;
  // The flag is only ever set here, so one variable can gather the answer over many calls if the
  // caller clears it first.
  if (changed) *changed = 1;
  return 1;
}

int vorna_url_parse_query(const vorna_string* uri, vorna_string* path, vorna_string* query) {
  if (!uri || !path || !query || path == query) return vorna_fail(EINVAL);
  // A copy only when an out is the URI itself: the pieces are views of it.
  std::string copy;
  std::string_view text = vorna_string_view(uri);
  if (uri == path || uri == query) text = copy.assign(text);
  size_t mark = text.find('?');
  vorna_string_clear(query);
  // The path serves as scratch here, so its content is lost; this has to come before the path is
  // assigned.
  if (mark != npos && !take_query(text.substr(mark + 1), path, query)) return 0;
  if (!assign(path, text.substr(0, mark))) return 0;
  // Tested before decoding: a path beginning "%2F" is refused although it would decode to "/".
  if (vorna_string_char_at(path, 0) != '/') return vorna_fail(ERANGE);
  if (!vorna_codec_percent_decode(path) || !vorna_utf_is_valid(path, 0)) return vorna_fail(ERANGE);
  return 1;
}
