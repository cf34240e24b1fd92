// Handlers installed under tokens, such as event monitors. A handler may
// remove itself or others, or install more, while it runs: each runs only
// if it is still installed when its turn comes.
#pragma once

#include <map>
#include <vector>

namespace orvane {

template <class token, class handler, class event>
void run_installed_handlers(std::map<token, handler>& handlers, const event& e) {
  std::vector<token> tokens;
  for (const auto& [t, h] : handlers) tokens.push_back(t);
  for (const token& t : tokens) {
    auto found = handlers.find(t);
    if (found == handlers.end()) continue;
    handler running = found->second;
    running(e);
  }
}

}  // namespace orvane
