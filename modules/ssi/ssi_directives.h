// The directives of a server-side-include document: the table that sends a
// directive to its routine, the ones that work on the document's own state
// (set, echo, printenv, config and the conditional blocks), and the reading
// of the "encoding" attribute they share with include and exec.
#pragma once

#include <cstdint>

struct vorna_ssi_state;

// Runs the directive held in the state's buffer, then sets the output gate
// from the block stack.
void vorna_ssi_run_directive(vorna_ssi_state* state);

// The "encoding" attribute: absent or empty gives the default. false (and
// the error reported) for an unknown value.
bool vorna_ssi_encoding_attribute(vorna_ssi_state* state, uint32_t fallback, uint32_t* encoding);

// The value of an attribute of the current directive; null when absent.
const char* vorna_ssi_attribute(vorna_ssi_state* state, const char* name);
