/*
 * Works byte by byte, so a path in whatever encoding comes back with the same bytes. One loop
 * serves both encoders, which differ in whether a slash is kept; the URL reader strips host, query
 * and fragment first and hands the rest to the decoder.
 */
#include "apps/platform/file_url.h"

#include <cctype>

#include "apps/platform/ascii.h"

namespace orvane {

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string encoded(std::string_view text, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string url;
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      url += char(c);
    } else {
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 15];
    }
  }
  return url;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string file_url_for_path(std::string_view path) { return "file://" + encoded(path, true); }

std::string percent_encoded(std::string_view text) { return encoded(text, false); }

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" the index is 0 and the size 2, so 0 + 2 >= 2
    // refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += char(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::optional<std::string> path_for_file_url(std::string_view url) {
  std::string_view rest;
  std::string start = ascii_lowercase(url.substr(0, 17));
  if (start.starts_with("file:///"))
    rest = url.substr(7);
  else if (start.starts_with("file://localhost/"))
    rest = url.substr(16);
  else
    return std::nullopt;
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return percent_decoded(rest);
}

}  // namespace orvane
