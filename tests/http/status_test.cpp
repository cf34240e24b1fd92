/*
 * Checks both status lookups against chosen known and unknown codes, then walks the table to its
 * zero-code end row, checking order, lookup and row count.
 */
#include "http/status.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct reason_case {
  uint32_t code;
  const char* reason;  // null: not in the table
};

TEST(status_test, reasons) {
  const reason_case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {206, "Partial Content"},
      {302, "Moved Temporarily"},
      {304, "Not Modified"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {511, "Network Authentication Required"},
      {0, nullptr},
      {99, nullptr},
      {299, nullptr},
      {306, nullptr},
      {512, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const reason_case& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.reason) {
      EXPECT_STREQ(vorna_status_reason(c.code), c.reason);
      EXPECT_STREQ(vorna_status_reason_text(c.code), c.reason);
    } else {
      // An unknown code is where the two lookups differ: one answers null, the other a fixed text.
      EXPECT_EQ(vorna_status_reason(c.code), nullptr);
      EXPECT_STREQ(vorna_status_reason_text(c.code), "No Reason");
    }
  }
}

// The lookup stops at the first larger code, so every row must be found.
TEST(status_test, the_table_is_sorted_and_every_row_is_found) {
  uint32_t rows = 0;
  for (const vorna_status_entry* row = vorna_status_table; row->code; ++row, ++rows) {
    // The first row has no predecessor, so row[-1] is read from the second on. The strict
    // comparison also rejects duplicate codes.
    if (rows) {
      EXPECT_LT(row[-1].code, row->code);
    }
    EXPECT_STREQ(vorna_status_reason(row->code), row->reason);
  }
  // The end row is not counted; adding a status means raising this number.
  EXPECT_EQ(rows, 60u);
}

}  // namespace
