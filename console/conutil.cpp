/*
 * Converts names, console URLs, host lists and configuration paths into forms the console can
 * compare or take apart. Escaping and URL splitting depend on each other: an escaped name holds no
 * bare "/" or "_", so cutting at those bytes first and unescaping each piece afterwards gives the
 * name back whole. No state is kept between calls, and the runtime strings and arrays returned
 * belong to the caller.
 */
#include "console/conutil.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/codec.h"
#include "runtime/dir.h"
#include "runtime/error.h"
#include "runtime/idn.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace vorna::console {

namespace {

bool needs_escape(unsigned char byte) {
  // "%", "#" and "?" too: a browser decodes, or cuts a link at, them.
  return byte >= 127 || std::string_view("._/\\$\"' %#?").find(char(byte)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts, so the result is never empty: "a//b" gives "a", "" and "b". The views point
// into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string escape_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (!needs_escape(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    // Room for "$", two digits and the closing zero. The cast below keeps high bytes from being
    // sign-extended into more digits; "a.b" becomes "a$2eb".
    char code[4];
    std::snprintf(code, sizeof code, "$%02x", static_cast<unsigned char>(c));
    out += code;
  }
  return out;
}

bool host_names_loopback(std::string_view host, uint16_t port, bool tls) {
  size_t colon = host.rfind(':');
  // A "]" after the last colon means the colon is part of a bracketed IPv6 address: "[::1]" has no
  // port, while "[::1]:8080" has one.
  if (colon != std::string_view::npos && host.find(']', colon) != std::string_view::npos) colon = std::string_view::npos;
  std::string_view name = host.substr(0, colon);
  uint16_t named_port = tls ? 443 : 80;
  if (colon != std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    uint32_t value = 0;
    for (char c : digits) value = value * 10 + uint32_t(c - '0');
    // Without this test 65616 would wrap to 80 and pass for the default port; it becomes 0
    // instead.
    named_port = value <= 65535 ? uint16_t(value) : 0;
  }
  bool loopback_name = vorna_ascii_iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
  return loopback_name && named_port == port;
}

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // The CR has already produced the line end, so the LF of its pair is skipped: CR LF CR gives
    // two line ends, not three.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string html_escape(std::string_view text) {
  vorna_string* source = vorna_string_new(std::string(text).c_str());
  vorna_string* out = vorna_string_new("");
  std::string escaped;
  if (source && out && vorna_codec_html_escape(out, source)) escaped = vorna_string_view(out);
  if (source) vorna_object_release(source);
  if (out) vorna_object_release(out);
  return escaped;
}

std::optional<std::string> unescape_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '$') {
      out += name[i];
      continue;
    }
    int high = i + 1 < name.size() ? hex_value(name[i + 1]) : -1;
    int low = i + 2 < name.size() ? hex_value(name[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out += char(high * 16 + low);
    i += 2;
  }
  return out;
}

std::vector<path_pair> split_console_path(std::string_view path) {
  std::vector<path_pair> pairs;
  std::vector<std::string_view> parts = split(path, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    // The part before the leading "/" is empty and stays, so "/hosts/host_3/" gives the root,
    // "hosts", and "host" with the argument "3".
    if (i > 0 && parts[i].empty()) continue;
    std::vector<std::string_view> pieces = split(parts[i], '_');
    path_pair pair;
    for (size_t k = 0; k < pieces.size(); ++k) {
      // Unescaping comes after both splits: "a$5fb" is one piece and becomes "a_b" only here. A
      // bad escape still fills its place, so later arguments keep their positions.
      std::string piece = unescape_name(pieces[k]).value_or("");
      if (k == 0)
        pair.name = std::move(piece);
      else
        pair.arguments.push_back(std::move(piece));
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace vorna::console

namespace {

vorna_array* new_string_array() { return vorna_array_new(vorna_array_release_object, vorna_array_visit_object); }

// On success the string belongs to the array; when the push fails it is released here, so the
// caller has nothing to clean up.
bool push_text(vorna_array* array, std::string_view text) {
  vorna_string* item = vorna_string_new(std::string(text).c_str());
  if (item && vorna_array_push(array, item)) return true;
  if (item) vorna_object_release(item);
  return false;
}

// The index part of a path component: the number after its last "@", -1
// for "@-", 0 without "@".
int64_t index_part(std::string_view component) {
  // Digits end at the first other byte, and none at all counts as 0, so "host", "host@" and
  // "host@0" share one index.
  size_t at = component.rfind('@');
  if (at == std::string_view::npos) return 0;
  std::string_view digits = component.substr(at + 1);
  if (digits == "-") return -1;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string_view name_part(std::string_view component) { return component.substr(0, component.rfind('@')); }

// Unlike split, drops empty components, so leading, doubled and trailing slashes do not affect a
// comparison.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

vorna_string* vorna_conutil_escape_name(const vorna_string* name) {
  if (!name) return vorna_error_set(EINVAL), nullptr;
  return vorna_string_new(vorna::console::escape_name(vorna_string_view(name)).c_str());
}

vorna_string* vorna_conutil_unescape_name(const vorna_string* name) {
  if (!name) return vorna_error_set(EINVAL), nullptr;
  std::optional<std::string> plain = vorna::console::unescape_name(vorna_string_view(name));
  if (!plain) return vorna_error_set(EINVAL), nullptr;
  return vorna_string_new(plain->c_str());
}

vorna_array* vorna_conutil_parse_host_names(const vorna_string* names) {
  if (!names) return vorna_error_set(EINVAL), nullptr;
  // The reference holder frees the array on each early return, so one bad name yields null and no
  // partial list; a text of spaces alone gives an empty array.
  vorna::ref<vorna_array> out = vorna::ref<vorna_array>::adopt(new_string_array());
  if (!out) return nullptr;
  std::string_view text = vorna_string_view(names);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      vorna::ref<vorna_string> ascii = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
      std::string piece(text.substr(start, end - start));
      if (!ascii || !vorna_idn_host_to_ascii(ascii.get(), piece.c_str())) return nullptr;
      if (!push_text(out.get(), vorna_string_view(ascii.get()))) return nullptr;
    }
    start = end + 1;
  }
  return out.release();
}

vorna_array* vorna_conutil_list_files(const char* folder, const char* pattern) {
  vorna_array* out = new_string_array();
  if (!out || !folder) return out;
  vorna_dir_record record{};
  const char* name = nullptr;
  for (bool more = vorna_dir_record_open(&record, folder, nullptr, &name); more;
       more = vorna_dir_record_read(&record, nullptr, &name)) {
    if (name && (!pattern || vorna_wildcard_matches(pattern, name, 0))) push_text(out, name);
  }
  vorna_dir_record_close(&record);
  return out;
}

// 0 means the same path; a positive result says how many levels the second lies below the first:
// "root/host@1" against "root/Host@1/port" gives 1. A -1 can also mean that the second path is one
// level shorter: "a/b/c" against "a/b" gives 2 - 3 = -1. Null counts as the empty path.
int32_t vorna_conutil_compare_paths(const char* first, const char* second) {
  std::vector<std::string_view> a = path_components(first ? first : "");
  std::vector<std::string_view> b = path_components(second ? second : "");
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (!vorna_ascii_iequals(name_part(a[i]), name_part(b[i])) || index_part(a[i]) != index_part(b[i])) return -1;
  }
  return int32_t(b.size()) - int32_t(a.size());
}
