/*
 * Checks the text protocol of the control channel: reading and writing lines on a descriptor,
 * matching command names, and encoding and decoding the STATUS, HOST and GETERROR replies. The
 * tests are mostly tables of input and exact expected bytes, because both ends depend on the same
 * spaces and newlines. Encoders end a reply with a newline, while decoders take a line without it,
 * so the round trips cut it off in between. Texts from outside have their line breaks turned into
 * spaces, which keeps the number of reply lines fixed.
 */
#include "control/ctlproto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- framing ----

// The bytes a pipe holds, read back line by line with the given buffer.
std::vector<std::string> read_lines(const std::string& bytes, size_t size) {
  // All bytes are written before the first read on the same thread, so the input must fit in the
  // pipe's own buffer or the write would block. Closing the write end afterwards is what lets the
  // reader see the end of input and the loop stop.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_TRUE(vorna_control_write_all(fds[1], bytes.data(), bytes.size()));
  close(fds[1]);
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  while (vorna_control_read_line(fds[0], buffer.data(), size)) lines.emplace_back(buffer.data());
  close(fds[0]);
  return lines;
}

// The size counts the terminating zero: with 5, "ABCDEFGH" yields "ABCD". A bare newline is an
// empty line, not the end of input, and a carriage return is kept as part of the line.
TEST(ControlFraming, LinesAreCutAtTheBufferAndAnUnfinishedLineIsDropped) {
  struct row {
    const char* bytes;
    size_t size;
    std::vector<std::string> lines;
  } rows[] = {
      {"STATUS\nHALT\n", 256, {"STATUS", "HALT"}},
      {"", 256, {}},
      {"\n\n", 256, {"", ""}},
      // The rest of a long line is dropped up to its newline, not taken as
      // the next command.
      {"ABCDEFGH\nXY\n", 5, {"ABCD", "XY"}},
      {"STATUS\nHAL", 256, {"STATUS"}},
      {"A\r\n", 256, {"A\r"}},
  };
  for (const row& r : rows) EXPECT_EQ(read_lines(r.bytes, r.size), r.lines) << r.bytes;
}

TEST(ControlFraming, ReadingStopsAtTheNewlineAndLeavesTheRest) {
  // The reader must not take bytes beyond the newline, since they would be lost to whoever reads
  // the descriptor next. Of the 7 bytes written, "ONE\n" uses 4 and exactly 3 remain. The write
  // end stays open, so the line must be returned without waiting for the end of input.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(vorna_control_write_all(fds[1], "ONE\nTWO", 7));
  char buffer[16];
  ASSERT_TRUE(vorna_control_read_line(fds[0], buffer, sizeof buffer));
  // Zeroed and larger than the 3 bytes expected, so what is read ends as a string.
  char rest[8] = {};
  EXPECT_EQ(read(fds[0], rest, sizeof rest), 3);
  EXPECT_STREQ(rest, "TWO");
  close(fds[0]);
  close(fds[1]);
}

// Two limits apply: length bounds the bytes taken from the source, which may also end earlier at
// its zero, and size bounds the output including its terminator. Size 4 thus gives "abc". Each
// carriage return or newline becomes one space, so "\r\n" leaves two. A null text gives an empty
// string.
TEST(ControlFraming, LineSafeCopies) {
  struct row {
    const char* text;
    size_t length;
    size_t size;
    const char* expected;
  } rows[] = {
      {"plain", 100, 64, "plain"},
      {"two\r\nlines\n", 100, 64, "two  lines "},
      {"abcdef", 3, 64, "abc"},
      {"abcdef", 100, 4, "abc"},
      // "é" is two bytes: a cut between them keeps neither.
      {"ab\xC3\xA9", 3, 64, "ab"},
      {"ab\xC3\xA9", 4, 64, "ab\xC3\xA9"},
      {"\xE2\x82\xAC", 2, 64, ""},
      {nullptr, 10, 64, ""},
  };
  for (const row& r : rows) {
    char out[64];
    size_t n = vorna_control_copy_line_safe(out, r.size, r.text, r.length);
    EXPECT_STREQ(out, r.expected) << (r.text ? r.text : "null");
    // The result counts the bytes written without the terminator.
    EXPECT_EQ(n, strlen(r.expected));
  }
}

// ---- commands ----

TEST(ControlCommands, MatchNamesExactlyOrAsPrefixes) {
  // The argument is the rest of the line after the name and its space, passed on unsplit, as in
  // "8000 8010 8005". STARTC is a second spelling that gives the same id as START.
  struct row {
    const char* line;
    vorna_control_command_id id;
    const char* argument;
  } rows[] = {
      {"STATUS", VORNA_CONTROL_STATUS, ""},
      {"START", VORNA_CONTROL_START, ""},
      {"STARTC", VORNA_CONTROL_START, ""},
      {"HALT", VORNA_CONTROL_HALT, ""},
      {"VERSION", VORNA_CONTROL_VERSION, ""},
      {"LONGVERSION", VORNA_CONTROL_LONGVERSION, ""},
      {"YEAR", VORNA_CONTROL_YEAR, ""},
      {"UPDATEURL", VORNA_CONTROL_UPDATEURL, ""},
      {"HOST 3", VORNA_CONTROL_HOST, "3"},
      {"HCONFINDEX 1", VORNA_CONTROL_HCONFINDEX, "1"},
      {"HSTART 2", VORNA_CONTROL_HSTART, "2"},
      {"HSTOP 2", VORNA_CONTROL_HSTOP, "2"},
      {"GETERROR 0", VORNA_CONTROL_GETERROR, "0"},
      {"FREEPORT 8000 8010 8005", VORNA_CONTROL_FREEPORT, "8000 8010 8005"},
      {"CONSOLEPORT 9000", VORNA_CONTROL_CONSOLEPORT, "9000"},
      {"HOST ", VORNA_CONTROL_HOST, ""},
      // Exact names take nothing after them; prefixed ones need their space.
      {"STATUS ", VORNA_CONTROL_UNKNOWN, ""},
      {"HALT now", VORNA_CONTROL_UNKNOWN, ""},
      {"HOST", VORNA_CONTROL_UNKNOWN, ""},
      {"HOST1", VORNA_CONTROL_UNKNOWN, ""},
      {"status", VORNA_CONTROL_UNKNOWN, ""},
      {" STATUS", VORNA_CONTROL_UNKNOWN, ""},
      {"", VORNA_CONTROL_UNKNOWN, ""},
  };
  for (const row& r : rows) {
    // Starting from null proves that the matcher sets the argument even for an unknown command,
    // where it must be an empty string.
    const char* argument = nullptr;
    EXPECT_EQ(vorna_control_match(r.line, &argument), r.id) << '"' << r.line << '"';
    EXPECT_STREQ(argument, r.argument) << '"' << r.line << '"';
  }
}

// ---- STATUS ----

TEST(ControlStatus, EncodesAndDecodesTheEightFieldsAndTheText) {
  // The space after the eighth number is written even when the message is empty, hence the " \n"
  // ending of the first row. The value 4294967295 checks that the full unsigned 32-bit range
  // survives.
  struct row {
    vorna_control_status status;
    const char* message;
    const char* line;
  } rows[] = {
      {{830419122, 1, 0, 0, 0, 0, 1, 0}, "", "830419122 1 0 0 0 0 1 0 \n"},
      {{4, 0, 0, 1, 9999, 1, 4294967295u, 1}, "watch out", "4 0 0 1 9999 1 4294967295 1 watch out\n"},
      {{2, 0, 0, 0, 8080, 0, 7, 0}, "two\nlines", "2 0 0 0 8080 0 7 0 two lines\n"},
  };
  for (const row& r : rows) {
    char line[256];
    size_t n = vorna_control_encode_status(&r.status, r.message, line, sizeof line);
    EXPECT_STREQ(line, r.line);
    EXPECT_EQ(n, strlen(r.line));

    line[n - 1] = '\0';  // the master reads lines without their newline
    vorna_control_status back{};
    const char* message = nullptr;
    ASSERT_TRUE(vorna_control_decode_status(line, &back, &message));
    // Compares the structs byte by byte, so a new field is covered without an edit here, but any
    // padding it brought in would be compared too.
    EXPECT_EQ(memcmp(&back, &r.status, sizeof back), 0) << r.line;
    // The newline in the message was encoded as a space, so that row does not come back as it went
    // in.
    EXPECT_EQ(strchr(r.message, '\n') ? std::string("two lines") : std::string(r.message), message);
  }
}

// With a 256-byte buffer the terminator takes one byte and the newline another, which leaves 254
// for the numbers and the message. The first newline found must also be the last byte, or the
// reader would see two lines.
TEST(ControlStatus, ALongMessageIsShortenedButTheLineEndsWithItsNewline) {
  vorna_control_status status{1, 0, 0, 0, 0, 0, 1, 0};
  std::string message(2000, 'm');
  char line[256];
  size_t n = vorna_control_encode_status(&status, message.c_str(), line, sizeof line);
  EXPECT_EQ(n, sizeof line - 1);
  EXPECT_EQ(line[n - 1], '\n');
  EXPECT_EQ(strchr(line, '\n'), line + n - 1);
}

// Eight numbers are required; the space and the message after them are optional. A failed decode
// still sets the message to an empty string. The oversized first number is accepted as a number,
// and no particular stored value is expected.
TEST(ControlStatus, DecodingBadLines) {
  struct row {
    const char* line;
    int ok;
    const char* message;
  } rows[] = {
      {"1 2 3 4 5 6 7 8", 1, ""},
      {"1 2 3 4 5 6 7 8 ", 1, ""},
      {"1 2 3 4 5 6 7 8 a b", 1, "a b"},
      {"1 2 3 4 5 6 7", 0, ""},
      {"Unknown Command", 0, ""},
      {"", 0, ""},
      {"99999999999999999999 0 0 0 0 0 0 0", 1, ""},
  };
  for (const row& r : rows) {
    vorna_control_status status{};
    const char* message = nullptr;
    EXPECT_EQ(vorna_control_decode_status(r.line, &status, &message), r.ok) << r.line;
    EXPECT_STREQ(message, r.message) << r.line;
  }
}

// ---- HOST ----

TEST(ControlHost, EncodesAndDecodesHostLines) {
  // The port is signed and can be -1, while the flags use the full unsigned range. An empty text
  // still leaves its separating space before the newline.
  struct row {
    vorna_control_host_reply host;
    const char* line;
  } rows[] = {
      {{0, 80, 3, 0, 0, "www.example.com"}, "0 80 3 0 0 www.example.com\n"},
      {{1, 443, 1, 8, 1, "My site"}, "1 443 1 8 1 My site\n"},
      {{0, -1, 4294967295u, 0, 0, ""}, "0 -1 4294967295 0 0 \n"},
      {{0, 80, 1, 0, 1, "bad\r\nid"}, "0 80 1 0 1 bad  id\n"},
  };
  for (const row& r : rows) {
    char line[256];
    size_t n = vorna_control_encode_host(&r.host, line, sizeof line);
    EXPECT_STREQ(line, r.line);
    line[n - 1] = '\0';
    vorna_control_host_reply back{};
    ASSERT_TRUE(vorna_control_decode_host(line, &back)) << r.line;
    EXPECT_EQ(back.tls, r.host.tls);
    EXPECT_EQ(back.port, r.host.port);
    EXPECT_EQ(back.flags, r.host.flags);
    EXPECT_EQ(back.severity, r.host.severity);
    EXPECT_EQ(back.named, r.host.named);
  }
}

// Spaces and the tab before the text are skipped, but the space inside "name here" stays. Four
// numbers are too few, since a host line needs five.
TEST(ControlHost, DecodingSkipsControlBytesBeforeTheText) {
  vorna_control_host_reply host{};
  ASSERT_TRUE(vorna_control_decode_host("0 80 3 0 0 \t  name here", &host));
  EXPECT_STREQ(host.text, "name here");
  EXPECT_FALSE(vorna_control_decode_host("0 80 3 0", &host));
  EXPECT_FALSE(vorna_control_decode_host("Unknown Command", &host));
}

// ---- GETERROR ----

TEST(ControlError, EncodesFourLines) {
  // A reply is the numbers, the message, the key and the file, one line each. Null texts produce
  // empty lines rather than none, so a client can read exactly four lines without knowing which
  // texts are present.
  struct row {
    vorna_control_error_reply record;
    const char* reply;
  } rows[] = {
      {{-1, -1, -1, 0, 0, nullptr, nullptr, nullptr}, "-1 -1 -1 0 0\n\n\n\n"},
      {{0, 17, 8, 12, 5, "Bad value", "root/server/host@1/port", "/etc/vorna.conf"},
       "0 17 8 12 5\nBad value\nroot/server/host@1/port\n/etc/vorna.conf\n"},
      // A message that spans lines must not become extra reply lines.
      {{0, 0, 16, 0, 0, "line one\nline two\r\n", nullptr, nullptr}, "0 0 16 0 0\nline one line two  \n\n\n"},
  };
  for (const row& r : rows) {
    char reply[256];
    size_t n = vorna_control_encode_error(&r.record, reply, sizeof reply);
    EXPECT_STREQ(reply, r.reply);
    EXPECT_EQ(n, strlen(r.reply));
  }
}

size_t count_of(const char* text, char c) {
  size_t n = 0;
  for (; *text; ++text) n += *text == c;
  return n;
}

// Text after the last newline is not returned, so a count of four means four finished lines.
std::vector<std::string> split_lines(const char* reply) {
  std::vector<std::string> lines;
  std::string current;
  for (const char* p = reply; *p; ++p) {
    if (*p == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  return lines;
}

// The 242 bytes come from 256 less the terminator, the 10 bytes of "0 0 8 3 4\n" and three more
// newlines. In the first row the short texts take 9 and 10, leaving 223. In the second, 242 / 3
// gives 80 each with 2 bytes unused. In the third, "m" takes 1 and the other two get 241 / 2 = 120
// each.
TEST(ControlError, LongTextsShareTheRoomAndStillMakeFourLines) {
  std::string long_message(600, 'm'), long_key(300, 'k'), long_file(400, 'f');
  struct row {
    const char* message;
    const char* key;
    const char* file;
    size_t message_length, key_length, file_length;
  } rows[] = {
      // 242 bytes are left after the numbers line and the newlines: short
      // texts keep their length, the long ones split what is left.
      {long_message.c_str(), "short key", "short file", 223, 9, 10},
      {long_message.c_str(), long_key.c_str(), long_file.c_str(), 80, 80, 80},
      {"m", long_key.c_str(), long_file.c_str(), 1, 120, 120},
  };
  for (const row& r : rows) {
    vorna_control_error_reply record{0, 0, 8, 3, 4, r.message, r.key, r.file};
    char reply[256];
    size_t n = vorna_control_encode_error(&record, reply, sizeof reply);
    EXPECT_LT(n, sizeof reply);
    EXPECT_EQ(count_of(reply, '\n'), 4u);
    EXPECT_EQ(reply[n - 1], '\n');
    std::vector<std::string> lines = split_lines(reply);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "0 0 8 3 4");
    EXPECT_EQ(lines[1].size(), r.message_length);
    EXPECT_EQ(lines[2].size(), r.key_length);
    EXPECT_EQ(lines[3].size(), r.file_length);
  }
}

// Only the first line of the reply is decoded here. Negative numbers are valid, since -1 appears
// in a reply without a record, but fewer than five numbers fail.
TEST(ControlError, DecodesTheNumbersLine) {
  vorna_control_error_reply record{};
  ASSERT_TRUE(vorna_control_decode_error_numbers("0 17 8 12 5", &record));
  EXPECT_EQ(record.scope, 0);
  EXPECT_EQ(record.subject, 17);
  EXPECT_EQ(record.severity, 8);
  EXPECT_EQ(record.line, 12);
  EXPECT_EQ(record.column, 5);
  ASSERT_TRUE(vorna_control_decode_error_numbers("-1 -1 -1 0 0", &record));
  EXPECT_EQ(record.scope, -1);
  EXPECT_FALSE(vorna_control_decode_error_numbers("0 17 8", &record));
}

}  // namespace
