/*
 * Evaluates a condition by recursive descent straight over its text, without building a tree.
 * Control goes from expression to or_list, unary and primary, which either re-enters expression
 * for a group or reads one comparison. peek looks at the next token without moving and take alone
 * moves the position, so a token that a level cannot use is left for its caller. The first failure
 * sticks in failed_ and message_, the loops stop on it, and run turns it into the result. A
 * regular expression that matches also writes variables into the document's state.
 */
#include "modules/ssi/ssi_expression.h"

#include <string>

#include "modules/ssi/ssi_state.h"
#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/regex.h"
#include "runtime/string.h"

namespace {

using array_ref = vorna::ref<vorna_array>;
using regex_ref = vorna::ref<vorna_regex>;
using string_ref = vorna::ref<vorna_string>;

constexpr size_t message_limit = 127;
constexpr uint32_t most_substrings = 10;

enum class kind { end, open, close, either, both, equal, at_most, at_least, differ, below, above, negate, operand };

// An entry that is the beginning of another must stand after it in the table below: with "<"
// before "<=", the text "a<=b" would give "<" followed by a stray "=".
struct symbol {
  std::string_view text;
  kind what;
};

// Tried in this order at every position.
constexpr symbol symbols[] = {
    {"(", kind::open},    {")", kind::close}, {"||", kind::either},  {"&&", kind::both},
    {"==", kind::equal},  {"=", kind::equal}, {"<=", kind::at_most}, {">=", kind::at_least},
    {"!=", kind::differ}, {"<", kind::below}, {">", kind::above},    {"!", kind::negate},
};

// `start` and `next` are offsets into the whole expression: the first byte of the token and the
// first byte after it. At the end of the text both equal its size.
struct token {
  kind what = kind::end;
  size_t start = 0;
  size_t next = 0;
  std::string text;     // of an operand, as it is joined into a string
  std::string pattern;  // of an operand between slashes: what lies between them
  bool is_pattern = false;
};

// The cast keeps bytes above 127 from turning negative and passing as blanks where char is signed.
// A NUL byte does not separate; it becomes part of an operand.
bool separates(char c) { return c != '\0' && static_cast<unsigned char>(c) <= 32; }

bool is_comparison(kind k) {
  return k == kind::equal || k == kind::differ || k == kind::below || k == kind::above || k == kind::at_most ||
         k == kind::at_least;
}

class evaluator {
 public:
  evaluator(vorna_ssi_state* state, std::string_view text) : state_(state), text_(text) {}

  int run(std::string& error) {
    bool value = expression();
    if (!failed_) {
      // The grammar stops at the first token it has no use for, so leftovers are caught here: "a =
      // b = c" compares a with b and then fails on "= c".
      token rest = peek(false);
      if (rest.what != kind::end) fail("Extra tokens in expression '" + std::string(text_.substr(rest.start)) + "'");
    }
    if (failed_) {
      error = message_.substr(0, message_limit);
      return VORNA_SSI_EXPR_FAILED;
    }
    return value ? VORNA_SSI_EXPR_TRUE : VORNA_SSI_EXPR_FALSE;
  }

 private:
  // ---- tokens ----

  size_t symbol_length(size_t at, kind* what) const {
    for (const symbol& s : symbols) {
      if (text_.substr(at, s.text.size()) != s.text) continue;
      if (what) *what = s.what;
      return s.text.size();
    }
    return 0;
  }

  token peek(bool pattern_allowed) const {
    token t;
    size_t at = pos_;
    while (at < text_.size() && separates(text_[at])) ++at;
    t.start = at;
    if (at >= text_.size()) {
      t.next = at;
      return t;
    }
    if (size_t length = symbol_length(at, &t.what)) {
      t.next = at + length;
      return t;
    }
    t.what = kind::operand;
    char c = text_[at];
    if (c == '"' || c == '\'') return quoted(t, c);
    // Without a closing slash slashed leaves the token untouched, and the same bytes are read
    // below as a plain word.
    if (c == '/' && pattern_allowed && slashed(t)) return t;
    // A word also ends where a symbol begins, so "a=b" is three tokens. It holds at least one
    // byte, since blanks and symbols were ruled out above; every token but the end therefore moves
    // the position on.
    size_t end = at;
    while (end < text_.size() && !separates(text_[end]) && !symbol_length(end, nullptr)) ++end;
    t.text = std::string(text_.substr(at, end - at));
    t.next = end;
    return t;
  }

  // A backslash is dropped only before the same quote or another backslash, otherwise it stays in
  // the text. A missing closing quote is no failure: the operand runs to the end of the
  // expression.
  token quoted(token& t, char quote) const {
    size_t at = t.start + 1;
    for (; at < text_.size() && text_[at] != quote; ++at) {
      if (text_[at] == '\\' && at + 1 < text_.size() && (text_[at + 1] == quote || text_[at + 1] == '\\')) ++at;
      t.text += text_[at];
    }
    t.next = at < text_.size() ? at + 1 : at;
    return t;
  }

  // "/pattern/": true when the closing slash is there.
  bool slashed(token& t) const {
    // An escaped slash does not close the pattern, and its backslash is kept for the regular
    // expression: /a\/b/ gives the pattern a\/b.
    size_t at = t.start + 1;
    for (; at < text_.size() && text_[at] != '/'; ++at)
      if (text_[at] == '\\' && at + 1 < text_.size()) ++at;
    if (at >= text_.size()) return false;
    t.pattern = std::string(text_.substr(t.start + 1, at - t.start - 1));
    t.text = std::string(text_.substr(t.start, at + 1 - t.start));
    t.is_pattern = true;
    t.next = at + 1;
    return true;
  }

  void take(const token& t) { pos_ = t.next; }

  // Keeps the first message, because failures reported while the calls unwind are only
  // consequences of it. Returns false so that callers can return the call itself.
  bool fail(std::string message) {
    if (!failed_) message_ = std::move(message);
    failed_ = true;
    return false;
  }

  bool fail_at(const token& t) { return fail("Error at token '" + std::string(text_.substr(t.start)) + "'"); }

  // ---- grammar ----

  bool expression() {
    bool value = or_list();
    for (token t; !failed_ && (t = peek(false)).what == kind::both;) {
      take(t);
      // Evaluated before the "&&" below on purpose: inside it, a false left side would skip the
      // call and leave the operand's tokens unread.
      bool next = or_list();
      value = value && next;
    }
    return value;
  }

  bool or_list() {
    bool value = unary();
    for (token t; !failed_ && (t = peek(false)).what == kind::either;) {
      take(t);
      bool next = unary();
      value = value || next;
    }
    return value;
  }

  bool unary() {
    token t = peek(false);
    if (t.what != kind::negate) return primary();
    take(t);
    // Takes a single "!", and primary accepts no second one, so "!!a" fails at "!a". As primary
    // reads a whole comparison, "!a = b" means not (a = b).
    bool value = primary();
    return !failed_ && !value;
  }

  bool primary() {
    if (failed_) return false;
    token t = peek(false);
    if (t.what != kind::open) return comparison();
    // The first 32 nested "(" pass with depth_ from 0 to 31; the 33rd finds 32 and fails.
    if (depth_ >= VORNA_SSI_EXPR_DEPTH_LIMIT) return fail_at(t);
    take(t);
    ++depth_;
    bool value = expression();
    --depth_;
    if (failed_) return false;
    token close = peek(false);
    if (close.what != kind::close) return fail_at(close);
    take(close);
    return value;
  }

  // One or more operands joined by spaces; "(" and "!" after the first are
  // text. `pattern` is set when the string is one pattern between slashes.
  bool string(bool right_side, std::string& out, std::string* pattern) {
    // Only the first operand on the right of an operator may be a pattern; elsewhere "/docs/" is
    // an ordinary word.
    token first = peek(right_side);
    if (first.what != kind::operand) return fail_at(first);
    take(first);
    out = first.text;
    bool single = first.is_pattern;
    for (;;) {
      token t = peek(false);
      if (t.what == kind::operand) {
        // Operands are joined by one space however many blanks lay between them, while "(" and "!"
        // are added without one: "a (b" becomes "a( b".
        out += ' ';
        out += t.text;
      } else if (t.what == kind::open || t.what == kind::negate) {
        out += t.what == kind::open ? '(' : '!';
      } else {
        break;
      }
      take(t);
      single = false;
    }
    if (pattern) *pattern = single ? first.pattern : std::string();
    // A flag of its own is needed because "//" is a pattern too, and its empty text looks like no
    // pattern.
    single_pattern_ = single;
    return true;
  }

  bool comparison() {
    std::string left;
    if (!string(false, left, nullptr)) return false;
    token op = peek(false);
    // A string without an operator is true when it is not empty, so "" in quotes is false.
    if (!is_comparison(op.what)) return !left.empty();
    take(op);
    std::string right, pattern;
    if (!string(true, right, &pattern)) return false;
    if (single_pattern_ && (op.what == kind::equal || op.what == kind::differ)) {
      int matched = match(left, pattern);
      if (matched < 0) return false;
      // For "!=" the result is turned round: no match gives false == false, which is true.
      return (matched == 1) == (op.what == kind::equal);
    }
    // The order is by bytes, not by number: "10" is below "9". A pattern next to an ordering
    // operator is compared as text, slashes included.
    int order = left.compare(right);
    switch (op.what) {
      case kind::equal:
        return order == 0;
      case kind::differ:
        return order != 0;
      case kind::below:
        return order < 0;
      case kind::above:
        return order > 0;
      case kind::at_most:
        return order <= 0;
      default:
        return order >= 0;
    }
  }

  // 1 on a match (its captures stored), 0 on none, -1 when the pattern
  // does not compile.
  int match(const std::string& subject, const std::string& pattern) {
    regex_ref regex = regex_ref::adopt(vorna_regex_new());
    if (!regex) return fail("Out of memory"), -1;
    if (!vorna_regex_compile(regex.get(), pattern.c_str(), 0)) {
      string_ref reason = string_ref::adopt(vorna_string_new(nullptr));
      vorna_regex_error_text(regex.get(), reason.get());
      return fail("Bad regular expression '" + std::string(vorna_string_view(reason.get())) + "'"), -1;
    }
    array_ref captures = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
    if (!captures || !vorna_regex_match(regex.get(), subject.c_str(), most_substrings, captures.get())) return 0;
    // Written straight to the document's list, not through vorna_ssi_set_variable, so the
    // request's own variables stay as they are. Numbers past the count keep what an earlier match
    // left.
    for (uint32_t i = 0; i < vorna_array_count(captures.get()); ++i) {
      std::string name = std::to_string(i);
      vorna_nvlist_set(state_->variables, name.c_str(),
                       vorna_string_text(static_cast<vorna_string*>(vorna_array_get(captures.get(), i))));
    }
    return 1;
  }

  // Neither the state nor the text is owned; both must outlive the evaluator.
  vorna_ssi_state* state_;
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool single_pattern_ = false;
  std::string message_;
};

}  // namespace

int vorna_ssi_eval_expression(vorna_ssi_state* state, std::string_view text, std::string& error) {
  // Without a state the call fails and leaves `error` as it was.
  if (!state) return VORNA_SSI_EXPR_FAILED;
  evaluator e(state, text);
  return e.run(error);
}
