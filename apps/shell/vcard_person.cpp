/*
 * Extracts the first complete contact card from raw data in one pass over its unfolded lines.
 * Lines before the BEGIN line are skipped; from there on each line is copied to the
 * representation, and the N property supplies the names. The pass ends at the END line, so later
 * cards are not read.
 */
#include "apps/shell/vcard_person.h"

#include <vector>

#include "apps/platform/ascii.h"

namespace orvane {

namespace {

// Physical lines joined where a line begins with a space or a tab (a
// folded line goes on).
std::vector<std::string> unfolded_lines(std::string_view data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The fold's single space or tab is dropped. The first line has nothing to continue, so it is
    // kept whole even when it begins with a space.
    if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
      lines.back() += line.substr(1);
    else
      lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The property's name, without its parameters ("N;CHARSET=UTF-8:..." is N).
std::string property_name(const std::string& line) {
  size_t end = line.find_first_of(";:");
  return ascii_lowercase(line.substr(0, end));
}

std::string property_value(const std::string& line) {
  size_t colon = line.find(':');
  return colon == std::string::npos ? "" : line.substr(colon + 1);
}

// The n-th component of a structured value; "\;" does not split.
std::string component(const std::string& value, size_t index) {
  // A backslash is dropped and the character after it taken literally: "Doe\;Roe;Jane" has
  // "Doe;Roe" as component 0 and "Jane" as 1. An index past the last component gives an empty
  // string.
  std::string part;
  size_t at = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      if (at == index) part += value[i + 1];
      ++i;
    } else if (value[i] == ';') {
      if (++at > index) break;
    } else if (at == index) {
      part += value[i];
    }
  }
  return part;
}

}  // namespace

std::optional<vcard_person> person_from_vcard(std::string_view data) {
  vcard_person person;
  bool inside = false;
  for (const std::string& line : unfolded_lines(data)) {
    std::string name = property_name(line);
    // Lowercase serves the BEGIN and END tests only; names and representation are taken from the
    // line in its original case.
    std::string value = ascii_lowercase(property_value(line));
    if (!inside) {
      inside = name == "begin" && value == "vcard";
      if (inside) person.representation = line + "\r\n";
      continue;
    }
    person.representation += line + "\r\n";
    if (name == "n") {
      person.last_name = component(property_value(line), 0);
      person.first_name = component(property_value(line), 1);
    }
    if (name == "end" && value == "vcard") return person;
  }
  return std::nullopt;
}

}  // namespace orvane
