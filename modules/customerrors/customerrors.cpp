/*
 * Replaces error answers with configured pages, chosen by status with a default behind them.
 * Configuration fills a context kept in the host's slot and registers the error hook only if
 * something was configured. On an error the hook looks up the URL: a local path is fetched through
 * an internal transaction whose output hooks copy head and body into the failed one, while another
 * URL becomes a redirect. When no page can be delivered, the hook lets the normal error handling
 * continue.
 */
#include "modules/customerrors/customerrors.h"

#include <cerrno>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_items.h"
#include "http/hook.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/thread.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using trans_ref = vorna::ref<vorna_trans>;

vorna::module_record_slot<vorna_customerrors_context> slot;

// A failed login costs its client a second, whatever page follows.
constexpr uint32_t login_delay_ms = 1000;

bool answered(uint32_t status) { return status >= 200 && status <= 399; }

bool has_text(const vorna_string* text) { return text && vorna_string_length(text) > 0; }

// A page for the exact status wins over the default. The result may be null, which has_text
// covers. find, unlike [], adds no entry to the map while requests are being served.
const vorna_string* url_for(const vorna_customerrors_context& context, uint32_t status) {
  auto page = context.pages.find(status);
  return page != context.pages.end() ? page->second.get() : context.default_url.get();
}

// The page's head: its headers, and its status unless it is a plain 200,
// so that the error keeps its own status and a redirection is passed on.
int page_head(vorna_trans* page, int) {
  // The head of a page that failed itself is dropped, which leaves the parent's headers and status
  // as they were.
  if (!answered(page->status)) return 1;
  // For a 404 whose page answers 200, the client still sees 404; a page answering 302 passes its
  // 302 on.
  return vorna_trans_copy_to_parent(page, page->status != 200);
}

int page_body(vorna_trans* page, const void* bytes, uint64_t length) {
  // Bytes of a failed page are dropped but reported as written, so its processing runs on
  // normally.
  return answered(page->status) ? vorna_trans_write_to_parent(page, bytes, length) : 1;
}

// The end of the page is not the end of the parent's response, so nothing is passed on.
int page_end(vorna_trans*, int) { return 1; }

uint32_t fetch_page(vorna_trans* trans, const char* url) {
  trans_ref page = trans_ref::adopt(
      vorna_trans_create_internal(vorna_context_default_pool(), 0, "GET", url, nullptr, 0, trans->vhost, nullptr));
  if (!page) return VORNA_HOOK_CONTINUE;
  // Parent, headers and output hooks must be in place before processing, which already writes
  // through them. The page is fetched with GET whatever the failed request used.
  vorna_trans_set_parent(page.get(), trans);
  vorna_trans_inherit_request_headers(page.get(), trans);
  vorna_trans_set_output_hooks(page.get(), page_head, page_body, page_end);
  vorna_trans_process(page.get());
  return answered(page->status) ? VORNA_HOOK_HANDLED : VORNA_HOOK_CONTINUE;
}

}  // namespace

int vorna_customerrors_install(vorna_slot_registry* const* schemas) {
  return schemas && slot.install(schemas[VORNA_MODULE_SCHEMA_HOST], "customerrors") ? 1 : 0;
}

int vorna_customerrors_init(vorna_object* host) {
  if (!host) return vorna_fail(EINVAL);
  return slot.adopt(host, new vorna_customerrors_context) ? 1 : 0;
}

int vorna_customerrors_set_page(vorna_vhost* host, uint32_t status, const char* url) {
  vorna_customerrors_context* context = slot.of(host);
  if (!context) return vorna_fail(ENOENT);
  // Statuses below 400 and empty URLs are ignored without an error.
  if (status < 400 || !url || !*url) return 1;
  string_ref text = string_ref::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, url));
  if (!text) return 0;
  // A second entry for the same status replaces the first.
  context->pages[status] = std::move(text);
  return 1;
}

int vorna_customerrors_set_default(vorna_vhost* host, const char* url) {
  vorna_customerrors_context* context = slot.of(host);
  if (!context) return vorna_fail(ENOENT);
  // Cleared first, so an empty URL removes the default, and a failed copy leaves none rather than
  // the old one.
  context->default_url.reset();
  if (!url || !*url) return 1;
  context->default_url = string_ref::adopt(vorna_string_create(host->pool, VORNA_OBJECT_UNTRACKED, url));
  return context->default_url ? 1 : 0;
}

int vorna_customerrors_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  bool configured = false;
  // An empty default clears it and still counts as configured.
  if (vorna_conf_exists(cursor, "default")) {
    string_ref default_url = vorna::conf::text(cursor, "default");
    if (!vorna_customerrors_set_default(host, default_url ? vorna_string_text(default_url.get()) : "")) return 0;
    configured = true;
  }
  bool read = vorna::conf::each_item(cursor, "errors", "error", [&] {
    string_ref url = vorna::conf::text(cursor, "url");
    uint32_t status = 0;
    // A status that does not read leaves its entry out.
    if (!vorna_conf_get_uint(cursor, "status", &status, 0, VORNA_CONF_SEVERITY_WARNING)) return true;
    // Returning true skips just this entry and goes on with the next.
    if (!has_text(url.get()) || status == 0) return true;
    configured = true;
    return vorna_customerrors_set_page(host, status, vorna_string_text(url.get())) == 1;
  });
  if (!read) return 0;
  // Without the hook, a host with no pages also skips the login delay.
  if (!configured) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ERROR, VORNA_HOOK_PRIORITY_MIDDLE, vorna_customerrors_handle);
}

uint32_t vorna_customerrors_handle(vorna_trans* trans, void*) {
  vorna_customerrors_context* context = trans ? slot.of(trans->vhost) : nullptr;
  // An error page can fail and bring its own transaction here; the depth limit ends that
  // recursion.
  if (!context || vorna_trans_depth(trans) >= VORNA_CUSTOMERRORS_MAX_DEPTH) return VORNA_HOOK_CONTINUE;
  // 200 passes too, but since set_page stores nothing below 400, it gets the default page.
  if (trans->status < 400 && trans->status != 200) return VORNA_HOOK_CONTINUE;
  // Blocks the serving thread, and happens before the lookup, so it applies even if no page is
  // found.
  if (trans->status == 401) vorna_thread_sleep_ms(login_delay_ms);
  const vorna_string* url = url_for(*context, trans->status);
  if (!has_text(url)) return VORNA_HOOK_CONTINUE;
  if (vorna_string_char_at(url, 0) != '/')
    return vorna_trans_redirect_to(trans, vorna_string_text(url), 0, 1) ? VORNA_HOOK_HANDLED : VORNA_HOOK_CONTINUE;
  return fetch_page(trans, vorna_string_text(url));
}

const vorna_module vorna_customerrors_module = {
    VORNA_MODULE_LEVEL_HOST, "customerrors", vorna_customerrors_init, vorna_customerrors_install, "customerrors",
    vorna_customerrors_configure, nullptr, nullptr, nullptr,
};
