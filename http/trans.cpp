/*
 * Makes and tears down the transaction, the record of one request and its response, and holds the
 * accessors that read and change its fields. Creation zeroes the record, sets its destructor,
 * lends it the server's attribute slots, builds the strings and header lists, and only then
 * attaches it to the connection. A transaction may have a parent, and the lookups of connection,
 * host name and remote address climb that chain until one level has an answer. The method has to
 * be set before the URI, because the URI is read in its light. Setters of the status have no
 * effect once the head is sent.
 */
#include "http/trans.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "http/conn.h"
#include "http/slot.h"
#include "http/trans_parts.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/token.h"
#include "runtime/url.h"

using namespace vorna::trans_parts;

namespace {

struct method_row {
  std::string_view name;
  uint32_t code;
};

// Method names compare case-sensitively: "get" is some other method.
constexpr method_row method_table[] = {
    {"GET", VORNA_METHOD_GET},         {"HEAD", VORNA_METHOD_HEAD},     {"POST", VORNA_METHOD_POST},
    {"PUT", VORNA_METHOD_PUT},         {"DELETE", VORNA_METHOD_DELETE}, {"TRACE", VORNA_METHOD_TRACE},
    {"OPTIONS", VORNA_METHOD_OPTIONS},
};

// An unknown name is no error: it gets VORNA_METHOD_OTHER, and the caller keeps the text.
uint32_t method_code(std::string_view name) {
  for (const auto& row : method_table) {
    if (row.name == name) return row.code;
  }
  return VORNA_METHOD_OTHER;
}

using string_field = vorna_string* vorna_trans::*;
using list_field = vorna_nvlist* vorna_trans::*;

// Made empty with the transaction.
constexpr string_field empty_strings[] = {
    &vorna_trans::method_text,    &vorna_trans::path,         &vorna_trans::uri,       &vorna_trans::query,
    &vorna_trans::request_line,   &vorna_trans::content_type, &vorna_trans::path_info, &vorna_trans::file_name,
    &vorna_trans::file_extension, &vorna_trans::file_path,    &vorna_trans::file_dir,
};
// Null until something sets them.
constexpr string_field optional_strings[] = {
    &vorna_trans::first_uri, &vorna_trans::first_path, &vorna_trans::script_path, &vorna_trans::host,
    &vorna_trans::user,      &vorna_trans::auth_type,  &vorna_trans::memory_body, &vorna_trans::mapped_path,
};
// Made with the transaction as well; creation fails when one cannot be made, so a finished
// transaction starts with all of them.
constexpr list_field header_lists[] = {&vorna_trans::request_headers, &vorna_trans::response_headers,
                                       &vorna_trans::kept_headers};
// Null at first; vorna_trans_set_variable makes the variables list on its first call.
constexpr list_field optional_lists[] = {&vorna_trans::cgi_env, &vorna_trans::variables};

// Also runs on a transaction that creation gave up halfway, where the fields not reached are still
// null.
void destroy_trans(vorna_object* object) {
  auto* trans = static_cast<vorna_trans*>(object);
  // Only a transaction that registered itself clears the connection's pointer; one made with
  // attach 0 must leave another's registration alone.
  if (std::exchange(trans->attached, 0) && trans->conn) vorna_conn_set_transaction(trans->conn, nullptr);
  for (string_field field : empty_strings) vorna_drop(trans->*field);
  for (string_field field : optional_strings) vorna_drop(trans->*field);
  for (list_field field : header_lists) vorna_drop(trans->*field);
  for (list_field field : optional_lists) vorna_drop(trans->*field);
  vorna_drop(trans->mapped_file);
  vorna_drop(trans->body_spool);
  free_output(trans);
}

// A transaction made in a pool comes in one block with its empty strings
// and its header lists: one allocation instead of eighteen. The parts stay
// objects of their own (a caller may retain one, or a setter replace it),
// and their storage lives as long as the pool, as it did when each had a
// block of its own.
struct trans_block {
  vorna_trans trans;
  vorna_string strings[std::size(empty_strings)];
  vorna_nvlist_storage lists[std::size(header_lists)];
  vorna_attribute_room attributes;
};

// Sets block only when a pool supplied the memory; without a pool it stays null, which tells the
// builders below to create each part by itself.
vorna_trans* make_trans(vorna_mempool* pool, uint32_t flags, trans_block*& block) {
  vorna_trans* trans = nullptr;
  if (!pool) {
    trans = vorna_object_create_as<vorna_trans>(nullptr, flags);
  } else if ((block = static_cast<trans_block*>(vorna_mempool_alloc(pool, sizeof(trans_block))))) {
    trans = &block->trans;
    // The object header is not part of the payload size, so it is subtracted.
    vorna_object_init(trans, pool, uint32_t(sizeof(vorna_trans) - sizeof(vorna_object)), flags);
  }
  // The null fields this leaves are what the destructor, assign and the optional parts rely on.
  if (trans) vorna_clear_payload(trans);
  return trans;
}

// In a block the empty strings are made as one row.
bool make_empty_strings(vorna_trans* trans, trans_block* block) {
  if (block && !vorna_string_init_run(block->strings, std::size(block->strings), trans->pool, part_flags))
    return false;
  for (size_t i = 0; i < std::size(empty_strings); ++i) {
    // Field i takes slot i of the block, so the row must have as many strings as the table has
    // fields; both sizes come from the table.
    trans->*empty_strings[i] = block ? &block->strings[i] : make_string(trans, nullptr);
    if (!(trans->*empty_strings[i])) return false;
  }
  return true;
}

// In a block the header lists are made as one row, as the strings are.
bool make_header_lists(vorna_trans* trans, trans_block* block) {
  if (block && !vorna_nvlist_init_run(block->lists, std::size(block->lists), trans->pool, part_flags, 0))
    return false;
  for (size_t i = 0; i < std::size(header_lists); ++i) {
    trans->*header_lists[i] = block ? &block->lists[i].list : vorna_nvlist_create(trans->pool, part_flags, 0);
    if (!(trans->*header_lists[i])) return false;
  }
  return true;
}

// Stops at the first part that fails and leaves the clean-up to the destructor, through
// release_failed.
bool build_parts(vorna_trans* trans, trans_block* block) {
  if (!make_empty_strings(trans, block) || !make_header_lists(trans, block)) return false;
  // Only a block sets room aside for the attributes; an object made without a pool is left as it
  // was created.
  if (block && !vorna_object_init_attributes(trans, &block->attributes)) return false;
  return vorna_datetime_record_now(&trans->request_time);
}

// The connection's, else the host's. A connection's server is fixed when
// it is made, so it is read in place: every run of a server list asks.
vorna_server* server_of(const vorna_trans* trans) {
  vorna_server* server = trans->conn ? trans->conn->server : nullptr;
  return server || !trans->vhost ? server : trans->vhost->server;
}

// Runs at creation and again when a host is set, since a transaction without a connection learns
// its server only from the host. Having no server or no registry yet counts as success.
int attach_request_slots(vorna_trans* trans) {
  vorna_server* server = server_of(trans);
  vorna_slot_registry* slots = server ? vorna_server_request_slots(server) : nullptr;
  // Lent: the server keeps every registry it handed out until it goes, and
  // a transaction lives within a request to its server (whose serving
  // thread, or parked connection, holds the server). Every thread retained
  // and released the one registry per request before.
  return slots ? vorna_object_lend_attribute_schema(trans, slots) : 1;
}

vorna_trans* release_failed(vorna_trans* trans) {
  // Read before the release, because the destructor may change the error. When nothing was
  // recorded the failure is reported as ENOMEM.
  uint32_t code = vorna_error_get();
  vorna_object_release(trans);
  vorna_error_set(code ? code : ENOMEM);
  return nullptr;
}

// Refills an existing string in place, so whoever holds that object sees the new text; a null
// field gets a new string. The text must not be a view of the field itself, which is cleared
// before the copy.
int assign(vorna_string*& field, vorna_trans* trans, std::string_view text) {
  if (field) {
    vorna_string_clear(field);
    return text.empty() || vorna_string_append_bytes(field, text.data(), text.size());
  }
  return (field = make_string(trans, text)) != nullptr;
}

int status_and_fail(vorna_trans* trans, uint32_t status) {
  // Kept before the status is set, so the caller gets the error that caused the failure.
  uint32_t code = vorna_error_get();
  vorna_trans_set_status(trans, status);
  return vorna_fail(code ? code : EINVAL);
}

// A port is 1 to 65535 written in decimal digits and nothing else.
bool valid_port(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
    // Tested after each digit, so the value never exceeds 655359 and cannot wrap, however long the
    // text. Leading zeros pass ("080" is 80), while "0" and the empty text end at 0 and are
    // refused.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// The bytes of a registered name (letters, digits, "-._~", "%" escapes and
// the sub-delimiters) and, inside brackets, of an IP literal (the same and
// ":"). A slash, a blank or a control byte would let the name mean another
// path or host to whoever reads it next.
// Every request's Host passes here: a table read per byte instead of a
// search of the punctuation list.
enum : uint8_t { in_name = 1, in_literal = 2 };

// Filled at compile time, with a row for each value of an unsigned byte. Bytes not marked stay 0
// and belong to no host, among them those from 128 up.
constexpr std::array<uint8_t, 256> host_byte_table = [] {
  std::array<uint8_t, 256> table{};
  // Assigns and does not add, so a second mark would replace the first; the sets below do not
  // overlap.
  auto mark = [&table](unsigned char c, uint8_t where) { table[c] = where; };
  for (unsigned char c = 'a'; c <= 'z'; ++c) mark(c, in_name | in_literal);
  for (unsigned char c = 'A'; c <= 'Z'; ++c) mark(c, in_name | in_literal);
  for (unsigned char c = '0'; c <= '9'; ++c) mark(c, in_name | in_literal);
  for (char c : std::string_view("-._~%!$&'()*+,;=")) mark(static_cast<unsigned char>(c), in_name | in_literal);
  mark(':', in_literal);
  return table;
}();

// Empty text passes, as there is no byte to refuse.
bool valid_name(std::string_view name, bool literal) {
  const uint8_t wanted = literal ? in_literal : in_name;
  for (char c : name)
    if (!(host_byte_table[static_cast<unsigned char>(c)] & wanted)) return false;
  return true;
}

// Where the host text ends and its ":port" begins, or npos for no port;
// false when the text is no acceptable host.
bool find_port_separator(std::string_view host, size_t& separator) {
  separator = std::string_view::npos;
  // For "[::1]:8080" the bracket closes at 4, the name checked is "::1", the separator is 5 and
  // the port "8080". After the bracket only the end or a colon may follow.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || !valid_name(host.substr(1, close - 1), true)) return false;
    if (close + 1 == host.size()) return true;
    if (host[close + 1] != ':') return false;
    separator = close + 1;
    return valid_port(host.substr(separator + 1));
  }
  // One walk: the name runs up to the first byte that cannot be in it,
  // which must be the colon before the port.
  size_t end = 0;
  while (end < host.size() && (host_byte_table[static_cast<unsigned char>(host[end])] & in_name)) ++end;
  // Reached by empty text too, which counts as a host without a port.
  if (end == host.size()) return true;
  if (host[end] != ':') return false;
  // "example.com:8080" gives separator 11. An IPv6 address without brackets fails here: "::1"
  // stops at 0 and leaves ":1", which is no port.
  separator = end;
  return valid_port(host.substr(end + 1));
}

// The nearest non-null value, the transaction's own first. No reference is added, and the chain of
// parents must end, or the walk would not.
template <class T>
T* first_up(vorna_trans* trans, T* vorna_trans::*field) {
  for (vorna_trans* at = trans; at; at = at->parent) {
    if (at->*field) return at->*field;
  }
  return nullptr;
}

// Made in the default pool, not the request's, so the copy can outlive the transaction; the caller
// releases it.
vorna_datetime* datetime_copy(const vorna_datetime_record& record) {
  vorna_datetime* copy = vorna_datetime_create(vorna_context_default_pool(), 0);
  if (copy && !vorna_datetime_set_record(copy, &record)) {
    vorna_object_release(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

// The connection is stored without a reference. Major version 1 with a minor version still zero
// means HTTP/1.0 until someone sets more.
vorna_trans* vorna_trans_create(vorna_mempool* pool, uint32_t flags, vorna_conn* conn, int attach) {
  trans_block* block = nullptr;
  vorna_trans* trans = make_trans(pool, flags, block);
  if (!trans) return nullptr;
  trans->conn = conn;
  int32_t local_port = conn ? vorna_conn_local_port(conn) : -1;
  // A negative local port means there is none to take, and 80 stands in.
  trans->port = local_port >= 0 ? uint16_t(local_port) : 80;
  trans->major_version = 1;
  trans->chunking_allowed = 1;
  trans->follow_local_redirect = 1;
  // The destructor goes first, so that releasing a transaction whose slots or parts failed also
  // drops the parts already made.
  if (!vorna_object_set_destructor(trans, destroy_trans, nullptr) || !attach_request_slots(trans) ||
      !build_parts(trans, block))
    return release_failed(trans);
  // Attached last, so the connection never points to a transaction that failed to build.
  if (attach && conn) {
    vorna_conn_set_transaction(conn, trans);
    trans->attached = 1;
  }
  return trans;
}

// Needs a host or a connection; with a connection alone the server comes from there. A failing
// step after creation releases the transaction and returns null with that step's error.
vorna_trans* vorna_trans_create_internal(vorna_mempool* pool, uint32_t flags, const char* method, const char* uri,
                                         const void* body, uint64_t body_length, vorna_vhost* host, vorna_conn* conn) {
  if ((!host && !conn) || !method || !uri) return vorna_fail(EINVAL), nullptr;
  vorna_trans* trans = vorna_trans_create(pool, flags, conn, 1);
  if (!trans) return nullptr;
  if (host && !vorna_trans_set_vhost(trans, host)) return release_failed(trans);
  trans->minor_version = 1;
  // The first check guarantees a host when there is no connection.
  if (!conn) trans->port = host->port ? host->port : 80;
  if (body && !vorna_trans_append_body(trans, body, body_length)) return release_failed(trans);
  // The method goes first, because vorna_trans_set_uri treats "*" specially only under OPTIONS.
  if (!vorna_trans_set_method(trans, method) || !vorna_trans_set_uri(trans, uri)) return release_failed(trans);
  return trans;
}

// The host is kept without a reference, so it must outlive the transaction's use of it.
int vorna_trans_set_vhost(vorna_trans* trans, vorna_vhost* host) {
  if (!trans || !host) return vorna_fail(EINVAL);
  trans->vhost = host;
  return attach_request_slots(trans);
}

// Lent, not retained, unlike the result of vorna_trans_parent.
vorna_vhost* vorna_trans_vhost(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return trans->vhost;
}

vorna_server* vorna_trans_server(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  vorna_server* server = server_of(trans);
  if (!server) vorna_error_set(ENOENT);
  return server;
}

// A child without a connection of its own answers with its nearest ancestor's. The result is lent.
vorna_conn* vorna_trans_connection(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  vorna_conn* conn = first_up(trans, &vorna_trans::conn);
  if (!conn) vorna_error_set(ENOENT);
  return conn;
}

// Looks only at the transaction's own connection, so a child is internal even where
// vorna_trans_connection finds an ancestor's. Null counts as internal.
int vorna_trans_is_internal(vorna_trans* trans) { return !trans || !trans->conn; }

int vorna_trans_set_parent(vorna_trans* trans, vorna_trans* parent) {
  if (!trans) return vorna_fail(EINVAL);
  // No reference is taken: the parent must outlive the child, whose lookups walk through it.
  trans->parent = parent;
  return 1;
}

vorna_trans* vorna_trans_parent(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  // The caller gets a reference of its own and has to release it.
  if (trans->parent) vorna_object_retain(trans->parent);
  return trans->parent;
}

int vorna_trans_has_parent(vorna_trans* trans) { return trans && trans->parent; }

// Counts ancestors: 0 for a request without a parent, 2 for a child of a child.
uint32_t vorna_trans_depth(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  uint32_t depth = 0;
  for (vorna_trans* at = trans->parent; at; at = at->parent) ++depth;
  return depth;
}

// Decided by the stream alone, not by the version fields vorna_trans_version reports.
int32_t vorna_trans_protocol(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), -1;
  return trans->h2_stream ? 2 : 1;
}

// The host's signature goes before the server's; with neither, the result is null and the error
// ENOENT.
vorna_string* vorna_trans_signature(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  if (trans->vhost) return vorna_vhost_signature(trans->vhost);
  vorna_server* server = vorna_trans_server(trans);
  return server ? vorna_server_signature(server) : nullptr;
}

void* vorna_trans_include_context(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return trans->include_context;
}

// Kept as a bare pointer that the destructor does not free; it stays the caller's.
int vorna_trans_set_include_context(vorna_trans* trans, void* context) {
  if (!trans) return vorna_fail(EINVAL);
  trans->include_context = context;
  return 1;
}

int vorna_trans_set_path_info_mode(vorna_trans* trans, vorna_array* patterns) {
  if (!trans) return vorna_fail(EINVAL);
  // Lent as well: the destructor does not release the patterns, so they must outlive the
  // transaction.
  trans->path_info_patterns = patterns;
  return 1;
}

int vorna_trans_set_method(vorna_trans* trans, const char* text) {
  if (!trans || !text) return vorna_fail(EINVAL);
  // Text that is no token also wipes the previous method, so the code and the name never disagree.
  // A valid but unknown token such as "PROPFIND" is accepted as VORNA_METHOD_OTHER and keeps its
  // name.
  if (!vorna_httptoken_is_token(text)) {
    trans->method = VORNA_METHOD_OTHER;
    vorna_string_clear(trans->method_text);
    return vorna_fail(EINVAL);
  }
  trans->method = method_code(text);
  return vorna_string_assign_text(trans->method_text, text);
}

int32_t vorna_trans_method(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), -1;
  return int32_t(trans->method);
}

vorna_string* vorna_trans_method_name(vorna_trans* trans) { return hand_out_field<&vorna_trans::method_text>(trans); }

int vorna_trans_set_uri(vorna_trans* trans, const char* uri) {
  if (!trans || !uri) return vorna_fail(EINVAL);
  std::string_view text(uri);
  // Filled by the first call only, so the original URI survives later changes. The path is the raw
  // text before the "?": "/a?b=1" gives "/a", and a URI without one is taken whole.
  if (!trans->first_uri) {
    if (!assign(trans->first_uri, trans, text) || !assign(trans->first_path, trans, text.substr(0, text.find('?'))))
      return status_and_fail(trans, 500);
  }
  if (!vorna_string_assign_text(trans->uri, uri)) return status_and_fail(trans, 500);
  // Belonged to the previous URI; once dropped, vorna_trans_script_path answers with the new path.
  vorna_drop(trans->script_path);
  // "OPTIONS *" asks about the server as a whole and names no path, so it skips the URL parser.
  // With another method "*" goes through the parser.
  if (trans->method == VORNA_METHOD_OPTIONS && text == "*") {
    vorna_string_clear(trans->query);
    return vorna_string_assign_text(trans->path, "*") ? 1 : status_and_fail(trans, 500);
  }
  // ERANGE from the parser is answered as the client's mistake with 400, any other failure as 500.
  if (!vorna_url_parse_query(trans->uri, trans->path, trans->query))
    return status_and_fail(trans, vorna_error_get() == ERANGE ? 400 : 500);
  return 1;
}

vorna_string* vorna_trans_uri(vorna_trans* trans) { return hand_out_field<&vorna_trans::uri>(trans); }
vorna_string* vorna_trans_original_uri(vorna_trans* trans) { return hand_out_field<&vorna_trans::first_uri>(trans); }
vorna_string* vorna_trans_original_path(vorna_trans* trans) { return hand_out_field<&vorna_trans::first_path>(trans); }
vorna_string* vorna_trans_path(vorna_trans* trans) { return hand_out_field<&vorna_trans::path>(trans); }
vorna_string* vorna_trans_query(vorna_trans* trans) { return hand_out_field<&vorna_trans::query>(trans); }
vorna_string* vorna_trans_path_info(vorna_trans* trans) { return hand_out_field<&vorna_trans::path_info>(trans); }
vorna_string* vorna_trans_request_line(vorna_trans* trans) { return hand_out_field<&vorna_trans::request_line>(trans); }
vorna_string* vorna_trans_auth_user(vorna_trans* trans) { return hand_out_field<&vorna_trans::user>(trans); }

// Falls back on the current path while no script path is set.
vorna_string* vorna_trans_script_path(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return hand_out(trans->script_path ? trans->script_path : trans->path);
}

int vorna_trans_version(vorna_trans* trans, uint32_t* major, uint32_t* minor) {
  if (!trans || !major || !minor) return vorna_fail(EINVAL);
  *major = trans->major_version;
  *minor = trans->minor_version;
  return 1;
}

int vorna_trans_take_host_header(vorna_trans* trans, const char* text) {
  if (!trans || !text) return vorna_fail(EINVAL);
  // Cleared before the text is stored, so a failure on the way cannot leave new text marked as
  // checked.
  trans->host_checked = 0;
  if (!assign(trans->host, trans, text)) return 0;
  return vorna_trans_split_host_port(trans);
}

int vorna_trans_set_host(vorna_trans* trans, const char* text) {
  if (!trans || !text) return vorna_fail(EINVAL);
  // A host that is no host still goes into the header, as it came.
  int checked = vorna_trans_take_host_header(trans, text);
  // Saved because setting the header may change the error. It has meaning only when the check
  // failed: EINVAL is a malformed host, and anything else stops before the header is touched.
  uint32_t code = vorna_error_get();
  if (!checked && code != EINVAL) return 0;
  if (!vorna_trans_set_request_header(trans, "Host", text)) return 0;
  return checked ? 1 : vorna_fail(code);
}

int vorna_trans_host_is_valid(const char* text) { return vorna_trans_host_name_length(text) >= 0 ? 1 : 0; }

// Length of the name without its port, or -1 for no acceptable host. "example.com:8080" gives 11,
// "[::1]:80" gives 5 with its brackets, and empty text gives 0, so test for a negative result.
int64_t vorna_trans_host_name_length(const char* text) {
  if (!text) return -1;
  std::string_view host(text);
  size_t separator;
  if (!find_port_separator(host, separator)) return -1;
  return int64_t(separator == std::string_view::npos ? host.size() : separator);
}

// Marks the name as checked without looking at it. The caller must have checked it already and cut
// off the port, as with the length from vorna_trans_host_name_length.
int vorna_trans_take_host_name(vorna_trans* trans, const char* text, uint64_t length) {
  if (!trans || !text) return vorna_fail(EINVAL);
  trans->host_checked = 0;
  if (!assign(trans->host, trans, std::string_view(text, length))) return 0;
  trans->host_checked = 1;
  return 1;
}

// Cuts the port off the stored host in place; a second call finds no port and changes nothing.
// When the text is refused it stays whole and unchecked.
int vorna_trans_split_host_port(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  std::string_view host = vorna_string_view(trans->host);
  size_t separator;
  trans->host_checked = 0;
  if (!find_port_separator(host, separator)) return vorna_fail(EINVAL);
  // The port is only checked: the request's port stays the local one.
  if (separator != std::string_view::npos) vorna_string_set_length(trans->host, separator);
  trans->host_checked = 1;
  return 1;
}

vorna_string* vorna_trans_host_name(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  // Not first_up: a host that is present but empty must be passed over too, so that an ancestor's
  // name can answer.
  for (vorna_trans* at = trans; at; at = at->parent) {
    if (vorna_string_length(at->host) > 0) return hand_out(at->host);
  }
  vorna_error_set(ENOENT);
  return nullptr;
}

int vorna_trans_set_status(vorna_trans* trans, uint32_t code) {
  if (!trans) return vorna_fail(EINVAL);
  // Once the head is out the client has its status, so the new code is dropped and the call still
  // succeeds.
  if (!trans->head_sent) trans->status = code;
  return 1;
}

int vorna_trans_set_status_text(vorna_trans* trans, const char* text) {
  if (!trans || !text) return vorna_fail(EINVAL);
  // atoi's reading, saturated so that a long run of digits cannot wrap
  // into the accepted range.
  long long value = std::strtoll(text, nullptr, 10);
  // "404 Not Found" sets 404, "1000" and "-1" are refused, and text without a leading number reads
  // as 0, which is accepted.
  if (value < 0 || value > 999) return vorna_fail(ERANGE);
  return vorna_trans_set_status(trans, uint32_t(value));
}

int vorna_trans_set_status_from_errno(vorna_trans* trans, int error) {
  // A name longer than the file system takes, or a file taken for a folder,
  // names nothing that exists.
  bool missing = error == ENOENT || error == ENAMETOOLONG || error == ENOTDIR;
  uint32_t status = missing ? 404 : error == EACCES ? 403 : 500;
  return vorna_trans_set_status(trans, status);
}

int32_t vorna_trans_status(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), -1;
  return int32_t(trans->status);
}

int vorna_trans_head_sent(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  return trans->head_sent ? 1 : 0;
}

// Clears the request's half only, which is enough: vorna_trans_keepalive needs both halves.
int vorna_trans_disable_keepalive(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  trans->keepalive_request = 0;
  return 1;
}

int vorna_trans_keepalive(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  return trans->keepalive_request && trans->keepalive_response ? 1 : 0;
}

int vorna_trans_disable_chunked(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  trans->chunking_allowed = 0;
  return 1;
}

// Marks the response as already under way: later status changes are ignored, vorna_trans_keepalive
// answers 0 and chunking is off.
int vorna_trans_detach_response(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  trans->head_sent = 1;
  trans->chunking_allowed = 0;
  trans->keepalive_request = 0;
  trans->response_started = 1;
  return 1;
}

// Does nothing for a transaction without an HTTP/2 stream. With one it records the reset reason
// and status 505, though the status holds only if the head is not sent yet.
int vorna_trans_require_http1(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  if (trans->h2_stream) {
    trans->stream_reset = VORNA_STREAM_RESET_HTTP1;
    vorna_trans_set_status(trans, 505);
  }
  return 1;
}

int vorna_trans_set_follow_local_redirect(vorna_trans* trans, int follow) {
  if (!trans) return vorna_fail(EINVAL);
  trans->follow_local_redirect = follow ? 1 : 0;
  return 1;
}

// With a head of 300 bytes and a body of 1000 the count is 1300, or 1000 for the body only.
int vorna_trans_bytes_sent(vorna_trans* trans, int body_only, uint64_t* count) {
  if (!trans || !count) return vorna_fail(EINVAL);
  *count = trans->body_bytes + (body_only ? 0 : trans->head_bytes);
  return 1;
}

int32_t vorna_trans_redirect_count(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), -1;
  return int32_t(trans->redirect_count);
}

// Copies the address; from then on it takes the place of the connection's in the remote address
// lookups.
int vorna_trans_set_remote_address(vorna_trans* trans, const vorna_ipaddr_value* address) {
  if (!trans || !address) return vorna_fail(EINVAL);
  trans->forwarded_address = *address;
  trans->forwarded = 1;
  return 1;
}

// A new object holding a copy of the value, so later changes to the transaction do not reach it.
vorna_ipaddr* vorna_trans_remote_address(vorna_trans* trans) {
  const vorna_ipaddr_value* value = vorna_trans_remote_address_ref(trans);
  vorna_ipaddr* address = value ? vorna_ipaddr_new() : nullptr;
  if (address) vorna_ipaddr_set_value(address, value);
  return address;
}

// Taken from the connection alone; a forwarded address replaces only the remote one.
vorna_ipaddr* vorna_trans_local_address(vorna_trans* trans) {
  vorna_conn* conn = vorna_trans_connection(trans);
  return conn ? vorna_conn_local_address(conn) : nullptr;
}

// At each level a forwarded address beats the connection's, and the first level with either one
// ends the walk: a child with its own connection never sees its parent's forwarded address. The
// result is lent and may point into a transaction, so it must not outlive it.
const vorna_ipaddr_value* vorna_trans_remote_address_ref(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  for (vorna_trans* at = trans; at; at = at->parent) {
    if (at->forwarded) return &at->forwarded_address;
    if (at->conn) return vorna_conn_remote_address_ref(at->conn);
  }
  return vorna_fail(ENOENT), nullptr;
}

const vorna_ipaddr_value* vorna_trans_local_address_ref(vorna_trans* trans) {
  vorna_conn* conn = vorna_trans_connection(trans);
  return conn ? vorna_conn_local_address_ref(conn) : nullptr;
}

vorna_datetime* vorna_trans_request_time(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return datetime_copy(trans->request_time);
}

vorna_datetime* vorna_trans_start_time(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return datetime_copy(trans->start_time);
}

int vorna_trans_set_variable(vorna_trans* trans, const char* name, const char* value) {
  if (!trans || !name) return vorna_fail(EINVAL);
  // On the heap: variables are set again and again (a listing sets ten per
  // entry), and a replaced value in the request's pool would stay there
  // until the request ends.
  if (!trans->variables && !(trans->variables = vorna_nvlist_create(nullptr, part_flags, 0))) return 0;
  if (!vorna_nvlist_set(trans->variables, name, value)) return 0;
  // Once the CGI environment exists it gets the same value, so the two stay in step. If this
  // second step fails, the variable itself has already changed.
  return !trans->cgi_env || vorna_nvlist_set(trans->cgi_env, name, value);
}

// Goes up one level only, and having no parent is a success. The status passes through
// vorna_trans_set_status, so a parent whose head is sent keeps its own.
int vorna_trans_copy_to_parent(vorna_trans* trans, int with_status) {
  if (!trans) return vorna_fail(EINVAL);
  vorna_trans* parent = trans->parent;
  if (!parent) return 1;
  if (with_status) vorna_trans_set_status(parent, trans->status);
  return vorna_trans_copy_response_headers(parent, trans);
}

int vorna_trans_copy_all_to_parent(vorna_trans* trans, int) { return vorna_trans_copy_to_parent(trans, 1); }

// Does the same as vorna_trans_copy_all_to_parent: the response headers go along with the status,
// and the second argument is not read.
int vorna_trans_copy_status_to_parent(vorna_trans* trans, int) { return vorna_trans_copy_to_parent(trans, 1); }
