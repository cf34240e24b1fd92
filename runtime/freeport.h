// The search for a TCP port nobody listens on yet, for the console's port
// when the configuration is first written and for the port chooser.
#pragma once

#include <cstdint>

// Tries first..last (never the excluded port, never port 0) for a port that
// a new socket can bind on 0.0.0.0 and listen on, starting at *port (raised
// to first, and wrapped to first when above last) and going round the range
// once. 1 with the port stored, or 0 with EADDRINUSE when every port was
// tried (EINVAL for a null port).
int vorna_socket_find_free_port(uint16_t first, uint16_t last, uint16_t excluded, uint16_t* port);
