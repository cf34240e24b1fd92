// The head of an upstream's answer: the status line and the header lines,
// read from a client stream. Shared by the outgoing exchange and by the
// CONNECT request to an HTTP proxy.
#pragma once

#include <cstdint>

struct vorna_clientstream;
struct vorna_nvlist;

// The largest head an answer may have: what a stream's default buffer
// holds.
constexpr uint32_t VORNA_HTTPCLIENT_HEAD_LIMIT = 4094;

struct vorna_httpclient_status {
  uint32_t major;
  uint32_t minor;
  uint32_t code;  // 100 to 999
};

// Skips empty lines, reads "HTTP/<major>.<minor> <code> ..." and then every
// header line up to the empty one into the list (names keep their case; a
// line without a value is left out), all within the time-out. A malformed
// status line or header line gives VORNA_ERROR_SESSION; a head beyond
// VORNA_HTTPCLIENT_HEAD_LIMIT (or the stream's buffer) ENOSPC; a line that
// could not be read keeps the stream's error (VORNA_ERROR_TIMEOUT when the
// head was still arriving as the time-out ran out, EPIPE). 1 or 0.
int vorna_httpclient_read_status(vorna_clientstream* stream, vorna_httpclient_status* status, vorna_nvlist* headers,
                                 uint32_t timeout_ms);
// The parse of one status line, for the reader above.
int vorna_httpclient_parse_status_line(const char* line, vorna_httpclient_status* status);
