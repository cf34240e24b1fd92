// The line protocol between the master and its server process: one command
// line on the child's standard input, one reply line on its standard output
// (four lines for an error record). These are the pieces both ends share:
// framing, the reply lines' encoding and decoding, and the command table's
// matching. Nothing here touches a running server, so every line can be
// checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/version.h"

// The server reads commands into this many bytes and builds its replies in
// as many; the master reads replies into the larger buffer.
constexpr size_t VORNA_CONTROL_COMMAND_SIZE = 256;
constexpr size_t VORNA_CONTROL_REPLY_SIZE = 1024;

// ---- framing ----

// Reads one line ending with "\n", one byte at a time so that nothing after
// it is consumed. Keeps the first size - 1 bytes (without the "\n") and
// drops the rest of a longer line. 1 when a line was read; 0 at the end of
// input or a read error before the newline.
int vorna_control_read_line(int fd, char* buffer, size_t size);
// Writes every byte, going on after short writes and interruptions. 1 or 0.
int vorna_control_write_all(int fd, const char* bytes, size_t length);

// Copies text into out (size bytes, always terminated) with every CR and LF
// turned into a space, so that a text never breaks the line framing, and
// cut at length bytes at most without splitting a UTF-8 sequence. Answers
// the bytes written.
size_t vorna_control_copy_line_safe(char* out, size_t size, const char* text, size_t length);

// ---- commands ----

enum vorna_control_command_id : uint32_t {
  VORNA_CONTROL_UNKNOWN = 0,
  VORNA_CONTROL_HOST,
  VORNA_CONTROL_HCONFINDEX,
  VORNA_CONTROL_HSTART,
  VORNA_CONTROL_HSTOP,
  VORNA_CONTROL_START,
  VORNA_CONTROL_STATUS,
  VORNA_CONTROL_GETERROR,
  VORNA_CONTROL_VERSION,
  VORNA_CONTROL_LONGVERSION,
  VORNA_CONTROL_YEAR,
  VORNA_CONTROL_UPDATEURL,
  VORNA_CONTROL_HALT,
  VORNA_CONTROL_FREEPORT,
  VORNA_CONTROL_CONSOLEPORT,
};

// The command a line names: a name ending in a space matches as a prefix
// and its argument is what follows; any other name must equal the line.
// *argument is set to the argument (the empty text for a command without
// one).
vorna_control_command_id vorna_control_match(const char* line, const char** argument);

// Fixed replies.
#define VORNA_CONTROL_UNKNOWN_REPLY "Unknown Command"
#define VORNA_CONTROL_BYE_REPLY "BYE"
#define VORNA_CONTROL_LONGVERSION_REPLY "Vorna Web Server " VORNA_EDITION_TAG " (v " VORNA_VERSION_TEXT ")"
#define VORNA_CONTROL_YEAR_REPLY "2022"

// ---- STATUS line ----

struct vorna_control_status {
  uint32_t instance;
  int32_t conf_created;
  int32_t field3;  // always 0
  int32_t console_tls;
  int32_t console_port;  // 0 while the console does not listen
  int32_t hosts_problem;
  uint32_t idle_ms;  // since the last response, plus 1
  int32_t console_listen_failed;
};

// "%u %d %d %d %d %d %u %d %s" and "\n"; the message made line-safe and
// shortened to fit. Answers the length, 0 when even the numbers do not fit.
size_t vorna_control_encode_status(const vorna_control_status* status, const char* message, char* out, size_t size);
// Reads the eight numbers of a reply line; *message points after the eighth
// space (at the empty text when there are fewer). 1 when all eight were
// read.
int vorna_control_decode_status(const char* line, vorna_control_status* status, const char** message);

// ---- HOST line ----

struct vorna_control_host_reply {
  uint32_t tls;
  int32_t port;  // -1: no such host
  uint32_t flags;
  uint32_t severity;  // highest recorded for the host
  int32_t named;      // 1: the text is the host's id text; 0: its first name
  const char* text;
};

size_t vorna_control_encode_host(const vorna_control_host_reply* host, char* out, size_t size);
// The five numbers, then the text with its leading bytes below 33 skipped
// (pointing into the line). 1 when the numbers and a text were there.
int vorna_control_decode_host(const char* line, vorna_control_host_reply* host);

// ---- GETERROR reply ----

struct vorna_control_error_reply {
  int32_t scope;  // -1: no such record
  int32_t subject;
  int32_t severity;
  int32_t line;
  int32_t column;
  const char* message;  // null reads as empty
  const char* key;
  const char* file;
};

// Four lines: the numbers, the message, the key, the file, each ending in
// "\n". The texts are made line-safe and shortened so that the whole reply
// fits the buffer: what room is left after the numbers is shared fairly,
// short texts keeping their whole length.
size_t vorna_control_encode_error(const vorna_control_error_reply* record, char* out, size_t size);
// The numbers line alone; 1 when all five were read.
int vorna_control_decode_error_numbers(const char* line, vorna_control_error_reply* record);
