// Runs a script with administrator rights after the system asked the user
// to authenticate. The script's path travels as one argument of a vector;
// no shell ever reads it.
#pragma once

#include <string>

namespace orvane {

struct privileged_result {
  enum class outcome { succeeded, dismissed, failed };
  outcome result = outcome::failed;
  std::string output;  // the script's output, without its final line ends
  std::string error;   // the system's message on failure; empty when it gave none
};

class privileged_runner {
 public:
  virtual ~privileged_runner() = default;
  // Blocks until the script has ended.
  virtual privileged_result run_as_administrator(const std::string& script_path) = 0;
};

}  // namespace orvane
