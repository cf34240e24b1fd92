// File URLs for local pages and the paths they name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// "file://" and the absolute path, every byte outside the URL's unreserved
// characters and "/" percent-encoded.
std::string file_url_for_path(std::string_view path);

// The path of a "file:" URL (empty or "localhost" host), percent-decoded;
// nothing for another URL or a malformed escape.
std::optional<std::string> path_for_file_url(std::string_view url);

// Every byte outside the URL's unreserved characters percent-encoded,
// "/" included.
std::string percent_encoded(std::string_view text);

// Percent-decodes the text; nothing on a malformed escape.
std::optional<std::string> percent_decoded(std::string_view text);

}  // namespace orvane
