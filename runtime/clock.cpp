#include "runtime/clock.h"

#include <atomic>

namespace {

constexpr int64_t nanoseconds_per_second = 1000000000;

std::atomic<bool> started{false};
std::atomic<int64_t> start_seconds{0};

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Whole seconds need no finer clock than the coarse one: several reads a
// request then cost next to nothing. Only these readings are compared with
// each other; deadlines for waits keep the fine clock.
int64_t seconds_now() { return vorna_time_coarse_ms() / 1000; }

}  // namespace

// The kernel hands the coarse clock out without reading the hardware
// counter; it moves by its tick, a few milliseconds.
int64_t vorna_time_coarse_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void vorna_time_init() {
  bool expected = false;
  if (started.compare_exchange_strong(expected, true)) start_seconds.store(seconds_now());
}

int64_t vorna_time_elapsed_ms() { return seconds_now() * 1000 - start_seconds.load() * 1000; }

uint32_t vorna_time_elapsed_s() { return uint32_t(seconds_now() - start_seconds.load()); }

timespec vorna_time_deadline(timespec start, uint32_t milliseconds) {
  timespec deadline = start;
  deadline.tv_sec += time_t(milliseconds / 1000);
  deadline.tv_nsec += long(milliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= nanoseconds_per_second) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= nanoseconds_per_second;
  }
  return deadline;
}

timespec vorna_time_deadline_from_now(uint32_t milliseconds) {
  return vorna_time_deadline(monotonic_now(), milliseconds);
}
