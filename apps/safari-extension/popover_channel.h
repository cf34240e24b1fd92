// The way from the extension's host to the popover. Browsers start the
// host anew for every message and end it once it has answered, so the
// popover window lives in a process of its own, one per user session: it
// holds a lock file for its whole life and listens on a Unix socket beside
// it, in the user's runtime folder; the lock file holds its PID. The host hands it the page info in the
// native-messaging framing and waits for its "ok".
#pragma once

#include <functional>
#include <string>

#include "apps/safari-extension/native_messaging.h"

namespace orvane {

struct popover_address {
  std::string socket_path;
  std::string lock_path;
};

popover_address popover_address_in(const std::string& runtime_folder);

// Whether the popover process took the page info; the error says why not.
bool hand_to_popover(const popover_address& address, const page_info& page, std::string& error);

// The listening end, in the popover process.
class popover_listener {
 public:
  popover_listener() = default;
  ~popover_listener();
  popover_listener(const popover_listener&) = delete;
  popover_listener& operator=(const popover_listener&) = delete;

  // Takes the lock and listens; false (with the reason) when another
  // popover process holds the lock or the socket cannot be made.
  bool open(const popover_address& address, std::string& error);
  int fd() const { return socket_; }
  // Takes one connection waiting on the socket and answers it; the page
  // info goes to the routine when the message held one.
  void answer_one(const std::function<void(const page_info&)>& received,
                  const std::function<void(const std::string&)>& log) const;

 private:
  int lock_ = -1;
  int socket_ = -1;
  std::string socket_path_;
};

}  // namespace orvane
