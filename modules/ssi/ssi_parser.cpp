/*
 * Separates directives from document text with a state machine that keeps its place in the
 * document's state, so input may arrive in pieces of any size and a directive may be split between
 * calls. Plain text is copied in runs up to the next "<", and from there step takes one byte at a
 * time. Once a directive closes, its collected text is handed to vorna_ssi_run_directive.
 * Splitting such text into a name and attributes is a separate step, done by attribute_reader,
 * which also fills in variables.
 */
#include "modules/ssi/ssi_parser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "modules/ssi/ssi_directives.h"
#include "modules/ssi/ssi_state.h"
#include "runtime/ascii.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

// Parser states: 0 text, 1 "<", 2 "<!", 3 "<!-", 4 "<!--", 5 "<!--" and
// blanks, 6 inside a directive, 7 one "-" seen, 8 two or more "-" seen.
enum : uint32_t { text = 0, lt, bang, dash1, open, blanks, inside, end1, end2 };

// A line break does not count, so "<!--" with "#" on the next line is an ordinary comment.
bool is_opening_blank(unsigned char c) { return c <= 32 && c != '\r' && c != '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void keep(vorna_ssi_state* s, char c) {
  // Bytes past the buffer are dropped without an error, and the last place is kept for the
  // terminator that close_directive writes.
  if (s->directive_length < VORNA_SSI_DIRECTIVE_SIZE - 1) s->directive[s->directive_length++] = c;
}

// Gives back what a false start held back; the byte is then read as text.
bool give_back(vorna_ssi_state* s, const char* held, uint32_t spaces = 0) {
  // The held bytes were never written, so they go out now. The caller passes on the false, and
  // vorna_ssi_feed reads the current byte again: in "<<!--#" the second "<" can still open a
  // directive.
  vorna_ssi_write(s, held, std::strlen(held));
  for (uint32_t i = 0; i < spaces; ++i) vorna_ssi_write(s, " ", 1);
  s->parser_state = text;
  return false;
}

void close_directive(vorna_ssi_state* s) {
  // The closing dashes end the text, unless the text was cut before them.
  for (uint32_t i = 0; i < s->dash_count && s->directive_length && s->directive[s->directive_length - 1] == '-'; ++i)
    --s->directive_length;
  s->directive[s->directive_length] = '\0';
  // Must come before the length is reset, since the directive is run from this buffer.
  vorna_ssi_run_directive(s);
  s->directive_length = 0;
  s->parser_state = text;
}

// One byte in the states after "<": false when the byte is to be read again
// as text.
bool step(vorna_ssi_state* s, char c) {
  switch (s->parser_state) {
    case lt:
      if (c != '!') return give_back(s, "<");
      s->parser_state = bang;
      return true;
    case bang:
      if (c != '-') return give_back(s, "<!");
      s->parser_state = dash1;
      return true;
    case dash1:
      if (c != '-') return give_back(s, "<!-");
      s->parser_state = open;
      return true;
    case open:
    case blanks:
      if (c == '#') {
        s->parser_state = inside;
        s->directive_length = 0;
        s->dash_count = 0;
      } else if (is_opening_blank(static_cast<unsigned char>(c))) {
        // The first blank starts the count at 1, so a number left by an earlier comment is not
        // carried over.
        s->blank_count = s->parser_state == open ? 1 : s->blank_count + 1;
        s->parser_state = blanks;
      } else {
        // An ordinary comment such as "<!-- note" ends here at "n": "<!--" and one space are
        // written, and "n" is read as text.
        return give_back(s, "<!--", s->parser_state == blanks ? s->blank_count : 0);
      }
      return true;
    case inside:
      if (c == '-') s->parser_state = end1;
      // The dash is kept because it may belong to a value, as in "a-b"; close_directive removes
      // those that turn out to be the closing ones.
      keep(s, c);
      return true;
    case end1:
      if (c == '-') {
        // Counts the dash that led to end1 and this one. Further dashes add to it, so "--->"
        // removes three.
        s->dash_count = 2;
        s->parser_state = end2;
      } else {
        s->parser_state = inside;
      }
      keep(s, c);
      return true;
    default:
      // Quotes mean nothing at this level: "-->" inside a quoted value closes the directive too.
      if (c == '>') {
        close_directive(s);
        return true;
      }
      if (c == '-')
        ++s->dash_count;
      else
        s->parser_state = inside;
      keep(s, c);
      return true;
  }
}

int32_t lines_in(const char* bytes, uint64_t length) { return int32_t(std::count(bytes, bytes + length, '\n')); }

// Reads attribute values; `shell_words` quotes every variable put into the
// value for a POSIX shell, so that no variable's text becomes shell syntax.
class attribute_reader {
 public:
  attribute_reader(vorna_ssi_state* state, std::string_view text) : state_(state), text_(text) {}

  bool at_end() const { return at_ >= text_.size(); }
  void skip_blanks() {
    while (!at_end() && is_blank(text_[at_])) ++at_;
  }
  char peek() const { return at_end() ? '\0' : text_[at_]; }
  void advance() { ++at_; }

  // The result is empty only at the end of the text, at a blank, or at "=" when that stops the
  // word.
  std::string word(bool stop_at_equals) {
    size_t start = at_;
    while (!at_end() && !is_blank(text_[at_]) && !(stop_at_equals && text_[at_] == '=')) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  std::string value(bool shell_words) {
    char quote = peek();
    // An unquoted value runs to the next blank, with no escapes and no variables; an "=" inside it
    // is kept.
    if (quote != '"' && quote != '\'' && quote != '`') return word(false);
    advance();
    std::string out;
    while (!at_end() && text_[at_] != quote) {
      char c = text_[at_];
      if (c == '\\' && at_ + 1 < text_.size() && escapes(text_[at_ + 1], quote)) {
        out += text_[at_ + 1];
        at_ += 2;
      } else if (c == '$' && quote == '"') {
        // Variables are replaced in double quotes only; in the other two kinds "$" is an ordinary
        // byte.
        ++at_;
        expand_variable(out, shell_words);
      } else {
        out += c;
        ++at_;
      }
    }
    // A missing closing quote is accepted, and the value then takes the rest of the text.
    if (!at_end()) advance();
    return out;
  }

 private:
  static bool escapes(char next, char quote) {
    return next == '\\' || next == quote || (quote == '"' && (next == '$' || next == '{' || next == '}'));
  }

  // At the byte after "$": a name, or a name in braces, becomes the
  // variable's value; a "$" without a name disappears.
  void expand_variable(std::string& out, bool shell_words) {
    std::string name;
    if (peek() == '{') {
      size_t close = text_.find('}', at_ + 1);
      // With no closing brace only the "$" is lost; the caller goes on at "{" and copies it as
      // text.
      if (close == std::string_view::npos) return;
      name = std::string(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
    } else {
      size_t start = at_;
      while (!at_end() && is_name_byte(text_[at_])) ++at_;
      name = std::string(text_.substr(start, at_ - start));
    }
    if (name.empty()) return;
    std::string_view value = vorna_ssi_variable(state_, name.c_str());
    if (!shell_words) {
      out.append(value);
      return;
    }
    out += '\'';
    // A single-quoted shell word cannot hold an apostrophe, so the word is closed, an escaped
    // apostrophe added and a new one opened: it's becomes 'it'\''s'. An empty value gives '' and
    // so remains a word.
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }

  vorna_ssi_state* state_;
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

int vorna_ssi_feed(vorna_ssi_state* s, const char* bytes, uint64_t length) {
  if (!s || (!bytes && length)) return 0;
  uint64_t at = 0;
  while (at < length) {
    if (s->parser_state == text) {
      auto* mark = static_cast<const char*>(std::memchr(bytes + at, '<', length - at));
      uint64_t end = mark ? uint64_t(mark - bytes) : length;
      s->line += lines_in(bytes + at, end - at);
      vorna_ssi_write(s, bytes + at, end - at);
      at = end;
      if (mark) {
        s->parser_state = lt;
        ++at;
      }
      continue;
    }
    // The byte was not consumed. Its newline, if it is one, is counted later with the text, and so
    // only once.
    if (!step(s, bytes[at])) continue;
    if (bytes[at] == '\n') ++s->line;
    ++at;
  }
  return 1;
}

void vorna_ssi_flush(vorna_ssi_state*, int) {}

bool vorna_ssi_read_directive(vorna_ssi_state* state, std::string_view directive) {
  attribute_reader reader(state, directive);
  reader.skip_blanks();
  if (reader.at_end()) return false;
  // An empty directive has returned above, leaving the previous name and attributes in place.
  state->directive_name = reader.word(false);
  // Without this, attributes of the previous directive would still be found by the next one.
  vorna_nvlist_remove(state->attributes, "*", VORNA_STRING_WILDCARD);
  bool exec = vorna_ascii_iequals(state->directive_name, "exec");
  for (reader.skip_blanks(); !reader.at_end(); reader.skip_blanks()) {
    std::string name = reader.word(true);
    reader.skip_blanks();
    if (reader.peek() != '=') {
      // An attribute without "=" is stored as empty, which lookups can tell from an absent one.
      vorna_nvlist_set(state->attributes, name.c_str(), "");
      continue;
    }
    reader.advance();
    reader.skip_blanks();
    // Attributes read before the dangling "=" stay in the list although the result is false.
    if (reader.at_end()) return false;
    // Only the "cmd" of "exec" goes to a shell, so only its variables are quoted.
    std::string value = reader.value(exec && vorna_ascii_iequals(name, "cmd"));
    vorna_nvlist_set(state->attributes, name.c_str(), value.c_str());
  }
  return true;
}
