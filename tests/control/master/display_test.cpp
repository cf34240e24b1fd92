/*
 * Checks the texts made for hosts, configuration errors and the console. Each test is a table: a
 * row holds the input and the exact text expected, and a loop formats the input into a local
 * buffer and compares the two. No server process takes part, so host replies and error records are
 * built by hand. The rows share no state, and a new case is just another row.
 */
#include "control/master/display.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MasterDisplay, HostLines) {
  struct row {
    // The values stand for, in order: TLS, port, state bits, error level, whether the text is a
    // display name, and the text. State 1 alone is a listening problem and 1 | 2 is up; bit 2
    // outranks 16, as the Blog row shows, but without bit 1 the host is stopped.
    vorna_control_host_reply host;
    // Printed as "(#4)" in the rows with port 65535; the other rows leave it out.
    int32_t order;
    const char* line;
  } rows[] = {
      {{0, 80, 3, 0, 0, "www.example.com"}, 0, "-- http://www.example.com is up and running"},
      {{0, 8080, 3, 0, 0, "www.example.com"}, 0, "-- http://www.example.com:8080 is up and running"},
      {{1, 443, 3, 0, 0, "secure.example.com"}, 1, "-- https://secure.example.com is up and running"},
      {{1, 80, 3, 0, 0, "odd.example.com"}, 1, "-- https://odd.example.com:80 is up and running"},
      {{0, 80, 3, 0, 0, ""}, 2, "-- Default host on port 80 is up and running (Local URL http://127.0.0.1)"},
      {{0, 8000, 1, 0, 0, ""}, 2,
       "-- Default host on port 8000 has a listening problem (Local URL http://127.0.0.1:8000)"},
      {{1, 8443, 1 | 4, 0, 0, ""}, 3,
       "-- Default secure host on port 8443 has an unshared SSL/TLS context problem (Local URL "
       "https://127.0.0.1:8443)"},
      {{1, 443, 1 | 16, 0, 1, "Shop"}, 3, "-- Shop secure host on port 443 is waiting for a certificate"},
      {{0, 81, 1 | 2 | 16, 0, 1, "Blog"}, 0, "-- Blog host on port 81 is up and running"},
      {{0, 65535, 0, 0, 0, ""}, 4, "-- Default host (#4) is stopped"},
      {{0, 65535, 0, 8, 1, "Broken"}, 5, "-- Broken host (#5) has errors and is stopped"},
      {{0, 80, 0, 16, 0, "www.example.com"}, 0, "-- http://www.example.com has errors and is stopped"},
      {{0, 80, 2, 4, 0, "www.example.com"}, 0, "-- http://www.example.com is stopped"},
  };
  for (const row& r : rows) {
    char line[512];
    size_t n = vorna_control_host_info(&r.host, r.order, line, sizeof line);
    EXPECT_STREQ(line, r.line);
    // The returned length does not count the terminating null.
    EXPECT_EQ(n, std::string(r.line).size());
  }
}

TEST(MasterDisplay, ConfigurationErrorTexts) {
  struct row {
    const char* message;
    const char* key;
    const char* file;
    const char* text;
  } rows[] = {
      {"Bad port", nullptr, nullptr, "Bad port"},
      {"Bad port", "root/server/host@0/port", nullptr, "Bad port (key: root/server/host@0/port)"},
      {"Bad port", nullptr, "/etc/vorna.conf", "Bad port (file: /etc/vorna.conf - line: 3 - col: 9)"},
      {"Bad port", "root/server/host@0/port", "/etc/vorna.conf",
       "Bad port (key: root/server/host@0/port - file: /etc/vorna.conf - line: 3 - col: 9)"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const row& r : rows) {
    vorna_control_error_reply record{0, 0, 8, 3, 9, r.message, r.key, r.file};
    char text[512];
    vorna_master_conf_error_text(&record, text, sizeof text);
    EXPECT_STREQ(text, r.text);
  }
}

TEST(MasterDisplay, ConsoleLines) {
  struct row {
    // Port 80 without TLS is dropped from the URL, while 443 with TLS is kept, unlike in the host
    // lines. Port 0 means no console.
    int32_t port, tls;
    const char* text;
  } rows[] = {
      {9999, 0, "Console local URL: http://127.0.0.1:9999\n"},
      {9999, 1, "Console local URL: https://127.0.0.1:9999\n"},
      {80, 0, "Console local URL: http://127.0.0.1\n"},
      {443, 1, "Console local URL: https://127.0.0.1:443\n"},
      {0, 0, "The console is not running\n"},
  };
  for (const row& r : rows) {
    char text[256];
    vorna_master_console_text(r.port, r.tls, text, sizeof text);
    EXPECT_STREQ(text, r.text);
  }
}

}  // namespace
