/*
 * Decodes a chunked request body and hands its data to a sink in pieces. Each round reads a size
 * line, turns it into a number and passes on that many bytes; size 0 leads to the trailer and ends
 * the body. The position in the input is the only record of progress, so these calls must keep
 * their order, and after a failure the input stands somewhere inside the body.
 */
#include "http/chunk_reader.h"

#include <cerrno>

#include "http/request.h"
#include "runtime/error.h"

namespace {

// More hexadecimal digits than a 64-bit size holds.
constexpr uint32_t max_size_digits = 16;
// Bytes of trailer the body may carry in all.
constexpr uint32_t max_trailer_bytes = 0x10000;
constexpr uint32_t data_piece = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class chunk_input {
 public:
  chunk_input(vorna_trans* trans, uint32_t timeout_ms) : trans_(trans), timeout_(timeout_ms) {}

  // One line up to CR LF, without them; a bare LF or a CR inside the line
  // is malformed. The bytes are read one by one, so that nothing after the
  // line leaves the connection's buffer.
  int read_line(char* line, uint32_t* length) {
    uint32_t n = 0;
    for (;;) {
      char c = 0;
      if (!read_exact(&c, 1)) return 0;
      if (c == '\r') {
        if (!read_exact(&c, 1)) return 0;
        if (c != '\n') return vorna_fail(EINVAL);
        *length = n;
        line[n] = 0;
        return 1;
      }
      // One place is kept for the closing zero, so a line holds at most VORNA_CHUNK_LINE_MAX - 1
      // bytes.
      if (c == '\n' || n + 1 >= VORNA_CHUNK_LINE_MAX) return vorna_fail(EINVAL);
      line[n++] = c;
    }
  }

  int read_exact(char* destination, uint32_t count) {
    while (count) {
      int64_t n = vorna_trans_read_input(trans_, destination, count, timeout_);
      // A short read is continued, but the end of input is a failure too: the coding still owes
      // bytes.
      if (n <= 0) return 0;
      destination += n;
      count -= uint32_t(n);
    }
    return 1;
  }

  int read_data(uint64_t size, vorna_chunk_sink sink, void* argument) {
    char piece[data_piece];
    while (size) {
      uint32_t n = size < data_piece ? uint32_t(size) : data_piece;
      if (!read_exact(piece, n)) return 0;
      if (sink && !sink(argument, piece, n)) return 0;
      size -= n;
    }
    char end[2];
    // The CR LF after the data is not part of the chunk's size.
    if (!read_exact(end, 2)) return 0;
    return end[0] == '\r' && end[1] == '\n' ? 1 : vorna_fail(EINVAL);
  }

  int skip_trailer() {
    char line[VORNA_CHUNK_LINE_MAX];
    uint32_t total = 0;
    for (;;) {
      uint32_t length = 0;
      if (!read_line(line, &length)) return 0;
      if (length == 0) return 1;
      total += length;
      if (total > max_trailer_bytes) return vorna_fail(EINVAL);
    }
  }

 private:
  vorna_trans* trans_;
  uint32_t timeout_;
};

}  // namespace

int vorna_http_parse_chunk_size(const char* line, uint32_t length, uint64_t* size) {
  if (!line || !size) return vorna_fail(EINVAL);
  uint64_t value = 0;
  uint32_t digits = 0;
  for (; digits < length; ++digits) {
    int v = hex_value(line[digits]);
    if (v < 0) break;
    // Sixteen digits fill 64 bits, so a seventeenth is refused before the shift could lose bits,
    // even after leading zeros.
    if (digits == max_size_digits) return vorna_fail(ERANGE);
    value = value << 4 | uint64_t(v);
  }
  // An extension after ";" is ignored: "1a;x" gives 26, while "1a x" and an empty line are
  // malformed.
  if (digits == 0 || (digits < length && line[digits] != ';')) return vorna_fail(EINVAL);
  *size = value;
  return 1;
}

int vorna_http_read_chunked_body(vorna_trans* trans, vorna_chunk_sink sink, void* argument, uint64_t limit,
                                 uint32_t timeout_ms) {
  if (!trans) return vorna_fail(EINVAL);
  chunk_input input(trans, timeout_ms);
  char line[VORNA_CHUNK_LINE_MAX];
  uint64_t taken = 0;
  for (;;) {
    uint32_t length = 0;
    uint64_t size = 0;
    if (!input.read_line(line, &length) || !vorna_http_parse_chunk_size(line, length, &size)) return 0;
    if (size == 0) return input.skip_trailer();
    // Since taken never exceeds limit, the subtraction cannot wrap as a sum could. With limit 10
    // and 6 taken, a chunk of 5 is refused before its data is read.
    if (size > limit - taken) return vorna_fail(ERANGE);
    taken += size;
    if (!input.read_data(size, sink, argument)) return 0;
  }
}
