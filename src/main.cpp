// The entry of vornaws; what the process becomes is decided from its
// command line by the master.
#include "control/master/master.h"

int main(int argc, char** argv) { return vorna_master_run(argc, argv); }
