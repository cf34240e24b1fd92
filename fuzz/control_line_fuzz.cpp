// Arbitrary bytes as what one end of the control protocol reads from its
// pipe: lines taken by the line reader into the server's command buffer,
// each matched against the command table and decoded as each kind of reply
// line. Besides the sanitizers' findings it stops when the reader keeps
// more than its buffer or a line end, when a matched command's argument
// does not lie in the line, when a line made safe still breaks the framing
// or cuts a character, or when an encoded reply does not decode to what was
// encoded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "control/ctlproto.h"

namespace {

[[noreturn]] void fail_with(const char* what, std::string_view line) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, int(line.size()), line.data());
  std::abort();
}

void check_match(const char* line) {
  const char* argument = nullptr;
  vorna_control_command_id id = vorna_control_match(line, &argument);
  if (!argument) fail_with("no argument", line);
  size_t length = std::strlen(line);
  if (id != VORNA_CONTROL_UNKNOWN && *argument && (argument < line || argument > line + length))
    fail_with("argument outside the line", line);
}

void check_copy(const char* line, size_t room) {
  char out[VORNA_CONTROL_REPLY_SIZE];
  size_t size = room % sizeof out + 1;
  size_t written = vorna_control_copy_line_safe(out, size, line, room);
  std::string_view copy(out, written);
  if (written >= size || std::strlen(out) != written) fail_with("copy overran its room", line);
  if (copy.find_first_of("\r\n") != std::string_view::npos) fail_with("copy keeps a line end", line);
  // A copy cut short ends before a character, not inside one (unless no
  // whole character fitted at all).
  if (written > 0 && written < std::strlen(line) && (static_cast<unsigned char>(line[written]) & 0xC0) == 0x80)
    fail_with("copy cuts a character", line);
}

// A decoded status line encodes and decodes again to the same numbers and
// message.
void check_status(const char* line) {
  vorna_control_status status{};
  const char* message = nullptr;
  if (!vorna_control_decode_status(line, &status, &message)) return;
  if (!message) fail_with("no status message", line);
  char encoded[VORNA_CONTROL_REPLY_SIZE];
  size_t length = vorna_control_encode_status(&status, message, encoded, sizeof encoded);
  if (length == 0 || encoded[length - 1] != '\n') fail_with("status did not encode", line);
  encoded[length - 1] = '\0';
  vorna_control_status again{};
  const char* again_message = nullptr;
  if (!vorna_control_decode_status(encoded, &again, &again_message) || std::memcmp(&again, &status, sizeof status))
    fail_with("status numbers changed", line);
  char safe[VORNA_CONTROL_REPLY_SIZE];
  vorna_control_copy_line_safe(safe, sizeof safe, message, std::strlen(again_message));
  if (std::strcmp(safe, again_message) != 0) fail_with("status message changed", line);
}

void check_host(const char* line) {
  vorna_control_host_reply host{};
  if (!vorna_control_decode_host(line, &host)) return;
  if (!host.text || host.text < line || host.text > line + std::strlen(line)) fail_with("host text outside", line);
  char encoded[VORNA_CONTROL_REPLY_SIZE];
  size_t length = vorna_control_encode_host(&host, encoded, sizeof encoded);
  if (length == 0 || encoded[length - 1] != '\n') fail_with("host did not encode", line);
  encoded[length - 1] = '\0';
  vorna_control_host_reply again{};
  if (!vorna_control_decode_host(encoded, &again) || again.tls != host.tls || again.port != host.port ||
      again.flags != host.flags || again.severity != host.severity || again.named != host.named)
    fail_with("host numbers changed", line);
}

// The error record, numbers from the line and the line itself as all three
// texts, encodes to exactly four lines whose first decodes back.
void check_error(const char* line) {
  vorna_control_error_reply record{};
  if (!vorna_control_decode_error_numbers(line, &record)) return;
  record.message = record.key = record.file = line;
  char encoded[VORNA_CONTROL_REPLY_SIZE];
  size_t length = vorna_control_encode_error(&record, encoded, sizeof encoded);
  std::string_view reply(encoded, length);
  if (length == 0 || length >= sizeof encoded || reply.back() != '\n') fail_with("error record did not encode", line);
  size_t lines = 0;
  for (char c : reply) lines += c == '\n';
  if (lines != 4) fail_with("error record is not four lines", line);
  vorna_control_error_reply again{};
  if (!vorna_control_decode_error_numbers(encoded, &again) || again.scope != record.scope ||
      again.subject != record.subject || again.severity != record.severity || again.line != record.line ||
      again.column != record.column)
    fail_with("error numbers changed", line);
}

}  // namespace

// The first byte chooses the room of the line-safe copies; the rest goes
// through a pipe to the line reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  size_t room = data[0] * 5u;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
  // A pipe holds at least 64 KiB: the write never blocks.
  if (write(ends[1], data + 1, size - 1) != ssize_t(size - 1)) std::abort();
  close(ends[1]);
  char line[VORNA_CONTROL_COMMAND_SIZE + 8];
  std::memset(line, 0x55, sizeof line);
  while (vorna_control_read_line(ends[0], line, VORNA_CONTROL_COMMAND_SIZE)) {
    size_t length = strnlen(line, sizeof line);
    if (length >= VORNA_CONTROL_COMMAND_SIZE || line[VORNA_CONTROL_COMMAND_SIZE] != 0x55)
      fail_with("line overran the buffer", std::string_view(line, VORNA_CONTROL_COMMAND_SIZE));
    if (std::memchr(line, '\n', length)) fail_with("line keeps its line end", line);
    check_match(line);
    check_copy(line, room);
    check_status(line);
    check_host(line);
    check_error(line);
  }
  close(ends[0]);
  return 0;
}
