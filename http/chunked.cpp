#include "http/chunked.h"

#include <charconv>

#include "http/filter.h"
#include "http/trans.h"
#include "runtime/mempool.h"

namespace {

// One input becomes several outputs: the stage leaves its input in place
// while it emits the size line and the bytes, so the chain calls it again
// with the same input once the stages behind it have taken each output.
enum chunk_step : uint32_t {
  emit_size_line = 0,
  emit_bytes = 1,
  emit_line_end = 2,
  take_input = 3,
  pass_end = 4,
};

struct chunk_state {
  uint32_t step;
  char text[24];  // the size line
};

constexpr char line_end[] = "\r\n";
constexpr char last_chunk[] = "0\r\n\r\n";

// Every piece of a chunked answer gets one: a format call cost more than
// the rest of the stage.
uint32_t size_line(char (&text)[24], uint32_t length) {
  char* end = std::to_chars(text, text + sizeof text, length, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return uint32_t(end - text);
}

bool codes(const vorna_trans* trans, const vorna_filter_buffer* input) {
  return input->data && input->length != 0 && trans->head_sent && trans->chunked && trans->chunking_allowed &&
         !trans->no_body;
}

void pass_through(vorna_filter_buffer* input, vorna_filter_buffer* output) {
  vorna_filter_buffer_set(output, input->data, input->length);
  vorna_filter_buffer_consume(input);
}

chunk_state* state_of(vorna_trans* trans, vorna_filter_buffer* output) {
  if (!output->stage_state) {
    auto* state = static_cast<chunk_state*>(vorna_mempool_alloc(trans->pool, sizeof(chunk_state)));
    if (!state) return nullptr;
    state->step = emit_size_line;
    output->stage_state = state;
  }
  return static_cast<chunk_state*>(output->stage_state);
}

void step(vorna_trans* trans, chunk_state* state, vorna_filter_buffer* input, vorna_filter_buffer* output) {
  switch (state->step) {
    case emit_size_line:
      if (vorna_filter_buffer_is_end(input)) {
        vorna_filter_buffer_set(output, last_chunk, sizeof(last_chunk) - 1);
        state->step = pass_end;
      } else {
        vorna_filter_buffer_set(output, state->text, size_line(state->text, input->length));
        state->step = emit_bytes;
      }
      break;
    case emit_bytes:
      vorna_filter_buffer_set(output, input->data, input->length);
      state->step = emit_line_end;
      break;
    case emit_line_end:
      vorna_filter_buffer_set(output, line_end, sizeof(line_end) - 1);
      state->step = take_input;
      break;
    case take_input:
      vorna_filter_buffer_consume(input);
      vorna_filter_buffer_consume(output);
      state->step = emit_size_line;
      break;
    default:
      // The body is complete: the end marker itself goes on for the stages
      // behind, and the state goes with it.
      vorna_filter_buffer_consume(input);
      vorna_filter_buffer_set_end(output);
      output->stage_state = nullptr;
      vorna_mempool_free(trans->pool, state);
      break;
  }
}

}  // namespace

uint32_t vorna_http_chunked_filter(vorna_trans* trans, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  if (!trans || !chain) return VORNA_HOOK_CONTINUE;
  vorna_filter_buffer* input = chain->stage_input;
  vorna_filter_buffer* output = chain->stage_output;
  if (!codes(trans, input)) {
    pass_through(input, output);
    return VORNA_HOOK_CONTINUE;
  }
  chunk_state* state = state_of(trans, output);
  // Without its state the stage cannot code; sending the bytes bare would
  // corrupt the body, so the write fails instead.
  if (!state) return VORNA_HOOK_FINISH;
  step(trans, state, input, output);
  return VORNA_HOOK_CONTINUE;
}
