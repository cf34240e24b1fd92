// Work run later on the main thread.
#pragma once

#include <cstdint>
#include <functional>

namespace orvane {

using timer_id = uint64_t;

class timers {
 public:
  virtual ~timers() = default;
  // Runs the routine once after the delay; the id cancels it before then.
  virtual timer_id schedule(uint32_t delay_ms, std::function<void()> routine) = 0;
  virtual void cancel(timer_id id) = 0;
  // Runs the routine soon on the main thread; callable from any thread.
  virtual void post(std::function<void()> routine) = 0;
};

}  // namespace orvane
