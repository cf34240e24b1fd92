/*
 * Reads the arguments into global settings by a table of options and derives the installation's
 * directories from them and from the program's own location. Parsing comes first:
 * vorna_master_set_paths takes the configuration root, the configuration file and the root switch
 * from the parsed settings, while the root folder is passed in. The results go to the certificate
 * store and the installation record. Settings of type const char* point into argv, which must stay
 * alive.
 */
#include "control/master/cmdline.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acme/certtool.h"
#include "control/install.h"
#include "runtime/path.h"
#include "runtime/string.h"

vorna_master_settings vorna_master_options{};

namespace {

// How an option changes the settings; a row names the option's spellings.
enum class option_kind { stop, restart, slave, daemon, no_detach, interactive, allow_root, root_path, console_port,
                         configuration, configuration_root };

struct option_row {
  // Spellings that a row does not use are null, and find_option skips them.
  const char* names[3];
  option_kind kind;
  bool takes_value;
};

constexpr option_row option_table[] = {
    {{"--stop"}, option_kind::stop, false},
    {{"--restart"}, option_kind::restart, false},
    {{"--slave"}, option_kind::slave, false},
    {{"--daemon", "-d", "--service"}, option_kind::daemon, false},
    {{"--nodetach"}, option_kind::no_detach, false},
    {{"--interactive"}, option_kind::interactive, false},
    {{"--allow-root", "-r"}, option_kind::allow_root, false},
    {{"--root-path"}, option_kind::root_path, true},
    {{"--console-port", "-p"}, option_kind::console_port, true},
    {{"--configuration", "-c"}, option_kind::configuration, true},
    {{"--configuration-root", "-cr"}, option_kind::configuration_root, true},
};

const option_row* find_option(const char* argument) {
  // Only whole arguments match, so "--console-port=80" or "-dr" finds no row. "-h" has none either
  // and ends parsing like an unknown option.
  for (const option_row& row : option_table)
    for (const char* name : row.names)
      if (name && strcmp(name, argument) == 0) return &row;
  return nullptr;
}

int apply_option(const option_row& row, const char* value) {
  vorna_master_settings& s = vorna_master_options;
  switch (row.kind) {
    // --stop and --restart write the same field, so the later one on the command line wins.
    case option_kind::stop: s.signal_mode = VORNA_SIGNAL_MODE_STOP; break;
    case option_kind::restart: s.signal_mode = VORNA_SIGNAL_MODE_RESTART; break;
    case option_kind::slave: s.slave = 1; break;
    case option_kind::daemon: s.daemon = 1; break;
    case option_kind::no_detach: s.no_detach = 1; break;
    case option_kind::interactive: s.interactive = 1; break;
    case option_kind::allow_root: s.allow_root = 1; break;
    case option_kind::root_path: s.root_path = value; break;
    case option_kind::configuration: s.configuration_file = value; break;
    case option_kind::configuration_root: s.configuration_root = value; break;
    case option_kind::console_port: {
      int port = atoi(value);
      // atoi gives 0 for a text that does not start with a number, so this range check refuses it
      // as well.
      if (port < 1 || port > 65535) return 0;
      vorna_console_port_override = uint32_t(port);
      break;
    }
  }
  return 1;
}

std::string directory_of(const char* path) {
  const char* slash = strrchr(path, '/');
  // The slash is kept: "/opt/v/vornaws" gives "/opt/v/", and a bare "vornaws" gives "./".
  return slash ? std::string(path, size_t(slash - path) + 1) : std::string("./");
}

std::string as_directory(std::string path) {
  // An empty path comes out as "/"; a path that already ends in either kind of slash is left
  // alone.
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  return path;
}

std::string absolute(const char* path) {
  vorna::ref<vorna_string> out = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  // When the string cannot be made or the path cannot be resolved, the path is used as given.
  if (!out || !vorna_path_absolute(path, out.get())) return path;
  return std::string(vorna_string_view(out.get()));
}

bool is_folder(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a folder counts; a path that cannot be examined does not.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The resources beside the program, where a build or an installation puts
// them; a program copied or run away from them falls back to the source tree
// it was built from, so that the console still has its style and help.
std::string resources_folder(const std::string& executable_directory) {
  std::string beside = as_directory(absolute((executable_directory + "../Resources").c_str()));
#ifdef VORNA_SOURCE_RESOURCES
  // The console folder inside is the test, not Resources itself. When neither place has it, the
  // path beside the program is still returned.
  if (!is_folder(beside + "console") && is_folder(VORNA_SOURCE_RESOURCES "/console"))
    return as_directory(VORNA_SOURCE_RESOURCES);
#endif
  return beside;
}

}  // namespace

int vorna_master_parse_args(int argc, char** argv) {
  // A failed parse leaves the options read before the bad one in place; this reset keeps them out
  // of a later parse.
  vorna_master_options = vorna_master_settings{};
  vorna_console_port_override = 0;
  vorna_master_options.root_path = directory_of(argc > 0 && argv[0] ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    const option_row* row = find_option(argv[i]);
    if (!row) return 0;
    const char* value = nullptr;
    if (row->takes_value) {
      if (i + 1 >= argc) return 0;
      // The next argument is taken whatever it looks like: "-c --stop" names a configuration file
      // "--stop" and stops nothing.
      value = argv[++i];
    }
    if (!apply_option(*row, value)) return 0;
  }
  return 1;
}

void vorna_master_usage(const char* argv0) {
  fprintf(stderr,
          "Usage: %s [-d] [-h] [-p console port] [-c configuration file]\n\n -d : Run as a daemon\n -h : Show this "
          "help\n -r : Allow running as root\n -c configuration file : Specify configuration file path\n -p console "
          "port : Console port (overrides the console port specified in the configuration file)\n"
          " --daemon, --service : The same as -d\n"
          " --nodetach : With -d, stay in the foreground and log to the system log\n"
          " --allow-root : The same as -r\n"
          " --configuration file : The same as -c\n"
          " --console-port port : The same as -p\n"
          " --root-path folder : Server root folder (default: the program's folder)\n"
          " --configuration-root folder, -cr folder : Folder of the configuration file and of kcstore/ "
          "(default: the server root folder)\n"
          " --slave : Run the server process alone, without its master\n"
          " --interactive : Restart the server process in this terminal when a signal ends it\n"
          " --stop : Stop the server that the configuration's PID file names\n"
          " --restart : Restart the server that the configuration's PID file names\n\n",
          argv0 ? argv0 : "vornaws");
}

void vorna_master_set_paths(const char* argv0, const char* root_path) {
  std::string executable = absolute(argv0 ? argv0 : "");
  std::string executable_directory = directory_of(executable.c_str());
  std::string resources = resources_folder(executable_directory);
  std::string root = as_directory(absolute(root_path ? root_path : "./"));
  const char* configuration_root = vorna_master_options.configuration_root;
  // Without its own setting the configuration root equals the root. With "/etc/v" it becomes
  // "/etc/v/", and the keys lie in "/etc/v/kcstore/".
  std::string conf_root = configuration_root ? as_directory(absolute(configuration_root)) : root;
  std::string keystore = conf_root + "kcstore/";
  vorna_cert_set_store_path(keystore.c_str());
  vorna_install_set_program(executable.c_str(), executable_directory.c_str(), resources.c_str(), keystore.c_str());
  vorna_install_set_root(root.c_str());
  vorna_install_set_configuration_root(conf_root.c_str());
  // Passed on as given, with null kept, so that readers can tell that no file was named.
  vorna_install_set_configuration_file(vorna_master_options.configuration_file);
  vorna_install_set_allow_root(vorna_master_options.allow_root != 0);
}
