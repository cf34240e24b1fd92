// The one list of the modules built into the server, in the fixed order in
// which they register, are created, configured and started (and, reversed,
// stopped). It stands apart from the modules it names: a module folder only
// offers its descriptor, and this table alone says which modules exist.
#pragma once

#include <cstdint>

#include "control/module.h"

// One row of the fixed registration order: the module that belongs there
// and its descriptor, null while the module is not part of this build.
struct vorna_module_order_row {
  uint32_t level;
  const char* name;
  const vorna_module* descriptor;
};

// The fixed order, for checks of the table against the descriptors.
const vorna_module_order_row* vorna_module_order(uint32_t* count);
// Registers the server's modules in their fixed order; a module that is not
// part of this build is left out.
int vorna_module_register_builtin();
