#include "apps/helper/notification_center.h"

#include <vector>

namespace orvane {

observer_token notification_center::add_observer(const std::string& name,
                                                 std::function<void(const notification&)> observer) {
  observer_token token = next_++;
  observers_[token] = {name, std::move(observer)};
  return token;
}

void notification_center::remove_observer(observer_token token) { observers_.erase(token); }

// An observer may stop observing, or make others start, while it hears;
// each hears only if it still observes when its turn comes.
void notification_center::post(const std::string& name, std::optional<user_info> info) {
  notification posted{name, std::move(info)};
  std::vector<observer_token> tokens;
  for (const auto& [token, o] : observers_)
    if (o.name == name) tokens.push_back(token);
  for (observer_token token : tokens) {
    auto found = observers_.find(token);
    if (found == observers_.end()) continue;
    std::function<void(const notification&)> heard = found->second.heard;
    heard(posted);
  }
}

}  // namespace orvane
