/*
 * Runs vorna_http_parse_chunk_size over good and bad chunk size lines and checks its answer
 * together with the size or the error code.
 */
#include "http/chunk_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/error.h"

namespace {

struct size_case {
  const char* line;
  uint64_t size;
  uint32_t error;  // 0: the line parses
};

TEST(chunk_size_line, strict_hexadecimal) {
  // Sixteen digits f just fit into 64 bits; one digit more gives ERANGE, not EINVAL.
  const std::vector<size_case> cases = {
      {"5", 5, 0},
      {"00FF", 255, 0},
      {"a;name=value", 10, 0},
      {"0", 0, 0},
      {"0;", 0, 0},
      {"ffffffffffffffff", UINT64_MAX, 0},
      {"", 0, EINVAL},
      {" 5", 0, EINVAL},
      {"+5", 0, EINVAL},
      {"5 ", 0, EINVAL},
      {"5 ;x", 0, EINVAL},
      {"0x5", 0, EINVAL},
      {"g", 0, EINVAL},
      {"-1", 0, EINVAL},
      {"10000000000000000", 0, ERANGE},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.line);
    // No case expects 7, so a parse that succeeds without storing a size is noticed.
    uint64_t size = 7;
    int parsed = vorna_http_parse_chunk_size(c.line, uint32_t(std::strlen(c.line)), &size);
    EXPECT_EQ(parsed, c.error ? 0 : 1);
    if (c.error) {
      EXPECT_EQ(vorna_error_get(), c.error);
    } else {
      EXPECT_EQ(size, c.size);
    }
  }
}

}  // namespace
