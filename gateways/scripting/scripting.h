// Scripting: what the server knows about scripts, and the dispatch that
// hands a request to a gateway. Two modules read a host's "scripting"
// element: `scripting` (host level) keeps the host's record below (CGI,
// ISAPI and FastCGI settings, script paths, custom environment,
// interpreters) and registers the request routines; `scripting_server`
// (server level) keeps what all hosts share: the FastCGI application pool,
// the loaded ISAPI extensions and the FastCGI pool parameters, one record
// per interpreter key.
//
// The records do not change after configuration; connection threads read
// them without a lock.
#pragma once

#include <cstdint>

#include "control/module.h"
#include "gateways/fastcgi/fcgi_pool.h"

struct vorna_array;
struct vorna_file;
struct vorna_ipaddr;
struct vorna_isapi_list;
struct vorna_nvlist;
struct vorna_recarray;
struct vorna_server;
struct vorna_string;
struct vorna_trans;
struct vorna_vhost;

// Private data of the server under the slot "scripting_server".
struct vorna_scripting_server {
  vorna_fcgi_pool* fcgi_pool;    // the FastCGI applications every host shares
  vorna_isapi_list* isapi_list;  // the loaded ISAPI extensions every host shares
  vorna_recarray* pool_params;   // vorna_fcgi_pool_params, created locked
};

// One configured "paths/path" or one made from an interpreter's extension.
struct vorna_script_path {
  vorna_string* pattern;         // matched against the script's URL path
  uint32_t fastcgi;              // "type" is not 0
  uint32_t local_sockets;        // "type" is 1
  uint32_t catch_all;            // only the automatic path of the extension "**"
  vorna_string* xsendfile_root;  // absolute, no trailing "/"; null without X-Sendfile
  uint32_t output_buffer_size;   // bytes, 0 for none
  int32_t interpreter;           // index of the interpreter that made it, -1 for a configured path
};

// One "interpreters/interpreter".
struct vorna_interpreter {
  vorna_array* extensions;      // vorna_string, wildcards allowed; "**" every file
  vorna_string* file;           // program (interfaces 0 to 2); null otherwise
  vorna_string* file_extension;  // of the program's name, "" without one
  vorna_string* arguments;      // argument template (interfaces 0 to 2)
  uint32_t type;                // 0 standard, 1 PHP style, 2 ActivePerl ISAPI
  uint32_t fastcgi;             // "interface" is not 0
  uint32_t local_sockets;       // "interface" is 1 or 3
  uint32_t updatepaths;         // extensions make script paths
  uint32_t no_existence_check;  // "checkexists" is no
  vorna_ipaddr* remote_address;  // interface 4
  uint16_t remote_port;
  vorna_string* socket_path;  // interface 1: base made by the FastCGI pool; interface 3: "pipe"
  uint32_t key;               // ((host id << 16) | index) + 1000
  vorna_string* monitoredfile;
  // File-name patterns that may take PATH_INFO when the file does not
  // exist: "*.ext" per extension, "**" for any.
  vorna_array* path_info_patterns;
};

// Private data of a virtual host under the slot "scripting".
struct vorna_scripting_host {
  vorna_recarray* interpreters;  // vorna_interpreter, in configuration order
  vorna_recarray* paths;         // vorna_script_path, automatic paths where they arise
  vorna_nvlist* environment;     // custom variables, names ignoring case
  uint32_t cgi_timeout;          // ms of silence a CGI child is allowed
  vorna_file* cgi_error_file;    // error lines and the children's standard error; or null
  uint32_t useshebang;           // kept; nothing consults it
  uint32_t useregistry;          // kept; nothing consults it
  vorna_isapi_list* isapi_list;  // the server's, retained
  vorna_array* isapi_extensions;  // vorna_string
  vorna_file* isapi_error_file;
  uint32_t isapi_debug_level;
  uint32_t fcgi_timeout;     // ms
  uint32_t fcgi_io_timeout;  // ms
  vorna_file* fcgi_error_file;
  uint32_t fcgi_debug_level;
  vorna_fcgi_pool* fcgi_pool;    // the server's, retained
  vorna_recarray* pool_params;   // the server's, retained
  uint32_t unchecked;            // some interpreter has "checkexists" no
  uint32_t xsendfile;            // some path has an X-Sendfile root
  // The patterns of every interpreter: a configured script path may run
  // any of them.
  vorna_array* path_info_patterns;
};

extern const vorna_module vorna_scripting_module;
extern const vorna_module vorna_scripting_server_module;

// Module routines.
int vorna_scripting_server_register(vorna_slot_registry* const* schemas);
int vorna_scripting_register(vorna_slot_registry* const* schemas);
int vorna_scripting_server_create(vorna_object* server);
int vorna_scripting_server_configure(vorna_object* server, vorna_conf_cursor* cursor);
int vorna_scripting_server_start(vorna_object* server);
void vorna_scripting_server_stop(vorna_object* server, uint32_t restart);
int vorna_scripting_create(vorna_object* host);
int vorna_scripting_configure(vorna_object* host, vorna_conf_cursor* cursor);
void vorna_scripting_stop(vorna_object* host, uint32_t restart);
void vorna_scripting_server_context_free(uint64_t value, vorna_object* server);
void vorna_scripting_context_free(uint64_t value, vorna_object* host);

// The records, lent; null without them.
vorna_scripting_server* vorna_scripting_server_get(vorna_server* server);
vorna_scripting_host* vorna_scripting_host_get(vorna_vhost* host);

// Building a host's record (what configure does, one element at a time).
// A relative X-Sendfile root is taken from the server's current directory.
int vorna_scripting_add_path(vorna_vhost* host, const char* pattern, uint32_t type, uint32_t catch_all,
                             const char* xsendfile_root, uint32_t output_buffer_size);
// The index of the new interpreter, or -1 (an interface-4 address that is
// no IP address among the reasons).
int32_t vorna_scripting_add_interpreter(vorna_vhost* host, const char* file, const char* arguments, uint32_t type,
                                        uint32_t interface, uint32_t updatepaths, uint32_t no_existence_check,
                                        const char* address, uint32_t port, const char* pipe,
                                        const vorna_fcgi_pool_params* params, const char* monitoredfile,
                                        uint32_t index);
int vorna_scripting_add_extension(vorna_vhost* host, uint32_t interpreter, const char* extension);

// What the FastCGI front door is told of an interpreter of the host and of
// the host's "fastcgi" settings; without an interpreter, of a program on a
// FastCGI script path (local, no socket path, no pool parameters). The
// texts are lent from the records.
vorna_fcgi_settings vorna_scripting_fcgi_settings(const vorna_scripting_host* record, const vorna_interpreter* in,
                                                  const char* program, uint32_t local_sockets);

// Periodic pre-start of FastCGI processes (every 5 s, argument the server).
int vorna_scripting_upkeep(void* server);
int vorna_scripting_prestart(vorna_vhost* host);

// ---- dispatch (the routines configure registers) ----

// Host list 4, first: a request on a script path runs through its gateway.
uint32_t vorna_scripting_hook_run(vorna_trans* trans, void* extra);
// Host list 4, middle, and host list 13 on a 404: a request for a file that
// need not exist runs through an interpreter with "checkexists" no.
uint32_t vorna_scripting_hook_run_unchecked(vorna_trans* trans, void* extra);
uint32_t vorna_scripting_hook_not_found(vorna_trans* trans, void* extra);
// Host list 0: on a script path, the file-name patterns that may take
// PATH_INFO even when the file does not exist.
uint32_t vorna_scripting_hook_patterns(vorna_trans* trans, void* extra);
// Host list 11: a script's "X-Sendfile" header answers with that file.
uint32_t vorna_scripting_hook_xsendfile(vorna_trans* trans, void* extra);
// Host list 12: keeps a script's "Content-Type" for the file it names.
uint32_t vorna_scripting_hook_xsendfile_filter(vorna_trans* trans, void* extra);

// VORNA_HOOK_CONTINUE (not a script) or VORNA_HOOK_HANDLED (the gateway
// set the status or sent the response).
uint32_t vorna_scripting_dispatch(vorna_trans* trans, int unchecked);
// Runs the request as CGI: the transaction's CGI environment with the
// host's variables over it, the argument vector from the template, the
// mapped file's folder as working directory.
int vorna_scripting_run_cgi(vorna_trans* trans, int append_script, const char* program, const char* arguments_template,
                            uint32_t type, vorna_nvlist* environment, uint32_t timeout_ms, vorna_file* error_file);
// The X-Sendfile root of the first script path with one whose pattern
// matches the script's URL path; lent, or null.
vorna_string* vorna_scripting_find_xsendfile_path(vorna_trans* trans);
