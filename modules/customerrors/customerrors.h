// The customerrors module replaces the built-in page of an error status by
// one of the host's own: an external URL (the client is redirected there)
// or a local path, fetched by an internal GET whose answer becomes the
// error's, its status kept unless the page redirects.
#pragma once

#include <cstdint>
#include <map>

#include "control/module.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;

// Kept in the host slot "customerrors".
struct vorna_customerrors_context {
  std::map<uint32_t, vorna::ref<vorna_string>> pages;  // status -> URL
  vorna::ref<vorna_string> default_url;                // null while none
};

// Pages that themselves fail are not fetched deeper than this.
constexpr uint32_t VORNA_CUSTOMERRORS_MAX_DEPTH = 17;

extern const vorna_module vorna_customerrors_module;

int vorna_customerrors_install(vorna_slot_registry* const* schemas);
int vorna_customerrors_init(vorna_object* host);
// A status below 400 and an empty URL are ignored (1). 0 without a record.
int vorna_customerrors_set_page(vorna_vhost* host, uint32_t status, const char* url);
// An empty or null URL clears the default.
int vorna_customerrors_set_default(vorna_vhost* host, const char* url);
// "default" and "errors/error" ("status", "url"); the page routine goes on
// VORNA_HOST_HOOK_ERROR when anything was configured.
int vorna_customerrors_configure(vorna_object* host, vorna_conf_cursor* cursor);
// VORNA_HOST_HOOK_ERROR: HANDLED when the host's page answered.
uint32_t vorna_customerrors_handle(vorna_trans* trans, void* extra);
