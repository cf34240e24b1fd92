// What the master shows of its server process: the message printers and
// the texts of the status display.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "control/ctlproto.h"

// The message printers: standard output with a prefix per level, and the
// system log.
void vorna_master_print_console(uint32_t level, void* argument, const char* text);
void vorna_master_print_syslog(uint32_t level, void* argument, const char* text);

// One host as the status display lists it: "-- <label> <state>" and, for a
// host known by its port only, its local URL.
size_t vorna_control_host_info(const vorna_control_host_reply* host, int32_t order, char* out, size_t size);
// message (key: ... - file: ... - line: %d - col: %d)
size_t vorna_master_conf_error_text(const vorna_control_error_reply* record, char* out, size_t size);
// Every record of this process's configuration error list, one line each
// with the prefix of its level, to the stream (standard error): what the
// server process run alone and the --stop and --restart commands show.
void vorna_master_print_conf_errors(FILE* stream);

// "Console local URL: ..." or "The console is not running".
size_t vorna_master_console_text(int32_t console_port, int32_t console_tls, char* out, size_t size);
