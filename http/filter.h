// The output filter chain: every byte of a response body passes through the
// routines of the host's filter list and then those of the server's output
// list, each routine one stage with a buffer of its own.
//
// A stage reads its stage input; to pass bytes on it points its stage output
// at them (the input's own bytes may be passed without copying) and marks the
// input consumed by clearing its data. A stage that leaves its input in place
// is called again with it once the stages behind it have run, which lets one
// input give several outputs. The end-of-body marker travels down the chain
// like data. The last stage always consumes its input and keeps nothing in
// its own buffer.
#pragma once

#include <cstdint>

#include "http/hook.h"

struct vorna_mempool;
struct vorna_recarray;

constexpr uint32_t VORNA_FILTER_END_OF_BODY = 0xFFFFFFFFu;

struct vorna_filter_buffer {
  const char* data;   // null: the buffer holds nothing
  uint32_t length;    // VORNA_FILTER_END_OF_BODY: the end of the body, no bytes
  void* stage_state;  // the stage's own state, kept from write to write
};

// Data pointer of the end-of-body marker: the marker must hold "something"
// to travel, though it carries no bytes.
inline constexpr char vorna_filter_end_data[1] = {0};

inline void vorna_filter_buffer_set(vorna_filter_buffer* buffer, const char* data, uint32_t length) {
  buffer->data = data;
  buffer->length = length;
}
inline void vorna_filter_buffer_set_end(vorna_filter_buffer* buffer) {
  vorna_filter_buffer_set(buffer, vorna_filter_end_data, VORNA_FILTER_END_OF_BODY);
}
inline bool vorna_filter_buffer_is_end(const vorna_filter_buffer* buffer) {
  return buffer->data && buffer->length == VORNA_FILTER_END_OF_BODY;
}
inline void vorna_filter_buffer_consume(vorna_filter_buffer* buffer) { buffer->data = nullptr; }
// The stage hands its whole input on as its output.
inline void vorna_filter_buffer_pass(vorna_filter_buffer* input, vorna_filter_buffer* output) {
  vorna_filter_buffer_set(output, input->data, input->length);
  vorna_filter_buffer_set(input, nullptr, 0);
}

// The state of the chain for one transaction; the extra pointer every stage
// routine gets. Its buffers live from the first body write to the end of the
// transaction and are reused by every pass.
struct vorna_filter_chain {
  vorna_recarray* buffers;    // vorna_filter_buffer, one per stage; grown, never shrunk
  uint32_t stage;             // index of the running stage
  vorna_filter_buffer input;  // what the writer hands to the chain
  vorna_filter_buffer* stage_input;
  vorna_filter_buffer* stage_output;
  vorna_mempool* pool;  // where the buffers are made
};

void vorna_filter_chain_init(vorna_filter_chain* chain, vorna_mempool* pool);
void vorna_filter_chain_free(vorna_filter_chain* chain);
// Whether no stage still holds bytes of an earlier pass (a null chain holds
// none).
bool vorna_filter_chain_is_idle(vorna_filter_chain* chain);

// One pass over the stages of both lists (either may be null). 1 when the
// pass ended normally, else the first stage answer other than continue and
// restart, or VORNA_HOOK_FAILED when a list could not be sorted or bytes
// were left where no stage takes them (EPIPE).
uint32_t vorna_filter_run(vorna_hook_list* host_list, vorna_hook_list* server_list, vorna_trans* trans,
                          vorna_filter_chain* chain);
