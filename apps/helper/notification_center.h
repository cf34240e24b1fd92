// The helper's default notification centre: views post a named
// notification with optional user information, and every observer of that
// name hears it at once, in the order they began observing.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace orvane {

using user_info = std::map<std::string, std::any>;

struct notification {
  std::string name;
  std::optional<user_info> info;
};

using observer_token = uint64_t;

class notification_center {
 public:
  observer_token add_observer(const std::string& name, std::function<void(const notification&)> observer);
  void remove_observer(observer_token token);
  void post(const std::string& name, std::optional<user_info> info = std::nullopt);

 private:
  struct observer {
    std::string name;
    std::function<void(const notification&)> heard;
  };
  std::map<observer_token, observer> observers_;
  observer_token next_ = 1;
};

}  // namespace orvane
