// ASCII case folding for URL schemes and hosts, which compare without case.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

std::string ascii_lowercase(std::string_view text);

}  // namespace orvane
