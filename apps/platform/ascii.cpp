/*
 * Folds only A to Z, whatever the locale; other bytes, UTF-8 sequences included, pass unchanged.
 */
#include "apps/platform/ascii.h"

namespace orvane {

std::string ascii_lowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return result;
}

}  // namespace orvane
