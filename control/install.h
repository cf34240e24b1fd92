// Where this installation keeps its files, as the command line decided: the
// root path, the configuration root (the folder of the configuration file
// and of the other data files named relative to it) and the name of the
// configuration file. Set once on the start-up path before any thread
// reads them.
#pragma once

// A directory given without a final "/" gets one. A null text unsets.
void vorna_install_set_root(const char* directory);
void vorna_install_set_configuration_root(const char* directory);
void vorna_install_set_configuration_file(const char* name);

// "" when unset.
const char* vorna_install_root();
// The root when no configuration root was set.
const char* vorna_install_configuration_root();
// Null when no configuration file was named on the command line.
const char* vorna_install_configuration_file();

// The program itself and the folders beside it, each folder with its
// final "/"; "" until set.
void vorna_install_set_program(const char* executable, const char* executable_directory, const char* resources,
                               const char* keystore);
const char* vorna_install_executable_path();
const char* vorna_install_executable_directory();
const char* vorna_install_resources_path();
// The key and certificate store ("kcstore/" of the configuration root).
const char* vorna_install_keystore_path();

// Whether the command line allowed the process to keep root rights.
void vorna_install_set_allow_root(bool allowed);
bool vorna_install_allow_root();
