/*
 * Checks the process clock, which counts from its first start, and the arithmetic that turns a
 * start time and a wait in milliseconds into a deadline.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(clock, counts_whole_seconds_from_the_first_start) {
  vorna_time_init();
  uint32_t before = vorna_time_elapsed_s();
  vorna_time_init();  // a second start must not move the base
  // Retry until both second readings agree, so the millisecond reading in
  // between belongs to the same second.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t first = vorna_time_elapsed_s();
    int64_t ms = vorna_time_elapsed_ms();
    uint32_t second = vorna_time_elapsed_s();
    if (first != second) continue;
    EXPECT_GE(first, before);
    // The millisecond reading moves in whole seconds, so it equals the seconds times 1000 exactly.
    EXPECT_EQ(ms, int64_t(first) * 1000);
    return;
  }
  FAIL() << "the seconds reading never held still";
}

TEST(clock, deadline_carries_nanoseconds_into_seconds) {
  struct deadline_case {
    timespec start;
    uint32_t milliseconds;
    timespec expected;
  };
  // 10.6 s plus 1500 ms gives 11 s and 1100000000 ns, which carries to 12 s and 100000000 ns. The
  // largest wait, 4294967295 ms, splits into 4294967 s and 295 ms without wrapping.
  const deadline_case cases[] = {
      {{10, 600000000}, 1500, {12, 100000000}},
      {{10, 600000000}, 0, {10, 600000000}},
      {{5, 999999999}, 1, {6, 999999}},
      {{7, 0}, 999, {7, 999000000}},
      {{0, 400000000}, 600, {1, 0}},
      {{0, 0}, 0xFFFFFFFFu, {4294967, 295000000}},
  };
  for (const auto& c : cases) {
    timespec got = vorna_time_deadline(c.start, c.milliseconds);
    EXPECT_EQ(got.tv_sec, c.expected.tv_sec) << c.start.tv_sec << "s " << c.start.tv_nsec << "ns + " << c.milliseconds;
    EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec) << c.start.tv_sec << "s " << c.start.tv_nsec << "ns + " << c.milliseconds;
  }
}

}  // namespace
