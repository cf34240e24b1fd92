// The command line of vornaws and the installation paths derived from it.
// Parsed once on the main thread before anything else runs; read-only
// afterwards.
#pragma once

#include <cstdint>
#include <string>

enum : int32_t {
  VORNA_SIGNAL_MODE_NONE = 0,
  VORNA_SIGNAL_MODE_STOP = 1,     // --stop
  VORNA_SIGNAL_MODE_RESTART = 2,  // --restart
};

struct vorna_master_settings {
  int32_t signal_mode;
  // As given (--root-path) or the directory of argv[0] with its final "/",
  // else "./"; not made absolute.
  std::string root_path;
  uint32_t slave;
  uint32_t daemon;
  uint32_t no_detach;
  uint32_t interactive;
  uint32_t allow_root;
  const char* configuration_file;  // argv text, or null for the default name
  const char* configuration_root;  // argv text, or null for the root
};

extern vorna_master_settings vorna_master_options;
// The console port given with -p / --console-port (1..65535); 0 keeps the
// configured one.
extern uint32_t vorna_console_port_override;

// Clears the settings, then reads the arguments after argv[0]. 0 at the
// first argument that is unknown, lacks its value or has a bad port.
int vorna_master_parse_args(int argc, char** argv);
// The usage text on standard error.
void vorna_master_usage(const char* argv0);

// Derives the installation paths (every directory with a final "/") and the
// root switch from the command line and hands them to the installation
// record (control/install.h), where the server process reads them.
void vorna_master_set_paths(const char* argv0, const char* root_path);
