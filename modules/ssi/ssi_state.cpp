/*
 * Holds what the parser and the directives share: the lists of variables and attributes, the texts
 * for times and sizes, and the one way out for output. Encoded text and error messages all end in
 * vorna_ssi_write, which drops them while output_on is 0 and otherwise passes them to the state's
 * writer or its request. vorna_ssi_update_gate works out output_on from the stack of conditional
 * blocks, so it has to run after each change to that stack. vorna_ssi_state_init creates the lists
 * the other functions use, and vorna_ssi_end lets them go.
 */
#include "modules/ssi/ssi_state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "http/response.h"
#include "http/trans.h"
#include "runtime/codec.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using datetime_ref = vorna::ref<vorna_datetime>;

std::string text_of(const vorna_string* string) { return std::string(vorna_string_view(string)); }

// Error texts go out as text: the bytes that make markup are escaped, while
// the apostrophes of the messages themselves stay as they are.
std::string as_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string formatted(const vorna_ssi_state* state, vorna_datetime* datetime) {
  string_ref out = string_ref::adopt(vorna_string_new(nullptr));
  // Any failure gives an empty text, which callers cannot tell from a format that yields nothing.
  if (!out || !vorna_datetime_append_formatted(datetime, out.get(), state->time_format.c_str())) return {};
  return text_of(out.get());
}

}  // namespace

std::string vorna_ssi_encoded(std::string_view text, uint32_t encoding) {
  // The text ends at its first NUL byte; without one, find gives npos and the whole text is kept.
  text = text.substr(0, text.find('\0'));
  string_ref source = string_ref::adopt(vorna_string_new_view(text)),
             out = string_ref::adopt(vorna_string_new(nullptr));
  if (!source || !out) return {};
  switch (encoding) {
    case VORNA_SSI_ENCODING_ENTITY:
      vorna_codec_html_escape(out.get(), source.get());
      return text_of(out.get());
    case VORNA_SSI_ENCODING_URL:
      vorna_codec_percent_encode(out.get(), source.get());
      return text_of(out.get());
    // Every encoding other than entity and URL lands here and is percent-decoded, in place on the
    // copy made above.
    default:
      // A text that does not decode is written as it stands.
      vorna_codec_percent_decode(source.get());
      return text_of(source.get());
  }
}

vorna_ssi_piece_scope::vorna_ssi_piece_scope()
    : pool_(vorna_mempool_create(nullptr, 0, 0)), tracker_(vorna_object_tracker_create_scoped(nullptr)) {
  // If either the pool or the tracker could not be made the scope is not entered, and the include
  // goes on without a pool of its own.
  if (pool_ && tracker_) scope_.emplace(pool_, tracker_);
}

vorna_ssi_piece_scope::~vorna_ssi_piece_scope() {
  // Left first, so that nothing new is placed in the pool while it is being released.
  scope_.reset();
  // The leftovers first: they live in the pool.
  if (tracker_) vorna_object_release(tracker_);
  if (pool_) vorna_object_release(pool_);
}

int vorna_ssi_state_init(vorna_ssi_state* state, const vorna_ssi_settings* settings) {
  if (!state) return vorna_fail(EINVAL);
  // On the heap: attributes and variables are replaced directive after
  // directive and entry after entry, and what the request's pool gives out
  // stays until the request ends.
  state->attributes = vorna_nvlist_create(nullptr, VORNA_OBJECT_UNTRACKED, 0);
  state->variables = vorna_nvlist_create(nullptr, VORNA_OBJECT_UNTRACKED, 0);
  if (!state->attributes || !state->variables) {
    // One of the two lists may exist already; this lets it go.
    vorna_ssi_end(state);
    return vorna_fail(ENOMEM);
  }
  // Null settings leave these fields as they were.
  if (settings) {
    state->time_format = text_of(settings->time_format);
    state->error_message = text_of(settings->error_message);
    state->abbreviate_sizes = settings->abbreviate_sizes;
    state->exec_cmd_allowed = settings->exec_cmd_allowed;
    state->shell = text_of(settings->shell);
    // The texts above are copies, but this list is only pointed to: vorna_ssi_end does not release
    // it, so it must outlive the state.
    state->exec_cgi_paths = settings->exec_cgi_paths;
  }
  return 1;
}

void vorna_ssi_end(vorna_ssi_state* state) {
  if (!state) return;
  vorna_drop(state->attributes);
  vorna_drop(state->variables);
  state->conditions.clear();
}

int vorna_ssi_set_variable(vorna_ssi_state* state, const char* name, const char* value) {
  if (!state || !name) return vorna_fail(EINVAL);
  // The request comes first: if it refuses the variable, the document's list is not changed either
  // and the two do not drift apart.
  if (state->trans && !vorna_trans_set_variable(state->trans, name, value)) return 0;
  return vorna_nvlist_set(state->variables, name, value ? value : "");
}

std::string_view vorna_ssi_variable(vorna_ssi_state* state, const char* name) {
  // The view points into the list's own string, so use it before the variable is set again.
  return state ? vorna_string_view(vorna_nvlist_peek(state->variables, name)) : std::string_view();
}

std::string vorna_ssi_time_text(const vorna_ssi_state* state, int64_t seconds, int local) {
  datetime_ref datetime = datetime_ref::adopt(vorna_datetime_create(vorna_context_default_pool(), 0));
  time_t time = time_t(seconds);
  if (!datetime || !vorna_datetime_record_from_time(&datetime->record, &time, local)) return {};
  return formatted(state, datetime.get());
}

int vorna_ssi_set_date_variables(vorna_ssi_state* state) {
  if (!state) return vorna_fail(EINVAL);
  // Read once, so that the local and the GMT text name the same moment.
  int64_t now = int64_t(std::time(nullptr));
  bool set = vorna_ssi_set_variable(state, "DATE_LOCAL", vorna_ssi_time_text(state, now, 1).c_str()) &&
             vorna_ssi_set_variable(state, "DATE_GMT", vorna_ssi_time_text(state, now, 0).c_str());
  // A negative time means that none is known, and LAST_MODIFIED is then not set. The tests are
  // chained, so the first failure skips the rest.
  if (set && state->document_time >= 0)
    set = vorna_ssi_set_variable(state, "LAST_MODIFIED", vorna_ssi_time_text(state, state->document_time, 0).c_str());
  return set ? 1 : 0;
}

vorna_string* vorna_ssi_format_time(vorna_ssi_state* state, const vorna_datetime* datetime, int local) {
  if (!state || !datetime) return vorna_fail(EINVAL), nullptr;
  datetime_ref copy = datetime_ref::adopt(vorna_datetime_create(vorna_context_default_pool(), 0));
  // Works on a copy, because the conversion to local time would otherwise change the caller's
  // value. If formatting fails the result is an empty string, not null.
  if (!copy || !vorna_datetime_copy(copy.get(), datetime)) return nullptr;
  if (local && !vorna_datetime_to_local(copy.get())) return nullptr;
  return vorna_string_new(formatted(state, copy.get()).c_str());
}

std::string vorna_ssi_size_text(const vorna_ssi_state* state, uint64_t size) {
  char text[64];
  // Without a state, or with abbreviation off, the size is written as plain digits.
  if (!state || !state->abbreviate_sizes) {
    std::snprintf(text, sizeof text, "%" PRIu64, size);
  } else if (int64_t(size) < 0 || size > 1048575) {
    std::snprintf(text, sizeof text, "%.2f MB", double(size) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f KB", double(size) / 1024.0);
  }
  return text;
}

vorna_string* vorna_ssi_format_size(vorna_ssi_state* state, uint64_t size) {
  return vorna_string_new(vorna_ssi_size_text(state, size).c_str());
}

int vorna_ssi_write(vorna_ssi_state* state, const char* bytes, uint64_t length) {
  if (!state || (!bytes && length)) return vorna_fail(EINVAL);
  // Output from a switched-off block counts as written, so directives inside it go on without an
  // error.
  if (!state->output_on || !length) return 1;
  // A writer set on the state takes the place of the request. With neither, the bytes are dropped
  // and the result is still 1.
  if (state->write) return state->write(state->write_argument, bytes, length);
  return state->trans ? vorna_trans_send(state->trans, bytes, length) : 1;
}

int vorna_ssi_write_encoded(vorna_ssi_state* state, std::string_view text, uint32_t encoding) {
  // Has to be caught here: vorna_ssi_encoded would percent-decode the text and cut it at a NUL
  // byte, which would spoil a body meant to be copied unchanged.
  if (encoding == VORNA_SSI_ENCODING_NONE) return vorna_ssi_write(state, text.data(), text.size());
  std::string out = vorna_ssi_encoded(text, encoding);
  return vorna_ssi_write(state, out.data(), out.size());
}

void vorna_ssi_report_error(vorna_ssi_state* state, std::string_view text) {
  if (!state) return;
  // A configured message replaces the whole text, name and line included, and is written as it
  // stands. Both kinds pass through vorna_ssi_write, so errors in a switched-off block stay
  // unseen.
  if (!state->error_message.empty()) {
    vorna_ssi_write(state, state->error_message.data(), state->error_message.size());
    return;
  }
  // The name and the text may carry what a client sent (a URL, a query
  // string through a variable): they go out as text, never as markup.
  std::string message = "[XSSI Error in directive " + as_text(state->directive_name) + " in line " +
                        std::to_string(state->line) + ": " + as_text(text) + "]";
  vorna_ssi_write(state, message.data(), message.size());
}

void vorna_ssi_update_gate(vorna_ssi_state* state) {
  if (!state) return;
  // Output is on with no open block. One block in any other state than the two tested below turns
  // it off, so a true "if" inside a false one stays silent.
  state->output_on = 1;
  for (uint32_t block : state->conditions)
    if (block != VORNA_SSI_BLOCK_TRUE && block != VORNA_SSI_BLOCK_ELSE_ON) state->output_on = 0;
}
