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
