/*
 * Keeps one binding per defaults key and ties it to a system hot key. Binding a key and a change
 * of its stored shortcut take the same path: the old hot key is released, then the stored text is
 * read and registered anew. The hot key's routine looks its binding up by name when pressed, so a
 * key unbound meanwhile does nothing.
 */
#include "apps/platform/shortcut_binder.h"

namespace orvane {

shortcut_binder::~shortcut_binder() {
  for (auto& [key, b] : bindings_) unregister(b);
}

void shortcut_binder::bind(const std::string& defaults_key, std::function<void()> action) {
  binding& b = bindings_[defaults_key];
  // Does nothing for a key just added; for one bound before, it must come before registering,
  // which overwrites the id needed to release the old hot key.
  unregister(b);
  b.action = std::move(action);
  register_stored(defaults_key, b);
}

void shortcut_binder::unbind(const std::string& defaults_key) {
  auto found = bindings_.find(defaults_key);
  if (found == bindings_.end()) return;
  unregister(found->second);
  bindings_.erase(found);
}

void shortcut_binder::stored_shortcut_changed(const std::string& defaults_key) {
  auto found = bindings_.find(defaults_key);
  if (found == bindings_.end()) return;
  unregister(found->second);
  register_stored(defaults_key, found->second);
}

std::optional<shortcut> shortcut_binder::bound_shortcut(const std::string& defaults_key) const {
  auto found = bindings_.find(defaults_key);
  if (found == bindings_.end() || !found->second.registered) return std::nullopt;
  return found->second.keys;
}

// The action is reached through the binding, so rebinding the key while a
// press is on its way runs the new action.
void shortcut_binder::register_stored(const std::string& defaults_key, binding& b) {
  b.keys = unarchived_shortcut(defaults_.string_for_key(defaults_key));
  // The binding stays with its action, so a shortcut stored later can still be registered.
  if (!b.keys) return;
  b.registered = system_.register_hot_key(*b.keys, [this, defaults_key] {
    auto found = bindings_.find(defaults_key);
    if (found == bindings_.end() || !found->second.action) return;
    std::function<void()> action = found->second.action;  // the action may rebind the key
    action();
  });
}

void shortcut_binder::unregister(binding& b) {
  if (b.registered) system_.unregister_hot_key(*b.registered);
  b.registered.reset();
}

}  // namespace orvane
