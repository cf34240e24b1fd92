// The request head of HTTP/1.x: the request line, the version, the URI in
// origin or absolute form and the header lines with their special meanings,
// read from the connection into a transaction; and the checks every request
// passes before the modules see it.
//
// A failure that the client must be told about sets the status (400, 408,
// 413, 414, 431, 500, 501) and the error VORNA_ERROR_SESSION; a client that closed
// the connection or stayed silent leaves the status at 0 with EPIPE, and then
// nothing is answered.
#pragma once

#include <cstdint>

struct vorna_conn;
struct vorna_server;
struct vorna_trans;

// Most header fields one request may carry (HTTP/1.x lines or HTTP/2
// fields); past them it is answered 431, as a head that is too long. Each
// field costs a look-up among those stored before it.
constexpr uint32_t VORNA_HTTP_MAX_HEADER_FIELDS = 1000;

// Reads and parses the request line and the headers of the transaction's
// connection, each line within the server's time-out.
int vorna_http_read_request_head(vorna_trans* trans);

// Whether the bytes hold all the parser will read of a request head: the
// empty line that ends it, a request line without a version (which has no
// headers), or a line longer than `line_limit` (which it refuses at once).
bool vorna_http_head_complete(const char* bytes, uint32_t count, uint32_t line_limit);
// The most bytes a connection gathers for one head before it is parsed:
// a request line and the header lines up to the server's limits.
uint32_t vorna_http_head_room(const vorna_server* server);

// One line of the connection (vorna_conn_read_line) with its failures turned
// into statuses: no room 414, still incomplete at the time-out 408; a peer
// that is gone stays EPIPE, and every other failure becomes EPIPE too.
int vorna_http_read_line(vorna_trans* trans, vorna_conn* conn, char** line, uint32_t* length, int accept_first,
                         uint32_t timeout_ms);

// Header lines up to the empty line. Headers whose names stand in `ignore`
// (a null-terminated list, or null) are skipped, but still counted and, for
// Host, checked. A line longer than a request line may be, or lines adding
// up to more than a head may hold, give 431.
int vorna_http_read_headers(vorna_trans* trans, const char* const* ignore);
// Checks, stores and applies one header. A second Host field, or one that
// is no host[:port], gives 400.
int vorna_http_handle_header(vorna_trans* trans, const char* name, const char* value, const char* const* ignore);
// Adds the header, or appends the value to an existing one of that name
// (", ", or "; " for cookies); *merged tells which happened.
int vorna_http_store_header(vorna_trans* trans, const char* name, const char* value, int* merged);

// Request body bytes from the connection: the count, or -1.
int64_t vorna_trans_read_input(vorna_trans* trans, void* destination, uint32_t count, uint32_t timeout_ms);

// The checks the pipeline makes before server list 7: the host's port is
// checked and stripped, "*" is a path only for OPTIONS, every other path
// begins with "/".
bool vorna_http_check_request(vorna_trans* trans);
