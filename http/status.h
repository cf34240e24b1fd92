// The status codes the server knows, with the reason phrase each one is
// sent with.
#pragma once

#include <cstdint>

struct vorna_status_entry {
  uint32_t code;
  const char* reason;
};

// Sorted by code; a closing row with code 0 ends it.
extern const vorna_status_entry vorna_status_table[];

// Reason phrase of a code, or null when the table does not hold it.
const char* vorna_status_reason(uint32_t code);
// The same, with "No Reason" for a code the table does not hold.
const char* vorna_status_reason_text(uint32_t code);
