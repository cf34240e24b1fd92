// Start-up and shut-down of the runtime, once per process and before
// anything else: the "C" locale, the process clock, the socket layer's
// wake-up signal, a seeded random generator, the main thread's context and
// the child-process registry.
#pragma once

#include <cstdint>

struct vorna_datetime_record;

// 1 when the runtime is ready; 0 when the wake-up signal's handler or the
// main thread's context could not be set up.
int vorna_runtime_init();
void vorna_runtime_exit();

// The random generator's seed for a UTC time: (minute + 1) x (second + 1) x
// day of the year, in 32 bits.
uint32_t vorna_runtime_seed(const vorna_datetime_record* now);
