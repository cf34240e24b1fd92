// The rule table of URL rewriting and what a rule is made of: the compiled
// pattern, the replacement split into its path and query templates, the
// conditions on request variables, and the expansion of a template from the
// captures and the variables. Nothing here knows a transaction; the pass
// over a request lives in rewrite_pass.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct vorna_array;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_recarray;
struct vorna_regex;
struct vorna_string;

// Condition operators; "lt", "le", "n_lt" and "n_le" are the codes below
// with the negation toggled.
enum : uint32_t {
  VORNA_URLREWRITE_EQ = 0,
  VORNA_URLREWRITE_GE = 1,
  VORNA_URLREWRITE_GT = 2,
  VORNA_URLREWRITE_MATCH = 3,
  VORNA_URLREWRITE_N_EQ = 4,
  VORNA_URLREWRITE_N_GE = 5,
  VORNA_URLREWRITE_N_GT = 6,
  VORNA_URLREWRITE_ISFILE = 7,
  VORNA_URLREWRITE_ISDIR = 8,
  VORNA_URLREWRITE_ISEMPTY = 9,
};

// What a matching rule does next.
enum : uint32_t {
  VORNA_URLREWRITE_NEXT_CONTINUE = 0,
  VORNA_URLREWRITE_NEXT_STOP = 1,
  VORNA_URLREWRITE_NEXT_RESTART = 2,
};

// The configured kind of a rule ("redirect").
enum : uint32_t {
  VORNA_URLREWRITE_INTERNAL = 0,
  VORNA_URLREWRITE_EXTERNAL = 1,
  VORNA_URLREWRITE_ERROR = 2,
  VORNA_URLREWRITE_CLOSE = 3,
};

struct vorna_urlrewrite_condition {
  vorna_string* variable;
  uint32_t op;
  uint32_t case_sensitive;
  uint32_t negate;
  vorna_string* value;
  vorna_regex* regex;  // only for VORNA_URLREWRITE_MATCH
};

struct vorna_urlrewrite_rule {
  vorna_string* label;  // null when empty
  vorna_string* base;   // normalised; null without one
  uint32_t case_sensitive;
  vorna_regex* regex;
  vorna_string* pattern;
  vorna_string* path_template;   // the replacement up to its first "?"
  vorna_string* query_template;  // from that "?" on, spaces as "+"; null without "?"
  uint32_t append_query;
  uint32_t internal;
  uint16_t status;
  uint32_t next_action;
  uint32_t escape;
  uint32_t subrequests;
  uint32_t close;
  vorna_recarray* conditions;  // vorna_urlrewrite_condition
};

// One rule as configured, before it is compiled into the table.
struct vorna_urlrewrite_rule_spec {
  const char* label;
  const char* base;  // null or empty without one
  const char* pattern;
  const char* replacement;
  uint32_t append_query;
  uint32_t internal;
  uint32_t status;
  uint32_t next_action;
  uint32_t subrequests;
  uint32_t case_sensitive;
  uint32_t escape;
  uint32_t close;
};

// The rule table (records in the pool, released with the table).
vorna_recarray* vorna_urlrewrite_rules_create(vorna_mempool* pool);
// Appends the compiled rule: its index, or -1. A pattern that does not
// compile (EACCES) or a base that is no path leaves its reason in `error`.
int32_t vorna_urlrewrite_rules_add(vorna_recarray* rules, const vorna_urlrewrite_rule_spec& spec, std::string& error);
// Reads the operator text ("not_" prefix, any case) into the condition's
// code and negation, compiles a match value, and appends the condition to
// the rule. 1 or 0 (error as above).
int vorna_urlrewrite_rules_add_condition(vorna_recarray* rules, uint32_t rule_index, const char* variable,
                                         const char* op, const char* value, uint32_t case_sensitive,
                                         std::string& error);

// The variable source of expansions: appends the named variable's value
// (nothing for an unknown one).
using vorna_urlrewrite_lookup_fn = void (*)(void* argument, std::string_view name, std::string& out);

// Appends the template expanded: "\" keeps the byte after it as it is;
// "$N" and "%N" take the values of the dollar and percent lists (names
// "$0", "%1" ... compared in list order); "%{NAME}" asks the lookup. A
// reference without such a capture stays as written. 0 with EINVAL for a
// missing output or dollar list or an output that is the template itself;
// a missing template appends nothing.
int vorna_urlrewrite_expand(vorna_string* output, const vorna_string* template_text, vorna_nvlist* dollars,
                            vorna_nvlist* percents, vorna_urlrewrite_lookup_fn lookup, void* argument);

// The condition test's view of a trace: lines are appended when it is on.
struct vorna_urlrewrite_trace {
  bool on = false;
  std::string text;  // lines end with CR LF
  void line(std::string_view words);
};

// Tests one condition against the variables (missing value: empty). A
// match condition empties the captures array first and fills it with the
// whole match and its captures.
int vorna_urlrewrite_test_condition(const vorna_urlrewrite_condition* condition, vorna_nvlist* variables,
                                    vorna_array* captures, vorna_urlrewrite_trace* trace);
// All conditions in order; the first that fails ends the test.
int vorna_urlrewrite_test_conditions(const vorna_urlrewrite_rule* rule, vorna_nvlist* variables, vorna_array* captures,
                                     vorna_urlrewrite_trace* trace);

// Variables whose values never reach the trace in clear: they carry
// credentials.
bool vorna_urlrewrite_is_secret(std::string_view name);
// The value as the trace shows it: a secret hidden, and in the variables
// that hold every header the values of the secret ones hidden.
std::string vorna_urlrewrite_shown_value(std::string_view name, std::string_view value);
constexpr const char* VORNA_URLREWRITE_HIDDEN = "(hidden)";
