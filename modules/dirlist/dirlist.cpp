/*
 * Answers a request whose file status is a folder with a listing of that folder, separately for
 * each virtual host. Install stores the slot id, init puts a disabled settings record into the
 * host's slot, and configure fills that record and hooks in the handler, so the three must run in
 * this order. The handler checks scope and method, reads the sorted entries, then has them
 * rendered or posted to the script. The settings belong to the host's pool and are given back by
 * the slot's destructor.
 */
#include "modules/dirlist/dirlist.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "control/conf_cursor.h"
#include "http/hook.h"
#include "http/response.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/dirlist/dirlist_entries.h"
#include "modules/dirlist/dirlist_render.h"
#include "modules/scope/scope.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/string.h"

namespace {

constexpr const char* slot_name = "dirlist";
constexpr uint32_t severity = VORNA_CONF_SEVERITY_ERROR;

// Negative until install succeeds. Readers test the sign before the cast to uint32_t, which would
// turn -1 into 4294967295.
std::atomic<int64_t> slot_id{-1};

vorna_array* new_list(vorna_mempool* pool) {
  return vorna_array_create(pool, VORNA_OBJECT_UNTRACKED, vorna_array_release_object, vorna_array_visit_object);
}

// The named text kept in the field (null when empty).
void read_text(vorna_conf_cursor* cursor, const char* name, vorna_string*& field, vorna_mempool* pool) {
  vorna_string* text = nullptr;
  vorna_conf_get_string(cursor, name, &text, nullptr);
  // The old value goes first, so a second run replaces it. The new string comes from the host's
  // pool because the settings outlive the configuration read.
  vorna_drop(field);
  if (vorna_string_length(text)) field = vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, vorna_string_text(text));
  vorna_drop(text);
}

// Returns true when there is no "hidden" element, false as soon as one pattern cannot be added.
// Each successful enter is paired with a leave, on failure too, so the caller's cursor is back in
// its own section for the reads that follow.
bool read_hidden(vorna_conf_cursor* cursor, vorna_array* hidden) {
  if (!vorna_conf_enter_existing(cursor, "hidden", 0)) return true;
  bool ok = true;
  for (uint32_t i = 0; ok && vorna_conf_enter_existing(cursor, "file", i); ++i) {
    vorna_string* text = nullptr;
    vorna_conf_get_string(cursor, nullptr, &text, nullptr);
    // An empty element is skipped and adds no pattern; for the others, a result other than 1 stops
    // the loop.
    if (vorna_string_length(text)) ok = vorna_scope_add_pattern(vorna_string_text(text), hidden) == 1;
    vorna_drop(text);
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return ok;
}

std::string_view text_of(const vorna_string* string) { return vorna_string_view(string); }

// The filter borrows everything: script_path is a view of the caller's string and the lists stay
// the host's. The string behind path must outlive the filter.
vorna_dirlist_filter filter_for(vorna_trans* trans, const vorna_dirlist_settings* settings, std::string_view path) {
  vorna_dirlist_filter filter;
  filter.script_path = path;
  filter.hidden = settings->hidden;
  filter.deny = settings->scope_deny;
  filter.allow = settings->scope_allow;
  filter.order = settings->scope_order;
  filter.host = trans->vhost;
  return filter;
}

// OPTIONS asks which methods are allowed, so the Allow header is its whole answer with 200; a POST
// gets the same header with 405.
uint32_t refuse_method(vorna_trans* trans) {
  vorna_trans_set_kept_header(trans, "Allow", "HEAD, GET");
  vorna_trans_set_status(trans, trans->method == VORNA_METHOD_OPTIONS ? 200 : 405);
  return VORNA_HOOK_HANDLED;
}

// The built-in page or the configured templates.
void render_listing(vorna_trans* trans, const vorna_dirlist_settings* settings,
                    const std::vector<vorna_dirlist_entry>& entries) {
  // Type 3 with no script URL arrives here too and gets the built-in page, as does an unnamed
  // value such as 7.
  bool built_in = settings->type != VORNA_DIRLIST_TEMPLATES;
  if (built_in) {
    // The empty media type selects the renderer's default.
    vorna_dirlist_render(trans, entries, {}, vorna_dirlist_builtin_header, vorna_dirlist_builtin_line,
                         vorna_dirlist_builtin_footer);
  } else {
    vorna_dirlist_render(trans, entries, text_of(settings->media_type), text_of(settings->header),
                         text_of(settings->line), text_of(settings->footer));
  }
  // An error status is left to the error page; a listing's head goes out
  // with its type even when there is no body (HEAD).
  if (trans->status != 200) return;
  if (built_in && trans->method != VORNA_METHOD_HEAD)
    vorna_trans_send(trans, vorna_dirlist_builtin_closing.data(), vorna_dirlist_builtin_closing.size());
  vorna_trans_finish_response(trans);
}

}  // namespace

vorna_dirlist_settings* vorna_dirlist_settings_of(vorna_vhost* host) {
  // Relaxed order is enough, since the id is a plain number and no other data is published through
  // it.
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return nullptr;
  return reinterpret_cast<vorna_dirlist_settings*>(vorna_object_get_attribute(host, uint32_t(id)));
}

int vorna_dirlist_install(vorna_slot_registry* const* schemas) {
  vorna_slot_registry* hosts = schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr;
  // A failed registration stores its negative id as well, so later lookups find no settings and
  // init fails with ENOENT.
  int64_t id = vorna_slot_register(hosts, slot_name, vorna_dirlist_free);
  slot_id.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

int vorna_dirlist_init(vorna_object* host) {
  int64_t slot = slot_id.load(std::memory_order_relaxed);
  if (!host) return vorna_fail(EINVAL);
  if (slot < 0) return vorna_fail(ENOENT);
  vorna_mempool* pool = host->pool;
  auto* settings = static_cast<vorna_dirlist_settings*>(vorna_mempool_alloc(pool, sizeof(vorna_dirlist_settings)));
  if (!settings) return vorna_fail(ENOMEM);
  *settings = vorna_dirlist_settings{};
  settings->scope_order = VORNA_SCOPE_ALLOW_DENY;
  settings->scope_allow = new_list(pool);
  settings->scope_deny = new_list(pool);
  settings->hidden = new_list(pool);
  // The record was cleared before the lists were made, so the destructor can also take a
  // half-built one, whose missing parts are null. It is called by hand here because the slot did
  // not take the record.
  if (settings->scope_allow && settings->scope_deny && settings->hidden &&
      vorna_object_set_attribute(host, uint32_t(slot), reinterpret_cast<uint64_t>(settings)))
    return 1;
  vorna_dirlist_free(reinterpret_cast<uint64_t>(settings), host);
  return 0;
}

// Serves as the slot's destructor and as init's cleanup. The lists and strings are dropped before
// the record that holds their pointers.
void vorna_dirlist_free(uint64_t value, vorna_object* host) {
  auto* settings = reinterpret_cast<vorna_dirlist_settings*>(value);
  if (!settings || !host) return;
  vorna_drop(settings->scope_allow);
  vorna_drop(settings->scope_deny);
  vorna_drop(settings->hidden);
  vorna_drop(settings->media_type);
  vorna_drop(settings->header);
  vorna_drop(settings->line);
  vorna_drop(settings->footer);
  vorna_drop(settings->script);
  vorna_mempool_free(host->pool, settings);
}

int vorna_dirlist_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_dirlist_settings* settings = vorna_dirlist_settings_of(host);
  if (!settings || !cursor) return vorna_fail(EINVAL);
  uint32_t type = VORNA_DIRLIST_OFF;
  if (!vorna_conf_get_uint(cursor, "type", &type, VORNA_DIRLIST_OFF, severity)) return 0;
  // With the listing off nothing else is read and no handler is hooked in, so the host pays
  // nothing per request.
  if (type == VORNA_DIRLIST_OFF) return 1;
  if (!vorna_scope_read(cursor, settings->scope_deny, settings->scope_allow, &settings->scope_order) ||
      !read_hidden(cursor, settings->hidden))
    return 0;
  read_text(cursor, "mimetype", settings->media_type, host->pool);
  read_text(cursor, "header", settings->header, host->pool);
  read_text(cursor, "line", settings->line, host->pool);
  read_text(cursor, "footer", settings->footer, host->pool);
  read_text(cursor, "script", settings->script, host->pool);
  // Set only after the scope and the hidden names were read; a failure above leaves enabled at its
  // initial 0.
  settings->type = type;
  settings->enabled = 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_MIDDLE, vorna_dirlist_handle);
}

uint32_t vorna_dirlist_handle(vorna_trans* trans, void*) {
  vorna_dirlist_settings* settings = trans ? vorna_dirlist_settings_of(trans->vhost) : nullptr;
  if (!settings || !settings->enabled || !(trans->file_status.attributes & VORNA_STAT_DIRECTORY))
    return VORNA_HOOK_CONTINUE;
  // A local copy, because the filter keeps a view of it until the entries are read.
  std::string path(text_of(trans->script_path ? trans->script_path : trans->path));
  vorna_dirlist_filter filter = filter_for(trans, settings, path);
  // Scope comes before the method: a POST to a folder outside it is passed on to other handlers,
  // not answered with 405.
  if (!vorna_dirlist_in_scope(filter, path)) return VORNA_HOOK_CONTINUE;
  if (trans->method != VORNA_METHOD_GET && trans->method != VORNA_METHOD_HEAD) return refuse_method(trans);
  std::vector<vorna_dirlist_entry> entries;
  if (!vorna_dirlist_read(vorna_string_text(trans->file_path), filter, entries)) {
    // The last error is fetched at once, before another call can replace it.
    vorna_trans_set_status_from_errno(trans, int(vorna_error_get()));
    return VORNA_HOOK_HANDLED;
  }
  // Without a script URL this type falls through to render_listing.
  if (settings->type == VORNA_DIRLIST_SCRIPT && settings->script) {
    vorna_dirlist_post(trans, entries, text_of(settings->script));
    return VORNA_HOOK_HANDLED;
  }
  render_listing(trans, settings, entries);
  return VORNA_HOOK_HANDLED;
}

const vorna_module vorna_dirlist_module = {
    VORNA_MODULE_LEVEL_HOST,
    "dirlist",
    vorna_dirlist_init,
    vorna_dirlist_install,
    "dirlist",
    vorna_dirlist_configure,
    nullptr,
    nullptr,
    nullptr,
};
