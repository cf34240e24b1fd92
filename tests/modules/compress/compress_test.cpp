/*
 * Checks when an Accept-Encoding value allows gzip: x-gzip counts too, a weight of zero such as
 * q=0.000 refuses, one acceptable member is enough, and null or empty text accepts nothing.
 */
#include "modules/compress/compress.h"

#include <gtest/gtest.h>

namespace {

TEST(compress_codings, gzip_is_accepted_unless_its_quality_is_zero) {
  struct row {
    const char* header;
    bool accepted;
  } rows[] = {
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate, gzip;q=0.5", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"gzip;Q=0", false},
      {"gzip;q=0, x-gzip;q=0.1", true},
      {"gzip;level=1;q=0.001", true},
      {"deflate, br", false},
      {"GZIP", false},
      {"", false},
      {nullptr, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(vorna_compress_accepts_gzip(r.header), r.accepted) << (r.header ? r.header : "(none)");
}

}  // namespace
