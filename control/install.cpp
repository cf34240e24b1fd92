#include "control/install.h"

#include <string>

namespace {

struct install_paths {
  std::string root;
  std::string configuration_root;
  std::string configuration_file;
  bool has_configuration_file = false;
};

install_paths& paths() {
  static install_paths instance;
  return instance;
}

std::string as_directory(const char* text) {
  std::string directory = text ? text : "";
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  return directory;
}

}  // namespace

void vorna_install_set_root(const char* directory) { paths().root = as_directory(directory); }

void vorna_install_set_configuration_root(const char* directory) {
  paths().configuration_root = as_directory(directory);
}

void vorna_install_set_configuration_file(const char* name) {
  paths().has_configuration_file = name != nullptr;
  paths().configuration_file = name ? name : "";
}

const char* vorna_install_root() { return paths().root.c_str(); }

const char* vorna_install_configuration_root() {
  const install_paths& p = paths();
  return p.configuration_root.empty() ? p.root.c_str() : p.configuration_root.c_str();
}

const char* vorna_install_configuration_file() {
  return paths().has_configuration_file ? paths().configuration_file.c_str() : nullptr;
}
