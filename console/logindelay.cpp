/*
 * Keeps one entry per failing address, with its failure count and the time its window opens again,
 * in a vector guarded by one mutex. Each recorded failure moves the window, while a success drops
 * the entry so that counting restarts. The caller supplies the current time, and stale entries are
 * swept out whenever an address is looked up, so no timer is needed.
 */
#include "console/logindelay.h"

#include <algorithm>

namespace vorna::console {

namespace {

std::chrono::seconds window_after(uint32_t failures) {
  if (failures <= login_delay::free_failures) return std::chrono::seconds(0);
  // Failure 4 gives 0 doublings and 1 second, failure 5 gives 2 seconds, and from failure 10 on it
  // stays at 6 doublings, 64 seconds.
  uint32_t doublings = std::min<uint32_t>(failures - login_delay::free_failures - 1, 6);
  return std::chrono::seconds(std::min<int64_t>(int64_t(1) << doublings, login_delay::longest_wait_seconds));
}

}  // namespace

// The caller must hold lock_, and the returned pointer is good only until entries_ changes again.
login_delay::entry* login_delay::find(const vorna_ipaddr_value& address, clock::time_point now) {
  std::erase_if(entries_, [&](const entry& e) {
    return now - e.last_failure > std::chrono::seconds(forget_after_seconds) && now >= e.open_at;
  });
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const entry& e) { return vorna_ipaddr_value_equal(&e.address, &address); });
  return found == entries_.end() ? nullptr : &*found;
}

int64_t login_delay::wait_seconds(const vorna_ipaddr_value& address, clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  entry* known = find(address, now);
  if (!known || now >= known->open_at) return 0;
  auto left = std::chrono::ceil<std::chrono::seconds>(known->open_at - now);
  return std::max<int64_t>(left.count(), 1);
}

void login_delay::record_failure(const vorna_ipaddr_value& address, clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  entry* known = find(address, now);
  if (!known) {
    if (entries_.size() >= max_addresses) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
        return a.last_failure < b.last_failure;
      }));
    }
    // The count starts at 0 because this failure is added below.
    entries_.push_back({address, 0, now, now});
    known = &entries_.back();
  }
  known->failures += known->failures < UINT32_MAX ? 1 : 0;
  known->last_failure = now;
  known->open_at = now + window_after(known->failures);
}

void login_delay::record_success(const vorna_ipaddr_value& address) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(entries_, [&](const entry& e) { return vorna_ipaddr_value_equal(&e.address, &address); });
}

login_delay& console_login_delay() {
  static login_delay record;
  return record;
}

}  // namespace vorna::console
