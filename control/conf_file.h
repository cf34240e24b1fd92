// The configuration file's life cycle: reading it (or converting a file of
// the old line-based format, or building a new configuration from the
// built-in default when there is none), upgrading what older versions
// wrote, filling in the settings that must always exist, and saving the
// result when anything changed. Also the reading of MIME-type files and the
// probing of bindable ports.
#pragma once

#include <cstdint>

#include "runtime/version.h"

struct vorna_conf_cursor;

// The version this program writes into "root/version", and its packed form.
constexpr const char* VORNA_CONF_VERSION = VORNA_VERSION_TEXT;
constexpr uint32_t VORNA_CONF_VERSION_PACKED = 0x02100400;

// The name given on the command line, else "vorna.conf".
const char* vorna_conffile_name();
// Opens the cursor on the thread's shared pool and loads the configuration
// file into it. `created` tells whether the built-in default was written
// because there was no file. A file whose first character is "<" must be
// well-formed XML: one that is not fails the load with the parser's message
// and place (severity 16) and stays as it is; only a file that is no XML at
// all is taken for the old line-based format.
int vorna_conffile_open(vorna_conf_cursor* cursor, uint32_t* created);
int vorna_conffile_load(vorna_conf_cursor* cursor, const char* name, uint32_t* created);
// Opens the cursor and reads the configuration file as it stands, for a
// command that only looks at it: nothing is written (no copy, no
// conversion saved, no upgrade); a missing file reads as the built-in
// default, a file of the old format is converted in memory only.
int vorna_conffile_read(vorna_conf_cursor* cursor);
// Version check, migrations and fixed settings; 0 only for a file written
// by a newer version.
int vorna_conffile_upgrade(vorna_conf_cursor* cursor);

// "a.b.c.d" as a << 24 | b << 16 | c << 8 | d, each part at most 255; a part
// that cannot be read counts as in 1.0.0.0.
uint32_t vorna_conffile_pack_version(const char* text);

// The first port of the zero-ended list on which a listener can be made
// (tried with raised privileges), else the fallback.
uint16_t vorna_conffile_pick_free_port(const uint16_t* ports, uint16_t fallback);

// Stores the name of the user with the id (or "nobody") as the system user
// the server switches to.
int vorna_conffile_set_sysuser(vorna_conf_cursor* cursor, uint32_t uid);
