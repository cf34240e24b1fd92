/*
 * Turns the values of the control exchange into text lines and back, and moves such lines over
 * descriptors. The encoders print their numbers first and append the texts through one copying
 * routine that removes line breaks, so a reply keeps its count of lines. The decoders scan the
 * numbers into a local array and fill the caller's struct only when all were read. A text found in
 * a line is handed out as a pointer into that line, which must outlive it.
 */
#include "control/ctlproto.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct command_row {
  const char* name;  // a final space makes it a prefix with an argument
  vorna_control_command_id id;
};

// START and STARTC share one id. Names without a final space must equal the whole line, so neither
// hides the other, and "HOST" without its space matches no row.
constexpr command_row command_table[] = {
    {"HOST ", VORNA_CONTROL_HOST},
    {"HCONFINDEX ", VORNA_CONTROL_HCONFINDEX},
    {"HSTART ", VORNA_CONTROL_HSTART},
    {"HSTOP ", VORNA_CONTROL_HSTOP},
    {"START", VORNA_CONTROL_START},
    {"STARTC", VORNA_CONTROL_START},
    {"STATUS", VORNA_CONTROL_STATUS},
    {"GETERROR ", VORNA_CONTROL_GETERROR},
    {"VERSION", VORNA_CONTROL_VERSION},
    {"LONGVERSION", VORNA_CONTROL_LONGVERSION},
    {"YEAR", VORNA_CONTROL_YEAR},
    {"UPDATEURL", VORNA_CONTROL_UPDATEURL},
    {"HALT", VORNA_CONTROL_HALT},
    {"FREEPORT ", VORNA_CONTROL_FREEPORT},
    {"CONSOLEPORT ", VORNA_CONTROL_CONSOLEPORT},
};

// A decimal number after optional blanks, clamped to 32 bits; a negative
// number is kept as its two's complement for unsigned fields. Advances *p
// past it; 0 when no digit stood there.
int scan_number(const char** p, int64_t* value) {
  char* end = nullptr;
  errno = 0;
  // strtoll stops at the limits of its own range on overflow, so the clamp below still works. "-1"
  // stays -1 here and becomes 4294967295 once cast to uint32_t.
  long long number = strtoll(*p, &end, 10);
  if (end == *p) return 0;
  *value = std::clamp<long long>(number, INT32_MIN, UINT32_MAX);
  *p = end;
  return 1;
}

int scan_numbers(const char* line, int64_t* values, int count, const char** rest) {
  const char* p = line;
  for (int i = 0; i < count; ++i)
    if (!scan_number(&p, &values[i])) return 0;
  if (rest) *rest = p;
  return 1;
}

// The room each text gets when they must share `budget` bytes: texts
// shorter than an even share keep their length, the others split the rest.
void share_room(const size_t* lengths, size_t* room, int count, size_t budget) {
  bool settled[8] = {};
  int open = count;
  // Each round settles the texts that fit an even share and leaves the rest of the budget to the
  // others. With budget 100 and lengths 10, 40 and 200, share 33 settles 10, share 45 settles 40,
  // and the last text gets 50. A settled length is at most the share, so budget cannot wrap below
  // zero.
  for (bool changed = true; changed && open > 0;) {
    changed = false;
    size_t share = budget / size_t(open);
    for (int i = 0; i < count; ++i) {
      if (settled[i] || lengths[i] > share) continue;
      room[i] = lengths[i];
      budget -= lengths[i];
      settled[i] = true;
      --open;
      changed = true;
    }
  }
  for (int i = 0; i < count; ++i)
    if (!settled[i]) room[i] = budget / size_t(open);
}

// room must leave two bytes of the buffer after the text, for the newline and the terminator; the
// copy alone reserves only one.
size_t append_line(char* out, size_t size, size_t used, const char* text, size_t room) {
  used += vorna_control_copy_line_safe(out + used, size - used, text ? text : "", room);
  out[used++] = '\n';
  out[used] = '\0';
  return used;
}

// A line of numbers (n bytes already in out) completed by a text that gets
// whatever room is left before the newline.
size_t finish_with_text(char* out, size_t size, int n, const char* text) {
  // snprintf answers the length it wanted to write, so numbers cut short by a small buffer show up
  // here too. With size 256 and n 20, the text gets at most 234 bytes.
  if (n < 0 || size_t(n) + 2 > size) {
    out[0] = '\0';
    return 0;
  }
  return append_line(out, size, size_t(n), text, size - size_t(n) - 2);
}

}  // namespace

int vorna_control_read_line(int fd, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  size_t kept = 0;
  buffer[0] = '\0';
  for (;;) {
    char byte;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A line cut off by the end of input is a failure, though its bytes stay in the buffer.
    if (n <= 0) return 0;
    if (byte == '\n') return 1;
    if (kept + 1 < size) {
      buffer[kept++] = byte;
      buffer[kept] = '\0';
    }
  }
}

int vorna_control_write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since retrying it could loop forever.
    if (n <= 0) return 0;
    bytes += n;
    length -= size_t(n);
  }
  return 1;
}

size_t vorna_control_copy_line_safe(char* out, size_t size, const char* text, size_t length) {
  if (!out || size == 0) return 0;
  size_t available = text ? strlen(text) : 0;
  // When the text is cut, text[n] is the first byte left out. For the bytes 61 C3 A9 cut at 2 it
  // is A9, a continuation byte, so n drops to 1, where C3 starts the character.
  size_t n = std::min({length, available, size - 1});
  // A cut inside a UTF-8 sequence would leave half a character behind.
  if (n < available)
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  for (size_t i = 0; i < n; ++i) out[i] = text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  out[n] = '\0';
  return n;
}

vorna_control_command_id vorna_control_match(const char* line, const char** argument) {
  if (argument) *argument = "";
  if (!line) return VORNA_CONTROL_UNKNOWN;
  for (const command_row& row : command_table) {
    size_t length = strlen(row.name);
    bool prefix = row.name[length - 1] == ' ';
    if (prefix ? strncmp(line, row.name, length) != 0 : strcmp(line, row.name) != 0) continue;
    if (prefix && argument) *argument = line + length;
    return row.id;
  }
  return VORNA_CONTROL_UNKNOWN;
}

size_t vorna_control_encode_status(const vorna_control_status* s, const char* message, char* out, size_t size) {
  if (!s || !out || size == 0) return 0;
  int n = snprintf(out, size, "%u %d %d %d %d %d %u %d ", s->instance, s->conf_created, s->field3, s->console_tls,
                   s->console_port, s->hosts_problem, s->idle_ms, s->console_listen_failed);
  return finish_with_text(out, size, n, message);
}

int vorna_control_decode_status(const char* line, vorna_control_status* status, const char** message) {
  static const char empty[] = "";
  if (message) *message = empty;
  if (!line || !status) return 0;
  int64_t v[8];
  if (!scan_numbers(line, v, 8, nullptr)) return 0;
  *status = vorna_control_status{uint32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3]),
                                 int32_t(v[4]), int32_t(v[5]), uint32_t(v[6]), int32_t(v[7])};
  const char* p = line;
  // One space follows each number, so "1 1 0 0 8080 0 5 0 Bad key" yields "Bad key", and blanks
  // that begin the message itself survive.
  for (int spaces = 0; spaces < 8 && p; ++spaces) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  if (message && p) *message = p;
  return 1;
}

size_t vorna_control_encode_host(const vorna_control_host_reply* h, char* out, size_t size) {
  if (!h || !out || size == 0) return 0;
  int n = snprintf(out, size, "%u %d %u %u %d ", h->tls, h->port, h->flags, h->severity, h->named);
  return finish_with_text(out, size, n, h->text);
}

int vorna_control_decode_host(const char* line, vorna_control_host_reply* host) {
  if (!line || !host) return 0;
  int64_t v[5];
  const char* rest = nullptr;
  // A line that ends after its numbers still succeeds, with rest at the terminator and so an empty
  // text.
  if (!scan_numbers(line, v, 5, &rest)) return 0;
  while (*rest && static_cast<unsigned char>(*rest) < 33) ++rest;
  *host = vorna_control_host_reply{uint32_t(v[0]), int32_t(v[1]), uint32_t(v[2]), uint32_t(v[3]), int32_t(v[4]), rest};
  return 1;
}

size_t vorna_control_encode_error(const vorna_control_error_reply* r, char* out, size_t size) {
  if (!r || !out || size == 0) return 0;
  int n = snprintf(out, size, "%d %d %d %d %d\n", r->scope, r->subject, r->severity, r->line, r->column);
  // The numbers, three newlines and the terminator must fit.
  if (n < 0 || size_t(n) + 4 > size) {
    out[0] = '\0';
    return 0;
  }
  const char* texts[3] = {r->message, r->key, r->file};
  size_t lengths[3], room[3];
  for (int i = 0; i < 3; ++i) lengths[i] = texts[i] ? strlen(texts[i]) : 0;
  // With size 256 and n 12, the three texts share 240 bytes. A text may use less than its room
  // when the cut backs off a split character.
  share_room(lengths, room, 3, size - size_t(n) - 4);
  size_t used = size_t(n);
  for (int i = 0; i < 3; ++i) used = append_line(out, size, used, texts[i], room[i]);
  return used;
}

int vorna_control_decode_error_numbers(const char* line, vorna_control_error_reply* record) {
  if (!line || !record) return 0;
  int64_t v[5];
  if (!scan_numbers(line, v, 5, nullptr)) return 0;
  *record = vorna_control_error_reply{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3]), int32_t(v[4]),
                                      nullptr, nullptr, nullptr};
  return 1;
}
