// The ssi module: files whose extension is configured as server-side-include
// documents are streamed to the client with every directive replaced by its
// result. The engine (ssi_state.h, ssi_parser.h, ssi_directives.h,
// ssi_expression.h, ssi_include.h) also renders directory listings.
#pragma once

#include <cstdint>

#include "control/module.h"
#include "modules/ssi/ssi_state.h"

struct vorna_conf_cursor;
struct vorna_trans;
struct vorna_vhost;

extern const vorna_module vorna_ssi_module;

// Registers the host slot "ssi". 1 when the slot id is valid.
int vorna_ssi_install(vorna_slot_registry* const* schemas);
// The host's settings as created: sizes abbreviated, no exec cmd, the
// default date format, the shell from SHELL ("/bin/sh" when unset).
int vorna_ssi_init(vorna_object* host);
void vorna_ssi_free(uint64_t value, vorna_object* host);
// Reads the host's "ssi" section; the handler is registered when the module
// is enabled and at least one extension is configured. Bad values are
// reported with severity 4.
int vorna_ssi_configure(vorna_object* host, vorna_conf_cursor* cursor);

// The host's settings; null when it has none.
vorna_ssi_settings* vorna_ssi_settings_of(vorna_vhost* host);
// Whether the extension matches one of the configured patterns.
bool vorna_ssi_is_document_extension(const vorna_ssi_settings* settings, const char* extension);

// The content handler (VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_MIDDLE).
uint32_t vorna_ssi_handle(vorna_trans* trans, void* extra);

// Prepares a state for a document of the transaction with the settings of
// its host: 0 when the host has none.
int vorna_ssi_begin(vorna_ssi_state* state, vorna_trans* trans);
// Prepares the state for the transaction: the request's CGI environment as
// variables, DOCUMENT_URI, DOCUMENT_NAME and the dates, and the state as
// the transaction's include context. 1 or 0.
int vorna_ssi_prepare(vorna_ssi_state* state, vorna_trans* trans, const vorna_ssi_settings* settings);
// Ends the state and unbinds it from its transaction.
void vorna_ssi_finish(vorna_ssi_state* state);
