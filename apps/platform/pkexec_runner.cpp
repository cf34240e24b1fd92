/*
 * Runs a script through pkexec as a blocking child process and sorts its exit status into
 * succeeded, dismissed or failed, trimming the final line ends from what it printed.
 */
#include "apps/platform/pkexec_runner.h"

namespace orvane {

namespace {

// pkexec's own status when the user dismissed its authentication dialog.
constexpr int dismissed_status = 126;

std::string without_final_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

privileged_result pkexec_runner::run_as_administrator(const std::string& script_path) {
  privileged_result result;
  std::optional<finished_process> finished = children_.run(program_, {script_path});
  if (!finished) {
    result.error = program_ + " could not be started.";
    return result;
  }
  result.output = without_final_line_ends(finished->output);
  if (finished->status == 0) {
    result.result = privileged_result::outcome::succeeded;
  } else if (finished->status == dismissed_status) {
    result.result = privileged_result::outcome::dismissed;
  } else {
    // The outcome keeps its default, failed: a script that exits with 3 after printing "no disk\n"
    // to standard error gives the error "no disk".
    result.error = without_final_line_ends(finished->error_output);
  }
  return result;
}

}  // namespace orvane
