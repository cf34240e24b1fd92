/*
 * Checks how long an address must wait after failed logins. Each test makes its own login_delay
 * and passes in every moment as an offset from one start time, so windows of a minute and more are
 * covered without sleeping.
 */
#include "console/logindelay.h"

#include <gtest/gtest.h>

namespace {

using vorna::console::login_delay;
using std::chrono::seconds;

vorna_ipaddr_value address_of(const char* text) {
  vorna_ipaddr_value value{};
  vorna_ipaddr_value_parse(&value, text);
  return value;
}

// Each row: a failure at the moment, then the wait the address is told.
TEST(logindelay, failed_logins_close_a_growing_window_per_address) {
  login_delay delay;
  auto start = login_delay::clock::now();
  const vorna_ipaddr_value guesser = address_of("192.0.2.7");
  struct row {
    // Each failure from the fifth on falls just as the previous window ends: 0 + 1 = 1, 1 + 2 = 3,
    // 3 + 4 = 7. Three failures are free, the fourth costs one second, and the wait then doubles
    // up to a ceiling of 64.
    int64_t at;
    int64_t wait;
  } rows[] = {{0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 2}, {3, 4}, {7, 8}, {15, 16}, {31, 32}, {63, 64}, {127, 64}};
  for (const row& r : rows) {
    delay.record_failure(guesser, start + seconds(r.at));
    EXPECT_EQ(delay.wait_seconds(guesser, start + seconds(r.at)), r.wait) << "failure at " << r.at;
  }
  EXPECT_EQ(delay.wait_seconds(guesser, start + seconds(127 + 63)), 1) << "rounded up";
  EXPECT_EQ(delay.wait_seconds(guesser, start + seconds(127 + 64)), 0);
  EXPECT_EQ(delay.wait_seconds(address_of("192.0.2.8"), start + seconds(127)), 0) << "other addresses may try";
  EXPECT_EQ(delay.wait_seconds(address_of("127.0.0.1"), start), 0);
}

TEST(logindelay, loopback_is_slowed_too_and_a_success_or_time_starts_afresh) {
  login_delay delay;
  auto start = login_delay::clock::now();
  const vorna_ipaddr_value local = address_of("127.0.0.1");
  for (int i = 0; i < 5; ++i) delay.record_failure(local, start);
  // The fourth failure gives 1 second and the fifth 2.
  EXPECT_EQ(delay.wait_seconds(local, start), 2);
  delay.record_success(local);
  EXPECT_EQ(delay.wait_seconds(local, start), 0);
  // Four failures bring the address to the edge of a 2 second wait, so the 0 after the next one
  // shows that counting began again.
  for (int i = 0; i < 4; ++i) delay.record_failure(local, start);
  auto later = start + seconds(login_delay::forget_after_seconds + 1);
  delay.record_failure(local, later);
  EXPECT_EQ(delay.wait_seconds(local, later), 0) << "old failures forgotten";
}

TEST(logindelay, a_full_table_forgets_the_oldest_failure) {
  login_delay delay;
  auto start = login_delay::clock::now();
  const vorna_ipaddr_value first = address_of("10.0.0.1");
  // Five failures mean 2 seconds, so one second later 1 would still remain if the entry were kept.
  for (int i = 0; i < 5; ++i) delay.record_failure(first, start);
  for (size_t i = 0; i < login_delay::max_addresses; ++i) {
    vorna_ipaddr_value other = address_of("10.1.0.0");
    // Spreads the index over the last two bytes to keep the addresses distinct: 300 gives
    // 10.1.1.44.
    other.address[2] = uint8_t(i >> 8);
    other.address[3] = uint8_t(i);
    delay.record_failure(other, start + seconds(1));
  }
  EXPECT_EQ(delay.wait_seconds(first, start + seconds(1)), 0);
}

}  // namespace
