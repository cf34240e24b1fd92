// Running a program for what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane {

class program_output {
 public:
  virtual ~program_output() = default;
  // Starts the program with the arguments as they are (no shell), its
  // standard output to a pipe that is read to its end, standard input and
  // error the application's own; nothing when it could not be started.
  // The bytes come back as printed. The program is not waited for beyond
  // the end of its output, yet never left a zombie.
  virtual std::optional<std::string> read_output(const std::string& path,
                                                 const std::vector<std::string>& arguments) = 0;
};

}  // namespace orvane
