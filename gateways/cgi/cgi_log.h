// The gateways' error files: one line per event, naming when the request
// came, the command that ran and the URI it served, so that a script's
// trouble can be found among many.
#pragma once

#include <cstdint>

struct vorna_array;
struct vorna_file;
struct vorna_string;
struct vorna_trans;

// Given instead of an error file: the line goes to the server's standard
// error.
extern vorna_file* const VORNA_CGI_LOG_STDERR;

// Longest line, its "\n" included; longer lines are cut.
constexpr uint32_t VORNA_CGI_LOG_LINE = 1024;

// Writes "[time]\tCGI: [command line]\tURI: uri\t" and the message in one
// write under the file's lock. Nothing happens without an error file.
void vorna_cgi_log_error(vorna_trans* trans, vorna_file* error_file, vorna_array* arguments, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Every argument followed by one blank; one that holds a blank is put in
// double quotes. A new string, or null.
vorna_string* vorna_cgi_command_line(vorna_array* arguments);
