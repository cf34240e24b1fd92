// OrvaneHost: reads the organizer's project list through the output script
// of the desktop shell's bundle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/helper/bash.h"
#include "apps/helper/orvane_location.h"
#include "apps/helper/orvane_project.h"

namespace orvane {

class OrvaneHost {
 public:
  OrvaneHost(program_output& programs, workspace& apps, orvane_lookup lookup, diagnostics say)
      : bash_(programs), apps_(apps), lookup_(std::move(lookup)), say_(std::move(say)) {}

  // What the output script printed, or nothing.
  std::optional<std::string> readProjectsOutput();
  // The projects, possibly none; never fails toward its caller.
  std::vector<OrvaneProject> loadProjects();

 private:
  Bash bash_;
  workspace& apps_;
  orvane_lookup lookup_;
  diagnostics say_;
};

}  // namespace orvane
