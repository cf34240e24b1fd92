// Child processes of a real desktop, started with fork and exec. A
// launched program is handed to the system at once (it runs as a
// grandchild that init collects), so the application neither waits for it
// nor leaves it a zombie, and it outlives the application when it must (the
// stop script runs on after the shell has ended).
#pragma once

#include <vector>

#include "apps/platform/processes.h"
#include "apps/platform/program_output.h"

namespace orvane {

class posix_processes : public processes, public program_output {
 public:
  posix_processes() = default;
  posix_processes(const posix_processes&) = delete;
  posix_processes& operator=(const posix_processes&) = delete;

  bool launch(const std::string& path, const std::vector<std::string>& arguments, child_output output) override;
  std::optional<finished_process> run(const std::string& path, const std::vector<std::string>& arguments) override;
  // Handed to the system like a launched program, so that its end is never
  // waited for.
  std::optional<std::string> read_output(const std::string& path, const std::vector<std::string>& arguments) override;

 private:
  // Starts the program as a grandchild that init collects, its standard
  // output to a new pipe when `output_read_end` is given; the pipe's read
  // end comes back there.
  bool start_detached(const std::string& path, const std::vector<std::string>& arguments, int* output_read_end);
};

}  // namespace orvane
