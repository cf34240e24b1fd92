// Work that must not hold up the main thread (copying dropped files,
// writing a downloaded file). A routine that has something to tell the
// main thread posts it there (timers::post).
#pragma once

#include <functional>

namespace orvane {

class background_work {
 public:
  virtual ~background_work() = default;
  // Runs the routine on a thread of its own, at low priority when asked.
  virtual void run(std::function<void()> routine, bool low_priority = false) = 0;
};

}  // namespace orvane
