// Administrator rights through polkit's pkexec: it asks the user to
// authenticate, then runs the script with the script's path as its one
// argument.
#pragma once

#include <string>

#include "apps/platform/privileged_runner.h"
#include "apps/platform/processes.h"

namespace orvane {

class pkexec_runner : public privileged_runner {
 public:
  // The program is pkexec itself unless a test puts a stand-in there.
  explicit pkexec_runner(processes& children, std::string program = "/usr/bin/pkexec")
      : children_(children), program_(std::move(program)) {}

  privileged_result run_as_administrator(const std::string& script_path) override;

 private:
  processes& children_;
  std::string program_;
};

}  // namespace orvane
