// The entry of vornaws: what the process becomes after its command line is
// read. The signal sender of --stop and --restart, the foreground master,
// the daemon master (both start, watch and restart a server process through
// a controller), the server process itself (--slave), the server process
// driven over the control protocol (--slave --interactive), or a wrapper
// that runs the latter on the user's terminal (--interactive).
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/master/controller.h"

// main() of the program: the process's exit status.
int vorna_master_run(int argc, char** argv);

int vorna_master_run_foreground(char** argv);
int vorna_master_run_daemon(uint32_t no_detach, char** argv);
// Starts the server process and shows its state every second until it has
// ended without being started again. The master's exit status: 0, or
// VORNA_SRVPROC_START_FAILED when the server process could not be started or
// served nothing and had no console (it is then stopped).
int vorna_master_loop(vorna_controller* controller);
int vorna_master_start_server(vorna_controller* controller);
int vorna_master_show_status(vorna_controller* controller);
// Reports the configuration errors from index start on that match the
// scope and subject (-1 matches any). Answers the first index that had no
// record.
int32_t vorna_master_format_conf_error(vorna_controller* controller, int32_t start, int32_t scope, int32_t subject);

// --stop (1) and --restart (0): signals the server process named by the PID
// file of the configuration, when that process is a running vornaws. The
// configuration file is only read. The exit status: 0 once the signal
// went, 1 when nothing was done (and standard error says why).
int vorna_master_signal_instance(int stop);
// 1 when the process runs this program (its executable file has the name
// of this process's own).
int vorna_master_is_instance(int32_t pid);
// The configuration error list, the last-message text and the paths of a
// server process.
void vorna_master_init_server_side(const char* argv0, const char* root_path);

