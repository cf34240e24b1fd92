// The encoding the input script takes its values in, and the trimming of
// what a script prints.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encoded(std::string_view bytes);

// Without white space and line ends at either end.
std::string_view trimmed(std::string_view text);

}  // namespace orvane
