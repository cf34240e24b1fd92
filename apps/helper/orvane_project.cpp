/*
 * Turns the output script's JSON into projects in two passes: the first refuses the whole array if
 * an item is not an object, the second drops only the objects whose fields do not fit.
 */
#include "apps/helper/orvane_project.h"

#include <optional>

#include "apps/helper/json_reader.h"

namespace orvane {

namespace {

// Ties a JSON key to the member it fills, so that project_from handles all keys in one loop.
struct field {
  const char* key;
  std::string OrvaneProject::*member;
};

constexpr field fields[] = {
    {"UID", &OrvaneProject::uid},         {"Hash", &OrvaneProject::hash},   {"Type", &OrvaneProject::type},
    {"IconClass", &OrvaneProject::iconClass}, {"Color", &OrvaneProject::color}, {"Title", &OrvaneProject::title},
    {"Desc", &OrvaneProject::desc},       {"Modified", &OrvaneProject::modified},
};

std::optional<OrvaneProject> project_from(const script_value& object) {
  OrvaneProject project;
  for (const field& f : fields) {
    const std::string* text = object.member_text(f.key);
    if (!text) return std::nullopt;
    project.*f.member = *text;
  }
  return project;
}

}  // namespace

std::vector<OrvaneProject> projects_from_json(std::string_view text) {
  std::optional<script_value> document = read_json(text);
  if (!document || document->type != script_value::kind::array) return {};
  // An array of one complete project and the number 7 gives no projects at all.
  for (const script_value& item : document->items)
    if (!item.is_dictionary()) return {};
  std::vector<OrvaneProject> projects;
  for (const script_value& item : document->items)
    if (std::optional<OrvaneProject> project = project_from(item)) projects.push_back(std::move(*project));
  return projects;
}

}  // namespace orvane
