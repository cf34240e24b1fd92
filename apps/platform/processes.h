// Child processes started with an argument vector, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane {

enum class child_output {
  inherit,          // the child writes where the application writes
  pipe_discarded,   // a new pipe, read to its end and thrown away
};

struct finished_process {
  int status = -1;  // exit status, -1 when a signal ended it
  std::string output;
  std::string error_output;
};

class processes {
 public:
  virtual ~processes() = default;
  // Starts the program and leaves it to run on its own; whether it could
  // be started.
  virtual bool launch(const std::string& path, const std::vector<std::string>& arguments,
                      child_output output = child_output::inherit) = 0;
  // Runs the program to its end, blocking, and gives what it wrote;
  // nothing when it could not be started.
  virtual std::optional<finished_process> run(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

}  // namespace orvane
