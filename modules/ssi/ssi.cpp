/*
 * Serves files with configured extensions by feeding them through the include parser while the
 * response is written. Install obtains a host slot id, init hangs a settings block on that slot,
 * and configure fills the block and adds the content handler. For each request the handler checks
 * the file, opens it, binds a parser state to the transaction, streams the file through it, then
 * flushes, unbinds and finishes. The slot id is shared by the whole process; the settings belong
 * to one host and live in its pool.
 */
#include "modules/ssi/ssi.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "control/conf_cursor.h"
#include "http/cgienv.h"
#include "http/hook.h"
#include "http/response.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/ssi/ssi_parser.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

using file_ref = vorna::ref<vorna_file>;
using string_ref = vorna::ref<vorna_string>;

constexpr const char* slot_name = "ssi";
constexpr uint32_t severity = VORNA_CONF_SEVERITY_WARNING;
// Used both as the size of the read buffer and as the length of each read, so the two must change
// together.
constexpr uint32_t piece_size = 4096;

// Holds -1 until install has run, and a negative value means there is no slot. Relaxed order is
// enough because the id is the only thing passed through this variable.
std::atomic<int64_t> slot_id{-1};

vorna_array* new_list(vorna_mempool* pool) {
  return vorna_array_create(pool, VORNA_OBJECT_UNTRACKED, vorna_array_release_object, vorna_array_visit_object);
}

// The text kept in a settings field: a string of the host's pool, or null
// when the text is empty.
void keep_text(vorna_string*& field, vorna_mempool* pool, const vorna_string* text) {
  // The previous text is released first, so configuring a host again replaces the field instead of
  // leaking the old string.
  vorna_drop(field);
  if (vorna_string_length(text)) field = vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, vorna_string_text(text));
}

// Every text of the repeated element inside the list element, by the
// reader, into the list.
using reader_fn = int (*)(vorna_conf_cursor*, const char*, vorna_string**, const char*);

bool read_repeated(vorna_conf_cursor* cursor, const char* list_name, const char* item, reader_fn read,
                   vorna_array* list) {
  if (!vorna_conf_enter_existing(cursor, list_name, 0)) return true;
  bool ok = true;
  for (uint32_t i = 0; ok && vorna_conf_enter_existing(cursor, item, i); ++i) {
    vorna_string* text = nullptr;
    read(cursor, nullptr, &text, nullptr);
    // Empty items are skipped and do not count as failures. The others are copied into the list's
    // own pool, since text is dropped before the next round.
    if (vorna_string_length(text)) {
      vorna_string* kept = vorna_string_create(list->pool, VORNA_OBJECT_UNTRACKED, vorna_string_text(text));
      ok = kept && vorna_array_push(list, kept);
      // The list owns the copy only after a successful push, so a refused one has to be released
      // here.
      if (!ok && kept) vorna_object_release(kept);
    }
    vorna_drop(text);
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return ok;
}

// Returns true in every case so that it can stand in the && chain of vorna_ssi_configure; the
// strings read here are temporary and the settings keep copies.
bool read_texts(vorna_conf_cursor* cursor, vorna_ssi_settings* settings, vorna_mempool* pool) {
  vorna_string* message = nullptr;
  vorna_string* format = nullptr;
  vorna_conf_get_string(cursor, "errormessage", &message, nullptr);
  vorna_conf_get_string(cursor, "timeformat", &format, nullptr);
  keep_text(settings->error_message, pool, message);
  keep_text(settings->time_format, pool, format);
  vorna_drop(message);
  vorna_drop(format);
  return true;
}

// Whether the request names an SSI document; 500 (and true with *failed)
// when the file's status cannot be had.
bool is_document(vorna_trans* trans, const vorna_ssi_settings* settings, bool* failed) {
  vorna_stat* status = vorna_trans_file_info(trans);
  *failed = status == nullptr;
  // Claiming the request here makes the handler answer 500; returning false would pass it on to
  // the next handler as if it were no document.
  if (!status) return true;
  bool directory = vorna_stat_attributes(status) & VORNA_STAT_DIRECTORY;
  vorna_object_release(status);
  if (directory) return false;
  string_ref extension = string_ref::adopt(vorna_trans_file_extension(trans));
  return vorna_string_length(extension.get()) &&
         vorna_ssi_is_document_extension(settings, vorna_string_text(extension.get()));
}

void stream_document(vorna_ssi_state* state, vorna_file* file, char* buffer) {
  vorna_trans_set_write_buffer(state->trans, piece_size);
  // Both the end of the file (0) and a read error (negative) stop the loop. A file of 10000 bytes
  // is fed as 4096, 4096 and 1808 when each read fills the buffer as far as it can.
  for (int64_t n; (n = vorna_file_read(file, buffer, piece_size)) > 0;) vorna_ssi_feed(state, buffer, uint64_t(n));
}

}  // namespace

// The slot stores a 64-bit integer, which here is the settings pointer cast by vorna_ssi_init. A
// null host or a slot that was not registered gives null, so callers must test the result.
vorna_ssi_settings* vorna_ssi_settings_of(vorna_vhost* host) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return nullptr;
  return reinterpret_cast<vorna_ssi_settings*>(vorna_object_get_attribute(host, uint32_t(id)));
}

int vorna_ssi_install(vorna_slot_registry* const* schemas) {
  vorna_slot_registry* hosts = schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr;
  // vorna_ssi_free goes in as the slot's release function, so its signature takes the stored
  // integer and the host. A failed registration stores its negative id as well, and lookups then
  // see no slot.
  int64_t id = vorna_slot_register(hosts, slot_name, vorna_ssi_free);
  slot_id.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

int vorna_ssi_init(vorna_object* host) {
  int64_t slot = slot_id.load(std::memory_order_relaxed);
  if (!host) return vorna_fail(EINVAL);
  if (slot < 0) return vorna_fail(ENOENT);
  vorna_mempool* pool = host->pool;
  auto* settings = static_cast<vorna_ssi_settings*>(vorna_mempool_alloc(pool, sizeof(vorna_ssi_settings)));
  if (!settings) return vorna_fail(ENOMEM);
  *settings = vorna_ssi_settings{};
  // The block was value-initialised just before, so its pointers are null and vorna_ssi_free can
  // clean up after any of the allocations below fails.
  settings->abbreviate_sizes = 1;
  settings->extensions = new_list(pool);
  settings->exec_cgi_paths = new_list(pool);
  settings->shell = vorna_runtime_getenv("SHELL", pool, VORNA_OBJECT_UNTRACKED, "/bin/sh");
  // All parts are checked together, and the attribute is set last, so the host does not get to see
  // half-built settings. On failure the settings are still owned here and are freed below.
  if (settings->extensions && settings->exec_cgi_paths && settings->shell &&
      vorna_object_set_attribute(host, uint32_t(slot), reinterpret_cast<uint64_t>(settings)))
    return 1;
  vorna_ssi_free(reinterpret_cast<uint64_t>(settings), host);
  return 0;
}

void vorna_ssi_free(uint64_t value, vorna_object* host) {
  auto* settings = reinterpret_cast<vorna_ssi_settings*>(value);
  if (!settings || !host) return;
  vorna_drop(settings->time_format);
  vorna_drop(settings->error_message);
  vorna_drop(settings->extensions);
  vorna_drop(settings->shell);
  vorna_drop(settings->exec_cgi_paths);
  // The strings and lists go before the block that points to them, and the block returns to the
  // pool vorna_ssi_init took it from.
  vorna_mempool_free(host->pool, settings);
}

int vorna_ssi_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_ssi_settings* settings = vorna_ssi_settings_of(host);
  if (!settings || !cursor) return vorna_fail(EINVAL);
  uint32_t enabled = 0;
  // The chain stops at the first failure, and settings read up to then stay changed. "enabled"
  // comes last, so the other values are stored for a disabled host too.
  bool read = vorna_conf_get_bool(cursor, "abbreviatesize", &settings->abbreviate_sizes, 0, severity) &&
              vorna_conf_get_bool(cursor, "execcmd", &settings->exec_cmd_allowed, 0, severity) &&
              read_texts(cursor, settings, host->pool) &&
              read_repeated(cursor, "extensions", "ext", vorna_conf_get_string, settings->extensions) &&
              read_repeated(cursor, "execgipaths", "path", vorna_conf_get_vpath, settings->exec_cgi_paths) &&
              vorna_conf_get_bool(cursor, "enabled", &enabled, 0, severity);
  if (!read) return 0;
  // Without an extension no request could qualify, so the handler is left out and this still
  // counts as success.
  if (!enabled || !vorna_array_count(settings->extensions)) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_MIDDLE, vorna_ssi_handle);
}

bool vorna_ssi_is_document_extension(const vorna_ssi_settings* settings, const char* extension) {
  if (!settings || !extension) return false;
  for (uint32_t i = 0; i < vorna_array_count(settings->extensions); ++i) {
    auto* pattern = static_cast<vorna_string*>(vorna_array_get(settings->extensions, i));
    if (vorna_wildcard_matches(vorna_string_text(pattern), extension, 1)) return true;
  }
  return false;
}

// The steps depend on each other: the state is initialised before anything is stored in it, and
// the CGI environment is copied in before SCRIPT_NAME is looked up among the variables. With
// SCRIPT_NAME "/a.shtml", DOCUMENT_URI becomes "/a.shtml"; without it, DOCUMENT_URI is not set
// here.
int vorna_ssi_prepare(vorna_ssi_state* state, vorna_trans* trans, const vorna_ssi_settings* settings) {
  if (!state || !trans) return vorna_fail(EINVAL);
  if (!vorna_ssi_state_init(state, settings)) return 0;
  state->trans = trans;
  state->document_time = trans->file_status.modification_time;
  vorna_trans_set_include_context(trans, state);
  if (vorna_nvlist* environment = vorna_cgienv_get(trans)) vorna_nvlist_add_all(state->variables, environment);
  if (vorna_string* script_name = vorna_nvlist_peek(state->variables, "SCRIPT_NAME"))
    vorna_ssi_set_variable(state, "DOCUMENT_URI", vorna_string_text(script_name));
  string_ref name = string_ref::adopt(vorna_trans_file_name(trans));
  vorna_ssi_set_variable(state, "DOCUMENT_NAME", vorna_string_text(name.get()));
  // Comes after document_time has been stored above, so the date variables can be made from this
  // document's time.
  vorna_ssi_set_date_variables(state);
  return 1;
}

int vorna_ssi_begin(vorna_ssi_state* state, vorna_trans* trans) {
  const vorna_ssi_settings* settings = trans ? vorna_ssi_settings_of(trans->vhost) : nullptr;
  if (!settings) return vorna_fail(ENOENT);
  return vorna_ssi_prepare(state, trans, settings);
}

void vorna_ssi_finish(vorna_ssi_state* state) {
  if (!state) return;
  // The context is cleared only while it still points to this state, so a state bound in the
  // meantime is left in place. Unbinding comes before the end, so the transaction does not keep a
  // pointer to an ended state.
  if (state->trans && state->trans->include_context == state) vorna_trans_set_include_context(state->trans, nullptr);
  vorna_ssi_end(state);
}

uint32_t vorna_ssi_handle(vorna_trans* trans, void*) {
  vorna_ssi_settings* settings = trans ? vorna_ssi_settings_of(trans->vhost) : nullptr;
  if (!settings) return VORNA_HOOK_CONTINUE;
  bool failed = false;
  if (!is_document(trans, settings, &failed)) return VORNA_HOOK_CONTINUE;
  // A failed status lookup skips the allocation, so one null test covers both failures and both
  // answer 500.
  auto* buffer = static_cast<char*>(failed ? nullptr : vorna_mempool_alloc(trans->pool, piece_size));
  if (!buffer) {
    vorna_trans_set_status(trans, 500);
    return VORNA_HOOK_HANDLED;
  }
  file_ref file =
      file_ref::adopt(vorna_file_open_ex(trans->pool, vorna_string_text(trans->file_path), VORNA_FILE_READ_ONLY, 0));
  // The file is opened before any response header is set, so a failure can still become a status
  // derived from the error code.
  if (!file) {
    vorna_trans_set_status_from_errno(trans, int(vorna_error_get()));
    return VORNA_HOOK_HANDLED;
  }
  // On the heap: a document may include documents, each a level deeper on
  // this thread's stack.
  std::unique_ptr<vorna_ssi_state> state(new (std::nothrow) vorna_ssi_state);
  if (!state || !vorna_ssi_prepare(state.get(), trans, settings)) {
    vorna_trans_set_status(trans, 500);
    return VORNA_HOOK_HANDLED;
  }
  vorna_trans_set_content_type(trans, "text/html");
  vorna_trans_add_kept_header(trans, "Cache-Control", "no-cache");
  vorna_trans_add_kept_header(trans, "Pragma", "no-cache");
  vorna_trans_set_status(trans, 200);
  // A HEAD request gets the same status and headers but the file is not read or parsed.
  if (trans->method != VORNA_METHOD_HEAD) stream_document(state.get(), file.get(), buffer);
  // The flush needs the state still bound and alive, so it precedes vorna_ssi_finish; the response
  // is finished after both, and the state itself is deleted on return.
  vorna_ssi_flush(state.get(), 1);
  vorna_ssi_finish(state.get());
  vorna_trans_finish_response(trans);
  return VORNA_HOOK_HANDLED;
}

const vorna_module vorna_ssi_module = {
    VORNA_MODULE_LEVEL_HOST, "ssi",   vorna_ssi_init, vorna_ssi_install, "ssi",
    vorna_ssi_configure,     nullptr, nullptr,        nullptr,
};
