#include "control/process/ctlserver.h"

std::atomic<uint32_t> vorna_stats_last_response_ms{0};
std::atomic<uint32_t> vorna_control_end{0};

namespace {

// Sent as the last STATUS field; nothing writes it after the start, so it
// stays empty, but the field keeps its place in the line.
char last_message[1024];

}  // namespace

void vorna_control_clear_message() { last_message[0] = '\0'; }
