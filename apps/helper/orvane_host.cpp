/*
 * Locates the shell's bundle, runs its output script and parses what it printed, with a run that
 * gave nothing yielding an empty list.
 */
#include "apps/helper/orvane_host.h"

namespace orvane {

std::optional<std::string> OrvaneHost::readProjectsOutput() {
  std::string location = locate_orvane(apps_, lookup_, say_, true);
  return bash_.executeCommand(location + output_script_path, {"plaintext=1", "Type=Containers"});
}

std::vector<OrvaneProject> OrvaneHost::loadProjects() {
  std::optional<std::string> output = readProjectsOutput();
  if (!output) return {};
  return projects_from_json(*output);
}

}  // namespace orvane
