// The head of a script's response in CGI form: optional "Status" and
// "Location" lines and any other header lines, ended by an empty line.
// Every gateway reads it: the CGI runner line by line as it reads the
// child's output, the FastCGI client and the ISAPI host through the
// incremental parser below, which they feed with whatever piece of output
// has arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct vorna_string;
struct vorna_trans;

// What one line of the head says.
enum vorna_cgi_line_kind : uint32_t {
  VORNA_CGI_LINE_END = 0,          // no visible byte: the head ends here
  VORNA_CGI_LINE_FIELD = 1,        // a name and a value
  VORNA_CGI_LINE_EMPTY_VALUE = 2,  // nothing after the colon: ignored
  VORNA_CGI_LINE_BAD = 3,          // no colon
};

// Control bytes of the line become blanks and the line is cut after its
// last visible byte, in place. The name is everything before the first
// colon, as it stands; the value follows the colon less its leading blanks
// and runs to the end of the line (so it stays NUL-terminated there).
vorna_cgi_line_kind vorna_cgi_split_header_line(std::string& line, std::string_view* name, std::string_view* value);

// Whether the line opens with "HTTP/" in any case: a status line of a
// script that writes its own response head.
bool vorna_cgi_is_status_line(std::string_view line);
// The status of such a line: the number after its first blank (leading
// blanks and a sign allowed, no digits reading as 0) must lie in 0 to 999.
// 1 when it did and the transaction has it; 0 otherwise.
int vorna_cgi_take_status_line(vorna_trans* trans, const std::string& line);

// A script's head is bounded as a client's is: this many bytes and lines.
constexpr uint64_t VORNA_CGI_HEAD_LIMIT = 0x10000;
constexpr uint32_t VORNA_CGI_HEAD_LINES = 1000;

// The incremental parser, kept in its user's storage from init to clear.
struct vorna_cgi_header_parser {
  vorna_string* pending;  // input not consumed yet; after the head, the body's first bytes
  vorna_string* line;     // the line in hand
  uint32_t first_line;    // 1 until the first line has been taken
  vorna_trans* trans;     // gets the status and the response headers
  uint64_t head_bytes;    // taken so far, line ends included
  uint32_t head_lines;
};

// 1; 0 when a string cannot be made (the parser is cleared then).
int vorna_cgi_header_parser_init(vorna_cgi_header_parser* parser, vorna_trans* trans);
void vorna_cgi_header_parser_clear(vorna_cgi_header_parser* parser);

// Answers of vorna_cgi_parse_header_line besides 0 (the head is complete;
// `pending` holds what followed it) and -1 (the input cannot be stored).
// A bad line is consumed; users treat it as the end of the head: status 200
// unless one was set, and the pending bytes sent as body.
//   EAGAIN                        more input is needed
//   VORNA_ERROR_EXTERNAL_PROCESS  a bad line
//   E2BIG                         the head runs past VORNA_CGI_HEAD_LIMIT
//                                 or VORNA_CGI_HEAD_LINES: it is refused
//
// A first line opening with "HTTP/" gives the status and the lines after it
// are read as header lines. At the end of the head a missing status becomes
// 200, and 200 with a "Location" header 302. A header the transaction
// refuses is a bad line.
int64_t vorna_cgi_parse_header_line(vorna_cgi_header_parser* parser, const void* bytes, uint64_t length);

// A script's body held to the "Content-Length" its head announced: bytes
// past it are dropped, so that they never reach the client's connection as
// the start of another answer, and a body that ends short is cut rather
// than finished as if whole. Set up at the end of the head; a length that
// is no number (or lengths that disagree) leave the head, which then names
// none.
struct vorna_cgi_body_bound {
  uint64_t left;
  uint32_t counted;
};
void vorna_cgi_body_bound_init(vorna_cgi_body_bound* bound, vorna_trans* trans);
// How many of the next `length` body bytes belong to the body.
uint64_t vorna_cgi_body_bound_take(vorna_cgi_body_bound* bound, uint64_t length);
// Whether a body the client was to receive ended short of its length.
bool vorna_cgi_body_bound_short(const vorna_cgi_body_bound* bound, vorna_trans* trans);
