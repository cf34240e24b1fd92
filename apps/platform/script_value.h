// A value a page hands to the front ends: the body of a script message or
// the result of an evaluated script. It mirrors what JavaScript can send
// (null, booleans, numbers, texts, arrays, objects) so that the front ends
// read message bodies the same way whatever web engine delivered them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvane {

struct script_value {
  enum class kind { undefined, null, boolean, number, text, array, dictionary };

  kind type = kind::undefined;
  bool boolean = false;
  double number = 0;
  std::string text;  // UTF-8
  std::vector<script_value> items;
  std::map<std::string, script_value> members;

  static script_value of_text(std::string value);
  static script_value of_number(double value);
  static script_value of_dictionary(std::map<std::string, script_value> value);

  bool is_dictionary() const { return type == kind::dictionary; }
  // The member, or null when this is no dictionary or lacks it.
  const script_value* member(const std::string& name) const;
  // The text of a member that is a text; null otherwise.
  const std::string* member_text(const std::string& name) const;
};

}  // namespace orvane
