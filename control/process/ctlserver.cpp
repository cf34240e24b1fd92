#include "control/process/ctlserver.h"

std::atomic<uint32_t> vorna_stats_last_response_ms{0};

namespace {

// Set by HALT and by a stop request from another thread; the loop reads it
// after each reply.
std::atomic<uint32_t> end_flag{0};

// Sent as the last STATUS field; nothing writes it after the start, so it
// stays empty, but the field keeps its place in the line.
char last_message[1024];

}  // namespace

void vorna_control_request_end() { end_flag.store(1); }

uint32_t vorna_control_end_requested() { return end_flag.load(); }

void vorna_control_clear_message() { last_message[0] = '\0'; }
