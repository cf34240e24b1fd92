/*
 * A table of status lines goes row by row through vorna_httpclient_parse_status_line, and the
 * return value is compared with the row's read flag. An accepted line must also yield its two
 * version numbers and its code, while a refused one must leave VORNA_ERROR_SESSION as the error.
 */
#include "gateways/client/httpclient_head.h"

#include <gtest/gtest.h>

#include "runtime/error.h"

namespace {

TEST(httpclient_head, status_lines_are_read_strictly) {
  struct status_case {
    const char* line;
    bool read;
    uint32_t major = 0, minor = 0, code = 0;
  };
  const status_case cases[] = {
      {"HTTP/1.1 200 OK", true, 1, 1, 200},
      {"HTTP/1.0 404", true, 1, 0, 404},
      {"HTTP/1.1 101 Switching Protocols", true, 1, 1, 101},
      {"HTTP/2.0 204  No  Content", true, 2, 0, 204},
      {"HTTP/1.1\t302\tFound", true, 1, 1, 302},
      {"HTTP/1.1 99 Low", false},
      {"HTTP/1.1 1000 High", false},
      {"HTTP/1.1 20x OK", false},
      {"HTTP/1.1", false},
      {"HTTP/1 200 OK", false},
      {"HTTP/1.1x 200 OK", false},
      {"http/1.1 200 OK", false},
      {"ICY 200 OK", false},
      {"", false},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.line);
    // Zeroed anew for each row, so numbers from an earlier line cannot pass for this one's.
    vorna_httpclient_status status{};
    EXPECT_EQ(vorna_httpclient_parse_status_line(c.line, &status), c.read ? 1 : 0);
    if (!c.read) {
      EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_SESSION));
      continue;
    }
    EXPECT_EQ(status.major, c.major);
    EXPECT_EQ(status.minor, c.minor);
    EXPECT_EQ(status.code, c.code);
  }
}

}  // namespace
