// The directives that reach beyond the document: "include", "fsize",
// "flastmod" and "exec". Each runs an internal request through the whole
// pipeline of the document's host (its parent is the document's request) or
// a command, and routes what comes back into the document.
#pragma once

#include <cstdint>
#include <string>

struct vorna_ssi_state;

void vorna_ssi_run_include(vorna_ssi_state* state);
void vorna_ssi_run_fsize(vorna_ssi_state* state);
void vorna_ssi_run_flastmod(vorna_ssi_state* state);
void vorna_ssi_run_exec(vorna_ssi_state* state);

// Includes the response to an internal GET of the URI into the document in
// the encoding: a 2xx body is copied, a 3xx answer becomes a link, any
// other status an error. Past VORNA_SSI_NESTING_LIMIT parents the include
// is refused.
void vorna_ssi_include_url(vorna_ssi_state* state, const std::string& uri, uint32_t encoding);
