/*
 * Turns JSON answers into a flat list of paths and values, and quotes text for JSON requests.
 * Parsing runs jsmn twice, first to count the tokens and then to fill an array of that size; a
 * recursive walk then builds the paths in one shared string. The pairs are gathered in a vector
 * first, so text that does not parse or is not an object adds nothing to the caller's list.
 */
#include "acme/acme_json.h"

#define JSMN_STATIC
#include <jsmn.h>

#include <cstdint>
#include <vector>

#include "runtime/nvlist.h"

namespace {

struct flattener {
  const char* text;
  const std::vector<jsmntok_t>& tokens;
  std::vector<std::pair<std::string, std::string>> entries;
};

// Expects a code up to 0x10FFFF. 0xE9 takes the two-byte form C3 A9, 0x1F600 the four-byte form F0
// 9F 98 80.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

bool read_hex4(std::string_view text, size_t at, uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    uint32_t digit = c >= '0' && c <= '9' ? uint32_t(c - '0')
                     : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                            : 16;
    // 16 marks a character that is no hex digit. The value is meaningful only when the answer is
    // true.
    if (digit == 16) return false;
    value = value * 16 + digit;
  }
  return true;
}

// The text between the quotes with its escapes resolved; an escape that does
// not parse is kept as received.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    char c = raw[++i];
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t code = 0, low = 0;
        if (!read_hex4(raw, i + 1, code)) {
          out += "\\u";
          break;
        }
        // The index stands on the "u"; four more put it on the last digit, and the loop's own
        // increment moves past it.
        i += 4;
        // A surrogate pair names one character beyond the basic plane.
        if (code >= 0xD800 && code < 0xDC00 && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' &&
            read_hex4(raw, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
          // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The six skipped
          // characters are the second escape.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, code);
        break;
      }
      default: out += c; break;  // '"', '\\', '/'
    }
  }
  return out;
}

// A view into the parsed text, valid as long as that is; jsmn leaves the quotes out of a string's
// bounds.
std::string_view token_text(const flattener& f, const jsmntok_t& token) {
  return std::string_view(f.text + token.start, size_t(token.end - token.start));
}

// Walks the value at `index` under `path`; answers how many tokens it took.
size_t walk(flattener& f, size_t index, std::string& path) {
  if (index >= f.tokens.size()) return 0;
  const jsmntok_t& token = f.tokens[index];
  if (token.type == JSMN_STRING) {
    f.entries.emplace_back(path, unescape(token_text(f, token)));
    return 1;
  }
  if (token.type == JSMN_PRIMITIVE) {
    f.entries.emplace_back(path, std::string(token_text(f, token)));
    return 1;
  }
  bool object = token.type == JSMN_OBJECT;
  // For {"a":{"b":1},"c":[2]} the entries are "a.", "a.b" = 1, "c@" and "c@0" = 2, from eight
  // tokens. The root has an empty path and so gets no marker.
  if (!path.empty()) f.entries.emplace_back(path + (object ? "." : "@"), std::string());
  size_t used = 1;
  size_t saved = path.size();
  for (int member = 0; member < token.size; ++member) {
    if (object) {
      if (index + used >= f.tokens.size()) break;
      if (!path.empty()) path += '.';
      path += unescape(token_text(f, f.tokens[index + used]));
      ++used;
    } else {
      path += '@' + std::to_string(member);
    }
    used += walk(f, index + used, path);
    // Cuts the path back to this level, as the next member builds on the same string.
    path.resize(saved);
  }
  return used;
}

}  // namespace

int vorna_acme_json_parse(const char* text, size_t length, vorna_nvlist* list) {
  if (!text || !list) return 0;
  jsmn_parser parser;
  jsmn_init(&parser);
  int count = jsmn_parse(&parser, text, length, nullptr, 0);
  if (count < 1) return 0;
  std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
  // The parser remembers its position, so the second run needs a fresh start.
  jsmn_init(&parser);
  if (jsmn_parse(&parser, text, length, tokens.data(), unsigned(count)) != count) return 0;
  if (tokens[0].type != JSMN_OBJECT) return 0;
  flattener f{text, tokens, {}};
  std::string path;
  walk(f, 0, path);
  for (const auto& [name, value] : f.entries)
    if (!vorna_nvlist_add_bytes(list, name.data(), name.size(), value.data(), value.size())) return 0;
  return 1;
}

void vorna_acme_json_quote(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  // Unsigned, because bytes of UTF-8 sequences could be negative as plain char and would then pass
  // for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}
