/*
 * Builds the table of compiled rewrite rules, tests a rule's conditions and expands its templates.
 * A rule is added first and its conditions afterwards, by the index the first call returned. Both
 * calls fill a zeroed record on the stack and append it; from then on the table owns its
 * references, while a failure hands the record to its release routine. A condition test looks up
 * its variable, passes the value to one of four tests, then applies the negation and writes the
 * trace line. The conditions of a rule share one captures array, so their order decides which
 * captures remain.
 */
#include "modules/urlrewrite/rewrite_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/mapping.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/path.h"
#include "runtime/regex.h"
#include "runtime/string.h"
#include "runtime/token.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// Limit handed to the regex engine by test_match for the substrings it puts in the captures array.
constexpr uint32_t most_substrings = 10;

struct operator_row {
  const char* text;
  uint32_t code;
  bool toggles_negation;
};

// Compared as whole words, so the order of the rows has no effect. Four rows borrow the opposite
// test and toggle the negation, which spares the test functions a "less than" case.
constexpr operator_row operator_table[] = {
    {"eq", VORNA_URLREWRITE_EQ, false},       {"ge", VORNA_URLREWRITE_GE, false},
    {"gt", VORNA_URLREWRITE_GT, false},       {"lt", VORNA_URLREWRITE_GE, true},
    {"le", VORNA_URLREWRITE_GT, true},        {"match", VORNA_URLREWRITE_MATCH, false},
    {"n_eq", VORNA_URLREWRITE_N_EQ, false},   {"n_ge", VORNA_URLREWRITE_N_GE, false},
    {"n_gt", VORNA_URLREWRITE_N_GT, false},   {"n_lt", VORNA_URLREWRITE_N_GE, true},
    {"n_le", VORNA_URLREWRITE_N_GT, true},    {"isfile", VORNA_URLREWRITE_ISFILE, false},
    {"isdir", VORNA_URLREWRITE_ISDIR, false}, {"isempty", VORNA_URLREWRITE_ISEMPTY, false},
};

// Indexed by negation, then by operator code. "lt" is a negated "ge", so
// the negated row says what is tested: not ">=" is "<", not ">" is "<=".
constexpr const char* operator_words[2][10] = {
    {"==", ">=", ">", "matches with", "==", ">=", ">", "is a file", "is a directory", "is an empty file"},
    {"!=", "<", "<=", "does not match with", "!=", "<", "<=", "is not a file", "is not\ta directory",
     "is not an empty file"},
};

// The environment carries the Cookie header twice, as HTTP_COOKIE and COOKIE.
constexpr const char* secret_variables[] = {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_COOKIE", "COOKIE"};
// Header spelling of the credentials. hidden_lines checks a line's name against this list and the
// variable names above, so both "Cookie:" and "HTTP_COOKIE:" are masked.
constexpr const char* secret_headers[] = {"Authorization", "Proxy-Authorization", "Cookie"};
// Variables that hold whole header blocks, one "name: value" per line.
constexpr const char* header_lists[] = {"ALL_HTTP", "ALL_RAW"};

bool named_in(std::string_view name, const auto& names) {
  for (const char* entry : names)
    if (vorna_ascii_iequals(name, entry)) return true;
  return false;
}

// The header block with the values of secret headers hidden.
std::string hidden_lines(std::string_view block) {
  std::string out;
  // The "<=" gives an empty block, or the empty piece after a final line end, one harmless turn.
  // On the last piece `end` is the block's size, so `at` moves one past it and the loop ends.
  for (size_t at = 0; at <= block.size();) {
    size_t end = std::min(block.find('\n', at), block.size());
    std::string_view line = block.substr(at, end - at);
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // A line without a colon has no name to judge and is copied whole.
    if (colon != std::string_view::npos && (vorna_urlrewrite_is_secret(name) || named_in(name, secret_headers))) {
      // The carriage return belongs to the line here, as the split is at the line feed only; it is
      // put back so that a masked line ends like its neighbours.
      out.append(name).append(": ").append(VORNA_URLREWRITE_HIDDEN);
      if (!line.empty() && line.back() == '\r') out += '\r';
    } else {
      out.append(line);
    }
    if (end < block.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

// Both range tests rely on the operator codes being contiguous: 4 to 6 are numeric, 7 to 9 are
// file tests. A new code must keep these groups together.
bool is_numeric(uint32_t op) { return op >= VORNA_URLREWRITE_N_EQ && op <= VORNA_URLREWRITE_N_GT; }
bool is_file_test(uint32_t op) { return op >= VORNA_URLREWRITE_ISFILE && op <= VORNA_URLREWRITE_ISEMPTY; }

// Also runs on a record that add_condition could not finish, so members may still be null; the
// regex is null for every operator but a match.
void release_condition(void* record) {
  auto* c = static_cast<vorna_urlrewrite_condition*>(record);
  vorna_drop(c->value);
  vorna_drop(c->variable);
  vorna_drop(c->regex);
}

// Stops with 0 at the first object whose visit returns 0. The members listed must stay the same as
// those release_condition drops.
uint32_t visit_condition(void* record, vorna_visitor* visitor, void* argument) {
  auto* c = static_cast<vorna_urlrewrite_condition*>(record);
  for (vorna_object* object : {static_cast<vorna_object*>(c->value), static_cast<vorna_object*>(c->variable),
                               static_cast<vorna_object*>(c->regex)})
    if (object && !vorna_object_visit(object, visitor, argument)) return 0;
  return 1;
}

// Used by the table for its records and by rules_add for a half-filled one, where the members not
// reached yet are null.
void release_rule(void* record) {
  auto* r = static_cast<vorna_urlrewrite_rule*>(record);
  vorna_drop(r->label);
  vorna_drop(r->base);
  vorna_drop(r->conditions);
  vorna_drop(r->regex);
  vorna_drop(r->pattern);
  vorna_drop(r->path_template);
  vorna_drop(r->query_template);
}

// A reference added to the rule has to be listed both here and in release_rule.
uint32_t visit_rule(void* record, vorna_visitor* visitor, void* argument) {
  auto* r = static_cast<vorna_urlrewrite_rule*>(record);
  vorna_object* members[] = {r->label,   r->base,          r->conditions,    r->regex,
                             r->pattern, r->path_template, r->query_template};
  for (vorna_object* object : members)
    if (object && !vorna_object_visit(object, visitor, argument)) return 0;
  return 1;
}

// Takes the length from the view, so a part of a longer text can be passed. After a failed append
// the result depends on vorna_drop clearing the pointer it is given.
vorna_string* make_string(vorna_mempool* pool, std::string_view text) {
  vorna_string* made = vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, nullptr);
  if (made && !vorna_string_append_bytes(made, text.data(), text.size())) vorna_drop(made);
  return made;
}

std::string compile_error(vorna_regex* regex) {
  string_ref text = string_ref::adopt(vorna_string_new(nullptr));
  if (text) vorna_regex_error_text(regex, text.get());
  return std::string(vorna_string_view(text.get()));
}

vorna_regex* compile(vorna_mempool* pool, const char* pattern, bool caseless, std::string& error) {
  vorna_regex* regex = vorna_regex_create(pool, VORNA_OBJECT_UNTRACKED);
  if (!regex) return nullptr;
  if (vorna_regex_compile(regex, pattern, caseless ? uint32_t(VORNA_REGEX_CASELESS) : 0u)) return regex;
  // The message is held by the regex, so it has to be copied out before the release. When the
  // regex cannot even be created, `error` is left as it was.
  error = compile_error(regex);
  vorna_object_release(regex);
  return nullptr;
}

// The base as a normalised URL path; null (and the reason) when it is none.
vorna_string* normalised_base(vorna_mempool* pool, const char* text, std::string& error) {
  vorna_string* base = vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, text);
  if (!base) return nullptr;
  // Backslashes are turned first, so that a base written as \app reaches the normalisation as
  // /app.
  vorna_string_replace_char(base, '\\', '/');
  if (vorna_http_normalize_path(base)) return base;
  char reason[128];
  vorna_error_last_text(reason, sizeof reason);
  error = std::string("Bad base path [") + text + "]: " + reason;
  vorna_object_release(base);
  return nullptr;
}

// The rule's strings and pattern; false (what was made stays in the record
// for the release routine) when one of them cannot be had.
bool fill_rule(vorna_mempool* pool, const vorna_urlrewrite_rule_spec& spec, vorna_urlrewrite_rule& rule,
               std::string& error) {
  auto has_text = [](const char* text) { return text && *text; };
  // Each result is stored in the record before it is tested, so whatever was made before a failure
  // can be found by release_rule. Empty labels and bases stay null.
  if (has_text(spec.label) && !(rule.label = make_string(pool, spec.label))) return false;
  if (has_text(spec.base) && !(rule.base = normalised_base(pool, spec.base, error))) return false;
  if (!(rule.pattern = make_string(pool, spec.pattern ? spec.pattern : ""))) return false;
  if (!(rule.regex = compile(pool, spec.pattern ? spec.pattern : "", !spec.case_sensitive, error))) return false;
  std::string_view replacement = spec.replacement ? spec.replacement : "";
  size_t mark = replacement.find('?');
  // Without a "?" the mark is npos and the whole replacement becomes the path. "/item?id=$1 new"
  // splits into "/item" and "?id=$1+new"; only the query part has its spaces changed.
  if (!(rule.path_template = make_string(pool, replacement.substr(0, mark)))) return false;
  if (mark != std::string_view::npos) {
    std::string query(replacement.substr(mark));
    for (char& c : query)
      if (c == ' ') c = '+';
    if (!(rule.query_template = make_string(pool, query))) return false;
  }
  // Created even for a rule that will have no conditions, so add_condition can append without
  // checking for the array.
  rule.conditions = vorna_recarray_create(pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_urlrewrite_condition),
                                          release_condition, visit_condition);
  return rule.conditions != nullptr;
}

// Expects a zeroed condition. "not_lt" sets the negation, then the "lt" row toggles it back,
// leaving a plain "ge". A text found in no row is an equality test, and keeps the negation if it
// had the prefix.
void read_operator(std::string_view text, vorna_urlrewrite_condition& condition) {
  if (text.size() >= 4 && vorna_ascii_istarts_with(text, "not_")) {
    condition.negate = 1;
    text.remove_prefix(4);
  }
  condition.op = VORNA_URLREWRITE_EQ;
  for (const operator_row& row : operator_table) {
    if (!vorna_ascii_iequals(text, row.text)) continue;
    condition.op = row.code;
    if (row.toggles_negation) condition.negate ^= 1;
    return;
  }
}

// ---- Condition tests ------------------------------------------------------------

std::string shown(const vorna_urlrewrite_condition* condition, std::string_view value) {
  return vorna_urlrewrite_shown_value(vorna_string_view(condition->variable), value);
}

// Parts of a secret, or of a header block, are not shown either.
std::string shown_capture(const vorna_urlrewrite_condition* condition, std::string_view value) {
  std::string_view name = vorna_string_view(condition->variable);
  // A capture may be cut from the middle of a header block, without the name hidden_lines needs to
  // recognise a credential, so the whole piece is masked.
  return vorna_urlrewrite_is_secret(name) || named_in(name, header_lists) ? VORNA_URLREWRITE_HIDDEN
                                                                          : std::string(value);
}

uint64_t number_of(std::string_view text) {
  // The parser wants a terminated string, which a view does not promise.
  std::string copy(text);
  uint32_t overflow = 0;
  return vorna_string_parse_ulong(copy.c_str(), nullptr, 10, &overflow);
}

// Pieces a test contributes to the single trace line written by its caller. A numeric "ge" against
// 5 gives "LEN (value: 7 converted from [7]) >= 5 => TRUE": the note is " 7 converted from", the
// middle " 5 => ".
struct test_line {
  std::string middle;  // between the value and the verdict
  std::string value_note;
};

bool compare_numbers(const vorna_urlrewrite_condition* c, std::string_view value, test_line& line) {
  uint64_t left = number_of(value), right = number_of(vorna_string_view(c->value));
  line.value_note = " " + std::to_string(left) + " converted from";
  line.middle = " " + std::to_string(right) + " => ";
  if (c->op == VORNA_URLREWRITE_N_EQ) return left == right;
  return c->op == VORNA_URLREWRITE_N_GE ? left >= right : left > right;
}

bool test_file(const vorna_urlrewrite_condition* c, std::string_view value, vorna_nvlist* variables, test_line& line) {
  std::string path(value);
  string_ref text = string_ref::adopt(vorna_string_new(path.c_str()));
  string_ref root = string_ref::adopt(vorna_string_new(nullptr));
  // A value in which the split finds no root is taken below the document root: with /srv as
  // DOCUMENT_ROOT, img/a.png is tested as /srv/img/a.png. If the split fails, the value is tested
  // as it stands.
  if (text && root && vorna_path_split(text.get(), root.get(), nullptr, nullptr, nullptr) &&
      vorna_string_length(root.get()) == 0) {
    path = std::string(vorna_string_view(vorna_nvlist_peek(variables, "DOCUMENT_ROOT"))) + "/" + path;
    line.value_note = " [" + path + "]) expanded from";
  }
  line.middle = " => ";
  vorna_stat_record status{};
  bool exists = vorna_stat_record_fill(path.c_str(), &status) == 1;
  bool directory = exists && (status.attributes & VORNA_STAT_DIRECTORY);
  if (c->op == VORNA_URLREWRITE_ISFILE) return exists && !directory;
  if (c->op == VORNA_URLREWRITE_ISDIR) return directory;
  // A missing file counts as empty, so the negated test holds only for something that exists and
  // has a size other than zero.
  return !exists || status.size == 0;
}

bool test_match(const vorna_urlrewrite_condition* c, std::string_view value, vorna_array* captures, test_line& line) {
  // Cleared even if the match then fails, so captures of an earlier condition cannot pass for this
  // one's. After several match conditions only those of the last one tested remain.
  if (captures) vorna_array_remove_range(captures, 0, vorna_array_count(captures));
  line.middle = " [" + std::string(vorna_string_view(c->value)) + "] => ";
  std::string subject(value);
  return vorna_regex_match(c->regex, subject.c_str(), most_substrings, captures) == 1;
}

bool compare_strings(const vorna_urlrewrite_condition* c, std::string_view value, test_line& line) {
  line.middle = " [" + std::string(vorna_string_view(c->value)) + "] => ";
  std::string left(value);
  // The configured value is the first operand, yet the tests below read `order` as the request's
  // value against the configured one; the swap flag is what turns the result round.
  int32_t order = vorna_string_compare_text(c->value, left.c_str(),
                                            (c->case_sensitive ? 0u : uint32_t(VORNA_STRING_NOCASE)) | VORNA_STRING_SWAP);
  if (c->op == VORNA_URLREWRITE_GE) return order >= 0;
  if (c->op == VORNA_URLREWRITE_GT) return order > 0;
  return order == 0;
}

void trace_captures(const vorna_urlrewrite_condition* c, vorna_array* captures, vorna_urlrewrite_trace* trace) {
  uint32_t count = vorna_array_count(captures);
  if (!count) return;
  trace->line("\t\t\tMatching results:");
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view value = vorna_string_view(static_cast<vorna_string*>(vorna_array_get(captures, i)));
    trace->line("\t\t\t\t%" + std::to_string(i) + "=" + shown_capture(c, value));
  }
}

}  // namespace

// Paths, queries and variables come from the request: a line end or other
// control byte among them would forge or garble lines of the file. Tabs are
// the file's own indentation and stay.
void vorna_urlrewrite_trace::line(std::string_view words) {
  if (!on) return;
  for (char c : words) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes; the
    // cast lets UTF-8 text through unchanged. A line feed comes out as the four characters \x0a.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text.append(hex);
    } else {
      text += c;
    }
  }
  text.append("\r\n");
}

bool vorna_urlrewrite_is_secret(std::string_view name) { return named_in(name, secret_variables); }

std::string vorna_urlrewrite_shown_value(std::string_view name, std::string_view value) {
  if (vorna_urlrewrite_is_secret(name)) return VORNA_URLREWRITE_HIDDEN;
  if (named_in(name, header_lists)) return hidden_lines(value);
  return std::string(value);
}

vorna_recarray* vorna_urlrewrite_rules_create(vorna_mempool* pool) {
  return vorna_recarray_create(pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_urlrewrite_rule), release_rule, visit_rule);
}

int32_t vorna_urlrewrite_rules_add(vorna_recarray* rules, const vorna_urlrewrite_rule_spec& spec, std::string& error) {
  if (!rules) return vorna_fail(EINVAL), -1;
  vorna_urlrewrite_rule rule{};
  rule.case_sensitive = spec.case_sensitive;
  rule.append_query = spec.append_query;
  rule.internal = spec.internal;
  rule.status = uint16_t(spec.status);
  rule.next_action = spec.next_action;
  rule.escape = spec.escape;
  rule.subrequests = spec.subrequests;
  rule.close = spec.close;
  // On success the table holds the references, so the local record must not be released; on
  // failure nothing else holds them.
  if (!fill_rule(rules->pool, spec, rule, error) || !vorna_recarray_append(rules, &rule)) {
    release_rule(&rule);
    return -1;
  }
  return int32_t(vorna_recarray_count(rules) - 1);
}

int vorna_urlrewrite_rules_add_condition(vorna_recarray* rules, uint32_t rule_index, const char* variable,
                                         const char* op, const char* value, uint32_t case_sensitive,
                                         std::string& error) {
  auto* rule = vorna_recarray_at<vorna_urlrewrite_rule>(rules, rule_index);
  if (!rule) return vorna_fail(ERANGE);
  vorna_mempool* pool = rules->pool;
  vorna_urlrewrite_condition condition{};
  condition.case_sensitive = case_sensitive;
  // Must come before the value is compiled, since the operator decides whether there is a pattern
  // at all. "not_match" gets a regex too, as its code is still the match one.
  read_operator(op ? op : "", condition);
  bool made = (condition.variable = make_string(pool, variable ? variable : "")) &&
              (condition.value = make_string(pool, value ? value : ""));
  if (made && condition.op == VORNA_URLREWRITE_MATCH)
    made = (condition.regex = compile(pool, value ? value : "", !case_sensitive, error)) != nullptr;
  if (made && vorna_recarray_append(rule->conditions, &condition)) return 1;
  release_condition(&condition);
  return 0;
}

int vorna_urlrewrite_expand(vorna_string* output, const vorna_string* template_text, vorna_nvlist* dollars,
                            vorna_nvlist* percents, vorna_urlrewrite_lookup_fn lookup, void* argument) {
  if (!output || !dollars || output == template_text) return vorna_fail(EINVAL);
  std::string_view text = vorna_string_view(template_text);
  // Collected apart and appended in one call at the end, so the output is untouched until the
  // whole template is expanded.
  std::string out;
  // The first entry, in list order, whose name starts the text at `at`.
  auto reference = [&](vorna_nvlist* list, size_t at) -> vorna_nvlist_entry* {
    // List order matters when one name begins another: with "$1" ahead of "$10", the text "$10"
    // gives the value of "$1" followed by "0".
    for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(list->entries, i);
      std::string_view name = vorna_string_view(entry->name);
      // An empty name would match everywhere and advance by nothing, so the loop would never end.
      if (!name.empty() && text.substr(at, name.size()) == name) return entry;
    }
    return nullptr;
  };
  // Values go straight to `out` and are not scanned again, so a capture that contains "%{NAME}" or
  // "$1" stays plain text.
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '\\') {
      // The backslash itself is copied along with the byte it protects. At the end of the template
      // only the backslash is left to copy, and `at` passes the end, which stops the loop.
      out.append(text.substr(at, 2));
      at += 2;
    } else if (vorna_nvlist_entry* entry = text[at] == '$' ? reference(dollars, at) : nullptr) {
      out.append(vorna_string_view(entry->value));
      at += vorna_string_length(entry->name);
    } else if (vorna_nvlist_entry* entry = text[at] == '%' && percents ? reference(percents, at) : nullptr) {
      out.append(vorna_string_view(entry->value));
      at += vorna_string_length(entry->name);
    } else if (text.substr(at, 2) == "%{") {
      // In "a%{HOST}b" `at` is 1 and `close` is 7, so the name is the 4 bytes from 3 and scanning
      // resumes at 8. Without a closing brace the rest of the template is the name. With no lookup
      // the reference expands to nothing.
      size_t close = text.find('}', at + 2);
      std::string_view name = text.substr(at + 2, close == std::string_view::npos ? close : close - at - 2);
      if (lookup) lookup(argument, name, out);
      at = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      out += text[at++];
    }
  }
  return vorna_string_append_bytes(output, out.data(), out.size());
}

int vorna_urlrewrite_test_condition(const vorna_urlrewrite_condition* condition, vorna_nvlist* variables,
                                    vorna_array* captures, vorna_urlrewrite_trace* trace) {
  if (!condition) return vorna_fail(EINVAL);
  std::string_view value = vorna_string_view(vorna_nvlist_peek(variables, vorna_string_text(condition->variable)));
  test_line line;
  bool holds;
  if (is_numeric(condition->op)) {
    holds = compare_numbers(condition, value, line);
  } else if (is_file_test(condition->op)) {
    holds = test_file(condition, value, variables, line);
  } else if (condition->op == VORNA_URLREWRITE_MATCH) {
    holds = test_match(condition, value, captures, line);
  } else {
    holds = compare_strings(condition, value, line);
  }
  // The tests answer for the bare operator and the negation is applied only here. For "n_lt" 5 and
  // a value of 3, 3 >= 5 is false and becomes TRUE, and the trace shows "<" from the negated row.
  if (condition->negate) holds = !holds;
  if (trace && trace->on) {
    trace->line("\t\t" + std::string(vorna_string_view(condition->variable)) + " (value:" + line.value_note + " [" +
                shown(condition, value) + "]) " + operator_words[condition->negate ? 1 : 0][condition->op] +
                line.middle + (holds ? "TRUE" : "FALSE"));
    // A negated match holds because the pattern did not match, so there are no captures to list.
    if (holds && condition->op == VORNA_URLREWRITE_MATCH && !condition->negate)
      trace_captures(condition, captures, trace);
  }
  return holds ? 1 : 0;
}

int vorna_urlrewrite_test_conditions(const vorna_urlrewrite_rule* rule, vorna_nvlist* variables, vorna_array* captures,
                                     vorna_urlrewrite_trace* trace) {
  if (!rule) return vorna_fail(EINVAL);
  // Stands in for a missing trace; being off, it drops its lines, and the calls below need no null
  // checks.
  vorna_urlrewrite_trace off;
  if (!trace) trace = &off;
  // Fails the rule even if it has no conditions; with variables at hand, an empty list counts as
  // verified.
  if (!variables) {
    trace->line("\tInternal Error: No variables.");
    return 0;
  }
  trace->line("\tTesting the conditions:");
  uint32_t count = vorna_recarray_count(rule->conditions);
  for (uint32_t i = 0; i < count; ++i) {
    auto* condition = vorna_recarray_at<vorna_urlrewrite_condition>(rule->conditions, i);
    if (vorna_urlrewrite_test_condition(condition, variables, captures, trace)) continue;
    trace->line(i + 1 < count ? "Last condition is FALSE. Validation of next conditions is useless."
                              : "\tThe conditions are not verified (FALSE).");
    return 0;
  }
  trace->line("\tAll the conditions are verified (TRUE).");
  return 1;
}
