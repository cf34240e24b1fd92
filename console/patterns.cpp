/*
 * Decides whether a typed value may stand as a wildcard pattern or a regular expression, and trims
 * an extension as it comes in. Both checks run the plain text rule first, which settles invalid
 * and empty values, and only then look at the syntax. A refusal returns false and leaves a
 * translated message on the field.
 */
#include "console/patterns.h"

#include <algorithm>
#include <cerrno>

#include "console/dico.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/regex.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

struct fault_row {
  int32_t fault;
  const char* message;
};

constexpr fault_row pattern_faults[] = {
    {VORNA_WILDCARD_FAULT_ESCAPE, "@pattern_escape_error"},
    {VORNA_WILDCARD_FAULT_RANGE, "@pattern_range_error"},
    {VORNA_WILDCARD_FAULT_SET_END, "@pattern_end_error"},
    {VORNA_WILDCARD_FAULT_EMPTY_SET, "@pattern_empty_error"},
};

// The wtext rule, then: an empty value is valid (the rule allowed it).
bool empty_or_invalid(vorna_wtext* field, bool* done) {
  *done = true;
  // The qualified call runs the text rule itself; a virtual call would come back to the validate
  // that called this function.
  if (!field->vorna_wtext::validate()) return false;
  if (field->text.value_or("").empty()) return true;
  *done = false;
  return true;
}

}  // namespace

bool vorna_widget_check_pattern(vorna_widget* field, const std::string& value) {
  if (!vorna_wildcard_has_wildcards(value.c_str())) return true;
  int32_t fault = 0;
  if (vorna_wildcard_check_pattern(value.c_str(), &fault)) return true;
  const char* message = "@pattern_error";
  for (const fault_row& row : pattern_faults)
    if (row.fault == fault) message = row.message;
  field->set_error(message);
  return false;
}

bool vorna_wpattern::validate() {
  bool done = false;
  bool valid = empty_or_invalid(this, &done);
  if (done) return valid;
  // The text has a value here, because an absent or empty one has already set done.
  return vorna_widget_check_pattern(this, *text);
}

bool vorna_wregex::validate() {
  bool done = false;
  bool valid = empty_or_invalid(this, &done);
  if (done) return valid;
  vorna::ref<vorna_regex> regex = vorna::ref<vorna_regex>::adopt(vorna_regex_new());
  if (!regex || vorna_regex_compile(regex.get(), text->c_str(), 0)) return true;
  // Only a syntax error refuses the value; a failure of another kind says
  // nothing about what the user typed.
  if (vorna_error_get() != EACCES) return true;
  vorna::ref<vorna_string> reason = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  if (reason) vorna_regex_error_text(regex.get(), reason.get());
  set_error(vorna_dico_format("@regex_error", nullptr, {std::string(vorna_string_view(reason.get()))}));
  return false;
}

void vorna_wextension::normalize(const std::optional<std::string>& value) {
  vorna_wtext::normalize(value);
  std::string plain = text.value_or("");
  // ".tar.gz" becomes "tar.gz". For "..." the search gives npos, which the minimum brings down to
  // the size, so that substr gives an empty text instead of throwing.
  text = plain.substr(std::min(plain.find_first_not_of(". "), plain.size()));
  // Runs after the trimming, since it records what value() gives at that moment.
  keep_pending();
}
