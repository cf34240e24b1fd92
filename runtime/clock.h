// The process clock every time-out and period of the server is measured
// against. It counts whole seconds of a monotonic clock, so setting the
// system's date neither cuts nor stretches a running time-out.
#pragma once

#include <time.h>

#include <cstdint>

// Starts the clock; only the first call counts.
void vorna_time_init();
// Milliseconds since the start, in steps of 1000.
int64_t vorna_time_elapsed_ms();
// Whole seconds since the start.
uint32_t vorna_time_elapsed_s();
// Milliseconds of the monotonic clock in steps of the kernel's tick (a few
// milliseconds), read without a hardware counter: for telling a moment ago
// from several ticks ago on a hot path. Not counted from the start.
int64_t vorna_time_coarse_ms();

// The absolute time `milliseconds` after `start`, for deadline waits on the
// monotonic clock (condition variables made with vorna_llevent_init, sleeps).
timespec vorna_time_deadline(timespec start, uint32_t milliseconds);
// The same, from now on the monotonic clock.
timespec vorna_time_deadline_from_now(uint32_t milliseconds);
