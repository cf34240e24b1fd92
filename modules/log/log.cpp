/*
 * Writes an access log line for each request that is neither internal nor excluded, and checks
 * each host's log file for rotation. The install functions register the slots, the init functions
 * fill them and the configure functions read the settings. A host borrows its named format from
 * the server's list, so the server's formats must be read before a host selects one and must
 * outlive its use. The hook builds the line in the common, combined or custom form and hands it to
 * the log file in one call, while a periodic tick walks the hosts.
 */
#include "modules/log/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/periodic.h"
#include "http/cgienv.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/status.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/path.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr uint32_t upkeep_period_ms = 60000;
constexpr uint32_t default_archive_count = 100;
constexpr uint32_t part_flags = VORNA_OBJECT_UNTRACKED;

vorna::module_slot host_slot;
vorna::module_slot server_slot;

struct named_id {
  const char* name;
  uint16_t id;
};

constexpr named_id sources[] = {
    {"x-general", VORNA_LOG_SOURCE_GENERAL}, {"cs", VORNA_LOG_SOURCE_REQUEST},
    {"sc", VORNA_LOG_SOURCE_RESPONSE},       {"x-cgi", VORNA_LOG_SOURCE_CGI},
    {"x-static", VORNA_LOG_SOURCE_STATIC},   {"x-std-format", VORNA_LOG_SOURCE_STD_FORMAT},
};

// The two whole-line formats sit in this table beside the single fields, so "x-general" and
// "x-std-format" sources resolve their attribute in the same way.
constexpr named_id general_fields[] = {
    {"date", VORNA_LOG_FIELD_DATE},          {"time", VORNA_LOG_FIELD_TIME},
    {"time-taken", VORNA_LOG_FIELD_TIME_TAKEN}, {"bytes", VORNA_LOG_FIELD_BYTES},
    {"cached", VORNA_LOG_FIELD_CACHED},      {"c-ip", VORNA_LOG_FIELD_CLIENT_IP},
    {"s-ip", VORNA_LOG_FIELD_SERVER_IP},     {"sc-status", VORNA_LOG_FIELD_STATUS},
    {"sc-comment", VORNA_LOG_FIELD_COMMENT}, {"cs-method", VORNA_LOG_FIELD_METHOD},
    {"cs-username", VORNA_LOG_FIELD_USERNAME}, {"cs-uri", VORNA_LOG_FIELD_URI},
    {"cs-uri-stem", VORNA_LOG_FIELD_URI_STEM}, {"cs-uri-query", VORNA_LOG_FIELD_URI_QUERY},
    {"cs-host", VORNA_LOG_FIELD_HOST},       {"cs-version", VORNA_LOG_FIELD_VERSION},
    {"x-std-common", VORNA_LOG_FIELD_STD_COMMON}, {"x-std-combined", VORNA_LOG_FIELD_STD_COMBINED},
};

// Looks a name up without regard to case. A null or unknown name gives 0, which is
// VORNA_LOG_SOURCE_UNKNOWN or VORNA_LOG_FIELD_NONE, and which read_rotation takes as no usable
// period.
template <size_t N>
uint16_t id_of(const named_id (&table)[N], const char* name) {
  for (const named_id& row : table)
    if (name && vorna_ascii_iequals(row.name, name)) return row.id;
  return 0;
}

// The reverse lookup gives null when no row carries the id. A caller must rule that out before
// passing the result to append, which cannot take a null pointer.
template <size_t N>
const char* name_of(const named_id (&table)[N], uint16_t id) {
  for (const named_id& row : table)
    if (row.id == id) return row.name;
  return nullptr;
}

vorna_log_server* server_record(vorna_server* server) { return server_slot.get<vorna_log_server>(server); }

// Empty text succeeds without a call, so the null data pointer that view_of gives for a missing
// string never reaches vorna_string_append_bytes.
bool append(vorna_string* out, std::string_view text) {
  return text.empty() || vorna_string_append_bytes(out, text.data(), text.size());
}

// Takes over the caller's reference: the text is copied first, then the string is released. Null
// becomes empty text, so users of read_text cannot tell a missing value from an empty one.
std::string text_of(vorna_string* string) {
  std::string text = string ? vorna_string_text(string) : "";
  if (string) vorna_object_release(string);
  return text;
}

bool is_control(char c) {
  // Where char is signed, the byte 0xe9 would compare as -23 and count as below 0x20. The cast
  // keeps bytes from 0x80 up out of the control range.
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void append_hex_escape(std::string& out, unsigned char byte) {
  // Four characters are written, such as \x0a for a line feed, so 8 bytes hold them and the ending
  // zero. The unsigned parameter keeps the value to two hex digits.
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", byte);
  out += hex;
}

std::string_view view_of(const vorna_string* string) {
  return string ? std::string_view(vorna_string_text(string), vorna_string_length(string)) : std::string_view();
}

// ---- Records and their release -------------------------------------------------

void release_field(void* record) { vorna_drop(static_cast<vorna_log_field*>(record)->attribute); }

void release_format(void* record) {
  auto* format = static_cast<vorna_log_format*>(record);
  vorna_drop(format->name);
  vorna_drop(format->fields);
}

// Serves as the slot's destructor and as the cleanup of a failed vorna_log_init, so either array
// may still be null. The custom format is left alone because the server's record owns it.
void free_host(uint64_t value, vorna_object* host) {
  auto* log = reinterpret_cast<vorna_log_host*>(value);
  if (!log) return;
  vorna_drop(log->denied_addresses);
  vorna_drop(log->denied_paths);
  vorna_logfile_clear(&log->file);
  vorna_mempool_free(host ? host->pool : nullptr, log);
}

void free_server(uint64_t value, vorna_object* server) {
  auto* record = reinterpret_cast<vorna_log_server*>(value);
  if (!record) return;
  vorna_drop(record->formats);
  vorna_mempool_free(server ? server->pool : nullptr, record);
}

// Host and server records both use the slot name "log". They stay apart because each level has its
// own registry in schemas.
int register_slot(vorna_slot_registry* const* schemas, uint32_t level, vorna_slot_destroy_fn destructor,
                  vorna::module_slot& slot) {
  return slot.install(schemas ? schemas[level] : nullptr, "log", destructor);
}

// ---- Reading the configuration -------------------------------------------------

struct rotation_settings {
  // These defaults stand for a host without a "rotation" element: no rotation, and a null prefix
  // for the file because has_prefix stays false.
  uint32_t kind = VORNA_LOGFILE_ROTATE_NONE;
  uint32_t sizek = 0;
  uint32_t count = default_archive_count;
  uint32_t local_time = 1;
  std::string prefix;
  bool has_prefix = false;
};

constexpr named_id periods[] = {
    {"hourly", VORNA_LOGFILE_ROTATE_HOURLY},   {"daily", VORNA_LOGFILE_ROTATE_DAILY},
    {"weekly", VORNA_LOGFILE_ROTATE_WEEKLY},   {"monthly", VORNA_LOGFILE_ROTATE_MONTHLY},
    {"yearly", VORNA_LOGFILE_ROTATE_YEARLY},
};

std::string read_text(vorna_conf_cursor* cursor, const char* name) {
  vorna_string* value = nullptr;
  vorna_conf_get_string(cursor, name, &value, nullptr);
  return text_of(value);
}

// The archives' folder made absolute, then "/" and the file prefix.
bool build_prefix(const std::string& folder, const std::string& file_prefix, std::string& out) {
  string_ref absolute = string_ref::adopt(vorna_string_new(nullptr));
  if (!absolute || !vorna_path_absolute(folder.empty() ? "." : folder.c_str(), absolute.get())) return false;
  // Trailing slashes are cut before one is added, so "/logs/" with the prefix "access" gives
  // "/logs/access", and the root "/" gives "/access" rather than "//access".
  out = vorna_string_text(absolute.get());
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += "/" + file_prefix;
  return true;
}

bool read_rotation(vorna_conf_cursor* cursor, rotation_settings& r) {
  if (!vorna_conf_enter_existing(cursor, "rotation", 0)) return true;
  uint32_t type = 0;
  // The reads are chained, so the first one that fails stops the rest. The texts are still read
  // and the element is still left before the result is tested, which keeps enter and leave paired.
  bool read = vorna_conf_get_bool(cursor, "localtime", &r.local_time, 1, VORNA_CONF_SEVERITY_ERROR) &&
              vorna_conf_get_uint(cursor, "sizek", &r.sizek, 0, VORNA_CONF_SEVERITY_ERROR) &&
              vorna_conf_get_uint(cursor, "type", &type, 0, VORNA_CONF_SEVERITY_ERROR) &&
              vorna_conf_get_uint(cursor, "count", &r.count, default_archive_count, VORNA_CONF_SEVERITY_ERROR);
  std::string period = read_text(cursor, "period");
  std::string file_prefix = read_text(cursor, "fileprefix");
  std::string folder = read_text(cursor, "path");
  vorna_conf_leave(cursor);
  if (!read) return false;
  // A folder that cannot be made absolute is no error here: has_prefix is false and the file is
  // set up with a null prefix.
  r.has_prefix = build_prefix(folder, file_prefix, r.prefix);
  uint16_t named = id_of(periods, period.c_str());
  // Type 0 turns rotation off and type 1 rotates by size. Any other number rotates by period: type
  // 2 with "weekly" gives weekly, while type 2 with a missing or unknown period gives daily.
  r.kind = type == 0 ? VORNA_LOGFILE_ROTATE_NONE
           : type == 1 ? VORNA_LOGFILE_ROTATE_SIZE
                       : (named ? named : uint32_t(VORNA_LOGFILE_ROTATE_DAILY));
  return true;
}

// Fills both exclusion lists. The first entry that fails ends both loops, yet its element and
// "denied" are still left, so the cursor is back where the caller had it. Entries added before the
// failure stay in the lists.
bool read_denied(vorna_conf_cursor* cursor, vorna_log_host* log) {
  if (!vorna_conf_enter_existing(cursor, "denied", 0)) return true;
  bool read = true;
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "path", i); ++i) {
    vorna_string* path = nullptr;
    vorna_conf_get_vpath(cursor, nullptr, &path, "/");
    read = path && vorna_scope_add_pattern(vorna_string_text(path), log->denied_paths) == 1;
    vorna_drop(path);
    vorna_conf_leave(cursor);
  }
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "ip", i); ++i) {
    std::string text = read_text(cursor, nullptr);
    vorna_iprange* range = vorna_iprange_create(log->denied_addresses->pool, part_flags, text.c_str());
    if (!range) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Bad IP address range");
      read = false;
    } else if (!vorna_array_push(log->denied_addresses, range)) {
      // A pushed range belongs to the array, which releases it with its other items. Only after a
      // failed push is the reference still held here.
      vorna_object_release(range);
      read = false;
    }
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return read;
}

// ---- Deciding and building a line -----------------------------------------------

bool denied(vorna_log_host* log, vorna_trans* trans) {
  // The script path is preferred, just as in the cs-uri-stem field, so exclusions are matched
  // against the same path that this field reports.
  vorna_string* path = trans->script_path ? trans->script_path : trans->path;
  if (path && vorna_scope_any_matches(log->denied_paths, path)) return true;
  const vorna_ipaddr_value* client = vorna_trans_remote_address_ref(trans);
  // Without a client address the loop does not run, so such a request can be excluded by its path
  // only.
  for (uint32_t i = 0; client && i < vorna_array_count(log->denied_addresses); ++i) {
    auto* range = static_cast<vorna_iprange*>(vorna_array_get(log->denied_addresses, i));
    if (vorna_ipaddr_value_in_range_mapped(client, &range->low, &range->high, &range->mask)) return true;
  }
  return false;
}

std::string address_text(const vorna_ipaddr_value* value) {
  char text[VORNA_IPADDR_TEXT_SIZE] = {};
  if (value) vorna_ipaddr_value_to_text(value, text);
  return text;
}

bool received_at(vorna_trans* trans, struct tm& out) {
  int64_t seconds = 0;
  if (!vorna_datetime_record_to_time(&trans->request_time, &seconds)) return false;
  time_t instant = time_t(seconds);
  // The time is broken down in UTC. gmtime_r fills the caller's struct instead of a shared one, so
  // requests on several threads do not disturb each other.
  return gmtime_r(&instant, &out) != nullptr;
}

// The date and time fields both come from the request's recorded time, not from the moment of
// logging, so a slow response does not shift them.
bool append_received(vorna_trans* trans, vorna_string* out, const char* format) {
  struct tm received {};
  char text[64];
  return received_at(trans, received) && vorna_datetime_strftime(text, sizeof text, format, &received, "GMT") &&
         append(out, text);
}

bool append_number(vorna_string* out, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return append(out, text);
}

// A missing header adds nothing and still succeeds, so in the combined line it shows as an empty
// pair of quotes.
bool append_escaped_header(vorna_trans* trans, vorna_string* out, const char* name) {
  vorna_string* value = vorna_nvlist_peek(trans->request_headers, name);
  return !value || vorna_log_escape(out, vorna_string_text(value), vorna_string_length(value));
}

// Appends the value of one general field. False covers an unknown field, a time that cannot be
// converted and a failed append alike; vorna_log_format_custom then writes an empty value in its
// place.
bool general_value(uint16_t field, vorna_trans* trans, vorna_string* out) {
  uint64_t bytes = 0;
  switch (field) {
    case VORNA_LOG_FIELD_DATE:
      return append_received(trans, out, "%Y-%b-%d");
    case VORNA_LOG_FIELD_TIME:
      return append_received(trans, out, "%H:%M:%S");
    case VORNA_LOG_FIELD_TIME_TAKEN: {
      int64_t started = 0;
      if (!vorna_datetime_record_to_time(&trans->start_time, &started)) return false;
      char text[32];
      // Counts whole seconds: a request started at 1000 and logged at 1003 gives "3", and one that
      // ends within the same second gives "0".
      std::snprintf(text, sizeof text, "%d", int(int64_t(time(nullptr)) - started));
      return append(out, text);
    }
    case VORNA_LOG_FIELD_BYTES:
      vorna_trans_bytes_sent(trans, 1, &bytes);
      return append_number(out, bytes);
    case VORNA_LOG_FIELD_CACHED:
      return append(out, "0");
    case VORNA_LOG_FIELD_CLIENT_IP:
      return append(out, address_text(vorna_trans_remote_address_ref(trans)));
    case VORNA_LOG_FIELD_SERVER_IP:
      return append(out, address_text(vorna_trans_local_address_ref(trans)));
    case VORNA_LOG_FIELD_STATUS:
      return append_number(out, trans->status);
    case VORNA_LOG_FIELD_COMMENT:
      return append(out, vorna_status_reason_text(trans->status));
    case VORNA_LOG_FIELD_METHOD:
      return append(out, view_of(trans->method_text));
    case VORNA_LOG_FIELD_USERNAME:
      return append(out, view_of(trans->user));
    case VORNA_LOG_FIELD_URI:
      return append(out, view_of(trans->uri));
    case VORNA_LOG_FIELD_URI_STEM:
      return append(out, view_of(trans->script_path ? trans->script_path : trans->path));
    case VORNA_LOG_FIELD_URI_QUERY:
      return append(out, view_of(trans->query));
    case VORNA_LOG_FIELD_HOST:
      return append(out, view_of(trans->host));
    case VORNA_LOG_FIELD_VERSION: {
      char text[32];
      std::snprintf(text, sizeof text, "HTTP/%u.%u", unsigned(trans->major_version), unsigned(trans->minor_version));
      return append(out, text);
    }
    case VORNA_LOG_FIELD_STD_COMMON:
    case VORNA_LOG_FIELD_STD_COMBINED:
      // The temporary address text lives until the call returns, so its c_str() stays valid. The
      // comparison passes 1 for the combined form and 0 for the common one.
      return vorna_log_format_common(trans, out, address_text(vorna_trans_remote_address_ref(trans)).c_str(),
                                     field == VORNA_LOG_FIELD_STD_COMBINED) == 1;
    default:
      return false;
  }
}

// Header, CGI and static sources need the attribute's text whenever a line is written, while a
// known general field needs only its id. An unrecognised name is kept too: "x-general" with "date"
// stores no text, but with "foo" it does.
bool attribute_kept(uint16_t source, uint16_t general) {
  return source == VORNA_LOG_SOURCE_REQUEST || source == VORNA_LOG_SOURCE_RESPONSE || source == VORNA_LOG_SOURCE_CGI ||
         source == VORNA_LOG_SOURCE_STATIC || general == VORNA_LOG_FIELD_NONE;
}

bool add_field(vorna_log_format* format, const std::string& source_text, const std::string& attribute) {
  vorna_log_field field{id_of(sources, source_text.c_str()), id_of(general_fields, attribute.c_str()), nullptr};
  if (attribute_kept(field.source, field.general)) {
    field.attribute = vorna_string_create(nullptr, part_flags, attribute.c_str());
    if (!field.attribute) return false;
  }
  // Once appended, the attribute belongs to the list, whose release_field drops it later. After a
  // failed append it must be dropped here.
  if (vorna_recarray_append(format->fields, &field)) return true;
  vorna_drop(field.attribute);
  return false;
}

// The cursor stands on a "format" element with a "fields" child.
bool read_format(vorna_conf_cursor* cursor, vorna_log_server* record) {
  vorna_log_format format{vorna_string_create(nullptr, part_flags, read_text(cursor, "name").c_str()),
                          vorna_recarray_create(nullptr, part_flags, sizeof(vorna_log_field), release_field, nullptr)};
  bool made = format.name && format.fields;
  // The caller has already found this element, so the result is not tested. This enter pairs with
  // the first leave after the loop.
  vorna_conf_enter(cursor, "fields", 0);
  for (uint32_t i = 0; made && vorna_conf_enter_existing(cursor, "field", i); ++i) {
    made = add_field(&format, read_text(cursor, "source"), read_text(cursor, "attr"));
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  // The appended record takes over the name and the field list. They are released here only when
  // the format is incomplete or could not be added.
  if (made && vorna_recarray_append(record->formats, &format)) return true;
  release_format(&format);
  return false;
}

}  // namespace

// ---- Slots and set-up --------------------------------------------------------------

int vorna_log_install(vorna_slot_registry* const* schemas) {
  return register_slot(schemas, VORNA_MODULE_SCHEMA_HOST, free_host, host_slot);
}

int vorna_log_server_install(vorna_slot_registry* const* schemas) {
  return register_slot(schemas, VORNA_MODULE_SCHEMA_SERVER, free_server, server_slot);
}

vorna_log_host* vorna_log_host_of(vorna_vhost* host) { return host_slot.get<vorna_log_host>(host); }

int vorna_log_init(vorna_object* host) {
  if (!host) return vorna_fail(EINVAL);
  auto* log = static_cast<vorna_log_host*>(vorna_mempool_alloc(host->pool, sizeof(vorna_log_host)));
  if (!log) return 0;
  *log = vorna_log_host{};
  // The record is reset and its file initialised before the arrays are made, because a failure
  // there sends it to free_host, which clears the file and drops both arrays.
  vorna_logfile_init(&log->file);
  log->denied_paths = vorna_array_create(host->pool, part_flags, vorna_array_release_object, nullptr);
  log->denied_addresses = vorna_array_create(host->pool, part_flags, vorna_array_release_object, nullptr);
  // The slot is set last, so vorna_log_host_of does not find a half-built record.
  if (log->denied_paths && log->denied_addresses && host_slot.set(host, log)) return 1;
  free_host(reinterpret_cast<uint64_t>(log), host);
  return 0;
}

int vorna_log_server_init(vorna_object* server) {
  if (!server) return vorna_fail(EINVAL);
  auto* record = static_cast<vorna_log_server*>(vorna_mempool_alloc(server->pool, sizeof(vorna_log_server)));
  if (!record) return 0;
  record->formats = vorna_recarray_create(server->pool, part_flags, sizeof(vorna_log_format), release_format, nullptr);
  if (record->formats && server_slot.set(server, record)) {
    // The tick is added only after the record is in its slot. It receives the server and finds the
    // hosts from there.
    vorna_periodic_add(vorna_log_tick, server, upkeep_period_ms);
    return 1;
  }
  free_server(reinterpret_cast<uint64_t>(record), server);
  return 0;
}

// The order matters: the rotation settings feed the file setup, a named format stores its header
// in the file record already set up, and the hook comes last, so that a section that failed adds
// none.
int vorna_log_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_log_host* log = vorna_log_host_of(host);
  if (!log || !cursor) return vorna_fail(EINVAL);
  rotation_settings rotation;
  bool ok = read_rotation(cursor, rotation);
  std::string file = read_text(cursor, "file");
  if (ok && !file.empty()) {
    vorna_logfile_clear(&log->file);
    // The size is widened before it is multiplied. In 32 bits, 4194304 units of 1024 bytes would
    // wrap to 0 and lose the limit.
    if (!vorna_logfile_setup(host->pool, &log->file, file.c_str(), rotation.kind,
                             rotation.has_prefix ? rotation.prefix.c_str() : nullptr, uint64_t(rotation.sizek) * 1024,
                             rotation.count, rotation.local_time)) {
      vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_ERROR);
      ok = false;
    }
  }
  std::string format = read_text(cursor, "format");
  // The result is not tested, so an unknown format name does not fail the host's configuration.
  if (!format.empty()) vorna_log_select_format(host, format.c_str());
  // A first rotation check runs at once instead of waiting for the next tick.
  vorna_log_check_host(host);
  if (ok) ok = read_denied(cursor, log);
  // A host without a "file" value is valid: it succeeds but gets no hook, so this call sets up no
  // logging for it.
  if (file.empty() || !ok) return ok ? 1 : 0;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_LOG, VORNA_HOOK_PRIORITY_FIRST, vorna_log_write_entry);
}

// A missing "formats" element is accepted, and a format that cannot be read is released without
// failing the section, so the result is 1 in either case.
int vorna_log_server_configure(vorna_object* server, vorna_conf_cursor* cursor) {
  vorna_log_server* record = server_record(static_cast<vorna_server*>(server));
  if (!record || !vorna_conf_enter_existing(cursor, "formats", 0)) return 1;
  for (uint32_t i = 0; vorna_conf_enter_existing(cursor, "format", i); ++i) {
    // This only tests for the element and leaves it again, because read_format enters it itself. A
    // format without "fields" is passed over.
    if (vorna_conf_enter_existing(cursor, "fields", 0)) {
      vorna_conf_leave(cursor);
      read_format(cursor, record);
    }
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return 1;
}

// ---- The upkeep ---------------------------------------------------------------------

int vorna_log_tick(void* server) {
  for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(static_cast<vorna_server*>(server), i); ++i)
    vorna_log_check_host(host);
  return 1;
}

void vorna_log_check_host(vorna_vhost* host) {
  vorna_log_host* log = vorna_log_host_of(host);
  vorna_logfile_record* entry = log && log->file.file_index != VORNA_LOGFILE_NO_INDEX
                                    ? vorna_logfile_entry(log->file.file_index)
                                    : nullptr;
  // Hosts without a log or an open file are skipped. Rotation runs under the file's lock, and when
  // the lock is not obtained the check is left to a later call.
  if (!entry || !entry->file || !vorna_logfile_lock(&log->file)) return;
  vorna_logfile_check_rotation(&log->file, 0);
  vorna_logfile_unlock(&log->file);
}

// ---- Formats --------------------------------------------------------------------------

int vorna_log_select_format(vorna_vhost* host, const char* name) {
  vorna_log_host* log = vorna_log_host_of(host);
  vorna_server* server = host ? host->server : nullptr;
  vorna_log_server* record = server_record(server);
  if (!log || !record || !name) return vorna_fail(EINVAL);
  // Both choices are reset before the search, so an unknown name leaves the host on the common
  // format rather than on an earlier selection.
  log->combined = 0;
  log->custom_format = nullptr;
  // The built-in names are tested before the configured ones, so a configured format called
  // ".common" or ".combined" cannot be selected.
  if (vorna_ascii_iequals(name, ".common")) return 1;
  if (vorna_ascii_iequals(name, ".combined")) {
    log->combined = 1;
    return 1;
  }
  for (uint32_t i = 0; i < vorna_recarray_count(record->formats); ++i) {
    auto* format = static_cast<vorna_log_format*>(vorna_recarray_get(record->formats, i));
    // Names match without regard to case, and the first of several equal names wins.
    if (!vorna_ascii_iequals(vorna_string_text(format->name), name)) continue;
    log->custom_format = format;
    string_ref header = string_ref::adopt(vorna_string_new(nullptr));
    if (header && vorna_log_w3c_header(format, header.get()))
      vorna_logfile_set_header(&log->file, vorna_string_text(header.get()));
    return 1;
  }
  return vorna_fail(ENOENT);
}

// Builds the two directive lines that precede the entries. The fields "x-general" with "date" and
// "cs" with "User-Agent" give "#Fields: date cs(User-Agent)", in the same order as the values of
// each line.
int vorna_log_w3c_header(const vorna_log_format* format, vorna_string* out) {
  if (!format || !out) return vorna_fail(EINVAL);
  if (!append(out, "#Version: 1.0\n#Fields: ")) return 0;
  for (uint32_t i = 0; i < vorna_recarray_count(format->fields); ++i) {
    if (i > 0 && !append(out, " ")) return 0;
    vorna_log_field_name(static_cast<const vorna_log_field*>(vorna_recarray_get(format->fields, i)), out);
  }
  return append(out, "\n") ? 1 : 0;
}

int vorna_log_field_name(const vorna_log_field* field, vorna_string* out) {
  if (!field || !out) return vorna_fail(EINVAL);
  switch (field->source) {
    case VORNA_LOG_SOURCE_REQUEST:
    case VORNA_LOG_SOURCE_RESPONSE:
    case VORNA_LOG_SOURCE_CGI:
    case VORNA_LOG_SOURCE_STATIC:
      // The four case labels above each have a row in sources, so name_of cannot return null here.
      return append(out, name_of(sources, field->source)) && append(out, "(") &&
             vorna_log_quote(out, field->attribute ? vorna_string_text(field->attribute) : "", VORNA_LOG_QUOTE_NAME) &&
             append(out, ")");
    case VORNA_LOG_SOURCE_GENERAL:
    case VORNA_LOG_SOURCE_STD_FORMAT: {
      const char* name = name_of(general_fields, field->general);
      return name ? (append(out, name) ? 1 : 0) : vorna_fail(ENOENT);
    }
    default:
      return vorna_fail(ENOENT);
  }
}

// Appends the plain value and leaves quoting to vorna_log_format_custom. A header or variable that
// is absent fails with ENOENT, while one that is present but empty succeeds; in the finished line
// both appear as an empty pair of quotes.
int vorna_log_field_value(const vorna_log_field* field, vorna_trans* trans, vorna_string* out) {
  if (!field || !trans || !out) return vorna_fail(EINVAL);
  const char* attribute = field->attribute ? vorna_string_text(field->attribute) : "";
  vorna_string* value = nullptr;
  switch (field->source) {
    case VORNA_LOG_SOURCE_GENERAL:
    case VORNA_LOG_SOURCE_STD_FORMAT:
      return general_value(field->general, trans, out) ? 1 : 0;
    case VORNA_LOG_SOURCE_REQUEST:
      value = vorna_nvlist_peek(trans->request_headers, attribute);
      break;
    case VORNA_LOG_SOURCE_RESPONSE:
      // Headers kept for every response (caching, challenges, Allow) sit in
      // their own list and go out all the same.
      value = vorna_nvlist_peek(trans->response_headers, attribute);
      if (!value) value = vorna_nvlist_peek(trans->kept_headers, attribute);
      break;
    case VORNA_LOG_SOURCE_CGI:
      value = vorna_nvlist_peek(vorna_cgienv_get(trans), attribute);
      break;
    case VORNA_LOG_SOURCE_STATIC:
      return append(out, attribute) ? 1 : 0;
    default:
      return vorna_fail(ENOENT);
  }
  return value ? (append(out, view_of(value)) ? 1 : 0) : vorna_fail(ENOENT);
}

int vorna_log_quote(vorna_string* out, const char* value, uint32_t mode) {
  if (!out || !value) return vorna_fail(EINVAL);
  std::string_view text(value);
  // Text goes out without quotes when it is not empty and holds no separator. Parentheses count
  // only in names, where they enclose the attribute: a(b) is bare as a value but quoted as a name.
  bool bare = !text.empty() && text.find_first_of(mode == VORNA_LOG_QUOTE_NAME ? " \"()" : " \"") == text.npos;
  if (bare && std::none_of(text.begin(), text.end(), is_control)) return append(out, text) ? 1 : 0;
  // Control bytes alone do not bring quotes: a, tab, b becomes a\x09b without them.
  std::string quoted = bare ? "" : "\"";
  for (char c : text) {
    // A line end or other control byte from the request would forge or
    // garble a line: it is written out as the common format does.
    if (c == '"') {
      // A quote inside the text is doubled, so a"b is written as "a""b" and a reader can still
      // find the closing quote.
      quoted += "\"\"";
    } else if (is_control(c)) {
      append_hex_escape(quoted, static_cast<unsigned char>(c));
    } else {
      quoted += c;
    }
  }
  if (!bare) quoted += '"';
  return append(out, quoted) ? 1 : 0;
}

int vorna_log_escape(vorna_string* out, const char* bytes, uint64_t length) {
  if (!out || (!bytes && length)) return vorna_fail(EINVAL);
  std::string escaped;
  escaped.reserve(length);
  for (uint64_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped as well, so that a client who sends the four characters \x0a gets
    // \\x0a in the log, which differs from the \x0a written for a real line feed.
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += char(c);
    } else if (c < 0x20 || c > 0x7e) {
      append_hex_escape(escaped, c);
    } else {
      escaped += char(c);
    }
  }
  return append(out, escaped) ? 1 : 0;
}

int vorna_log_format_common(vorna_trans* trans, vorna_string* out, const char* client_address, int combined) {
  if (!trans || !out) return vorna_fail(EINVAL);
  char date[VORNA_DATETIME_LOG_SIZE];
  if (!vorna_string_length(trans->request_line) || !vorna_datetime_record_format_log(&trans->request_time, date)) return 1;
  uint64_t bytes = 0;
  vorna_trans_bytes_sent(trans, 1, &bytes);
  std::string_view user = view_of(trans->user);
  char status[48];
  // The text starts with the quote that closes the request line. At most it takes 2 characters, 10
  // digits, a space, 20 digits and the ending zero, 34 bytes in all, so 48 are enough.
  std::snprintf(status, sizeof status, "\" %u %" PRIu64, trans->status, bytes);
  // The parts join to a line such as: client - user [time] "GET / HTTP/1.1" 200 512. The first
  // dash is fixed, and a second one stands in for a missing user.
  bool built = append(out, client_address ? client_address : "") && append(out, " - ") &&
               append(out, user.empty() ? "-" : user) && append(out, " [") && append(out, date) &&
               append(out, "] \"") &&
               vorna_log_escape(out, vorna_string_text(trans->request_line), vorna_string_length(trans->request_line)) &&
               append(out, status);
  if (built && combined) {
    built = append(out, " \"") && append_escaped_header(trans, out, "referer") && append(out, "\" \"") &&
            append_escaped_header(trans, out, "user-agent") && append(out, "\"");
  }
  return built ? 1 : 0;
}

int vorna_log_format_custom(const vorna_log_format* format, vorna_trans* trans, vorna_string* out) {
  if (!format || !trans || !out) return vorna_fail(EINVAL);
  string_ref value = string_ref::adopt(vorna_string_new(nullptr));
  if (!value) return 0;
  for (uint32_t i = 0; i < vorna_recarray_count(format->fields); ++i) {
    if (i > 0) append(out, " ");
    // One string is reused for all fields, so it must be emptied before each of them.
    vorna_string_clear(value.get());
    // A failed field may have left part of its text behind, so the string is cleared again.
    // Quoting then writes an empty pair of quotes, which keeps the later values in their columns.
    if (!vorna_log_field_value(static_cast<const vorna_log_field*>(vorna_recarray_get(format->fields, i)), trans,
                               value.get()))
      vorna_string_clear(value.get());
    vorna_log_quote(out, vorna_string_text(value.get()), VORNA_LOG_QUOTE_VALUE);
  }
  return 1;
}

// ---- The line of a request -----------------------------------------------------------

uint32_t vorna_log_write_entry(vorna_trans* trans, void*) {
  // Each path returns VORNA_HOOK_CONTINUE, so a request that is skipped or a line that cannot be
  // built is not reported as a failure to the hook's caller.
  if (!trans || vorna_trans_is_internal(trans)) return VORNA_HOOK_CONTINUE;
  vorna_log_host* log = vorna_log_host_of(trans->vhost);
  if (!log || denied(log, trans)) return VORNA_HOOK_CONTINUE;
  string_ref line = string_ref::adopt(vorna_string_create(trans->pool, part_flags, nullptr));
  if (!line) return VORNA_HOOK_CONTINUE;
  int built = log->custom_format
                  ? vorna_log_format_custom(log->custom_format, trans, line.get())
                  : vorna_log_format_common(trans, line.get(),
                                            address_text(vorna_trans_remote_address_ref(trans)).c_str(), log->combined);
  // The line end is added before the write, so the entry reaches the file as one piece. If
  // building or this append fails, nothing is written.
  if (built && append(line.get(), "\n"))
    vorna_logfile_write(&log->file, vorna_string_text(line.get()), vorna_string_length(line.get()));
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_log_module = {
    VORNA_MODULE_LEVEL_HOST, "log", vorna_log_init, vorna_log_install, "log", vorna_log_configure,
    nullptr, nullptr, nullptr,
};

// The name differs from the host module's, although both keep their record in a slot called "log",
// each at its own level.
const vorna_module vorna_log_server_module = {
    VORNA_MODULE_LEVEL_SERVER, "logserver", vorna_log_server_init, vorna_log_server_install, "log",
    vorna_log_server_configure, nullptr, nullptr, nullptr,
};
