#include "modules/throttle/throttle.h"

#include <gtest/gtest.h>

#include "modules/module_site.h"
#include "runtime/ipaddr.h"

namespace {

uint32_t fake_slot = 10;
uint32_t read_slot() { return fake_slot; }

class throttle_allocation : public vorna_test::module_site {
 protected:
  void SetUp() override {
    build(vorna_throttle_server_install);
    ASSERT_EQ(vorna_throttle_server_init(server_), 1);
    state_ = vorna_throttle_state_of(server_);
    vorna_throttle_set_clock(read_slot);
    fake_slot = 10;
  }
  void TearDown() override {
    vorna_throttle_set_clock(nullptr);
    module_site::TearDown();
  }

  vorna::ref<vorna_trans> request_from(uint32_t number) {
    auto trans = request(host_);
    vorna_ipaddr_value address{};
    vorna_ipaddr_value_set_ipv4(&address, 10, uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number));
    vorna_trans_set_remote_address(trans.get(), &address);
    return trans;
  }

  vorna_throttle_state* state_ = nullptr;
};

// One second's bytes of the total group are shared out piece by piece; a
// large piece waits while only a small remainder is left, a small one takes
// it.
TEST_F(throttle_allocation, a_second_is_shared_out_and_small_remainders_wait) {
  vorna_throttle_set_limits(server_, 1000, 0, 0);
  auto trans = request(host_);
  struct step {
    uint32_t slot, length, grant;
  } steps[] = {
      {10, 600, 600}, {10, 600, 400}, {10, 100, 0},   {11, 900, 900},
      {11, 4096, 0},  {11, 100, 100}, {12, 4096, 1000}, {12, 50, 0},
  };
  for (const step& s : steps) {
    fake_slot = s.slot;
    EXPECT_EQ(vorna_throttle_allocate(state_, trans.get(), s.length), s.grant) << s.slot << " " << s.length;
  }
}

// A rate below the small remainder still lets a large piece through, a
// second's worth at a time, instead of holding it for ever.
TEST_F(throttle_allocation, a_rate_below_the_small_remainder_still_moves) {
  vorna_throttle_set_limits(server_, 100, 0, 0);
  auto trans = request(host_);
  for (uint32_t slot = 10; slot < 14; ++slot) {
    fake_slot = slot;
    EXPECT_EQ(vorna_throttle_allocate(state_, trans.get(), 4096), 100u) << slot;
    EXPECT_EQ(vorna_throttle_allocate(state_, trans.get(), 4096), 0u) << slot;
  }
}

// Responses draw on the total group together; without any speed limit a
// piece goes whole.
TEST_F(throttle_allocation, responses_share_the_total_and_no_limit_grants_everything) {
  vorna_throttle_set_limits(server_, 1000, 0, 0);
  auto first = request(host_), second = request(host_);
  EXPECT_EQ(vorna_throttle_allocate(state_, first.get(), 700), 700u);
  EXPECT_EQ(vorna_throttle_allocate(state_, second.get(), 700), 300u);
  vorna_throttle_set_limits(server_, 0, 0, 5);
  auto third = request(host_);
  EXPECT_EQ(vorna_throttle_allocate(state_, third.get(), 1u << 20), 1u << 20);
}

// The groups of addresses whose responses are over are not kept for ever:
// once their second has passed they go, while an address that comes back
// within its second still finds what it used.
TEST_F(throttle_allocation, idle_address_groups_are_dropped_after_their_second) {
  vorna_throttle_set_limits(server_, 0, 1000, 0);
  for (uint32_t number = 1; number <= 2000; ++number)
    EXPECT_EQ(vorna_throttle_allocate(state_, request_from(number).get(), 600), 600u);
  EXPECT_EQ(vorna_throttle_allocate(state_, request_from(1).get(), 600), 400u);
  fake_slot = 12;
  EXPECT_EQ(vorna_throttle_allocate(state_, request_from(1).get(), 600), 600u);
  EXPECT_EQ(state_->address_groups.size(), 1u);
}

// A flow whose last grant lies far back (a response paused for a long
// time, the slot clock at its end) gives it back without visiting every
// second in between.
TEST_F(throttle_allocation, a_grant_from_long_ago_is_given_back_at_once) {
  vorna_throttle_set_limits(server_, 1000, 1000, 0);
  auto paused = request_from(1), other = request_from(1);
  EXPECT_EQ(vorna_throttle_allocate(state_, paused.get(), 1000), 1000u);
  EXPECT_EQ(vorna_throttle_allocate(state_, other.get(), 1000), 0u);
  fake_slot = 0xFFFFFFFFu;
  EXPECT_EQ(vorna_throttle_allocate(state_, other.get(), 1000), 1000u);
}

}  // namespace
