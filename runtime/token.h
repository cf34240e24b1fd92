// Cursor scanners over NUL-terminated texts: unsigned numbers, the pieces of
// HTTP header lines and the checks of header names and values, and the line
// reader of small text files with "#" comments.
//
// A cursor is a text pointer passed by reference that the scanners advance.
// A token comes back as its start plus a length (optional out), or, from the
// next_* forms, cut in place with a NUL. "Blank" is a space or a tab. The
// scanners never fail: nothing to take gives null or 0.
#pragma once

#include <cstdint>
#include <string_view>

// Unsigned conversion: leading white space and "+" signs, then with base 0
// or 16 an optional "0x"/"0X"; base 0 reads octal after a leading "0", else
// decimal. Overflow gives all ones, *overflow = 1 and ERANGE. *end points
// after the last digit, or at the text when no digit was read. A base
// outside 0 and 2-36 gives 0 with EINVAL.
uint64_t vorna_string_parse_ulong(const char* text, const char** end, int base, uint32_t* overflow);
// Digits of the given base (2-36) only: no white space, sign or prefix.
uint64_t vorna_string_parse_ulong_strict(const char* text, const char** end, int base, uint32_t* overflow);

// Advances over blanks; the byte reached.
char vorna_httptoken_skip_blanks(const char** cursor);
// Bytes above 32 outside the separator set; null (cursor unmoved) when empty.
const char* vorna_httptoken_until(const char** cursor, uint64_t* length, const char* separators);
// Bytes above 32; when one was taken the byte that ended it is skipped too.
const char* vorna_httptoken_word(const char** cursor, uint64_t* length);
// At a quote byte of the set: the text up to the same quote (skipped) or the
// end; an empty quoted text gives null with the cursor on the closing quote.
// Elsewhere a word.
const char* vorna_httptoken_quoted(const char** cursor, uint64_t* length, const char* quotes);
// At a quote byte: the text up to any quote byte of the set or the end, the
// escape byte taking the byte after it into the text; an empty text gives
// its start with length 0. Elsewhere the bytes until a separator.
const char* vorna_httptoken_quoted_escaped(const char** cursor, uint64_t* length, const char* quotes,
                                           const char* separators, char escape);
const char* vorna_httptoken_dquoted(const char** cursor, uint64_t* length);

char* vorna_httptoken_next_word(char** cursor);
char* vorna_httptoken_next_quoted(char** cursor, const char* quotes);
char* vorna_httptoken_next_dquoted(char** cursor);

// Cursors over writable texts scan the same way.
inline char vorna_httptoken_skip_blanks(char** cursor) {
  return vorna_httptoken_skip_blanks(const_cast<const char**>(cursor));
}
inline char* vorna_httptoken_until(char** cursor, uint64_t* length, const char* separators) {
  return const_cast<char*>(vorna_httptoken_until(const_cast<const char**>(cursor), length, separators));
}
inline char* vorna_httptoken_word(char** cursor, uint64_t* length) {
  return const_cast<char*>(vorna_httptoken_word(const_cast<const char**>(cursor), length));
}
inline char* vorna_httptoken_quoted(char** cursor, uint64_t* length, const char* quotes) {
  return const_cast<char*>(vorna_httptoken_quoted(const_cast<const char**>(cursor), length, quotes));
}
inline char* vorna_httptoken_quoted_escaped(char** cursor, uint64_t* length, const char* quotes, const char* separators,
                                            char escape) {
  return const_cast<char*>(
      vorna_httptoken_quoted_escaped(const_cast<const char**>(cursor), length, quotes, separators, escape));
}
inline char* vorna_httptoken_dquoted(char** cursor, uint64_t* length) {
  return const_cast<char*>(vorna_httptoken_dquoted(const_cast<const char**>(cursor), length));
}

// 1 for a non-empty text of bytes 33-126 without '"' and '(),/:;<=>?@[\]{}'.
int vorna_httptoken_is_token(const char* text);
int vorna_httptoken_is_header_name(const char* text);
int vorna_httptoken_is_valid_name(const char* text);
// 1 when every byte may stand in a header value (tab, 32-126, 128-255); the
// empty text is valid, a null one is not.
int vorna_httptoken_is_valid_value(const char* text);
// Checks whichever of the two is given; 0 with EINVAL on a refusal.
int vorna_httptoken_check_header(const char* name, const char* value);
// The same checks of a name and a value whose lengths are known (neither
// holds a NUL byte), without an error: true when both pass.
bool vorna_httptoken_fits_header(std::string_view name, std::string_view value);
// Cuts the line at its first ":": the name is the line's start as it is, the
// value starts at the first byte after the ":" that is not a blank (null
// when only blanks follow). 0 without a ":"; both outs are cleared first.
int vorna_httptoken_split_header(char* line, char** name, char** value);

// Copies the next line (without its CR or LF) into the buffer, at most
// size - 1 bytes, dropping the rest of a longer line; cuts it at its first
// "#" when that starts the line or follows white space. A CR and an LF each end a line, so a CR
// LF pair reads as a line and an empty one. 1 when a line was read, 0 when
// the input was already exhausted.
int vorna_string_read_line(const char** cursor, uint32_t* remaining, char* buffer, int32_t size);
