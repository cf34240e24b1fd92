// The access logs. The host-level module log gives every virtual host one
// access log: after each response it writes one line for the request, in
// the NCSA common or combined format or in a named W3C extended format,
// unless the request's path or client address is excluded. The server-level
// module logserver holds the named W3C formats the hosts may select and
// checks every host's log for rotation once a minute.
#pragma once

#include <cstdint>

#include "control/module.h"
#include "modules/log/logfile.h"

struct vorna_array;
struct vorna_recarray;
struct vorna_server;
struct vorna_string;
struct vorna_trans;
struct vorna_vhost;

// Where a field of a W3C format takes its value from.
enum : uint16_t {
  VORNA_LOG_SOURCE_UNKNOWN = 0,
  VORNA_LOG_SOURCE_GENERAL = 1,     // "x-general": a general field
  VORNA_LOG_SOURCE_REQUEST = 2,     // "cs": a request header
  VORNA_LOG_SOURCE_RESPONSE = 3,    // "sc": a response header
  VORNA_LOG_SOURCE_CGI = 4,         // "x-cgi": a CGI variable
  VORNA_LOG_SOURCE_STATIC = 5,      // "x-static": the attribute itself
  VORNA_LOG_SOURCE_STD_FORMAT = 6,  // "x-std-format": a whole common or combined line
};

// The general fields of the "x-general" and "x-std-format" sources.
enum : uint16_t {
  VORNA_LOG_FIELD_NONE = 0,
  VORNA_LOG_FIELD_DATE = 1,
  VORNA_LOG_FIELD_TIME = 2,
  VORNA_LOG_FIELD_TIME_TAKEN = 3,
  VORNA_LOG_FIELD_BYTES = 4,
  VORNA_LOG_FIELD_CACHED = 5,
  VORNA_LOG_FIELD_CLIENT_IP = 6,
  VORNA_LOG_FIELD_SERVER_IP = 7,
  VORNA_LOG_FIELD_STATUS = 8,
  VORNA_LOG_FIELD_COMMENT = 9,
  VORNA_LOG_FIELD_METHOD = 10,
  VORNA_LOG_FIELD_USERNAME = 11,
  VORNA_LOG_FIELD_URI = 12,
  VORNA_LOG_FIELD_URI_STEM = 13,
  VORNA_LOG_FIELD_URI_QUERY = 14,
  VORNA_LOG_FIELD_HOST = 15,
  VORNA_LOG_FIELD_STD_COMMON = 16,
  VORNA_LOG_FIELD_STD_COMBINED = 17,
  VORNA_LOG_FIELD_VERSION = 18,
};

struct vorna_log_field {
  uint16_t source;
  uint16_t general;
  vorna_string* attribute;  // null when none is kept
};

// A named W3C extended format of the server-level section.
struct vorna_log_format {
  vorna_string* name;
  vorna_recarray* fields;  // vorna_log_field
};

// The host's log, in the host slot "log".
struct vorna_log_host {
  vorna_logfile file;
  uint32_t combined;
  vorna_log_format* custom_format;  // the server's; not owned
  vorna_array* denied_paths;        // vorna_string
  vorna_array* denied_addresses;    // vorna_iprange
};

// The server slot "log".
struct vorna_log_server {
  vorna_recarray* formats;  // vorna_log_format
};

// Value quoting of a W3C line (1) and name quoting of its header (0).
enum : uint32_t { VORNA_LOG_QUOTE_NAME = 0, VORNA_LOG_QUOTE_VALUE = 1 };

extern const vorna_module vorna_log_module;
extern const vorna_module vorna_log_server_module;

int vorna_log_install(vorna_slot_registry* const* schemas);
int vorna_log_server_install(vorna_slot_registry* const* schemas);
int vorna_log_init(vorna_object* host);
int vorna_log_server_init(vorna_object* server);
int vorna_log_configure(vorna_object* host, vorna_conf_cursor* cursor);
int vorna_log_server_configure(vorna_object* server, vorna_conf_cursor* cursor);

// VORNA_HOST_HOOK_LOG: the request's line.
uint32_t vorna_log_write_entry(vorna_trans* trans, void* extra);
// The periodic upkeep (argument: the server): every host's rotation check.
int vorna_log_tick(void* server);
void vorna_log_check_host(vorna_vhost* host);

// The host's log, lent; null when it has none.
vorna_log_host* vorna_log_host_of(vorna_vhost* host);
int vorna_log_select_format(vorna_vhost* host, const char* name);
int vorna_log_w3c_header(const vorna_log_format* format, vorna_string* out);
// The common line (the combined one with the flag), without a line end;
// empty for a request without a request line.
int vorna_log_format_common(vorna_trans* trans, vorna_string* out, const char* client_address, int combined);
int vorna_log_format_custom(const vorna_log_format* format, vorna_trans* trans, vorna_string* out);
int vorna_log_field_name(const vorna_log_field* field, vorna_string* out);
int vorna_log_field_value(const vorna_log_field* field, vorna_trans* trans, vorna_string* out);
int vorna_log_quote(vorna_string* out, const char* value, uint32_t mode);
// A client's text inside a quoted common-log field: backslash, double quote,
// control bytes and bytes above 126 become backslash escapes (\\, \", \xhh),
// so that no client can end the field early or start a line of its own.
int vorna_log_escape(vorna_string* out, const char* bytes, uint64_t length);
