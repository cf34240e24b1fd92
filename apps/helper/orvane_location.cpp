#include "apps/helper/orvane_location.h"

#include <optional>

namespace orvane {

orvane_lookup orvane_lookup::from_defaults(user_defaults& defaults, std::string fixed_location) {
  defaults.register_defaults({{shell_identifier_key, default_shell_identifier},
                              {storefront_identifier_key, default_storefront_identifier}});
  return {defaults.string_for_key(shell_identifier_key), defaults.string_for_key(storefront_identifier_key),
          std::move(fixed_location)};
}

// Both the project list and the submission fall back to the fixed
// location: an entry submitted while neither identifier is known would
// otherwise be dropped without a word.
std::string locate_orvane(workspace& apps, const orvane_lookup& lookup, const diagnostics& say, bool report) {
  std::optional<std::string> found = apps.application_path_for_identifier(lookup.shell_identifier);
  if (!found) {
    say(lookup.shell_identifier + " didn't exist. Checking for quillet...");
    found = apps.application_path_for_identifier(lookup.storefront_identifier);
  }
  std::string location;
  if (found) {
    location = *found;
    if (report) say("Orvane.app found: " + location);
  } else {
    say(lookup.shell_identifier + " and " + lookup.storefront_identifier +
        " both not found. using default path instead.");
    location = lookup.fixed_location;
  }
  if (report) say("orvaneLocation determined as " + location);
  return location;
}

}  // namespace orvane
