// The persistent data: the modules' counters and learned state, kept across
// restarts in "persist.data" in the configuration root. The file is an XML
// document in the configuration format, written by the modules' persist
// routines through a cursor in write direction and read back through one in
// read direction:
//
//   root/server/<section of each server-level module>
//   root/server/host (one per saved host, in the server's host order)
//     id                  the host's configured index
//     <section of each host-level module>
//
// The configured index ties a host element to the host built from the
// configuration; hosts without one (the console's) are not saved.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_conf_cursor;

// How the persistent data reaches the virtual hosts of a server.
struct vorna_persist_hosts {
  // The host at a position of the server's list, lent; null past the end.
  vorna_object* (*host_at)(vorna_object* server, uint32_t position);
  // The host's configured index; 0 or less for a host that is not saved.
  int64_t (*configured_index)(vorna_object* host);
};

// Reads the file once, after the hosts are built, and hands each part to the
// persist routines of the server's and the hosts' modules. A missing file is
// written anew empty and given the owner of the main configuration cursor;
// one that cannot be read back (it does not parse, or is a folder) is first
// moved aside to "persist.data.damaged-<UTC time>" and a warning names it
// (when it cannot be moved, it is left alone and 0 answered). Host elements
// whose id is 0 or matches no host are skipped. 0 when the file could not
// be bound or written, or a module's routine failed (recorded on the cursor
// of the file).
int vorna_persist_load(vorna_object* server, const vorna_persist_hosts* hosts, vorna_conf_cursor* main_cursor);

// Writes everything anew under the server's lock. The new file replaces the
// old one whole, so a save cut short leaves the previous data in place. A
// failed save records the reason and "Cannot save the persistant data" as
// warnings and answers 0.
int vorna_persist_save(vorna_object* server, const vorna_persist_hosts* hosts);
