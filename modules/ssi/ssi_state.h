// The state of one server-side-include document: where the parser stands,
// the document's variables, the settings a "config" directive may change,
// the stack of open conditional blocks, and the output gate through which
// every byte of the result leaves (closed inside a false branch). The SSI
// handler and the directory listing each hold one per document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"

struct vorna_array;
struct vorna_datetime;
struct vorna_nvlist;
struct vorna_string;
struct vorna_trans;

// Kept in the host slot "ssi", from the host's pool.
struct vorna_ssi_settings {
  vorna_string* time_format;    // null: the default date format
  vorna_string* error_message;  // replaces every error text when not empty
  uint32_t abbreviate_sizes;
  uint32_t exec_cmd_allowed;
  vorna_array* extensions;  // wildcard patterns of document extensions
  vorna_string* shell;      // runs "exec cmd"
  vorna_array* exec_cgi_paths;
};

enum : uint32_t {
  VORNA_SSI_ENCODING_NONE = 0,
  VORNA_SSI_ENCODING_ENTITY = 1,
  VORNA_SSI_ENCODING_URL = 2,
  VORNA_SSI_ENCODING_REVERSE_URL = 3,
};

// Conditional block states.
enum : uint32_t {
  VORNA_SSI_BLOCK_SKIPPED = 0,  // inside a part that is off, or a bad expression
  VORNA_SSI_BLOCK_TRUE = 1,     // this branch is on
  VORNA_SSI_BLOCK_FALSE = 2,    // every condition so far was false
  VORNA_SSI_BLOCK_ELSE_AFTER_TRUE = 3,
  VORNA_SSI_BLOCK_ELSE_ON = 4,  // "else" after only false branches
  VORNA_SSI_BLOCK_ELSE_SKIPPED = 5,
};

// Directive text beyond this is dropped (the terminating NUL takes the last
// byte).
constexpr uint32_t VORNA_SSI_DIRECTIVE_SIZE = 1024;
// Parents a request may have before an include from it is refused.
constexpr uint32_t VORNA_SSI_NESTING_LIMIT = 17;
// Includes one request may make in all, its included documents' included:
// a document that includes a page twice per level would otherwise make
// 2^17 of them within the nesting limit.
constexpr uint32_t VORNA_SSI_INCLUDE_LIMIT = 1024;
constexpr uint32_t VORNA_SSI_EXEC_TIMEOUT_MS = 30000;

// Where the document's output goes when it is not the transaction's body
// (a test, a buffer): 1 when the bytes were taken.
using vorna_ssi_write_fn = int (*)(void* argument, const char* bytes, uint64_t length);

// A plain record owned by its user; vorna_ssi_state_init fills it and
// vorna_ssi_end empties it.
struct vorna_ssi_state {
  vorna_trans* trans = nullptr;  // the document's request; not owned
  uint32_t parser_state = 0;
  uint32_t output_encoding = VORNA_SSI_ENCODING_NONE;  // of subrequest and command output
  int32_t line = 1;
  char directive[VORNA_SSI_DIRECTIVE_SIZE] = {};
  uint32_t directive_length = 0;
  uint32_t dash_count = 0;
  uint32_t blank_count = 0;
  vorna_nvlist* attributes = nullptr;  // of the current directive
  vorna_nvlist* variables = nullptr;
  std::string directive_name;
  uint32_t subrequest_output_on = 0;
  uint32_t include_in_progress = 0;
  uint32_t includes_made = 0;  // counted in the outermost document's state
  std::string time_format;  // empty: the default
  std::string error_message;
  uint32_t abbreviate_sizes = 1;
  uint32_t exec_cmd_allowed = 0;
  uint32_t exec_timeout_ms = VORNA_SSI_EXEC_TIMEOUT_MS;
  std::string shell;
  vorna_array* exec_cgi_paths = nullptr;  // the settings' list; not owned
  uint32_t output_on = 1;
  std::vector<uint32_t> conditions;
  int64_t document_time = -1;  // modification time of the document, seconds since 1970
  vorna_ssi_write_fn write = nullptr;
  void* write_argument = nullptr;
};

// While one include or one listing entry is worked on, what it makes from
// the thread's pool comes from a pool of its own, given back when it is
// done: the request's pool keeps every block until the request ends, so a
// document of many includes, or a folder of many entries, would hold all
// they ever needed at once. What the piece leaves behind goes with it.
class vorna_ssi_piece_scope {
 public:
  vorna_ssi_piece_scope();
  ~vorna_ssi_piece_scope();
  vorna_ssi_piece_scope(const vorna_ssi_piece_scope&) = delete;
  vorna_ssi_piece_scope& operator=(const vorna_ssi_piece_scope&) = delete;

 private:
  vorna_mempool* pool_ = nullptr;
  vorna_object_tracker* tracker_ = nullptr;
  std::optional<vorna::borrowed_scope> scope_;
};

// Fills the state from the settings (null: the defaults) with empty
// variables, no transaction and the output going to `write`. 1 or 0.
int vorna_ssi_state_init(vorna_ssi_state* state, const vorna_ssi_settings* settings);
// Releases the lists the state holds.
void vorna_ssi_end(vorna_ssi_state* state);

// Sets the variable for the document and in the transaction's request
// variables, so that scripts run later see it.
int vorna_ssi_set_variable(vorna_ssi_state* state, const char* name, const char* value);
// The value of a variable (names compare ignoring case); empty when unset.
std::string_view vorna_ssi_variable(vorna_ssi_state* state, const char* name);
// Sets DATE_LOCAL, DATE_GMT and LAST_MODIFIED in the state's time format.
int vorna_ssi_set_date_variables(vorna_ssi_state* state);

// The date in local time (flag 1) or UTC (0), in the state's time format; a
// new string or null.
vorna_string* vorna_ssi_format_time(vorna_ssi_state* state, const vorna_datetime* datetime, int local);
// Plain "%llu", or with abbreviation "%.2f MB" from 1 MiB on (or a size
// that is negative as a signed number) and "%.2f KB" below; a new string.
vorna_string* vorna_ssi_format_size(vorna_ssi_state* state, uint64_t size);
// The same for C++ callers.
std::string vorna_ssi_size_text(const vorna_ssi_state* state, uint64_t size);
std::string vorna_ssi_time_text(const vorna_ssi_state* state, int64_t seconds, int local);

// The text in an encoding other than none (cut at a NUL); reverse-url
// leaves a text that does not decode as it is.
std::string vorna_ssi_encoded(std::string_view text, uint32_t encoding);

// The output gate: bytes go out only while output is on.
int vorna_ssi_write(vorna_ssi_state* state, const char* bytes, uint64_t length);
// The text in an encoding; every encoding but none stops at a NUL.
int vorna_ssi_write_encoded(vorna_ssi_state* state, std::string_view text, uint32_t encoding);
// The error in place (or the configured message), through the gate.
void vorna_ssi_report_error(vorna_ssi_state* state, std::string_view text);
// Output is on exactly when every open block is TRUE or ELSE_ON.
void vorna_ssi_update_gate(vorna_ssi_state* state);
