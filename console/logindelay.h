// Failed console logins slow the address they come from: after a few
// free tries every further failure closes the address's window for
// twice as long as the last one, up to a minute. While the window is
// closed credentials are not checked at all, so a password can only be
// guessed at the pace the windows allow; nothing waits on a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/ipaddr.h"

namespace vorna::console {

class login_delay {
 public:
  using clock = std::chrono::steady_clock;

  static constexpr uint32_t free_failures = 3;
  static constexpr int64_t longest_wait_seconds = 64;
  // An address that has not failed for this long starts afresh.
  static constexpr int64_t forget_after_seconds = 15 * 60;
  // Most addresses remembered at once; the one that failed longest ago
  // makes room.
  static constexpr size_t max_addresses = 4096;

  // Whole seconds, rounded up, until the address may try again; 0 now.
  int64_t wait_seconds(const vorna_ipaddr_value& address, clock::time_point now);
  void record_failure(const vorna_ipaddr_value& address, clock::time_point now);
  void record_success(const vorna_ipaddr_value& address);

 private:
  struct entry {
    vorna_ipaddr_value address;
    uint32_t failures;
    clock::time_point last_failure;
    clock::time_point open_at;
  };
  entry* find(const vorna_ipaddr_value& address, clock::time_point now);

  std::mutex lock_;
  std::vector<entry> entries_;
};

// The console's record, for the whole process.
login_delay& console_login_delay();

}  // namespace vorna::console
