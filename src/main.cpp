// The entry of vornaws. What the process becomes is decided by dispatch()
// from the command line; everything else lives in the libraries.
#include "control/conf_error.h"
#include "control/process/cmdline.h"
#include "control/process/ctlserver.h"
#include "control/process/signals.h"
#include "control/process/srvproc.h"
#include "runtime/startup.h"

namespace {

// The server process without a master: "--slave" alone runs the body on
// the main thread until it stops.
int run_server_process(char** argv) {
  vorna_conferr_list_create();
  vorna_control_clear_message();
  vorna_master_set_paths(argv[0], vorna_master_options.root_path.c_str());
  return vorna_srvproc_main(argv[0]);
}

int dispatch(int argc, char** argv) {
  if (!vorna_runtime_init()) return 1;
  if (!vorna_master_parse_args(argc, argv)) {
    vorna_master_usage(argv[0]);
    return 1;
  }
  if (!vorna_signal_install()) return 1;
  if (vorna_master_options.slave && !vorna_master_options.interactive) return run_server_process(argv);
  // The master and the control loop are not part of this build yet.
  vorna_master_usage(argv[0]);
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return dispatch(argc, argv); }
