// Transactions: one HTTP request and its response. The same record serves a
// request read from an HTTP/1.x connection, one carried by an HTTP/2 stream,
// a request the server makes to itself and a subrequest whose output goes
// into its parent's response. Every phase of the request pipeline and every
// module reads and changes a request through these operations.
//
// A transaction is used by one thread at a time and has no lock. A null
// transaction (or another missing argument) gives EINVAL and the failure
// value: 0 or null, -1 for the integer getters, 0xFFFFFFFF for the body
// length. String and list getters hand out a new reference unless said to
// lend.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/filter.h"
#include "http/types.h"
#include "runtime/datetime.h"
#include "runtime/file.h"
#include "runtime/ipaddr.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_datetime;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_stat;
struct vorna_string;

// Method codes; any other valid token is 0.
enum : uint32_t {
  VORNA_METHOD_OTHER = 0,
  VORNA_METHOD_GET = 1,
  VORNA_METHOD_HEAD = 2,
  VORNA_METHOD_POST = 4,
  VORNA_METHOD_PUT = 8,
  VORNA_METHOD_DELETE = 16,
  VORNA_METHOD_TRACE = 32,
  VORNA_METHOD_OPTIONS = 64,
};

// The three moments of a response a subrequest routes into its parent.
// Head and finish routines get (transaction, 0).
using vorna_trans_head_fn = int (*)(vorna_trans* trans, int flag);
using vorna_trans_body_fn = int (*)(vorna_trans* trans, const void* bytes, uint64_t length);
using vorna_trans_finish_fn = int (*)(vorna_trans* trans, int flag);

// A byte area that gathers output; size 0 means there is none.
struct vorna_trans_buffer {
  char* data;
  uint64_t size;
  uint64_t used;
};

struct vorna_trans : vorna_object {
  uint32_t method;
  vorna_string* method_text;
  vorna_string* path;         // percent-decoded, later normalised
  vorna_string* first_uri;    // the first URI this request was given; null until then
  vorna_string* first_path;   // that URI up to its first "?"
  vorna_string* uri;          // current raw URI; internal redirects change it
  vorna_string* script_path;  // path less PATH_INFO; null until the file is mapped
  vorna_string* query;
  vorna_string* host;  // requested host name without port; null until set
  uint16_t port;       // local port of the request
  vorna_string* request_line;
  uint32_t status;  // 0 until set
  uint32_t keepalive_request;
  uint32_t keepalive_response;
  uint32_t response_started;
  vorna_vhost* vhost;  // not owned
  vorna_conn* conn;    // null for internal requests; not owned
  uint8_t minor_version;
  uint8_t major_version;
  vorna_nvlist* request_headers;
  vorna_nvlist* response_headers;
  vorna_nvlist* kept_headers;          // go out with every response, error pages included
  vorna_datetime_record request_time;  // UTC
  uint32_t chunked;
  uint32_t chunking_allowed;
  uint64_t body_length;
  uint64_t body_read;
  uint32_t head_sent;
  uint32_t finished;
  uint64_t head_bytes;
  uint64_t body_bytes;
  vorna_string* content_type;
  uint32_t no_body;
  vorna_string* path_info;
  vorna_string* file_name;
  vorna_string* file_extension;
  vorna_string* file_path;
  vorna_string* file_dir;
  vorna_stat_record file_status;
  // The status the mapping saw of the file path named here (null or empty:
  // none), taken over by the handlers while the path stays the same.
  vorna_string* mapped_path;
  vorna_stat_record mapped_status;
  // The regular file of that status, opened while its status was read; it
  // goes with the status when the handlers take it over, and is dropped
  // whenever the status is.
  vorna_file* mapped_file;
  vorna_string* user;       // null until authenticated
  vorna_string* auth_type;  // null until authenticated
  uint32_t restart;
  vorna_trans_head_fn head_routine;
  vorna_trans_finish_fn finish_routine;
  vorna_trans_body_fn body_routine;
  vorna_trans* parent;  // not owned
  vorna_nvlist* cgi_env;
  vorna_string* memory_body;
  // What a decoded body holds past the memory bound, in a file of its own;
  // null while the body fits in memory_body.
  vorna_file* body_spool;
  // 1 while the body's length is told by nothing but its end: an HTTP/2
  // stream whose head neither ended it nor named a content-length.
  uint32_t body_unsized;
  // The most bytes a body of unknown length may bring (0: no bound), set by
  // the host's body limits; a body that runs past it is refused with 413.
  uint64_t body_limit;
  void* include_context;  // not owned
  vorna_trans_buffer output_buffer;
  vorna_trans_buffer write_buffer;
  uint32_t follow_local_redirect;
  uint32_t redirect_count;
  vorna_filter_chain* filters;  // made on the first body write
  vorna_nvlist* variables;      // made on first use
  vorna_datetime_record start_time;
  uint32_t expects_continue;
  uint32_t expect_honoured;
  uint32_t continue_sent;
  vorna_array* path_info_patterns;  // file-name pattern strings; not owned
  vorna_h2_stream* h2_stream;       // not owned
  uint32_t stream_reset;  // VORNA_STREAM_RESET_*: how an HTTP/2 stream ends instead of with its body's end
  uint32_t attached;  // the connection's current transaction is this one
  // The client a trusted proxy named for this request; it stands for the
  // connection's peer in this request alone (forwarded is 1 while set).
  vorna_ipaddr_value forwarded_address;
  uint32_t forwarded;
  // Header fields the client sent, and how many of them were Host.
  uint32_t header_fields;
  uint32_t host_fields;
  // 1 while host holds a name that was checked and has no port left.
  uint32_t host_checked;
  // How the head this server wrote from the lists tells the client where the
  // body ends; VORNA_HEAD_FRAMING_UNKNOWN while no such head went out.
  uint32_t head_framing;
  // 1 once a Transfer-Encoding field may stand in request_headers (the head
  // held one, or one was set or copied in): without it, no look-up is needed
  // to know that the body is not chunked.
  uint32_t request_coding;
  // Whether every filter stage of stages_host's list and the server's lets
  // this transaction's bytes go around it, as last asked (0 not asked, 1
  // yes, 2 no). Stages change what they answer only when they run (or in
  // host lists 11 and 10), so the answer holds until the chain runs, the
  // host changes or the head is written.
  uint32_t stages_aside;
  vorna_vhost* stages_host;  // not owned
};

enum : uint32_t { VORNA_HEAD_FRAMING_UNKNOWN, VORNA_HEAD_FRAMING_DELIMITED, VORNA_HEAD_FRAMING_BY_CLOSE };
enum : uint32_t { VORNA_STREAM_RESET_NONE, VORNA_STREAM_RESET_HTTP1, VORNA_STREAM_RESET_CUT };

// Creation and relations.
vorna_trans* vorna_trans_create(vorna_mempool* pool, uint32_t flags, vorna_conn* conn, int attach);
vorna_trans* vorna_trans_create_internal(vorna_mempool* pool, uint32_t flags, const char* method, const char* uri,
                                         const void* body, uint64_t body_length, vorna_vhost* host, vorna_conn* conn);
int vorna_trans_set_vhost(vorna_trans* trans, vorna_vhost* host);
vorna_vhost* vorna_trans_vhost(vorna_trans* trans);      // lent
vorna_server* vorna_trans_server(vorna_trans* trans);    // lent
vorna_conn* vorna_trans_connection(vorna_trans* trans);  // lent; ENOENT when none up the parents
int vorna_trans_is_internal(vorna_trans* trans);
int vorna_trans_set_parent(vorna_trans* trans, vorna_trans* parent);
vorna_trans* vorna_trans_parent(vorna_trans* trans);
int vorna_trans_has_parent(vorna_trans* trans);
uint32_t vorna_trans_depth(vorna_trans* trans);
int32_t vorna_trans_protocol(vorna_trans* trans);         // 2 for an HTTP/2 stream, else 1
vorna_string* vorna_trans_signature(vorna_trans* trans);  // lent; null when none
void* vorna_trans_include_context(vorna_trans* trans);
int vorna_trans_set_include_context(vorna_trans* trans, void* context);
int vorna_trans_set_path_info_mode(vorna_trans* trans, vorna_array* patterns);

// Request line and URI.
int vorna_trans_set_method(vorna_trans* trans, const char* text);
int32_t vorna_trans_method(vorna_trans* trans);
vorna_string* vorna_trans_method_name(vorna_trans* trans);
int vorna_trans_set_uri(vorna_trans* trans, const char* uri);
vorna_string* vorna_trans_uri(vorna_trans* trans);
vorna_string* vorna_trans_original_uri(vorna_trans* trans);
vorna_string* vorna_trans_original_path(vorna_trans* trans);
vorna_string* vorna_trans_path(vorna_trans* trans);
vorna_string* vorna_trans_query(vorna_trans* trans);
vorna_string* vorna_trans_script_path(vorna_trans* trans);
vorna_string* vorna_trans_path_info(vorna_trans* trans);
int vorna_trans_version(vorna_trans* trans, uint32_t* major, uint32_t* minor);
vorna_string* vorna_trans_request_line(vorna_trans* trans);
int vorna_trans_set_host(vorna_trans* trans, const char* text);
// The same for the value of a Host header that the request's headers
// already hold as it came: the header is left as it is.
int vorna_trans_take_host_header(vorna_trans* trans, const char* text);
vorna_string* vorna_trans_host_name(vorna_trans* trans);
int vorna_trans_split_host_port(vorna_trans* trans);
// 1 when the text is a host[:port] a request may name: a registered name or
// a bracketed IP literal, and a port of 1 to 65535.
int vorna_trans_host_is_valid(const char* text);
// The same check, answering how many bytes of the text name the host (the
// rest is ":port"), or -1 when the text is no such host.
int64_t vorna_trans_host_name_length(const char* text);
// The request's host becomes the first length bytes of a text that
// vorna_trans_host_name_length accepted; the headers are left as they are.
int vorna_trans_take_host_name(vorna_trans* trans, const char* text, uint64_t length);

// Request headers and body.
vorna_string* vorna_trans_request_header(vorna_trans* trans, const char* name);
int vorna_trans_has_request_header(vorna_trans* trans, const char* name);
int vorna_trans_set_request_header(vorna_trans* trans, const char* name, const char* value);
int vorna_trans_remove_request_headers(vorna_trans* trans, const char* pattern);
int vorna_trans_copy_request_headers(vorna_trans* trans, vorna_trans* other);
int vorna_trans_inherit_request_headers(vorna_trans* trans, vorna_trans* other);
int vorna_trans_drop_body_headers(vorna_trans* trans);
int vorna_trans_export_request_headers(vorna_trans* trans, vorna_nvlist* list);
int vorna_trans_append_body(vorna_trans* trans, const void* bytes, uint64_t length);
int vorna_trans_clear_body(vorna_trans* trans);
uint64_t vorna_trans_body_length(vorna_trans* trans);

// Response.
int vorna_trans_set_status(vorna_trans* trans, uint32_t code);
int vorna_trans_set_status_text(vorna_trans* trans, const char* text);
int vorna_trans_set_status_from_errno(vorna_trans* trans, int error);
int32_t vorna_trans_status(vorna_trans* trans);
int vorna_trans_head_sent(vorna_trans* trans);
int vorna_trans_add_response_header(vorna_trans* trans, const char* name, const char* value);
int vorna_trans_set_response_header(vorna_trans* trans, const char* name, const char* value);
int vorna_trans_append_response_header(vorna_trans* trans, const char* name, const char* value);
int vorna_trans_add_kept_header(vorna_trans* trans, const char* name, const char* value);
int vorna_trans_set_kept_header(vorna_trans* trans, const char* name, const char* value);
vorna_string* vorna_trans_response_header(vorna_trans* trans, const char* name);
int vorna_trans_has_response_header(vorna_trans* trans, const char* name);
int vorna_trans_remove_response_headers(vorna_trans* trans, const char* pattern);
int vorna_trans_remove_kept_headers(vorna_trans* trans, const char* pattern);
int vorna_trans_copy_response_headers(vorna_trans* trans, vorna_trans* other);
int vorna_trans_set_content_type(vorna_trans* trans, const char* text);
// The same for a type already found fit for a header line (a host's media
// type table judges its values when they are added).
int vorna_trans_set_fitting_content_type(vorna_trans* trans, const char* text);
int vorna_trans_set_content_length(vorna_trans* trans, uint64_t length);
// Several lookups in one walk of the lists: for each name, the value of its
// first entry as vorna_trans_request_header / vorna_trans_response_header
// would find it (the response list, then the kept one), or null. Lent, not
// retained: valid while the lists stay as they are.
void vorna_trans_peek_request_headers(vorna_trans* trans, const std::string_view* names, vorna_string** values,
                                      uint32_t count);
void vorna_trans_peek_response_headers(vorna_trans* trans, const std::string_view* names, vorna_string** values,
                                       uint32_t count);
// The same in the response list alone, whose entries the response's own
// setters replace.
void vorna_trans_peek_response_list(vorna_trans* trans, const std::string_view* names, vorna_string** values,
                                    uint32_t count);
int vorna_trans_disable_keepalive(vorna_trans* trans);
int vorna_trans_keepalive(vorna_trans* trans);
int vorna_trans_disable_chunked(vorna_trans* trans);
int vorna_trans_detach_response(vorna_trans* trans);
int vorna_trans_require_http1(vorna_trans* trans);
int vorna_trans_set_follow_local_redirect(vorna_trans* trans, int follow);
int vorna_trans_bytes_sent(vorna_trans* trans, int body_only, uint64_t* count);

// Output. Bytes written before the head counts as sent are head bytes.
int vorna_trans_set_output_hooks(vorna_trans* trans, vorna_trans_head_fn head, vorna_trans_body_fn body,
                                 vorna_trans_finish_fn finish);
int vorna_trans_set_output_buffer(vorna_trans* trans, uint64_t size);
// Sends what the write buffer holds before it changes the buffer.
int vorna_trans_set_write_buffer(vorna_trans* trans, uint64_t size);
int vorna_trans_write_raw(vorna_trans* trans, const void* bytes, uint64_t length);
// Gathers body bytes in the write buffer; (null, 0) sends what it holds.
int vorna_trans_write_body(vorna_trans* trans, const void* bytes, uint64_t length);
// The step in front of the output filter chain.
int vorna_trans_output_write(vorna_trans* trans, const void* bytes, uint64_t length);
// A pass of the chain through the host's filter list (none without a host)
// and the server's; EINVAL and VORNA_HOOK_FAILED without a server.
uint32_t vorna_filter_run_for_host(vorna_vhost* host, vorna_server* server, vorna_trans* trans,
                                   vorna_filter_chain* chain);
// One pass of the filter chain with the bytes as its input.
int vorna_trans_filter_write(vorna_trans* trans, const void* bytes, uint64_t length);
// After the head: the write buffer, then the end of the body; before it,
// only what the output buffer holds.
int vorna_trans_flush_output(vorna_trans* trans);
// Body bytes of an open file that stands at offset. When nothing between
// the output step and the socket would see them (plain HTTP/1.x, only the
// engine's own filter stages, no chunked coding) and the body is larger
// than what leaves with the head in one write, the connection sends them
// straight from the file; otherwise they are read in blocks of the
// buffer's size and go through the output step. 1 when every byte went
// out; 0 when the file ended early or a write failed.
int vorna_trans_output_file(vorna_trans* trans, vorna_file* file, uint64_t offset, uint64_t length, char* buffer,
                            uint32_t buffer_size);

// File mapping.
int vorna_trans_set_file(vorna_trans* trans, const char* path);
int vorna_trans_split_file(vorna_trans* trans);
vorna_string* vorna_trans_file_path(vorna_trans* trans);
// 1 when the mapping saw the status of the current file path: it is copied
// into the transaction's file status, once. 0 when it must be looked up.
int vorna_trans_take_mapped_status(vorna_trans* trans);
// The regular file whose status the handlers took over, open for reading,
// handed to the caller once; null when it must be opened by its path.
vorna_file* vorna_trans_take_mapped_file(vorna_trans* trans);
vorna_string* vorna_trans_file_dir(vorna_trans* trans);
vorna_string* vorna_trans_file_name(vorna_trans* trans);
vorna_string* vorna_trans_file_extension(vorna_trans* trans);
vorna_stat* vorna_trans_file_info(vorna_trans* trans);

// Addresses, times and variables. The client's address is the one a
// trusted proxy named for the request (or for its nearest parent that has
// one), else the peer of the first connection up the parents. A proxy's
// connection carries the requests of many clients, so a named address
// belongs to its request and never to the connection.
int vorna_trans_set_remote_address(vorna_trans* trans, const vorna_ipaddr_value* address);
vorna_ipaddr* vorna_trans_remote_address(vorna_trans* trans);
vorna_ipaddr* vorna_trans_local_address(vorna_trans* trans);
const vorna_ipaddr_value* vorna_trans_remote_address_ref(vorna_trans* trans);  // lent
const vorna_ipaddr_value* vorna_trans_local_address_ref(vorna_trans* trans);   // lent
vorna_datetime* vorna_trans_request_time(vorna_trans* trans);
vorna_datetime* vorna_trans_start_time(vorna_trans* trans);
int vorna_trans_set_variable(vorna_trans* trans, const char* name, const char* value);
vorna_string* vorna_trans_auth_user(vorna_trans* trans);
int32_t vorna_trans_redirect_count(vorna_trans* trans);

// Output routines of subrequests: each answers 1 when there is no parent.
int vorna_trans_copy_to_parent(vorna_trans* trans, int with_status);
int vorna_trans_copy_all_to_parent(vorna_trans* trans, int flag);
int vorna_trans_copy_status_to_parent(vorna_trans* trans, int flag);
