/*
 * Turns the head of a script's output into the transaction's status and response headers, then
 * holds the body to the announced length. Input collects in `pending`; vorna_cgi_parse_header_line
 * cuts complete lines from it and take_line applies each one, until an empty line, a bad line or a
 * limit stops the loop. The body bound takes its length from the response headers, so it depends
 * on the parser having stored them first.
 */
#include "gateways/cgi/cgi_header.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "http/trans.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/token.h"

namespace {

constexpr int64_t more_input = EAGAIN;
constexpr int64_t bad_line = VORNA_ERROR_EXTERNAL_PROCESS;

bool is_status_name(std::string_view name) { return vorna_ascii_iequals(name, "status"); }

// End of the head: what the gateways assume when the script named no status.
void settle_status(vorna_trans* trans) {
  // The order matters: a head with a Location line and no status gets 200 here and then 302 from
  // the next test. A status such as 301 that the script named itself passes both tests unchanged.
  if (vorna_trans_status(trans) == 0) vorna_trans_set_status(trans, 200);
  if (vorna_trans_status(trans) == 200 && vorna_trans_has_response_header(trans, "Location"))
    vorna_trans_set_status(trans, 302);
}

// One complete line (without its "\n"): 0 at the end of the head, EAGAIN to
// go on, VORNA_ERROR_EXTERNAL_PROCESS for a bad line.
int64_t take_line(vorna_cgi_header_parser* parser, std::string& line) {
  // The flag is cleared before the line is looked at, so "HTTP/" has its special meaning on line
  // one alone. Later, "HTTP/1.1 200 OK" is split like any header line and, having no colon, is
  // bad.
  bool first = parser->first_line != 0;
  parser->first_line = 0;
  if (first && vorna_cgi_is_status_line(line))
    return vorna_cgi_take_status_line(parser->trans, line) ? more_input : bad_line;
  std::string_view name, value;
  switch (vorna_cgi_split_header_line(line, &name, &value)) {
    case VORNA_CGI_LINE_END:
      settle_status(parser->trans);
      return 0;
    case VORNA_CGI_LINE_EMPTY_VALUE:
      return more_input;
    case VORNA_CGI_LINE_BAD:
      return bad_line;
    case VORNA_CGI_LINE_FIELD:
      break;
  }
  // The status goes to the transaction and never becomes a response header. Passing value.data()
  // works because the value runs to the end of `line`, where the string's NUL stands.
  if (is_status_name(name)) return vorna_trans_set_status_text(parser->trans, value.data()) ? more_input : bad_line;
  // The name ends at the colon, not at a NUL, so it needs a copy of its own to be passed as C
  // text.
  std::string field(name);
  return vorna_trans_add_response_header(parser->trans, field.c_str(), value.data()) ? more_input
                                                                                     : bad_line;
}

}  // namespace

vorna_cgi_line_kind vorna_cgi_split_header_line(std::string& line, std::string_view* name, std::string_view* value) {
  // The cut is decided on the bytes as the script wrote them: a real blank
  // is kept, a trailing CR or other control byte is not.
  size_t kept = 0;
  // For "Status: 404\r" the last byte that counts is the second 4, so the CR is cut off. A line of
  // one blank keeps it and is therefore bad for want of a colon, not the end of the head.
  for (size_t i = 0; i < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) >= 32) kept = i + 1;
    else line[i] = ' ';
  }
  line.resize(kept);
  if (line.empty()) return VORNA_CGI_LINE_END;
  size_t colon = line.find(':');
  if (colon == std::string::npos) return VORNA_CGI_LINE_BAD;
  size_t start = line.find_first_not_of(" \t", colon + 1);
  if (start == std::string::npos) return VORNA_CGI_LINE_EMPTY_VALUE;
  *name = std::string_view(line).substr(0, colon);
  *value = std::string_view(line).substr(start);
  return VORNA_CGI_LINE_FIELD;
}

bool vorna_cgi_is_status_line(std::string_view line) { return vorna_ascii_istarts_with(line, "HTTP/"); }

int vorna_cgi_take_status_line(vorna_trans* trans, const std::string& line) {
  // In "HTTP/1.1 404 Not Found" the blank is at 8, so the text handed on is "404 Not Found".
  size_t blank = line.find(' ');
  if (blank == std::string::npos) return vorna_fail(VORNA_ERROR_EXTERNAL_PROCESS);
  return vorna_trans_set_status_text(trans, line.c_str() + blank + 1);
}

int vorna_cgi_header_parser_init(vorna_cgi_header_parser* parser, vorna_trans* trans) {
  if (!parser) return vorna_fail(EINVAL);
  *parser = {};
  parser->pending = vorna_string_new(nullptr);
  parser->line = vorna_string_new(nullptr);
  parser->first_line = 1;
  parser->trans = trans;
  // Both strings are tried before the test; since the parser was zeroed first, clearing it is well
  // defined when just one of them was made.
  if (parser->pending && parser->line) return 1;
  vorna_cgi_header_parser_clear(parser);
  return 0;
}

void vorna_cgi_header_parser_clear(vorna_cgi_header_parser* parser) {
  if (!parser) return;
  vorna_drop(parser->pending);
  vorna_drop(parser->line);
}

int64_t vorna_cgi_parse_header_line(vorna_cgi_header_parser* parser, const void* bytes, uint64_t length) {
  if (!parser || !parser->pending || !parser->line || (!bytes && length)) return vorna_fail(EINVAL), -1;
  if (length && !vorna_string_append_bytes(parser->pending, bytes, length)) return -1;
  for (;;) {
    // Each pass handles one line, so a single call may take many lines, or none when the piece
    // holds no line end.
    uint64_t end = vorna_string_find_char(parser->pending, 0, '\n', 0);
    uint64_t taken = end == VORNA_STRING_NPOS ? vorna_string_length(parser->pending) : end + 1;
    // An unfinished line counts with all its pending bytes, so a script that never sends a line
    // end cannot grow `pending` without bound. Body bytes behind a complete line do not count. The
    // thousandth line is still taken, but if it does not end the head, the next pass refuses, even
    // with nothing pending.
    if (parser->head_bytes + taken > VORNA_CGI_HEAD_LIMIT || parser->head_lines >= VORNA_CGI_HEAD_LINES)
      return vorna_fail(E2BIG), E2BIG;
    if (end == VORNA_STRING_NPOS) return more_input;
    parser->head_bytes += taken;
    ++parser->head_lines;
    if (!vorna_string_assign_text(parser->line, nullptr) ||
        !vorna_string_append_substring(parser->line, parser->pending, 0, end))
      return -1;
    // The line leaves `pending` before it is judged, so whatever the answer, `pending` starts with
    // the byte after it.
    vorna_string_erase(parser->pending, 0, end + 1);
    std::string line(vorna_string_view(parser->line));
    int64_t result = take_line(parser, line);
    if (result != more_input) return result;
  }
}

void vorna_cgi_body_bound_init(vorna_cgi_body_bound* bound, vorna_trans* trans) {
  *bound = {};
  vorna_nvlist* headers = trans ? trans->response_headers : nullptr;
  std::string_view first;
  bool agree = true;
  // Every Content-Length header is visited, the search resuming one past the last hit. "10" twice
  // agrees and gives 10; "10" and "12" disagree.
  for (int64_t i = 0; (i = vorna_nvlist_find(headers, "Content-Length", uint32_t(i), 1)) >= 0; ++i) {
    std::string_view value = vorna_string_view(vorna_nvlist_peek_value_at(headers, uint32_t(i)));
    if (!bound->counted) first = value;
    agree = agree && value == first;
    bound->counted = 1;
  }
  if (!bound->counted) return;
  std::string digits(first);
  const char* end = nullptr;
  uint32_t overflow = 0;
  uint64_t length = vorna_string_parse_ulong_strict(digits.c_str(), &end, 10, &overflow);
  // The number must fill the whole value: "10 bytes" leaves `end` on the blank and fails, as do an
  // empty value and one that overflows.
  if (agree && !digits.empty() && end && !*end && !overflow) {
    bound->left = length;
    return;
  }
  // From here the body counts as unbounded, and the header must go too, or the client would be
  // told a length nobody enforces.
  bound->counted = 0;
  vorna_nvlist_remove(headers, "Content-Length", VORNA_STRING_NOCASE);
}

uint64_t vorna_cgi_body_bound_take(vorna_cgi_body_bound* bound, uint64_t length) {
  if (!bound->counted) return length;
  // With 10 announced and pieces of 7 and 7, the first yields 7 and the second 3; everything later
  // yields 0.
  uint64_t taken = std::min(length, bound->left);
  bound->left -= taken;
  return taken;
}

bool vorna_cgi_body_bound_short(const vorna_cgi_body_bound* bound, vorna_trans* trans) {
  // Bytes still owed matter only once the head has gone out, the response may carry a body and it
  // is not already finished.
  return bound->counted && bound->left && vorna_trans_head_sent(trans) && !trans->no_body && !trans->finished;
}
