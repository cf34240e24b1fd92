// Reading one JSON document (RFC 8259) into the values pages and scripts
// hand the front ends. jsmn finds the tokens; the separators between them,
// the literals and the escapes are checked here, so that text a strict
// reader refuses is refused.
#pragma once

#include <optional>
#include <string_view>

#include "apps/platform/script_value.h"

namespace orvane {

// Nothing for text that is not exactly one JSON value (white space around
// it allowed), or that nests deeper than a project list ever would.
std::optional<script_value> read_json(std::string_view text);

}  // namespace orvane
