/*
 * Runs a request through an extension library, loading the library when its path is not yet in the
 * shared list. The request's state lives in one connection record on the stack of the run
 * function, which takes a use of the extension, builds the environment and control block,
 * prefetches body bytes, calls the extension and then undoes it all. The list's lock covers
 * lookup, loading and use counts, but not the extension's own call. A loaded record starts with
 * one use for the list itself, so requests coming and going never bring the count to zero.
 */
#include "gateways/isapi/isapi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/cgienv.h"
#include "http/trans.h"
#include "runtime/dynlib.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

struct vorna_isapi_records {
  // Records are held by pointer so that their addresses survive growth of the vector; running
  // requests keep raw pointers to them without holding the lock.
  std::vector<std::unique_ptr<vorna_isapi_extension>> items;
};

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr DWORD control_block_version = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
constexpr uint32_t reason_size = 512;

// Every ISAPI request of the process gets the next number; traces name it.
std::atomic<int32_t> request_counter{0};

// Forces every release, so use counts and an extension's refusal are ignored here. The libraries
// are shut down before the records that describe them are deleted.
void destroy_list(vorna_object* object) {
  auto* list = static_cast<vorna_isapi_list*>(object);
  if (!list->records) return;
  for (auto& record : list->records->items) vorna_isapi_release(record.get(), 1);
  delete list->records;
  list->records = nullptr;
}

void copy_reason(char* error, uint32_t size, const char* text) {
  if (error && size) std::snprintf(error, size, "%s", text);
}

template <class T>
T entry_point(void* library, const char* name, char* error, uint32_t size) {
  return reinterpret_cast<T>(vorna_dl_symbol(library, name, error, size));
}

// The library's own value for DllMain: its loader handle.
BOOL call_dll_main(vorna_isapi_extension* record, DWORD reason) {
  return record->dll_main(record->library, reason, nullptr);
}

// The "HttpExtensionProc() = ..." trace of a result.
const char* result_name(DWORD result) {
  switch (result) {
    case HSE_STATUS_SUCCESS:
      return "HSE_STATUS_SUCCESS";
    case HSE_STATUS_SUCCESS_AND_KEEP_CONN:
      return "HSE_STATUS_SUCCESS_AND_KEEP_CONN";
    case HSE_STATUS_PENDING:
      return "HSE_STATUS_PENDING";
    case HSE_STATUS_ERROR:
      return "HSE_STATUS_ERROR";
    default:
      // Null makes the caller trace the bare number.
      return nullptr;
  }
}

// The text belongs to the list's value and is not copied, so it must not be used after that value
// is replaced or the list is dropped.
const char* text_or_empty(vorna_nvlist* environment, const char* name) {
  vorna_string* value = vorna_nvlist_peek(environment, name);
  return value ? vorna_string_text(value) : "";
}

void fail_request(vorna_isapi_conn* conn, const char* message) {
  vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_ERRORS, "%s", message);
  vorna_trans_set_status(conn->trans, 500);
}

// The extension for the path, loaded and added when absent, with one more
// use; null after a failure has set 500.
vorna_isapi_extension* take_extension(vorna_isapi_conn* conn, vorna_isapi_list* list, const char* path) {
  // Held from the lookup through the load to the insertion, so two requests for the same new path
  // cannot both load it. The price is that other requests wait here while a library initialises.
  vorna::object_lock lock(list);
  if (!lock.locked() || !list->records) {
    fail_request(conn, "Cannot lock the ISAPI list");
    return nullptr;
  }
  vorna_isapi_extension* record = vorna_isapi_find(list, path);
  if (!record) {
    auto loaded = std::unique_ptr<vorna_isapi_extension>(new (std::nothrow) vorna_isapi_extension{});
    if (!loaded) {
      fail_request(conn, "Out of memory");
      return nullptr;
    }
    char reason[reason_size] = "";
    if (!vorna_isapi_load(loaded.get(), list->pool, path, reason, sizeof reason)) {
      vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_ERRORS, "Cannot load %s: %s", path, reason);
      vorna_trans_set_status(conn->trans, 500);
      return nullptr;
    }
    record = loaded.get();
    try {
      list->records->items.push_back(std::move(loaded));
    } catch (const std::bad_alloc&) {
      // A push_back that fails to grow leaves its argument unmoved, so `loaded` still owns the
      // record and `record` is valid. The forced release shuts the library down before the record
      // is freed on return.
      vorna_isapi_release(record, 1);
      fail_request(conn, "Out of memory");
      return nullptr;
    }
  }
  // The first request finds the count at 1 from the load and raises it to 2; giving it back
  // returns it to 1, which keeps the library loaded for the next request.
  ++record->use_count;
  return record;
}

void give_back(vorna_isapi_list* list, vorna_isapi_extension* record) {
  vorna::object_lock lock(list);
  vorna_isapi_release(record, 0);
}

// Applies the host's custom variables after the CGI ones. On failure a partly built list may stay
// in the connection, where the caller's cleanup drops it.
bool build_environment(vorna_isapi_conn* conn, vorna_nvlist* custom) {
  vorna_trans* trans = conn->trans;
  conn->environment = vorna_nvlist_create(trans->pool, VORNA_OBJECT_UNTRACKED, 0);
  if (!conn->environment || !vorna_nvlist_add_all(conn->environment, vorna_cgienv_get(trans)) ||
      (custom && !vorna_nvlist_set_all(conn->environment, custom)))
    return false;
  if (conn->type != VORNA_ISAPI_TYPE_PHP) return true;
  // For PHP the two path variables are overwritten with the script's own name and file. Both
  // sources are copied first, so the changes to the list cannot disturb them.
  std::string script_name = text_or_empty(conn->environment, "SCRIPT_NAME");
  std::string script_file = text_or_empty(conn->environment, "SCRIPT_FILENAME");
  return vorna_nvlist_set(conn->environment, "PATH_INFO", script_name.c_str()) &&
         vorna_nvlist_set(conn->environment, "PATH_TRANSLATED", script_file.c_str());
}

// Needs the environment and method in place, since the control block only borrows their text. Both
// must therefore outlive the extension's call.
void fill_control_block(vorna_isapi_conn* conn) {
  EXTENSION_CONTROL_BLOCK& ecb = conn->ecb;
  ecb.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb.dwVersion = control_block_version;
  ecb.ConnID = conn;
  ecb.dwHttpStatusCode = 0;
  std::memset(ecb.lpszLogData, 0, sizeof ecb.lpszLogData);
  ecb.lpszMethod = const_cast<char*>(conn->method ? vorna_string_text(conn->method) : "");
  ecb.lpszQueryString = const_cast<char*>(text_or_empty(conn->environment, "QUERY_STRING"));
  ecb.lpszPathInfo = const_cast<char*>(text_or_empty(conn->environment, "PATH_INFO"));
  ecb.lpszPathTranslated = const_cast<char*>(text_or_empty(conn->environment, "PATH_TRANSLATED"));
  ecb.lpszContentType = const_cast<char*>(text_or_empty(conn->environment, "CONTENT_TYPE"));
  // The field has 32 bits, so a longer body is reported as 4294967295 bytes instead of wrapping to
  // a small number.
  ecb.cbTotalBytes = DWORD(std::min<uint64_t>(vorna_trans_body_length(conn->trans), UINT32_MAX));
  ecb.cbAvailable = 0;
  ecb.lpbData = nullptr;
  ecb.GetServerVariable = vorna_isapi_get_server_variable;
  ecb.WriteClient = vorna_isapi_write_client;
  ecb.ReadClient = vorna_isapi_read_client;
  ecb.ServerSupportFunction = vorna_isapi_server_support;
}

// The first part of the body, read until the buffer is full or the body
// ends: one read can return a single network packet, and an extension
// should find a small body whole in the control block.
bool prefetch(vorna_isapi_conn* conn) {
  EXTENSION_CONTROL_BLOCK& ecb = conn->ecb;
  // A 100-byte body asks for 100 bytes, a 1 MiB body for the 49152 of the default prefetch size.
  // The extra byte allocated holds a terminating zero that cbAvailable does not count.
  uint32_t wanted = std::min(ecb.cbTotalBytes, conn->extension->prefetch_size);
  auto* buffer = static_cast<BYTE*>(vorna_mempool_alloc(conn->trans->pool, uint64_t(wanted) + 1));
  if (!buffer) {
    vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_ERRORS, "Cannot allocate buffer for POSTed data");
    return false;
  }
  uint32_t have = 0;
  while (have < wanted) {
    uint32_t got = vorna_trans_read(conn->trans, buffer + have, wanted - have);
    // End of body and a read error both just stop the loop; the extension is still called, with
    // cbAvailable telling how much arrived.
    if (got == 0 || got == VORNA_TRANS_READ_ERROR) break;
    vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_DATA, "Prefetch-ReadClient() = \"%.*s\"", int(got),
                      reinterpret_cast<const char*>(buffer + have));
    have += got;
  }
  buffer[have] = 0;
  ecb.cbAvailable = have;
  ecb.lpbData = buffer;
  return true;
}

void call_extension(vorna_isapi_conn* conn) {
  EXTENSION_CONTROL_BLOCK& ecb = conn->ecb;
  DWORD result = conn->extension->http_extension_proc(&ecb);
  const char* name = result_name(result);
  if (name)
    vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "HttpExtensionProc() = %s (%u) / ecb.dwHttpStatusCode = %u",
                      name, result, ecb.dwHttpStatusCode);
  else
    vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "HttpExtensionProc() = %u / ecb.dwHttpStatusCode = %u", result,
                      ecb.dwHttpStatusCode);
  // Results above HSE_STATUS_ERROR count as failures too. The extension's own status code is
  // applied second and so wins: an error result with dwHttpStatusCode 404 answers 404, not 500.
  if (result >= HSE_STATUS_ERROR) vorna_trans_set_status(conn->trans, 500);
  if (ecb.dwHttpStatusCode) vorna_trans_set_status(conn->trans, ecb.dwHttpStatusCode);
  // The extension may have filled the log buffer to its last byte, so it is terminated before
  // being printed as a string.
  ecb.lpszLogData[sizeof ecb.lpszLogData - 1] = '\0';
  if (ecb.lpszLogData[0]) vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_ERRORS, "Log: %s", ecb.lpszLogData);
}

// Brackets the call with DllMain's thread notifications on the request's thread. A refused attach
// skips both the extension and the detach; after a successful attach the detach follows even when
// the prefetch failed.
void serve(vorna_isapi_conn* conn) {
  vorna_isapi_extension* extension = conn->extension;
  if (extension->dll_main && !call_dll_main(extension, VORNA_ISAPI_THREAD_ATTACH)) {
    vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_ERRORS, "DllMain(DLL_THREAD_ATTACH) failed");
    return;
  }
  vorna_isapi_trace(conn, VORNA_ISAPI_TRACE_CALLS, "New request");
  if (prefetch(conn)) call_extension(conn);
  if (extension->dll_main) call_dll_main(extension, VORNA_ISAPI_THREAD_DETACH);
}

}  // namespace

vorna_isapi_list* vorna_isapi_list_create(vorna_mempool* pool) {
  auto* list = vorna_object_create_as<vorna_isapi_list>(pool, VORNA_OBJECT_LOCKED | VORNA_OBJECT_UNTRACKED);
  if (!list) return nullptr;
  list->records = new (std::nothrow) vorna_isapi_records;
  if (!list->records || !vorna_object_set_destructor(list, destroy_list, nullptr)) {
    // The destructor is not registered on this path, so the records are deleted by hand before the
    // object is released.
    delete list->records;
    list->records = nullptr;
    vorna_object_release(list);
    return vorna_fail(ENOMEM), nullptr;
  }
  return list;
}

// The caller must hold the list's lock. Unloaded records stay in the list with a null library and
// are passed over, so a later request for the same path loads a fresh record.
vorna_isapi_extension* vorna_isapi_find(vorna_isapi_list* list, const char* path) {
  if (!list || !list->records || !path) return nullptr;
  for (auto& record : list->records->items)
    if (record->library && record->file && vorna_string_view(record->file) == std::string_view(path))
      return record.get();
  return nullptr;
}

// Each step that fails after the library is opened unloads it again. DllMain's process attach
// comes before GetExtensionVersion, so the library is initialised before any of its ISAPI entry
// points runs.
int vorna_isapi_load(vorna_isapi_extension* record, vorna_mempool* pool, const char* path, char* error,
                     uint32_t size) {
  if (!record || !path) {
    copy_reason(error, size, "Invalid argument");
    return vorna_fail(EINVAL);
  }
  *record = vorna_isapi_extension{};
  record->dll_main_enabled = 1;
  if (!vorna_dl_open(&record->library, path, error, size)) return 0;
  record->get_extension_version = entry_point<PFN_GETEXTENSIONVERSION>(record->library, "GetExtensionVersion", error, size);
  // The second lookup is skipped when the first fails, which keeps the first failure's reason in
  // the buffer.
  record->http_extension_proc = record->get_extension_version
                                    ? entry_point<PFN_HTTPEXTENSIONPROC>(record->library, "HttpExtensionProc", error, size)
                                    : nullptr;
  if (!record->get_extension_version || !record->http_extension_proc) {
    vorna_isapi_unload(record);
    return 0;
  }
  // Optional entry points report their absence into this scratch buffer, not into the caller's
  // error text.
  char ignored[reason_size];
  record->terminate_extension =
      entry_point<PFN_TERMINATEEXTENSION>(record->library, "TerminateExtension", ignored, sizeof ignored);
  record->use_count = 1;
  record->prefetch_size = VORNA_ISAPI_PREFETCH_SIZE;
  record->file = vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, path);
  if (!record->file) {
    copy_reason(error, size, "Out of memory");
    vorna_isapi_unload(record);
    return 0;
  }
  record->dll_main = entry_point<PFN_DLLMAIN>(record->library, "DllMain", ignored, sizeof ignored);
  if (record->dll_main && !call_dll_main(record, VORNA_ISAPI_PROCESS_ATTACH)) {
    copy_reason(error, size, "DllMain(DLL_PROCESS_ATTACH) failed");
    // Cleared so that the unload does not send a process detach to a library whose attach failed.
    record->dll_main = nullptr;
    vorna_isapi_unload(record);
    return 0;
  }
  std::memset(&record->version, 0, sizeof record->version);
  if (!record->get_extension_version(&record->version)) {
    copy_reason(error, size, "GetExtensionVersion() failed");
    vorna_isapi_unload(record);
    return 0;
  }
  return 1;
}

// Requests call this under the list's lock. The count stops at zero instead of wrapping, and a
// record already unloaded is left alone, so TerminateExtension is not called on it again.
int vorna_isapi_release(vorna_isapi_extension* record, int force) {
  if (!record) return vorna_fail(EINVAL);
  if (record->use_count) --record->use_count;
  if (!force && record->use_count) return 1;
  if (!record->library) return 1;
  if (record->terminate_extension) {
    BOOL done = record->terminate_extension(force ? HSE_TERM_MUST_UNLOAD : HSE_TERM_ADVISORY_UNLOAD);
    if (!force && !done) return 0;
  }
  vorna_isapi_unload(record);
  return 1;
}

void vorna_isapi_unload(vorna_isapi_extension* record) {
  if (!record) return;
  // The detach must run while the library's code is still mapped, hence before the close. The null
  // library afterwards marks the record as unloaded for the lookup and for release.
  if (record->dll_main && record->library) call_dll_main(record, VORNA_ISAPI_PROCESS_DETACH);
  vorna_drop(record->file);
  if (record->library) vorna_dl_close(record->library);
  record->library = nullptr;
}

int vorna_isapi_run(vorna_trans* trans, vorna_isapi_list* list, const char* path, uint32_t type,
                    vorna_nvlist* environment, uint32_t debug_level, vorna_file* error_file) {
  if (!trans) return vorna_fail(EINVAL);
  vorna_isapi_conn conn{};
  conn.trans = trans;
  conn.debug_level = debug_level;
  conn.error_file = error_file;
  conn.type = type;
  // Relaxed order is enough: the number only has to be unique and orders no other memory.
  conn.request_number = request_counter.fetch_add(1, std::memory_order_relaxed);
  if (!list || !path) {
    fail_request(&conn, "Cannot lock the ISAPI list");
    return 1;
  }
  // The extension learns the body's length from the control block: a
  // chunked body is decoded first so that it has one (a malformed coding
  // has set 400).
  if (!vorna_trans_read_body(trans, 0)) return 1;
  conn.extension = take_extension(&conn, list, path);
  if (!conn.extension) return 1;
  conn.method = vorna_trans_method_name(trans);
  if (!build_environment(&conn, environment) || !vorna_cgi_header_parser_init(&conn.parser, trans)) {
    // The extension's use is already taken here, so a failure falls through to the common cleanup
    // instead of returning.
    fail_request(&conn, "Out of memory");
  } else {
    fill_control_block(&conn);
    serve(&conn);
  }
  vorna_mempool_free(trans->pool, conn.ecb.lpbData);
  // Given back only after the extension has returned, and without force, so the library stays
  // loaded. The environment and method are dropped later still, as the control block points into
  // them.
  give_back(list, conn.extension);
  vorna_cgi_header_parser_clear(&conn.parser);
  vorna_drop(conn.environment);
  vorna_drop(conn.method);
  return 1;
}

void vorna_isapi_trace(vorna_isapi_conn* conn, uint32_t level, const char* format, ...) {
  if (!conn || !conn->error_file || conn->debug_level < level) return;
  string_ref uri = string_ref::adopt(vorna_trans_uri(conn->trans));
  // Failures before an extension is known are traced with "None" as the module.
  const char* module = conn->extension && conn->extension->file ? vorna_string_text(conn->extension->file) : "None";
  char line[VORNA_ISAPI_TRACE_LINE];
  int used = std::snprintf(line, sizeof line - 1, "Module: %s\tURI: %s\tRequest #%d\t", module,
                           uri ? vorna_string_text(uri.get()) : "", conn->request_number);
  // The length is measured in the buffer because snprintf's result counts characters that were cut
  // off. Both formatting calls hold back one byte, so even a full line has room for the newline,
  // which replaces the terminator; the write goes by length and needs none.
  size_t length = used < 0 ? 0 : std::strlen(line);
  if (length < sizeof line - 1) {
    va_list list;
    va_start(list, format);
    std::vsnprintf(line + length, sizeof line - 1 - length, format, list);
    va_end(list);
    length = std::strlen(line);
  }
  line[length++] = '\n';
  vorna_file_write(conn->error_file, line, length);
}
