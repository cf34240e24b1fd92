/*
 * Builds, fills and releases the script gateways' records, one for the server and one for each
 * virtual host, both kept in registered object slots. The server's record owns the FastCGI pool,
 * its parameter table and the ISAPI list; host records retain these, so it must exist before a
 * host's record can be created. Configuration fills a host's paths, variables and interpreters,
 * then adds the hooks they call for. While the server runs, a periodic task starts FastCGI
 * processes up to each interpreter's minimum. Stopping a host closes its own processes, stopping
 * the server shuts down the pool.
 */
#include "gateways/scripting/scripting.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/periodic.h"
#include "gateways/fastcgi/fcgi_client.h"
#include "gateways/isapi/isapi.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/vhost.h"
#include "modules/host_id/host_id.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/ipaddr.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/ownedfile.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr uint32_t severity = VORNA_CONF_SEVERITY_ERROR;
constexpr uint32_t upkeep_period_ms = 5000;
// Added to each computed pool key, so the smallest key is 1000, for host id 0 and index 0.
constexpr uint32_t key_base = 1000;
// The three gateway timeouts are in seconds and are multiplied by 1000 on their way into a record,
// so 30 is stored as 30000. The polling interval below is already in milliseconds.
constexpr uint32_t default_cgi_timeout_s = 30;
constexpr uint32_t default_fcgi_timeout_s = 120;
constexpr uint32_t default_fcgi_io_timeout_s = 30;
constexpr uint32_t default_conservativetimeout_ms = 1000;
constexpr uint32_t prestart_pause_ms = 200;
constexpr uint32_t prestart_rest_ms = 1000;
constexpr uint32_t prestart_burst = 5;
// Objects of the records live in the owner's pool and are released by the
// records alone.
constexpr uint32_t owned = VORNA_OBJECT_UNTRACKED;

// Registered once per process, read by every host afterwards.
std::atomic<int64_t> server_slot{-1};
// -1 means not registered; slot_value then gives null and the create routine fails with ENOENT.
std::atomic<int64_t> host_slot{-1};

template <class T>
T* slot_value(vorna_object* object, const std::atomic<int64_t>& slot) {
  // The attribute holds the record's address as a 64-bit number, so T must be the type that the
  // create routine stored in that slot. A null object or an unregistered slot gives null, which
  // callers have to test.
  int64_t id = slot.load(std::memory_order_relaxed);
  if (!object || id < 0) return nullptr;
  return reinterpret_cast<T*>(vorna_object_get_attribute(object, uint32_t(id)));
}

vorna_string* new_text(vorna_mempool* pool, const char* text) { return vorna_string_create(pool, owned, text); }

bool has_text(const vorna_string* text) { return text && vorna_string_length(text) > 0; }

// Makes an empty element the same as a missing one. The pointer is lent from the reference, which
// has to stay alive while the text is in use.
const char* text_or_null(const string_ref& text) { return has_text(text.get()) ? vorna_string_text(text.get()) : nullptr; }

// ---- records ----

void release_path(void* element) {
  // Serves the table's elements and also a record on the stack that was never appended, where some
  // fields may still be null.
  auto* path = static_cast<vorna_script_path*>(element);
  vorna_drop(path->pattern);
  vorna_drop(path->xsendfile_root);
}

void release_interpreter(void* element) {
  // Releases what the record owns and not the record's own memory, which is the table's or the
  // caller's. It must run once per record: after a successful append the table does it.
  auto* interpreter = static_cast<vorna_interpreter*>(element);
  vorna_drop(interpreter->extensions);
  vorna_drop(interpreter->file);
  vorna_drop(interpreter->file_extension);
  vorna_drop(interpreter->arguments);
  vorna_drop(interpreter->remote_address);
  vorna_drop(interpreter->socket_path);
  vorna_drop(interpreter->monitoredfile);
  vorna_drop(interpreter->path_info_patterns);
}

vorna_array* new_string_array(vorna_mempool* pool) {
  // The array owns its strings and releases them with itself, unlike the host's list of path info
  // patterns, which is made without a release routine.
  return vorna_array_create(pool, owned, vorna_array_release_object, vorna_array_visit_object);
}

// The string is taken from the array's pool. A successful push hands it over; after a failed one
// it is dropped here, so the caller has nothing to clean up.
bool push_text(vorna_array* array, const char* text) {
  vorna_string* string = new_text(array->pool, text);
  if (string && vorna_array_push(array, string)) return true;
  vorna_drop(string);
  return false;
}

template <class T>
void retain_into(T*& field, T* object) {
  // The field is set only when the retain succeeded. Otherwise it stays null, the create routine
  // sees the gap, and the cleanup does not drop a reference that was never taken.
  if (object && vorna_object_retain(object)) field = object;
}

// The error lines of the plain and the TLS host of one configured host go
// to the same file through two descriptors (and a child's standard error
// through a third): each write must land at the file's end, never over
// another's line.
bool append_only(vorna_file* file) {
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept
  // beside O_APPEND.
  int flags = fcntl(file->record.fd, F_GETFL);
  return flags >= 0 && fcntl(file->record.fd, F_SETFL, flags | O_APPEND) == 0;
}

// ---- configuration ----

string_ref read_text(vorna_conf_cursor* cursor, const char* name) {
  vorna_string* text = nullptr;
  // With a null name the text of the element the cursor stands in is read, as the "ext" lists do.
  // A missing element gives a null reference.
  vorna_conf_get_string(cursor, name, &text, nullptr);
  return string_ref::adopt(text);
}

bool read_uint(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback) {
  // A missing element yields the fallback and still counts as read; false is for a value that was
  // refused.
  return vorna_conf_get_uint(cursor, name, out, fallback, severity) == 1;
}

bool read_bool(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback) {
  return vorna_conf_get_bool(cursor, name, out, fallback, severity) == 1;
}

// "errorfile" of the element the cursor stands in, opened for appending
// into *file; nothing changes without one.
bool open_error_file(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_file** file) {
  // A missing or empty path is no error and keeps the file that is already set.
  string_ref path = read_text(cursor, "errorfile");
  if (!has_text(path.get())) return true;
  vorna_file* opened = vorna_file_open_owned(host->pool, vorna_string_text(path.get()),
                                             VORNA_FILE_CREATE | VORNA_FILE_AT_END, VORNA_OBJECT_LOCKED | owned);
  if (!opened || !append_only(opened)) {
    vorna_drop(opened);
    vorna_conf_report_last_error(cursor, severity);
    return false;
  }
  // The earlier file is dropped only now that the new one is open and append-only, so a failure
  // above leaves the record with a usable file.
  vorna_drop(*file);
  *file = opened;
  return true;
}

// Seconds in the configuration, milliseconds in the record.
bool read_seconds(vorna_conf_cursor* cursor, const char* name, uint32_t* out_ms, uint32_t fallback_s) {
  // The record's value is written only after a successful read: 120 in the configuration becomes
  // 120000, and a refused value leaves what was there.
  uint32_t seconds = fallback_s;
  if (!read_uint(cursor, name, &seconds, fallback_s)) return false;
  *out_ms = seconds * 1000;
  return true;
}

bool read_cgi(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record) {
  // Entered whether or not the section exists, unlike the other sections here, so the defaults
  // below are also written for a host without "cgi".
  vorna_conf_enter(cursor, "cgi", 0);
  // The chain stops at the first value that fails, but the result is kept in a variable so that
  // the cursor leaves the section on either way out.
  bool read = read_bool(cursor, "useshebang", &record->useshebang, 0) &&
              read_bool(cursor, "useregistry", &record->useregistry, 0) &&
              read_seconds(cursor, "timeout", &record->cgi_timeout, default_cgi_timeout_s) &&
              open_error_file(cursor, host, &record->cgi_error_file);
  vorna_conf_leave(cursor);
  return read;
}

bool read_isapi(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record) {
  // Without the section the lists stay empty and the host goes on.
  if (!vorna_conf_enter_existing(cursor, "isapi", 0)) return true;
  bool read = true;
  // Elements are taken by number until one is missing. "read" is tested before the next element is
  // entered, so after a failure no element is entered that would not be left again.
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "ext", i); ++i) {
    string_ref extension = read_text(cursor, nullptr);
    if (extension) read = push_text(record->isapi_extensions, vorna_string_text(extension.get()));
    vorna_conf_leave(cursor);
  }
  read = read && open_error_file(cursor, host, &record->isapi_error_file) &&
         read_uint(cursor, "debuglevel", &record->isapi_debug_level, 0);
  vorna_conf_leave(cursor);
  return read;
}

bool read_fastcgi(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record) {
  // A host without this section keeps the timeouts its record was created with, 120 and 30
  // seconds.
  if (!vorna_conf_enter_existing(cursor, "fastcgi", 0)) return true;
  bool read = open_error_file(cursor, host, &record->fcgi_error_file) &&
              read_uint(cursor, "debuglevel", &record->fcgi_debug_level, 0) &&
              read_seconds(cursor, "timeout", &record->fcgi_timeout, default_fcgi_timeout_s) &&
              read_seconds(cursor, "iotimeout", &record->fcgi_io_timeout, default_fcgi_io_timeout_s);
  vorna_conf_leave(cursor);
  return read;
}

// One "paths/path"; an entry that cannot be read is skipped (its error
// stays recorded) and the host goes on.
void read_path(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record) {
  vorna_string* vpath = nullptr;
  vorna_conf_get_vpath(cursor, "vpath", &vpath, nullptr);
  // Both texts are adopted before the first return, so neither leaks when the entry is skipped.
  string_ref pattern = string_ref::adopt(vpath);
  string_ref root = read_text(cursor, "xsendfilepath");
  if (!pattern) return;
  uint32_t type = 0, xsendfile = 0, buffer_size = 0;
  if (!read_uint(cursor, "type", &type, 0) || !read_bool(cursor, "xsendfile", &xsendfile, 0) ||
      !read_uint(cursor, "outputbuffersize", &buffer_size, 0))
    return;
  // A root without the xsendfile switch is ignored, and so is the switch without a root.
  const char* xsendfile_root = xsendfile && root ? vorna_string_text(root.get()) : nullptr;
  // The catch-all flag is 0 for configured paths; it is set only for the path that an
  // interpreter's "**" extension adds.
  vorna_scripting_add_path(host, vorna_string_text(pattern.get()), type, 0, xsendfile_root, buffer_size);
  if (xsendfile && root) record->xsendfile = 1;
}

void read_paths(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record) {
  if (!vorna_conf_enter_existing(cursor, "paths", 0)) return;
  for (uint32_t i = 0; vorna_conf_enter_existing(cursor, "path", i); ++i) {
    read_path(cursor, host, record);
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
}

bool read_environment(vorna_conf_cursor* cursor, vorna_scripting_host* record) {
  if (!vorna_conf_enter_existing(cursor, "environment", 0)) return true;
  bool read = true;
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "var", i); ++i) {
    string_ref name = read_text(cursor, "name");
    string_ref value = read_text(cursor, "value");
    // A variable without a name is skipped, while one without a value is set to "".
    if (name) read = vorna_nvlist_set(record->environment, vorna_string_text(name.get()),
                                      value ? vorna_string_text(value.get()) : "") == 1;
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return read;
}

// The existence check is the one switch that starts at 1; an interpreter has to turn it off
// explicitly.
struct interpreter_settings {
  uint32_t interface = 0, type = 0, updatepaths = 0, checkexists = 1, port = 0;
  vorna_fcgi_pool_params params{};
};

bool read_interpreter_numbers(vorna_conf_cursor* cursor, interpreter_settings& s) {
  vorna_fcgi_pool_params& p = s.params;
  // The console's form names the polling interval "conservativepollingtimeout";
  // either name is read, the shorter first.
  uint32_t polling = default_conservativetimeout_ms;
  // The longer polling name is read first and its result serves as the fallback for the shorter.
  // With 250 under the longer name alone the interval is 250; with 400 under the shorter as well
  // it is 400; with neither it is 1000. Swapping the two reads would lose the longer name's value.
  return read_uint(cursor, "interface", &s.interface, 0) && read_uint(cursor, "type", &s.type, 0) &&
         read_bool(cursor, "updatepaths", &s.updatepaths, 0) && read_bool(cursor, "checkexists", &s.checkexists, 1) &&
         read_uint(cursor, "port", &s.port, 0) && read_uint(cursor, "maxprocesses", &p.maxprocesses, 0) &&
         read_uint(cursor, "minprocesses", &p.minprocesses, 0) &&
         read_uint(cursor, "conservativethreshold", &p.conservativethreshold, 0) &&
         read_uint(cursor, "conservativepollingtimeout", &polling, default_conservativetimeout_ms) &&
         read_uint(cursor, "conservativetimeout", &p.conservativetimeout, polling) &&
         read_uint(cursor, "maxrequests", &p.maxrequests, 0) && read_uint(cursor, "maxage", &p.maxage, 0);
}

bool read_interpreter(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record, uint32_t index) {
  interpreter_settings s;
  if (!read_interpreter_numbers(cursor, s)) return false;
  // One interpreter without the check is enough to mark the host; the mark makes register_routines
  // add the two unchecked hooks.
  if (!s.checkexists) record->unchecked = 1;
  string_ref address = read_text(cursor, "addr"), pipe = read_text(cursor, "pipe"), file = read_text(cursor, "file"),
             arguments = read_text(cursor, "arguments"), monitored = read_text(cursor, "monitoredfile");
  // The configuration says "checkexists", the record keeps the opposite, hence the negation. Empty
  // texts arrive as null, which is how the callee tells that a setting is absent.
  int32_t added = vorna_scripting_add_interpreter(
      host, text_or_null(file), text_or_null(arguments), s.type, s.interface, s.updatepaths, !s.checkexists,
      text_or_null(address), s.port, text_or_null(pipe), &s.params, text_or_null(monitored), index);
  if (added < 0) {
    vorna_conf_report_last_error(cursor, severity);
    return false;
  }
  bool read = true;
  // The extensions are read after the interpreter was added, because they are attached to it by
  // its index in the table.
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "ext", i); ++i) {
    string_ref extension = read_text(cursor, nullptr);
    if (extension) read = vorna_scripting_add_extension(host, uint32_t(added), vorna_string_text(extension.get())) == 1;
    vorna_conf_leave(cursor);
  }
  return read;
}

bool read_interpreters(vorna_conf_cursor* cursor, vorna_vhost* host, vorna_scripting_host* record) {
  if (!vorna_conf_enter_existing(cursor, "interpreters", 0)) return true;
  bool read = true;
  for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "interpreter", i); ++i) {
    // The count before the append is the index the new interpreter will have, so its pool key
    // follows its position. A failing interpreter fails the whole configuration, whereas a bad
    // path entry is passed over.
    read = read_interpreter(cursor, host, record, vorna_recarray_count(record->interpreters));
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return read;
}

bool add_hook(vorna_vhost* host, uint32_t list, uint32_t priority, vorna_hook_routine routine) {
  return vorna_vhost_add_hook(host, list, priority, routine) == 1;
}

// The routines the host's settings call for, after everything was read.
bool register_routines(vorna_vhost* host, vorna_scripting_host* record) {
  // Two lists are needed. The handler hook takes requests that get as far as a handler; the one on
  // the AFTER list takes those that have ended in 404.
  if (record->unchecked && (!add_hook(host, VORNA_HOST_HOOK_AFTER, VORNA_HOOK_PRIORITY_MIDDLE,
                                      vorna_scripting_hook_not_found) ||
                            !add_hook(host, VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_MIDDLE,
                                      vorna_scripting_hook_run_unchecked)))
    return false;
  // Both hooks go in together, as soon as one path has a usable xsendfile root.
  if (record->xsendfile && (!add_hook(host, VORNA_HOST_HOOK_PREHEADERS, VORNA_HOOK_PRIORITY_FIRST,
                                      vorna_scripting_hook_xsendfile) ||
                            !add_hook(host, VORNA_HOST_HOOK_RANGE, VORNA_HOOK_PRIORITY_MIDDLE,
                                      vorna_scripting_hook_xsendfile_filter)))
    return false;
  // Patterns are applied through the path that covers a URL, so without paths or without patterns
  // the hook would have nothing to do.
  bool patterns = vorna_recarray_count(record->paths) && vorna_array_count(record->path_info_patterns);
  return !patterns || add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_MIDDLE, vorna_scripting_hook_patterns);
}

// ---- pool parameters ----

// The plain and the TLS host of one configured host share their keys: the
// first adds the record, the second finds it.
bool add_pool_params(vorna_recarray* table, const vorna_fcgi_pool_params* params, uint32_t key) {
  // Without a table there is nothing to share, and that counts as success.
  if (!table) return true;
  // Search and append stand under one lock; otherwise two hosts with the same key could both miss
  // it and both append.
  vorna_object_lock(table);
  // A key that is already there keeps its first parameters, and the ones passed now are ignored.
  bool added = vorna_fcgi_pool_params_find(table, key) != nullptr;
  if (!added) {
    // Null parameters mean zeros, among them a minimum of zero processes, so nothing is started
    // ahead. The two running values are cleared after the copy, so that a new entry begins without
    // processes or pressure whatever the caller's struct held.
    vorna_fcgi_pool_params record = params ? *params : vorna_fcgi_pool_params{};
    record.process_count = 0;
    record.pressure = 0;
    record.key = key;
    added = vorna_recarray_append(table, &record) == 1;
  }
  vorna_object_unlock(table);
  return added;
}

// Interface 1 applications get their socket path from the FastCGI pool;
// the count of such interpreters runs over every host of the process.
std::atomic<uint32_t> local_socket_interpreters{0};

bool fill_interface(vorna_interpreter& in, vorna_mempool* pool, uint32_t interface, const char* file,
                    const char* arguments, const char* address, uint32_t port, const char* pipe) {
  switch (interface) {
    case 3:
      // The socket path is taken as configured. A missing one is accepted and leaves the field
      // null.
      return !pipe || (in.socket_path = new_text(pool, pipe)) != nullptr;
    case 4:
      // The address is mandatory here and must be a literal the parser accepts. The port is cut to
      // 16 bits.
      in.remote_address = vorna_ipaddr_create(pool, owned);
      in.remote_port = uint16_t(port);
      return in.remote_address && address && vorna_ipaddr_parse(in.remote_address, address);
    default:
      if (interface == 1) {
        // The counter is raised with each attempt, so two interpreters do not get the same number
        // even when one of them fails afterwards.
        in.socket_path = new_text(pool, nullptr);
        if (!in.socket_path || !vorna_fcgi_socket_path(in.socket_path, local_socket_interpreters.fetch_add(1)))
          return false;
      }
      // File and arguments are both optional, but one that is given must be copied successfully.
      // Interfaces 3 and 4 return before this and keep neither.
      return (!file || (in.file = new_text(pool, file))) && (!arguments || (in.arguments = new_text(pool, arguments)));
  }
}

bool fill_interpreter(vorna_interpreter& in, vorna_mempool* pool, const char* file, const char* monitoredfile) {
  in.extensions = new_string_array(pool);
  in.path_info_patterns = new_string_array(pool);
  // Created empty because the path split below writes into it. Without a file it stays empty.
  in.file_extension = new_text(pool, "");
  if (!in.extensions || !in.path_info_patterns || !in.file_extension) return false;
  if (monitoredfile && !(in.monitoredfile = new_text(pool, monitoredfile))) return false;
  if (!file) return true;
  // The copy of the path serves the split alone and is released on return; the lasting copy in the
  // file field is made by fill_interface.
  string_ref path = string_ref::adopt(vorna_string_create(pool, owned, file));
  return path && vorna_path_split(path.get(), nullptr, nullptr, nullptr, in.file_extension);
}

// ---- upkeep ----

// One more process of the interpreter when its key has fewer than
// minprocesses: 1 when the front door made one ready.
int start_fastcgi_process(vorna_vhost* host, vorna_scripting_host* record, const vorna_interpreter& in) {
  // The null program is never used, as the interpreter's own file replaces it. In the run below a
  // null transaction with a host asks for a process only, with no request to serve.
  vorna_fcgi_settings settings = vorna_scripting_fcgi_settings(record, &in, nullptr, in.local_sockets);
  uint32_t started = 0;
  return vorna_fcgi_run(nullptr, host, record->fcgi_pool, record->pool_params, &settings, &started);
}

}  // namespace

// ---- records ----

vorna_scripting_server* vorna_scripting_server_get(vorna_server* server) {
  return slot_value<vorna_scripting_server>(server, server_slot);
}

vorna_scripting_host* vorna_scripting_host_get(vorna_vhost* host) {
  return slot_value<vorna_scripting_host>(host, host_slot);
}

int vorna_scripting_server_register(vorna_slot_registry* const* schemas) {
  // The release routine is registered with the slot, so the record is freed through it. A failed
  // registration is stored as it is, and its negative id keeps the slot unusable.
  int64_t id = vorna_slot_register(schemas ? schemas[VORNA_MODULE_SCHEMA_SERVER] : nullptr, "scripting_server",
                                   vorna_scripting_server_context_free);
  server_slot.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

int vorna_scripting_register(vorna_slot_registry* const* schemas) {
  int64_t id = vorna_slot_register(schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr, "scripting",
                                   vorna_scripting_context_free);
  host_slot.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

// Must have run before any host's record is created, since hosts retain the three shared objects
// made here.
int vorna_scripting_server_create(vorna_object* server) {
  int64_t slot = server_slot.load(std::memory_order_relaxed);
  if (!server) return vorna_fail(EINVAL);
  if (slot < 0) return vorna_fail(ENOENT);
  auto* record = static_cast<vorna_scripting_server*>(vorna_mempool_alloc(server->pool, sizeof(vorna_scripting_server)));
  if (!record) return vorna_fail(ENOMEM);
  *record = vorna_scripting_server{};
  // The record was cleared first, so an object that could not be made is null and the common check
  // and cleanup below can handle any mixture.
  record->fcgi_pool = vorna_fcgi_pool_create(server->pool);
  record->pool_params = vorna_recarray_create(server->pool, VORNA_OBJECT_LOCKED | owned,
                                              sizeof(vorna_fcgi_pool_params), nullptr, nullptr);
  record->isapi_list = vorna_isapi_list_create(server->pool);
  if (record->fcgi_pool && record->pool_params && record->isapi_list &&
      vorna_object_set_attribute(server, uint32_t(slot), reinterpret_cast<uint64_t>(record)))
    return 1;
  // The slot did not take the record over, so it is freed here with whatever parts exist.
  vorna_scripting_server_context_free(reinterpret_cast<uint64_t>(record), server);
  return 0;
}

// The server has no settings of its own; the hosts read theirs.
int vorna_scripting_server_configure(vorna_object*, vorna_conf_cursor*) { return 1; }

int vorna_scripting_server_start(vorna_object* server) {
  // From now on the task runs every 5 seconds with the server as its argument, so the server has
  // to outlive it.
  vorna_periodic_add(vorna_scripting_upkeep, server, upkeep_period_ms);
  return 1;
}

void vorna_scripting_server_stop(vorna_object* server, uint32_t) {
  vorna_scripting_server* record = vorna_scripting_server_get(static_cast<vorna_server*>(server));
  // Ends the pool for all hosts, where stopping a single host closes only that host's share.
  if (record) vorna_fcgi_pool_shutdown(record->fcgi_pool);
}

// Drops the server's references. A host that still retains the pool, the table or the list keeps
// it alive, so the order in which server and hosts are released does not matter for them.
void vorna_scripting_server_context_free(uint64_t value, vorna_object* server) {
  auto* record = reinterpret_cast<vorna_scripting_server*>(value);
  if (!record) return;
  vorna_drop(record->fcgi_pool);
  vorna_drop(record->pool_params);
  vorna_drop(record->isapi_list);
  vorna_mempool_free(server ? server->pool : nullptr, record);
}

int vorna_scripting_create(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  int64_t slot = host_slot.load(std::memory_order_relaxed);
  if (!host) return vorna_fail(EINVAL);
  // The shared record comes from the server the host belongs to; a host created without one fails
  // with ENOENT.
  vorna_scripting_server* shared = vorna_scripting_server_get(vorna_vhost_server(host));
  if (slot < 0 || !shared) return vorna_fail(ENOENT);
  auto* record = static_cast<vorna_scripting_host*>(vorna_mempool_alloc(host->pool, sizeof(vorna_scripting_host)));
  if (!record) return vorna_fail(ENOMEM);
  *record = vorna_scripting_host{};
  // The defaults are set here as well as in the readers, since a disabled host, or one without a
  // "fastcgi" section, never gets to the readers.
  record->cgi_timeout = default_cgi_timeout_s * 1000;
  record->fcgi_timeout = default_fcgi_timeout_s * 1000;
  record->fcgi_io_timeout = default_fcgi_io_timeout_s * 1000;
  retain_into(record->fcgi_pool, shared->fcgi_pool);
  retain_into(record->isapi_list, shared->isapi_list);
  retain_into(record->pool_params, shared->pool_params);
  record->interpreters =
      vorna_recarray_create(host->pool, owned, sizeof(vorna_interpreter), release_interpreter, nullptr);
  record->paths = vorna_recarray_create(host->pool, owned, sizeof(vorna_script_path), release_path, nullptr);
  record->environment = vorna_nvlist_create(host->pool, owned, 0);
  record->isapi_extensions = new_string_array(host->pool);
  // Made without release and visit routines: the strings are the ones in the interpreters' own
  // lists, which own them. Releasing them here too would drop them twice.
  record->path_info_patterns = vorna_array_create(host->pool, owned, nullptr, nullptr);
  bool made = record->fcgi_pool && record->pool_params && record->isapi_list && record->interpreters &&
              record->paths && record->environment &&
              record->isapi_extensions && record->path_info_patterns;
  if (made && vorna_object_set_attribute(host, uint32_t(slot), reinterpret_cast<uint64_t>(record))) return 1;
  vorna_scripting_context_free(reinterpret_cast<uint64_t>(record), host);
  // If every part was made, storing the slot failed and the error it left stands; otherwise the
  // cause is reported as ENOMEM.
  return made ? 0 : vorna_fail(ENOMEM);
}

void vorna_scripting_context_free(uint64_t value, vorna_object* host) {
  auto* record = reinterpret_cast<vorna_scripting_host*>(value);
  if (!record) return;
  // Dropping the interpreters frees the pattern strings that the host's list still points to. That
  // is sound because the list is never read afterwards and its own release does not touch its
  // elements.
  vorna_drop(record->interpreters);
  vorna_drop(record->paths);
  vorna_drop(record->environment);
  vorna_drop(record->cgi_error_file);
  vorna_drop(record->isapi_extensions);
  vorna_drop(record->isapi_error_file);
  vorna_drop(record->isapi_list);
  vorna_drop(record->fcgi_error_file);
  vorna_drop(record->fcgi_pool);
  vorna_drop(record->pool_params);
  vorna_drop(record->path_info_patterns);
  vorna_mempool_free(host ? host->pool : nullptr, record);
}

// Expects the cursor inside the host's "scripting" element and a record made by the create
// routine. Paths are read before interpreters, so configured paths precede the ones made for
// extensions and win when both match. The optional hooks come last, because they depend on marks
// the readers leave in the record.
int vorna_scripting_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  if (!record || !cursor) return vorna_fail(EINVAL);
  uint32_t enabled = 0;
  if (!read_bool(cursor, "enabled", &enabled, 0)) return 0;
  // A disabled host keeps its record but no routine: none of its requests
  // reaches a gateway.
  if (!enabled) return 1;
  if (!add_hook(host, VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, vorna_scripting_hook_run)) return 0;
  if (!read_cgi(cursor, host, record) || !read_isapi(cursor, host, record) || !read_fastcgi(cursor, host, record))
    return 0;
  read_paths(cursor, host, record);
  return read_environment(cursor, record) && read_interpreters(cursor, host, record) &&
         register_routines(host, record);
}

void vorna_scripting_stop(vorna_object* object, uint32_t) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  // The pool is shared with other hosts, so only this host's part of it is closed.
  if (record) vorna_fcgi_pool_close_host(record->fcgi_pool, host);
}

int vorna_scripting_add_path(vorna_vhost* host, const char* pattern, uint32_t type, uint32_t catch_all,
                             const char* xsendfile_root, uint32_t output_buffer_size) {
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  if (!record || !pattern) return vorna_fail(EINVAL);
  vorna_script_path path{};
  // Type 0 is plain CGI, type 1 is FastCGI over local sockets, and any other type is FastCGI
  // without them.
  path.fastcgi = type != 0;
  path.local_sockets = type == 1;
  path.catch_all = catch_all ? 1 : 0;
  path.output_buffer_size = output_buffer_size;
  // -1 stands for no interpreter; adding an extension overwrites it after the append.
  path.interpreter = -1;
  path.pattern = new_text(host->pool, pattern);
  bool made = path.pattern != nullptr;
  if (made && xsendfile_root && *xsendfile_root) {
    path.xsendfile_root = new_text(host->pool, nullptr);
    made = path.xsendfile_root && vorna_path_append_absolute(xsendfile_root, path.xsendfile_root);
    // Trailing slashes are cut so that the root has one form: "/srv/files/" is kept as
    // "/srv/files". The length test stops at one character, so the root "/" survives.
    while (made && vorna_string_length(path.xsendfile_root) > 1 &&
           vorna_string_char_at(path.xsendfile_root, vorna_string_length(path.xsendfile_root) - 1) == '/')
      vorna_string_set_length(path.xsendfile_root, vorna_string_length(path.xsendfile_root) - 1);
  }
  // The table takes the struct with its strings. They are released here only when the append, or a
  // step before it, failed.
  if (made && vorna_recarray_append(record->paths, &path)) return 1;
  release_path(&path);
  return 0;
}

// Returns the new interpreter's index, or -1 with the error recorded. Interface 0 is plain CGI and
// anything else FastCGI; 1 and 3 use local sockets, 4 a network address.
int32_t vorna_scripting_add_interpreter(vorna_vhost* host, const char* file, const char* arguments, uint32_t type,
                                        uint32_t interface, uint32_t updatepaths, uint32_t no_existence_check,
                                        const char* address, uint32_t port, const char* pipe,
                                        const vorna_fcgi_pool_params* params, const char* monitoredfile,
                                        uint32_t index) {
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  if (!record) return vorna_fail(EINVAL), -1;
  int64_t host_id = vorna_hostid_get_id(host);
  // The host id fills the upper 16 bits and the index the lower: id 2 and index 1 give 131073,
  // plus 1000 makes 132073. An index of 65536 or more would run into the id's bits. A negative id
  // counts as 0. Hosts with the same id and index share one key, and so one entry of pool
  // parameters.
  uint32_t key = ((uint32_t(host_id < 0 ? 0 : host_id) << 16) | index) + key_base;
  if (!add_pool_params(record->pool_params, params, key)) return -1;
  vorna_interpreter in{};
  in.type = type;
  in.fastcgi = interface != 0;
  in.local_sockets = interface == 1 || interface == 3;
  in.updatepaths = updatepaths ? 1 : 0;
  in.no_existence_check = no_existence_check ? 1 : 0;
  in.key = key;
  // Interfaces 3 and 4 talk to an application that runs already, so no file is kept and the file
  // extension stays empty.
  bool uses_file = interface != 3 && interface != 4;
  bool made = fill_interpreter(in, host->pool, uses_file ? file : nullptr, monitoredfile);
  if (made && !fill_interface(in, host->pool, interface, file, arguments, address, port, pipe)) {
    made = false;
    // Some refusals, such as a missing address, set no error of their own. EINVAL is filled in so
    // that the caller has something to report.
    if (vorna_error_get() == 0) vorna_error_set(EINVAL);
  }
  if (made && vorna_recarray_append(record->interpreters, &in))
    return int32_t(vorna_recarray_count(record->interpreters) - 1);
  release_interpreter(&in);
  return -1;
}

int vorna_scripting_add_extension(vorna_vhost* host, uint32_t index, const char* extension) {
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  auto* in = record ? static_cast<vorna_interpreter*>(vorna_recarray_get(record->interpreters, index)) : nullptr;
  if (!in || !extension) return vorna_fail(EINVAL);
  bool any = std::string_view(extension) == "**";
  std::string file_pattern = any ? "**" : std::string("*.") + extension;
  if (!push_text(in->extensions, extension) || !push_text(in->path_info_patterns, file_pattern.c_str())) return 0;
  // The string just pushed is fetched again to be shared: the host's list gets the same object and
  // no copy, and the interpreter stays its owner.
  vorna_string* shared = static_cast<vorna_string*>(vorna_array_get(in->path_info_patterns,
                                                                    vorna_array_count(in->path_info_patterns) - 1));
  if (!vorna_array_push(record->path_info_patterns, shared)) return 0;
  if (!in->updatepaths) return 1;
  std::string pattern = any ? "/" : std::string("/*.") + extension;
  // Type 0 leaves the new path without a gateway kind of its own; the interpreter found at
  // dispatch decides between CGI and FastCGI.
  if (!vorna_scripting_add_path(host, pattern.c_str(), 0, any ? 1 : 0, nullptr, 0)) return 0;
  // The append put the new path at the end of the table, so the last entry is the one to link. The
  // link lets the pattern hook use this interpreter's patterns alone.
  auto* added = static_cast<vorna_script_path*>(vorna_recarray_get(record->paths, vorna_recarray_count(record->paths) - 1));
  added->interpreter = int32_t(index);
  return 1;
}

// ---- upkeep ----

int vorna_scripting_upkeep(void* server) {
  // Hosts are taken one after another until the server has none at the index. A pause for one host
  // therefore delays the hosts behind it.
  for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(static_cast<vorna_server*>(server), i); ++i)
    vorna_scripting_prestart(host);
  return 1;
}

// Tops up each FastCGI interpreter of the host to its minimum. Safe to repeat: an interpreter that
// has enough processes gets no new one, and a host without a record is no error.
int vorna_scripting_prestart(vorna_vhost* host) {
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  if (!record) return 1;
  uint32_t started = 0;
  for (uint32_t i = 0; i < vorna_recarray_count(record->interpreters); ++i) {
    auto* in = static_cast<vorna_interpreter*>(vorna_recarray_get(record->interpreters, i));
    // Plain CGI interpreters have no processes to keep, so their parameters stay null and the loop
    // below does not run.
    const vorna_fcgi_pool_params* params =
        in->fastcgi ? vorna_fcgi_pool_params_find(record->pool_params, in->key) : nullptr;
    // Makes at most minprocesses attempts per round. Attempts that start nothing go on without a
    // pause, so a full pool costs no waiting.
    for (uint32_t n = 0; params && n < params->minprocesses; ++n) {
      if (!start_fastcgi_process(host, record, *in)) continue;
      vorna_thread_sleep_ms(prestart_pause_ms);
      // Each start is followed by 200 ms. The count runs on across the host's interpreters, and
      // the sixth start brings another full second and sets it back to zero.
      if (++started > prestart_burst) {
        vorna_thread_sleep_ms(prestart_rest_ms);
        started = 0;
      }
    }
  }
  return 1;
}

// The host side of the gateways. It has a stop routine but no start routine, since the server's
// periodic task does the starting for all hosts.
const vorna_module vorna_scripting_module = {
    VORNA_MODULE_LEVEL_HOST,   "scripting",
    vorna_scripting_create,    vorna_scripting_register,
    "scripting",               vorna_scripting_configure,
    nullptr,                   nullptr,
    vorna_scripting_stop,
};

// The server side holds what the hosts share, so its create routine has to come before theirs. Its
// start routine is what sets the periodic upkeep going.
const vorna_module vorna_scripting_server_module = {
    VORNA_MODULE_LEVEL_SERVER,        "scripting_server",
    vorna_scripting_server_create,    vorna_scripting_server_register,
    "scripting",                      vorna_scripting_server_configure,
    vorna_scripting_server_start,     nullptr,
    vorna_scripting_server_stop,
};
