// OrvaneProject: one project of the organizer as the output script lists
// it, and the reading of that list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct OrvaneProject {
  std::string uid;        // "UID": the target of a new entry
  std::string hash;       // "Hash"
  std::string type;       // "Type"
  std::string iconClass;  // "IconClass"
  std::string color;      // "Color"
  std::string title;      // "Title": the text of the project's menu item
  std::string desc;       // "Desc"
  std::string modified;   // "Modified"
};

// The projects of a JSON array of objects, in the array's order. An object
// lacking one of the eight keys, or holding anything but a string under
// one, is left out; text that is not JSON, or JSON of another shape, gives
// no projects.
std::vector<OrvaneProject> projects_from_json(std::string_view text);

}  // namespace orvane
