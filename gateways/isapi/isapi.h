// The ISAPI extension host: requests of a script path run through shared
// libraries that export the ISAPI extension entry points. A library is
// loaded by the first request that needs it, stays loaded in one list that
// every host of the server shares, and is shut down when the last holder of
// that list lets it go. Extensions answer through the four callbacks of the
// control block; what they write before the end of their response head goes
// through the CGI response-header parser. There is no asynchronous
// operation: a request ends when HttpExtensionProc returns.
#pragma once

#include <cstdint>

#include "gateways/cgi/cgi_header.h"
#include "gateways/isapi/isapi_interface.h"
#include "runtime/object.h"

struct vorna_file;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_string;
struct vorna_trans;

// Request-body bytes read before the extension is called and handed over in
// the control block.
constexpr uint32_t VORNA_ISAPI_PREFETCH_SIZE = 49152;
// Longest trace line, its "\n" included; longer lines are cut.
constexpr uint32_t VORNA_ISAPI_TRACE_LINE = 591;

// Trace levels: a line is written when the host's level is at least the
// line's.
enum : uint32_t {
  VORNA_ISAPI_TRACE_ERRORS = 0,  // errors and the extensions' log data
  VORNA_ISAPI_TRACE_REFUSED = 1,  // refused callbacks
  VORNA_ISAPI_TRACE_CALLS = 2,    // every callback
  VORNA_ISAPI_TRACE_DATA = 3,     // every callback with the bytes read and written
};

// Interpreter types the host tells apart.
enum : uint32_t {
  VORNA_ISAPI_TYPE_STANDARD = 0,
  VORNA_ISAPI_TYPE_PHP = 1,
  VORNA_ISAPI_TYPE_ACTIVEPERL = 2,
};

// One loaded library. A record keeps its place for as long as its list
// lives, so a request may use it after the list's lock is released.
struct vorna_isapi_extension {
  vorna_string* file;  // the path it was loaded from; the list's key
  void* library;       // null once unloaded
  HSE_VERSION_INFO version;
  PFN_GETEXTENSIONVERSION get_extension_version;
  PFN_HTTPEXTENSIONPROC http_extension_proc;
  PFN_TERMINATEEXTENSION terminate_extension;  // optional
  uint32_t use_count;                          // the list's hold plus one per running request
  PFN_DLLMAIN dll_main;                        // optional
  uint32_t dll_main_enabled;
  uint32_t prefetch_size;
};

struct vorna_isapi_records;

// The extensions of a server, created locked. Finding, loading and adding an
// extension, and every change of a use count, happen under its lock.
struct vorna_isapi_list : vorna_object {
  vorna_isapi_records* records;
};

// What one request needs; the control block comes first and its ConnID is
// the record's own address, through which every callback finds it.
struct vorna_isapi_conn {
  EXTENSION_CONTROL_BLOCK ecb;
  vorna_isapi_extension* extension;  // none until known
  vorna_trans* trans;
  vorna_nvlist* environment;
  uint32_t debug_level;
  vorna_file* error_file;  // or null: no trace
  int32_t request_number;
  uint32_t type;
  vorna_cgi_header_parser parser;
  // The header block is closed: what the extension writes now is body, even
  // while the head waits to go out with it.
  uint32_t head_complete;
  vorna_string* method;
};

vorna_isapi_list* vorna_isapi_list_create(vorna_mempool* pool);

// Runs one request through the extension at the path; the outcome is the
// transaction's status and response. Always 1 for a transaction.
int vorna_isapi_run(vorna_trans* trans, vorna_isapi_list* list, const char* path, uint32_t type,
                    vorna_nvlist* environment, uint32_t debug_level, vorna_file* error_file);

// The loaded record whose file is the path, or null. Paths that differ only
// in case name two files here, so they are compared exactly.
vorna_isapi_extension* vorna_isapi_find(vorna_isapi_list* list, const char* path);
// 1; or 0 with the reason in the buffer and nothing left loaded.
int vorna_isapi_load(vorna_isapi_extension* record, vorna_mempool* pool, const char* path, char* error,
                     uint32_t size);
// One use less. Without force nothing more happens while uses remain; else
// TerminateExtension (must unload under force, advisory otherwise, when a
// refusal keeps the library loaded and gives 0), then the unload.
int vorna_isapi_release(vorna_isapi_extension* record, int force);
void vorna_isapi_unload(vorna_isapi_extension* record);

// The response head from an extension's status and header texts (either
// may be null): TRUE or FALSE for the extension.
BOOL vorna_isapi_parse_status(vorna_isapi_conn* conn, const char* status, uint32_t status_length, const char* header,
                              uint32_t header_length);
// The file path of a URL, relative ones taken below the script's URL path,
// into the destination (cut to fit). The matching lengths may be null. 1
// when the URL mapped; 0 with the destination unchanged otherwise.
int vorna_isapi_map_url(vorna_isapi_conn* conn, const char* url, uint32_t url_length, char* destination,
                        uint32_t destination_size, uint32_t* matching_url, uint32_t* matching_path);

// The callbacks of the control block.
BOOL vorna_isapi_get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
BOOL vorna_isapi_write_client(HCONN conn, LPVOID buffer, LPDWORD size, DWORD reserved);
BOOL vorna_isapi_read_client(HCONN conn, LPVOID buffer, LPDWORD size);
BOOL vorna_isapi_server_support(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD data_type);

// Writes "Module: file\tURI: uri\tRequest #n\t" and the message when the
// request's level reaches the message's and it has a trace file.
void vorna_isapi_trace(vorna_isapi_conn* conn, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
