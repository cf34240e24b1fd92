// Bash: runs a program and gives back what it printed, and finds a
// script's program through the user's login shell first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/platform/program_output.h"

namespace orvane {

// The login shell that resolves a command.
constexpr const char* login_shell = "/bin/bash";

class Bash {
 public:
  explicit Bash(program_output& programs) : programs_(programs) {}

  // The program started directly, without a shell; its standard output as
  // text, or nothing when it could not be started or printed what is not
  // UTF-8.
  std::optional<std::string> execute(const std::string& launchPath, const std::vector<std::string>& arguments);
  // The command (here always a script's full path) resolved with `which`
  // in a login shell, then run with the arguments. "NAME not found" when
  // the lookup printed what is not UTF-8.
  std::optional<std::string> executeCommand(const std::string& command, const std::vector<std::string>& arguments);

  // The login shell's arguments that look the command up. The command is
  // an argument of its own, never part of the shell's script text.
  static std::vector<std::string> lookup_arguments(const std::string& command);

 private:
  program_output& programs_;
};

}  // namespace orvane
