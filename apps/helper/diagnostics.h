// Where the helper's diagnostic lines go: standard output on the desktop,
// a list a test reads.
#pragma once

#include <functional>
#include <string>

namespace orvane {

using diagnostics = std::function<void(const std::string& line)>;

}  // namespace orvane
