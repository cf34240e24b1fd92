/*
 * Carries out one parsed include directive against the parser state. The entry point reads the
 * directive text into a name and attributes, looks the name up in a table and calls its function,
 * then refreshes the output gate. Conditional directives keep a stack in the state, one entry for
 * each open block, and the gate decides whether other directives run. Handlers return nothing:
 * problems go through vorna_ssi_report_error, and the document continues.
 */
#include "modules/ssi/ssi_directives.h"

#include <string>

#include "modules/ssi/ssi_expression.h"
#include "modules/ssi/ssi_include.h"
#include "modules/ssi/ssi_parser.h"
#include "modules/ssi/ssi_state.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

struct encoding_row {
  const char* name;
  uint32_t encoding;
};

constexpr encoding_row encodings[] = {
    {"entity", VORNA_SSI_ENCODING_ENTITY},
    {"none", VORNA_SSI_ENCODING_NONE},
    {"url", VORNA_SSI_ENCODING_URL},
    {"reverse-url", VORNA_SSI_ENCODING_REVERSE_URL},
};

const char* missing_block = "No matching conditional directive";

void run_set(vorna_ssi_state* state) {
  const char* name = vorna_ssi_attribute(state, "var");
  const char* value = vorna_ssi_attribute(state, "value");
  if (!name) return vorna_ssi_report_error(state, "Missing 'var' attribute");
  if (!*name) return vorna_ssi_report_error(state, "'var' attribute cannot be empty");
  // Only a missing value is an error; value="" is accepted and stores an empty string.
  if (!value) return vorna_ssi_report_error(state, "Missing 'value' attribute");
  vorna_ssi_set_variable(state, name, value);
}

void run_echo(vorna_ssi_state* state) {
  uint32_t encoding = VORNA_SSI_ENCODING_ENTITY;
  // The helper has already reported a bad encoding, so a plain return avoids a second message.
  if (!vorna_ssi_encoding_attribute(state, VORNA_SSI_ENCODING_ENTITY, &encoding)) return;
  if (const char* name = vorna_ssi_attribute(state, "var")) {
    vorna_string* value = vorna_nvlist_peek(state->variables, name);
    // A variable that is not set prints nothing and is no error. When both attributes are given,
    // "var" wins and "text" is ignored.
    if (value) vorna_ssi_write_encoded(state, vorna_string_view(value), encoding);
  } else if (const char* text = vorna_ssi_attribute(state, "text")) {
    vorna_ssi_write_encoded(state, text, encoding);
  } else {
    vorna_ssi_report_error(state, "Missing 'var' attribute");
  }
}

void run_printenv(vorna_ssi_state* state) {
  uint32_t encoding = VORNA_SSI_ENCODING_ENTITY;
  if (!vorna_ssi_encoding_attribute(state, VORNA_SSI_ENCODING_ENTITY, &encoding)) return;
  for (uint32_t i = 0; i < vorna_nvlist_count(state->variables); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(state->variables->entries, i);
    vorna_ssi_write_encoded(state, vorna_string_view(entry->name), encoding);
    // The "=" and the line break are written as they are; names and values go through the
    // encoding, so by default markup in a value is written as entities.
    vorna_ssi_write(state, "=", 1);
    vorna_ssi_write_encoded(state, vorna_string_view(entry->value), encoding);
    vorna_ssi_write(state, "\n", 1);
  }
}

void run_config(vorna_ssi_state* state) {
  const char* message = vorna_ssi_attribute(state, "errmsg");
  // "errormsg" is a second spelling, looked at only when "errmsg" is absent.
  if (!message) message = vorna_ssi_attribute(state, "errormsg");
  const char* time_format = vorna_ssi_attribute(state, "timefmt");
  const char* size_format = vorna_ssi_attribute(state, "sizefmt");
  if (!message && !time_format && !size_format)
    return vorna_ssi_report_error(state, "Missing 'errmsg', 'timefmt' or 'sizefmt' attribute");
  if (message) state->error_message = message;
  if (time_format) {
    state->time_format = time_format;
    // The date variables hold formatted text, so a new format has no effect on them until they are
    // made again.
    vorna_ssi_set_date_variables(state);
  }
  if (!size_format) return;
  if (vorna_ascii_iequals(size_format, "abbrev")) {
    state->abbreviate_sizes = 1;
  } else if (vorna_ascii_iequals(size_format, "bytes")) {
    state->abbreviate_sizes = 0;
  } else {
    // The message and time format from the same directive have been applied by now and stay in
    // force.
    vorna_ssi_report_error(state, "'sizefmt' attribute can only have 'bytes' or 'abbrev' as value");
  }
}

// ---- conditional blocks ----

void open_block(vorna_ssi_state* state) {
  const char* expression = vorna_ssi_attribute(state, "expr");
  // Inside a block that is off, the expression is neither evaluated nor required. An entry is
  // still pushed, so that the matching endif removes this block's entry and not the enclosing
  // one's.
  if (!state->output_on) {
    state->conditions.push_back(VORNA_SSI_BLOCK_SKIPPED);
    return;
  }
  if (!expression) return vorna_ssi_report_error(state, "Missing 'expr' attribute");
  std::string error;
  int value = vorna_ssi_eval_expression(state, expression, error);
  if (value == VORNA_SSI_EXPR_FAILED) {
    vorna_ssi_report_error(state, error);
    // Pushing SKIPPED instead of FALSE keeps a later elif from being evaluated and a later else
    // from becoming ELSE_ON.
    state->conditions.push_back(VORNA_SSI_BLOCK_SKIPPED);
    return;
  }
  state->conditions.push_back(value == VORNA_SSI_EXPR_TRUE ? VORNA_SSI_BLOCK_TRUE : VORNA_SSI_BLOCK_FALSE);
}

void run_if(vorna_ssi_state* state) { open_block(state); }

void run_elif(vorna_ssi_state* state) {
  if (state->conditions.empty()) return vorna_ssi_report_error(state, missing_block);
  uint32_t& top = state->conditions.back();
  if (top == VORNA_SSI_BLOCK_SKIPPED || top == VORNA_SSI_BLOCK_TRUE) {
    // Either an earlier branch was taken or the whole block is off, so this branch and the ones
    // after it stay off without evaluating "expr".
    top = VORNA_SSI_BLOCK_SKIPPED;
  } else if (top == VORNA_SSI_BLOCK_FALSE) {
    // The false entry is removed and the gate refreshed so that open_block sees the output state
    // of the enclosing blocks; otherwise it would find output off and push SKIPPED. The reference
    // top is invalid after the pop. For if false, elif true, else, the entry goes FALSE, TRUE,
    // ELSE_AFTER_TRUE.
    state->conditions.pop_back();
    vorna_ssi_update_gate(state);
    open_block(state);
  } else {
    vorna_ssi_report_error(state, missing_block);
  }
}

// Each state before else has its own state after it, so a second else or an elif after else
// matches none of the cases and is reported. With an inner if inside a false outer one, the inner
// entry goes SKIPPED to ELSE_SKIPPED and is popped, and the outer else then turns FALSE into
// ELSE_ON.
void run_else(vorna_ssi_state* state) {
  if (state->conditions.empty()) return vorna_ssi_report_error(state, missing_block);
  uint32_t& top = state->conditions.back();
  if (top == VORNA_SSI_BLOCK_SKIPPED)
    top = VORNA_SSI_BLOCK_ELSE_SKIPPED;
  else if (top == VORNA_SSI_BLOCK_TRUE)
    top = VORNA_SSI_BLOCK_ELSE_AFTER_TRUE;
  else if (top == VORNA_SSI_BLOCK_FALSE)
    top = VORNA_SSI_BLOCK_ELSE_ON;
  else
    vorna_ssi_report_error(state, missing_block);
}

void run_endif(vorna_ssi_state* state) {
  if (state->conditions.empty()) return vorna_ssi_report_error(state, missing_block);
  state->conditions.pop_back();
}

struct directive_row {
  const char* name;
  bool always;  // runs also while output is off
  void (*run)(vorna_ssi_state* state);
};

// The four conditional directives run even while output is off, because nested blocks must still
// be counted to find the right endif. A new directive needs only a row here.
constexpr directive_row directives[] = {
    {"if", true, run_if},
    {"elif", true, run_elif},
    {"else", true, run_else},
    {"endif", true, run_endif},
    {"set", false, run_set},
    {"echo", false, run_echo},
    {"include", false, vorna_ssi_run_include},
    {"fsize", false, vorna_ssi_run_fsize},
    {"exec", false, vorna_ssi_run_exec},
    {"config", false, run_config},
    {"flastmod", false, vorna_ssi_run_flastmod},
    {"printenv", false, run_printenv},
};

void dispatch(vorna_ssi_state* state) {
  for (const directive_row& row : directives) {
    if (!vorna_ascii_iequals(state->directive_name, row.name)) continue;
    if (row.always || state->output_on) row.run(state);
    return;
  }
  // Unknown names inside a block that is off pass without a message.
  if (state->output_on) vorna_ssi_report_error(state, "Unknown directive");
}

}  // namespace

// Null means the attribute is absent and "" that it is present but empty, a difference run_set
// relies on. The text belongs to the state's attribute list, so it must not be kept after that
// list changes.
const char* vorna_ssi_attribute(vorna_ssi_state* state, const char* name) {
  vorna_string* value = state ? vorna_nvlist_peek(state->attributes, name) : nullptr;
  return value ? vorna_string_text(value) : nullptr;
}

bool vorna_ssi_encoding_attribute(vorna_ssi_state* state, uint32_t fallback, uint32_t* encoding) {
  const char* text = vorna_ssi_attribute(state, "encoding");
  *encoding = fallback;
  // The fallback is already stored at this point, so the caller's variable is set on every path,
  // failure included. An empty encoding counts as absent.
  if (!text || !*text) return true;
  for (const encoding_row& row : encodings) {
    if (!vorna_ascii_iequals(text, row.name)) continue;
    *encoding = row.encoding;
    return true;
  }
  vorna_ssi_report_error(state,
                         "'encoding' attribute can only have 'none', 'url', 'reverse-url', or 'entity' as value");
  return false;
}

void vorna_ssi_run_directive(vorna_ssi_state* state) {
  if (!state) return;
  if (vorna_ssi_read_directive(state, std::string_view(state->directive, state->directive_length))) dispatch(state);
  // Conditional directives change only the stack, so the gate has to be refreshed afterwards for
  // the text that follows; this also happens when the directive could not be read and nothing was
  // dispatched.
  vorna_ssi_update_gate(state);
}
