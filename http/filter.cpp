#include "http/filter.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "runtime/array.h"
#include "runtime/error.h"

namespace {

constexpr int64_t NO_HOLDER = -1;

uint32_t failed(uint32_t code) {
  vorna_error_set(code);
  return VORNA_HOOK_FAILED;
}

// The stages of one pass: the host list's routines in run order, then the
// server list's. Counts are taken once, when the pass starts.
struct stage_lists {
  vorna_hook_list* host;
  uint32_t host_count;
  vorna_hook_list* server;
  uint32_t total;

  vorna_hook_routine routine(uint32_t stage) const {
    if (stage < host_count) return vorna_hook_list_entry(host, stage)->routine;
    return vorna_hook_list_entry(server, stage - host_count)->routine;
  }
};

bool sort_if_present(vorna_hook_list* list) { return !list || vorna_hook_list_ensure_sorted(list); }

// Every stage of a pass has its buffer (make_buffers saw to it before the
// pass began), so the records are read in place, without a checked lookup.
vorna_filter_buffer* buffer_at(vorna_filter_chain* chain, uint32_t stage) {
  return reinterpret_cast<vorna_filter_buffer*>(chain->buffers->data) + stage;
}

bool make_buffers(vorna_filter_chain* chain, uint32_t count) {
  if (!chain->buffers) {
    chain->buffers =
        vorna_recarray_create(chain->pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_filter_buffer), nullptr, nullptr);
    if (!chain->buffers) return false;
  }
  // The room made holds zeroes: empty buffers, all grown in one step.
  uint32_t have = vorna_recarray_count(chain->buffers);
  return have >= count || vorna_recarray_make_room(chain->buffers, have, count - have);
}

// The stage whose output still waits for the stages behind it; the pass
// goes on from the stage after it.
int64_t highest_holder(vorna_filter_chain* chain, uint32_t stages) {
  for (uint32_t i = stages; i-- > 0;) {
    if (buffer_at(chain, i)->data) return i;
  }
  return NO_HOLDER;
}

void enter_stage(vorna_filter_chain* chain, uint32_t stage) {
  chain->stage = stage;
  chain->stage_input = stage == 0 ? &chain->input : buffer_at(chain, stage - 1);
  chain->stage_output = buffer_at(chain, stage);
}

uint32_t run_stages(vorna_filter_chain* chain, const stage_lists& stages, uint32_t start, vorna_trans* trans) {
  return vorna::walk_routines(start, stages.total, [&](uint32_t stage) {
    enter_stage(chain, stage);
    return stages.routine(stage)(trans, chain);
  });
}

}  // namespace

void vorna_filter_chain_init(vorna_filter_chain* chain, vorna_mempool* pool) {
  if (!chain) return;
  *chain = vorna_filter_chain{nullptr, 0, {nullptr, 0, nullptr}, nullptr, nullptr, pool};
}

void vorna_filter_chain_free(vorna_filter_chain* chain) {
  if (!chain) return;
  if (chain->buffers) vorna_object_release(std::exchange(chain->buffers, nullptr));
  chain->stage_input = chain->stage_output = nullptr;
}

bool vorna_filter_chain_is_idle(vorna_filter_chain* chain) {
  return !chain || !chain->buffers || highest_holder(chain, vorna_recarray_count(chain->buffers)) == NO_HOLDER;
}

// A pass first runs every stage once, so that a flush (no bytes) and the
// end-of-body marker reach all of them; then it keeps going while bytes
// wait anywhere in the chain. Bytes that nothing would take (no stage at
// all, or left in the last stage's own buffer) end the pass as a failure
// instead of spinning on them forever.
uint32_t vorna_filter_run(vorna_hook_list* host_list, vorna_hook_list* server_list, vorna_trans* trans,
                          vorna_filter_chain* chain) {
  if (!chain) return failed(EINVAL);
  if (!sort_if_present(host_list) || !sort_if_present(server_list)) return VORNA_HOOK_FAILED;
  uint32_t host_count = vorna_hook_list_count(host_list);
  stage_lists stages{host_list, host_count, server_list, host_count + vorna_hook_list_count(server_list)};
  if (!make_buffers(chain, stages.total)) return VORNA_HOOK_FAILED;
  for (bool first = true;; first = false) {
    int64_t holder = highest_holder(chain, stages.total);
    if (holder == NO_HOLDER && !chain->input.data && !first) return VORNA_HOOK_CONTINUE;
    bool stuck = stages.total == 0 ? chain->input.data != nullptr : holder == int64_t(stages.total) - 1;
    if (stuck) return failed(EPIPE);
    uint32_t result = run_stages(chain, stages, uint32_t(holder + 1), trans);
    if (result != VORNA_HOOK_CONTINUE) return result;
  }
}
