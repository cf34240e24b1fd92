// A person built from dragged contact-card data: the first card of the
// data, its names, and the card as the shell stores it (lines unfolded,
// each ended by CR LF).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct vcard_person {
  std::string first_name;
  std::string last_name;
  std::string representation;
};

// Nothing when the data holds no whole card (BEGIN:VCARD ... END:VCARD).
std::optional<vcard_person> person_from_vcard(std::string_view data);

}  // namespace orvane
