// Finding the installed desktop shell application, whose bundle carries the
// scripts the helper runs. It is looked up afresh on every use, so a shell
// installed, moved or updated while the helper runs is found at once.
#pragma once

#include <string>

#include "apps/helper/diagnostics.h"
#include "apps/platform/user_defaults.h"
#include "apps/platform/workspace.h"

namespace orvane {

// User-default keys of the two identifiers, and what they hold unless set.
constexpr const char* shell_identifier_key = "OrvaneBundleIdentifier";
constexpr const char* storefront_identifier_key = "OrvaneStorefrontBundleIdentifier";
constexpr const char* default_shell_identifier = "org.vornaws.Orvane";
constexpr const char* default_storefront_identifier = "org.vornaws.OrvaneStore";
constexpr const char* default_shell_location = "/Applications/Orvane.app";

// The scripts, below the application's location.
constexpr const char* input_script_path = "/Contents/Resources/Orvane/external/input.mac.sh";
constexpr const char* output_script_path = "/Contents/Resources/Orvane/external/output.mac.sh";

struct orvane_lookup {
  std::string shell_identifier = default_shell_identifier;
  std::string storefront_identifier = default_storefront_identifier;
  // Where the shell is taken to be when neither identifier is found.
  std::string fixed_location = default_shell_location;

  // The identifiers from the user defaults (registered with their defaults).
  static orvane_lookup from_defaults(user_defaults& defaults, std::string fixed_location = default_shell_location);
};

// The shell's bundle identifier, then that of its storefront edition, then
// the fixed location. `report` adds the lines that say what was found.
std::string locate_orvane(workspace& apps, const orvane_lookup& lookup, const diagnostics& say, bool report);

}  // namespace orvane
