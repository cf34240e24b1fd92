// Access to the user's calendar events and reminders, which the system
// grants after asking the user.
#pragma once

#include <functional>

namespace orvane {

class calendar {
 public:
  virtual ~calendar() = default;
  // Asks for full access to events and to reminders at once; each routine
  // runs when its request completed. False, with nothing asked, where the
  // system offers no such access.
  virtual bool request_full_access(std::function<void()> events_done, std::function<void()> reminders_done) = 0;
};

}  // namespace orvane
