// Binds a user-defaults key that holds a recorded shortcut to an action:
// the stored shortcut is registered as a system-wide hot key and followed
// as it changes (recording another replaces it, clearing it removes it).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "apps/platform/hot_keys.h"
#include "apps/platform/user_defaults.h"

namespace orvane {

class shortcut_binder {
 public:
  shortcut_binder(hot_keys& system, user_defaults& defaults) : system_(system), defaults_(defaults) {}
  shortcut_binder(const shortcut_binder&) = delete;
  shortcut_binder& operator=(const shortcut_binder&) = delete;
  ~shortcut_binder();

  // Binding a key again replaces its action.
  void bind(const std::string& defaults_key, std::function<void()> action);
  void unbind(const std::string& defaults_key);
  // The value stored under the key changed.
  void stored_shortcut_changed(const std::string& defaults_key);
  // The shortcut registered for the key; nothing when none is.
  std::optional<shortcut> bound_shortcut(const std::string& defaults_key) const;

 private:
  struct binding {
    std::function<void()> action;
    std::optional<shortcut> keys;
    std::optional<hot_key_id> registered;
  };
  void register_stored(const std::string& defaults_key, binding& b);
  void unregister(binding& b);

  hot_keys& system_;
  user_defaults& defaults_;
  std::map<std::string, binding> bindings_;
};

}  // namespace orvane
