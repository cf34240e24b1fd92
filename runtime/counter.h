// Counters that many threads raise at once and others read: plain 64-bit
// fields of shared records, touched only through atomic operations.
#pragma once

#include <atomic>
#include <cstdint>

inline void vorna_counter_add(uint64_t& counter, uint64_t amount) {
  std::atomic_ref<uint64_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}
inline uint64_t vorna_counter_load(uint64_t& counter) {
  return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}
inline void vorna_counter_store(uint64_t& counter, uint64_t value) {
  std::atomic_ref<uint64_t>(counter).store(value, std::memory_order_relaxed);
}
