// OrvaneShell: submits a new entry through the input script of the desktop
// shell's bundle. The caller learns nothing of success or failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/helper/bash.h"
#include "apps/helper/orvane_location.h"

namespace orvane {

class OrvaneShell : public Bash {
 public:
  OrvaneShell(program_output& programs, workspace& apps, orvane_lookup lookup, diagnostics say)
      : Bash(programs), apps_(apps), lookup_(std::move(lookup)), say_(std::move(say)) {}

  void executeOrvaneInput(const std::string& title, const std::optional<std::string>& description,
                          const std::optional<std::string>& dueDate, const std::optional<std::string>& path,
                          const std::string& target);

  // The script's arguments: KEY="BASE64" for Type (always "Task"), Title,
  // then Desc, DueDate and Path when given, then target (also when empty).
  // The quotes are part of each argument: no shell reads them.
  static std::vector<std::string> input_arguments(const std::string& title,
                                                  const std::optional<std::string>& description,
                                                  const std::optional<std::string>& dueDate,
                                                  const std::optional<std::string>& path, const std::string& target);

 private:
  workspace& apps_;
  orvane_lookup lookup_;
  diagnostics say_;
};

}  // namespace orvane
