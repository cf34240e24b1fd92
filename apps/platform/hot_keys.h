// System-wide hot keys: a key combination that reaches the application
// whichever application the user is in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "apps/platform/keys.h"

namespace orvane {

using hot_key_id = uint64_t;

class hot_keys {
 public:
  virtual ~hot_keys() = default;
  // The routine runs on the main thread at each press; nothing when the
  // system would not give the combination to the application.
  virtual std::optional<hot_key_id> register_hot_key(const shortcut& keys, std::function<void()> pressed) = 0;
  virtual void unregister_hot_key(hot_key_id id) = 0;
  // Another application or the system already takes the combination.
  virtual bool used_by_system(const shortcut& keys) = 0;
};

}  // namespace orvane
