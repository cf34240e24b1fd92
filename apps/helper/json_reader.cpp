/*
 * Turns a JSON text into a tree of script_value, or into nothing when a part of it is malformed.
 * read_json bounds the nesting, has jsmn split the text into a flat token list, and lets a reader
 * walk that list recursively with next_ as its shared cursor. The tokens only mark where things
 * lie, so escapes, number grammar and separators are checked here against the text itself.
 */
#include "apps/helper/json_reader.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#define JSMN_STATIC
#define JSMN_STRICT
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include "apps/platform/utf8.h"

namespace orvane {

namespace {

// Deeper documents are refused rather than followed down the stack.
constexpr int deepest_nesting = 256;

// jsmn closes a container by walking up from the last token, which for a
// deeply nested document takes time growing with the square of its depth;
// the depth is therefore measured first, outside strings.
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 256 open containers pass and the 257th is refused. The reader agrees: the top value has
      // depth 0, so a scalar inside 256 arrays is read at depth 256.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool only_blanks(std::string_view text) {
  for (char c : text)
    if (!blank(c)) return false;
  return true;
}

// Blanks, the separator, blanks.
bool separated_by(std::string_view gap, char separator) {
  // Only the first separator is split off, so a second one in the gap counts as a non-blank and
  // fails.
  size_t at = gap.find(separator);
  return at != std::string_view::npos && only_blanks(gap.substr(0, at)) && only_blanks(gap.substr(at + 1));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view text, size_t at, uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = hex_digit(text[i]);
    if (digit < 0) return false;
    value = value << 4 | uint32_t(digit);
  }
  return true;
}

// A \u escape, joined with the low half that must follow a high surrogate.
bool read_unicode_escape(std::string_view raw, size_t& i, std::string& text) {
  // On entry i is at the backslash; on success it is past the whole escape, six characters or
  // twelve for a pair.
  uint32_t unit;
  if (!read_hex4(raw, i + 2, unit)) return false;
  i += 6;
  // A low half with no high half before it is refused.
  if (unit >= 0xdc00 && unit <= 0xdfff) return false;
  if (unit >= 0xd800 && unit <= 0xdbff) {
    uint32_t low;
    if (raw.substr(i, 2) != "\\u" || !read_hex4(raw, i + 2, low) || low < 0xdc00 || low > 0xdfff) return false;
    i += 6;
    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
  }
  append_utf8(text, unit);
  return true;
}

std::optional<std::string> unescaped(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    // Raw control characters must be escaped in JSON. The cast keeps UTF-8 bytes from 0x80 up from
    // looking negative, and so below 0x20, where char is signed.
    if (uint8_t(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      text += c;
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return std::nullopt;
    // The two strings pair up by position: 'n' is at index 5 of the first, and the newline at
    // index 5 of the second.
    static constexpr std::string_view escapes = "\"\\/bfnrt", meanings = "\"\\/\b\f\n\r\t";
    size_t escape = escapes.find(raw[i + 1]);
    if (escape != std::string_view::npos) {
      text += meanings[escape];
      i += 2;
    } else if (raw[i + 1] != 'u' || !read_unicode_escape(raw, i, text)) {
      return std::nullopt;
    }
  }
  return text;
}

// Moves i past a run of digits and fails when there is none, which is what refuses "-", "1." and
// "1e".
bool digits(std::string_view text, size_t& i) {
  size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > start;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero stands alone: for "01" i stops at 1, and the final length check fails.
  if (i < text.size() && text[i] == '0')
    ++i;
  else if (!digits(text, i))
    return false;
  if (i < text.size() && text[i] == '.' && !digits(text, ++i)) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits(text, i)) return false;
  }
  return i == text.size();
}

std::optional<script_value> primitive(std::string_view text) {
  script_value value;
  if (text == "null") {
    value.type = script_value::kind::null;
  } else if (text == "true" || text == "false") {
    value.type = script_value::kind::boolean;
    value.boolean = text == "true";
  } else if (json_number(text)) {
    // from_chars also accepts words such as "inf", so json_number has to pass the text first. It
    // ignores the process's locale, so the decimal sign is a point everywhere.
    double number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    value = script_value::of_number(number);
  } else {
    return std::nullopt;
  }
  return value;
}

class reader {
 public:
  reader(std::string_view text, const std::vector<jsmntok_t>& tokens) : text_(text), tokens_(tokens) {}

  // The value of the token at next_, which moves past the value's tokens.
  std::optional<script_value> value(int depth) {
    if (next_ >= tokens_.size() || depth > deepest_nesting) return std::nullopt;
    const jsmntok_t& token = tokens_[next_++];
    std::string_view inside = text_.substr(size_t(token.start), size_t(token.end - token.start));
    std::optional<script_value> result;
    if (token.type == JSMN_STRING) {
      if (std::optional<std::string> text = unescaped(inside)) result = script_value::of_text(std::move(*text));
    } else if (token.type == JSMN_PRIMITIVE) {
      result = primitive(inside);
    } else if (token.type == JSMN_ARRAY || token.type == JSMN_OBJECT) {
      result = container(token, depth);
    }
    // Set after any children are read, since each of them leaves its own end here; the enclosing
    // container measures its next gap from this value.
    last_end_ = outer_end(token);
    return result;
  }

  size_t consumed() const { return next_; }

  // Where the token's text begins and ends, quotes of a string included.
  static size_t outer_start(const jsmntok_t& t) { return size_t(t.start) - (t.type == JSMN_STRING ? 1 : 0); }
  // jsmn leaves the quotes out of a string's range but keeps the brackets in a container's: for
  // "ab" at the start of a text the token is 1 to 3, and the outer range 0 to 4.
  static size_t outer_end(const jsmntok_t& t) { return size_t(t.end) + (t.type == JSMN_STRING ? 1 : 0); }

 private:
  // jsmn does not hold the separators to their places: the text between
  // the tokens is checked here.
  std::optional<script_value> container(const jsmntok_t& token, int depth) {
    bool object = token.type == JSMN_OBJECT;
    script_value result;
    result.type = object ? script_value::kind::dictionary : script_value::kind::array;
    size_t previous_end = size_t(token.start) + 1;
    for (int member = 0; member < token.size; ++member) {
      if (next_ >= tokens_.size()) return std::nullopt;
      const jsmntok_t& first = tokens_[next_];
      std::string_view gap = text_.substr(previous_end, outer_start(first) - previous_end);
      // The first member may have only blanks before it, and later ones exactly one comma, so
      // "[,1]" and "[1 2]" are refused.
      if (member == 0 ? !only_blanks(gap) : !separated_by(gap, ',')) return std::nullopt;
      std::string name;
      if (object && !member_name(first, depth, name)) return std::nullopt;
      std::optional<script_value> item = value(depth + 1);
      if (!item) return std::nullopt;
      // A repeated name keeps the last value given.
      if (object)
        result.members[name] = std::move(*item);
      else
        result.items.push_back(std::move(*item));
      previous_end = last_end_;
    }
    // Catches what follows the last member, such as the comma in "[1,]", and anything but blanks
    // in an empty container.
    if (!only_blanks(text_.substr(previous_end, size_t(token.end) - 1 - previous_end))) return std::nullopt;
    return result;
  }

  // A member's name and the colon after it.
  bool member_name(const jsmntok_t& token, int depth, std::string& name) {
    // jsmn gives a name size 1 when one value hangs from it. The last test ensures that a token
    // follows the name, which tokens_[next_] below relies on.
    if (token.type != JSMN_STRING || token.size != 1 || next_ + 1 >= tokens_.size()) return false;
    std::optional<script_value> text = value(depth + 1);
    if (!text) return false;
    name = std::move(text->text);
    const jsmntok_t& member_value = tokens_[next_];
    return separated_by(text_.substr(last_end_, outer_start(member_value) - last_end_), ':');
  }

  std::string_view text_;
  // Held by reference, as the text is by view: both must outlive the reader.
  const std::vector<jsmntok_t>& tokens_;
  size_t next_ = 0;
  size_t last_end_ = 0;  // where the text of the value read last ends
};

}  // namespace

std::optional<script_value> read_json(std::string_view text) {
  if (nested_deeper_than(text, deepest_nesting)) return std::nullopt;
  jsmn_parser parser;
  jsmn_init(&parser);
  // With no token array jsmn only counts, and does not match closing brackets to opening ones; the
  // second parse does, so its result is checked again.
  int count = jsmn_parse(&parser, text.data(), text.size(), nullptr, 0);
  // Covers jsmn's negative error codes as well as a text without tokens, so tokens[0] exists
  // below.
  if (count <= 0) return std::nullopt;
  std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
  jsmn_init(&parser);
  if (jsmn_parse(&parser, text.data(), text.size(), tokens.data(), unsigned(count)) != count) return std::nullopt;
  reader document(text, tokens);
  std::optional<script_value> value = document.value(0);
  // Tokens left over mean a second top-level value, as in "[] []".
  if (!value || document.consumed() != tokens.size()) return std::nullopt;
  const jsmntok_t& top = tokens[0];
  // Stray separators outside the top value yield no token, so the text on both sides is checked
  // too.
  if (!only_blanks(text.substr(0, reader::outer_start(top))) || !only_blanks(text.substr(reader::outer_end(top))))
    return std::nullopt;
  return value;
}

}  // namespace orvane
