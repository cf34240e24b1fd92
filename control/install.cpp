/*
 * Keeps the installation's paths and its root switch in one record that setters fill and getters
 * read back. A returned pointer refers to the record's own string, so a later setter of that value
 * can invalidate it. Nothing here locks, so the setters have to finish before other threads read.
 */
#include "control/install.h"

#include <string>

namespace {

struct install_paths {
  std::string root;
  std::string configuration_root;
  std::string configuration_file;
  bool has_configuration_file = false;
  std::string executable;
  std::string executable_directory;
  std::string resources;
  std::string keystore;
  bool allow_root = false;
};

// Built on the first call, so it can be used from start-up code whatever the order of
// initialization.
install_paths& paths() {
  static install_paths instance;
  return instance;
}

std::string as_directory(const char* text) {
  std::string directory = text ? text : "";
  // Empty stays empty rather than becoming "/", which keeps an unset directory recognizable.
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  return directory;
}

}  // namespace

void vorna_install_set_root(const char* directory) { paths().root = as_directory(directory); }

void vorna_install_set_configuration_root(const char* directory) {
  paths().configuration_root = as_directory(directory);
}

void vorna_install_set_configuration_file(const char* name) {
  // The flag tells a null name from an empty one, which the string alone cannot.
  paths().has_configuration_file = name != nullptr;
  paths().configuration_file = name ? name : "";
}

const char* vorna_install_root() { return paths().root.c_str(); }

const char* vorna_install_configuration_root() {
  const install_paths& p = paths();
  // The fallback is chosen on each read, so the two roots can be set in either order.
  return p.configuration_root.empty() ? p.root.c_str() : p.configuration_root.c_str();
}

const char* vorna_install_configuration_file() {
  return paths().has_configuration_file ? paths().configuration_file.c_str() : nullptr;
}

void vorna_install_set_program(const char* executable, const char* executable_directory, const char* resources,
                               const char* keystore) {
  install_paths& p = paths();
  p.executable = executable ? executable : "";
  p.executable_directory = as_directory(executable_directory);
  p.resources = as_directory(resources);
  p.keystore = as_directory(keystore);
}

const char* vorna_install_executable_path() { return paths().executable.c_str(); }
const char* vorna_install_executable_directory() { return paths().executable_directory.c_str(); }
const char* vorna_install_resources_path() { return paths().resources.c_str(); }
const char* vorna_install_keystore_path() { return paths().keystore.c_str(); }

void vorna_install_set_allow_root(bool allowed) { paths().allow_root = allowed; }
bool vorna_install_allow_root() { return paths().allow_root; }
