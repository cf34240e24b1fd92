/*
 * Builds script values by setting the kind together with the one field that belongs to it, and
 * looks up dictionary members without inserting or throwing.
 */
#include "apps/platform/script_value.h"

#include <utility>

namespace orvane {

script_value script_value::of_text(std::string value) {
  script_value result;
  result.type = kind::text;
  result.text = std::move(value);
  return result;
}

script_value script_value::of_number(double value) {
  script_value result;
  result.type = kind::number;
  result.number = value;
  return result;
}

script_value script_value::of_dictionary(std::map<std::string, script_value> value) {
  script_value result;
  result.type = kind::dictionary;
  result.members = std::move(value);
  return result;
}

const script_value* script_value::member(const std::string& name) const {
  if (type != kind::dictionary) return nullptr;
  auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

// A member holding the number 5 gives null just as a missing one does. The pointer aims into this
// value, so it must not outlive it.
const std::string* script_value::member_text(const std::string& name) const {
  const script_value* value = member(name);
  return value && value->type == kind::text ? &value->text : nullptr;
}

}  // namespace orvane
