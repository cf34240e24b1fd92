// Child processes of a real desktop, started with fork and exec. A
// launched program is handed to the system at once (it runs as a
// grandchild that init collects), so the application neither waits for it
// nor leaves it a zombie, and it outlives the application when it must (the
// stop script runs on after the shell has ended).
#pragma once

#include <vector>

#include "apps/platform/processes.h"

namespace orvane {

class posix_processes : public processes {
 public:
  posix_processes() = default;
  posix_processes(const posix_processes&) = delete;
  posix_processes& operator=(const posix_processes&) = delete;
  ~posix_processes() override;

  bool launch(const std::string& path, const std::vector<std::string>& arguments, child_output output) override;
  std::optional<finished_process> run(const std::string& path, const std::vector<std::string>& arguments) override;

 private:
  // Read ends of the pipes nobody reads, kept open so that the children
  // writing to them are not ended by SIGPIPE.
  std::vector<int> unread_pipes_;
};

}  // namespace orvane
