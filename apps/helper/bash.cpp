/*
 * Runs a program directly and returns its text; a command is first resolved by running `which`
 * through the same execute, and the trimmed path it prints becomes the program of a second run.
 */
#include "apps/helper/bash.h"

#include "apps/helper/text_codecs.h"
#include "apps/platform/utf8.h"

namespace orvane {

std::optional<std::string> Bash::execute(const std::string& launchPath, const std::vector<std::string>& arguments) {
  // A lookup that printed nothing trims to an empty path and stops here, starting no program.
  if (launchPath.size() < 2) return std::nullopt;
  std::optional<std::string> output = programs_.read_output(launchPath, arguments);
  if (!output || !valid_utf8(*output)) return std::nullopt;
  return output;
}

// The login shell gives the lookup the user's own environment.
std::optional<std::string> Bash::executeCommand(const std::string& command, const std::vector<std::string>& arguments) {
  std::optional<std::string> resolved = execute(login_shell, lookup_arguments(command));
  if (!resolved) return command + " not found";
  return execute(std::string(trimmed(*resolved)), arguments);
}

std::vector<std::string> Bash::lookup_arguments(const std::string& command) {
  // After the script, "which" fills $0 and the command fills $1.
  return {"-l", "-c", "which -- \"$1\"", "which", command};
}

}  // namespace orvane
