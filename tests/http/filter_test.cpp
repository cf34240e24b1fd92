/*
 * Drives filter passes with small scripted stages and checks which stage ran, on what input, and
 * what reached the end. A pass moves chain.input through the host list and then the server list; a
 * stage reads stage_input, fills stage_output and consumes its input when done with it. The stages
 * log to a pass_record that travels in place of the transaction. Stage buffers belong to the chain
 * and last from pass to pass, so a chain is initialised before its first pass and freed after its
 * last.
 */
#include "http/filter.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/error.h"

namespace {

// What the stages of one pass saw and delivered; handed to them as the
// transaction.
struct pass_record {
  std::vector<std::string> trace;  // "<routine>:<input>" per call
  std::string delivered;
  bool ended = false;
  // Keyed by routine number, the N of the stage templates; answers are used up from the front.
  std::map<int, std::deque<uint32_t>> answers;  // continue once a queue is empty
};

// Undoes the cast of as_trans. This holds only while the filter code hands the transaction pointer
// on without looking inside it.
pass_record& record_of(vorna_trans* trans) { return *reinterpret_cast<pass_record*>(trans); }
vorna_trans* as_trans(pass_record& record) { return reinterpret_cast<vorna_trans*>(&record); }
vorna_filter_chain& chain_of(void* extra) { return *static_cast<vorna_filter_chain*>(extra); }

// Tells the three kinds of input apart. Null data means nothing to process, as in a flush, and is
// tested first; the end marker has data that is not null. Plain bytes are taken by length, since a
// slice from split has no terminator.
std::string describe(const vorna_filter_buffer* buffer) {
  if (!buffer->data) return "-";
  if (vorna_filter_buffer_is_end(buffer)) return "end";
  return std::string(buffer->data, buffer->length);
}

// With {1, {VORNA_HOOK_RESTART}}, routine 1 answers restart on its first call and continue on its
// second. Looking up a routine without a script adds an empty queue, which also means continue.
uint32_t answer(pass_record& record, int routine) {
  std::deque<uint32_t>& queue = record.answers[routine];
  if (queue.empty()) return VORNA_HOOK_CONTINUE;
  uint32_t result = queue.front();
  queue.pop_front();
  return result;
}

// Has to run before the stage consumes its input, or the trace would miss what the stage was
// given.
void note(vorna_trans* trans, int routine, const vorna_filter_chain& chain) {
  record_of(trans).trace.push_back(std::to_string(routine) + ":" + describe(chain.stage_input));
}

// Hands its input on untouched, by pointer.
template <int N>
uint32_t pass_on(vorna_trans* trans, void* extra) {
  vorna_filter_chain& chain = chain_of(extra);
  note(trans, N, chain);
  // Copying data and length carries the end marker along as well as bytes. The output's own
  // stage_state is put back into the new value, since the assignment replaces the whole buffer.
  if (chain.stage_input->data) {
    *chain.stage_output =
        vorna_filter_buffer{chain.stage_input->data, chain.stage_input->length, chain.stage_output->stage_state};
    vorna_filter_buffer_consume(chain.stage_input);
  }
  // Answered after the bytes have moved, so a restart from here finds them already in this stage's
  // output.
  return answer(record_of(trans), N);
}

// Emits its input one byte per call, keeping the input until the last byte
// is out; the offset lives in its buffer's stage state.
template <int N>
uint32_t split(vorna_trans* trans, void* extra) {
  vorna_filter_chain& chain = chain_of(extra);
  note(trans, N, chain);
  vorna_filter_buffer* in = chain.stage_input;
  vorna_filter_buffer* out = chain.stage_output;
  if (!in->data) return VORNA_HOOK_CONTINUE;
  // Tested before the byte path, which would otherwise cut the marker up as if it were text.
  if (vorna_filter_buffer_is_end(in)) {
    vorna_filter_buffer_set_end(out);
    vorna_filter_buffer_consume(in);
    return VORNA_HOOK_CONTINUE;
  }
  // For "abc" the offset is 0, 1 and 2 on three calls, giving a, b and c. On the third it rises to
  // 3, equals the length, and the input is consumed.
  auto offset = reinterpret_cast<uintptr_t>(out->stage_state);
  vorna_filter_buffer_set(out, in->data + offset, 1);
  out->stage_state = reinterpret_cast<void*>(++offset);
  if (offset == in->length) {
    // The next piece must start at its first byte again; a leftover 3 would point past the new
    // data.
    out->stage_state = nullptr;
    vorna_filter_buffer_consume(in);
  }
  return VORNA_HOOK_CONTINUE;
}

// The network writer's part: takes everything, keeps nothing.
template <int N>
uint32_t sink(vorna_trans* trans, void* extra) {
  vorna_filter_chain& chain = chain_of(extra);
  note(trans, N, chain);
  pass_record& record = record_of(trans);
  vorna_filter_buffer* in = chain.stage_input;
  // The marker also has data that is not null, so it must be ruled out before the append below.
  if (vorna_filter_buffer_is_end(in)) {
    record.ended = true;
  } else if (in->data) {
    record.delivered.append(in->data, in->length);
  }
  vorna_filter_buffer_consume(in);
  // Answered last, so an abort on the end marker still leaves ended set, as the abort row expects.
  return answer(record, N);
}

struct stage {
  vorna_hook_routine routine;
  uint32_t priority = VORNA_HOOK_PRIORITY_MIDDLE;
};

// No stages gives an empty list, not a null one; the two are separate cases for a pass.
vorna::ref<vorna_hook_list> make_list(const std::vector<stage>& stages) {
  auto list = vorna::ref<vorna_hook_list>::adopt(vorna_hook_list_create(nullptr, 0));
  // Registration order is not run order: a row that lists LAST before FIRST still expects the
  // FIRST stage to run first.
  for (const stage& s : stages) vorna_hook_register(list.get(), nullptr, s.priority, s.routine);
  return list;
}

enum class feed { flush, bytes, end };

struct chain_case {
  const char* what;
  // When false, the pass gets a null host list instead of the one built from host.
  bool has_host_list;
  std::vector<stage> host;
  std::vector<stage> server;
  feed input;
  std::map<int, std::deque<uint32_t>> answers;
  std::vector<std::string> trace;
  std::string delivered;
  bool ended;
  uint32_t result;
  uint32_t error;  // checked when the pass failed
};

constexpr uint32_t FIRST = VORNA_HOOK_PRIORITY_FIRST;
constexpr uint32_t LAST = VORNA_HOOK_PRIORITY_LAST;
constexpr uint32_t OK = VORNA_HOOK_CONTINUE;

// In the splitting row, stage 2 keeps "abc" and is called three times, while stage 0 in front of
// it runs once. In the restart row, stages 0 and 1 find nothing on the second round, and "abc"
// waits in the output of stage 1 for the sink. Bytes still unconsumed behind the last stage give
// EPIPE, whether a stage put them there or no stage ran.
TEST(filter_chain, a_pass_runs_host_stages_then_server_stages) {
  const std::vector<chain_case> cases = {
      {"a flush runs every stage once",
       true,
       {{pass_on<0>}, {pass_on<1>, LAST}},
       {{sink<3>}},
       feed::flush,
       {},
       {"0:-", "1:-", "3:-"},
       "",
       false,
       OK,
       0},
      {"bytes go through every stage by priority",
       true,
       {{pass_on<1>, LAST}, {pass_on<0>, FIRST}},
       {{sink<3>, LAST}, {pass_on<4>, FIRST}},
       feed::bytes,
       {},
       {"0:abc", "1:abc", "4:abc", "3:abc"},
       "abc",
       false,
       OK,
       0},
      {"host stages come first whatever the priority",
       true,
       {{pass_on<0>, LAST}},
       {{pass_on<1>, FIRST}, {sink<3>, LAST}},
       feed::bytes,
       {},
       {"0:abc", "1:abc", "3:abc"},
       "abc",
       false,
       OK,
       0},
      {"the end marker reaches every stage in order",
       true,
       {{pass_on<0>}, {pass_on<1>, LAST}},
       {{sink<3>}},
       feed::end,
       {},
       {"0:end", "1:end", "3:end"},
       "",
       true,
       OK,
       0},
      {"a stage that keeps its input is called again after the stages behind it",
       true,
       {{pass_on<0>, FIRST}, {split<2>, LAST}},
       {{sink<3>}},
       feed::bytes,
       {},
       {"0:abc", "2:abc", "3:a", "2:abc", "3:b", "2:abc", "3:c"},
       "abc",
       false,
       OK,
       0},
      {"the end marker passes a splitting stage",
       true,
       {{split<2>}},
       {{sink<3>}},
       feed::end,
       {},
       {"2:end", "3:end"},
       "",
       true,
       OK,
       0},
      {"no host list leaves the server stages",
       false,
       {},
       {{pass_on<0>, FIRST}, {sink<3>, LAST}},
       feed::bytes,
       {},
       {"0:abc", "3:abc"},
       "abc",
       false,
       OK,
       0},
      {"a handled answer ends the pass",
       true,
       {{pass_on<0>, FIRST}, {pass_on<1>, LAST}},
       {{sink<3>}},
       feed::bytes,
       {{0, {VORNA_HOOK_HANDLED}}},
       {"0:abc"},
       "",
       false,
       VORNA_HOOK_HANDLED,
       0},
      {"an abort answer comes back unchanged",
       true,
       {{pass_on<0>, FIRST}},
       {{sink<3>}},
       feed::end,
       {{3, {VORNA_HOOK_ABORT}}},
       {"0:end", "3:end"},
       "",
       true,
       VORNA_HOOK_ABORT,
       0},
      {"restart goes back to the first stage",
       true,
       {{pass_on<0>, FIRST}, {pass_on<1>, LAST}},
       {{sink<3>}},
       feed::bytes,
       {{1, {VORNA_HOOK_RESTART}}},
       {"0:abc", "1:abc", "0:-", "1:-", "3:abc"},
       "abc",
       false,
       OK,
       0},
      {"bytes kept by the last stage fail the pass instead of spinning",
       true,
       {},
       {{pass_on<0>}},
       feed::bytes,
       {},
       {"0:abc"},
       "",
       false,
       VORNA_HOOK_FAILED,
       EPIPE},
      {"bytes with no stage at all fail the pass",
       false,
       {},
       {},
       feed::bytes,
       {},
       {},
       "",
       false,
       VORNA_HOOK_FAILED,
       EPIPE},
      {"a flush with no stage at all is done", false, {}, {}, feed::flush, {}, {}, "", false, OK, 0},
  };
  static const char bytes[] = "abc";
  for (const chain_case& c : cases) {
    SCOPED_TRACE(c.what);
    vorna::ref<vorna_hook_list> host = make_list(c.host);
    vorna::ref<vorna_hook_list> server = make_list(c.server);
    vorna_filter_chain chain;
    vorna_filter_chain_init(&chain, nullptr);
    // A flush matches neither condition and leaves the input as the initialisation made it.
    if (c.input == feed::bytes) vorna_filter_buffer_set(&chain.input, bytes, 3);
    if (c.input == feed::end) vorna_filter_buffer_set_end(&chain.input);
    pass_record record;
    // The record gets its own copy because answer() pops entries, while the table is const.
    record.answers = c.answers;
    vorna_error_set(0);
    EXPECT_EQ(vorna_filter_run(c.has_host_list ? host.get() : nullptr, server.get(), as_trans(record), &chain),
              c.result);
    if (c.result == VORNA_HOOK_FAILED) {
      EXPECT_EQ(vorna_error_get(), c.error);
    }
    EXPECT_EQ(record.trace, c.trace);
    EXPECT_EQ(record.delivered, c.delivered);
    EXPECT_EQ(record.ended, c.ended);
    vorna_filter_chain_free(&chain);
  }
}

// Counts its calls in its buffer's stage state, which must survive from one
// pass to the next.
uint32_t count_calls(vorna_trans*, void* extra) {
  // The count goes up before the output is set and before the next stage consumes that output.
  // Reaching 2 in the test below therefore also needs both operations to leave stage_state alone.
  vorna_filter_chain& chain = chain_of(extra);
  auto calls = reinterpret_cast<uintptr_t>(chain.stage_output->stage_state);
  chain.stage_output->stage_state = reinterpret_cast<void*>(calls + 1);
  if (chain.stage_input->data) {
    vorna_filter_buffer_set(chain.stage_output, chain.stage_input->data, chain.stage_input->length);
    vorna_filter_buffer_consume(chain.stage_input);
  }
  return VORNA_HOOK_CONTINUE;
}

TEST(filter_chain, buffers_outlive_a_pass_and_never_shrink) {
  vorna::ref<vorna_hook_list> host = make_list({{count_calls, FIRST}, {pass_on<1>, LAST}});
  vorna::ref<vorna_hook_list> server = make_list({{sink<3>}});
  vorna_filter_chain chain;
  vorna_filter_chain_init(&chain, nullptr);
  pass_record record;
  // Both pieces use one chain with no free in between, so the second pass meets the buffers of the
  // first.
  for (const char* piece : {"ab", "cd"}) {
    vorna_filter_buffer_set(&chain.input, piece, 2);
    EXPECT_EQ(vorna_filter_run(host.get(), server.get(), as_trans(record), &chain), VORNA_HOOK_CONTINUE);
  }
  EXPECT_EQ(record.delivered, "abcd");
  // Three stages, three buffers. This is an ASSERT because the next check reads element 0, which
  // must exist.
  ASSERT_EQ(vorna_recarray_count(chain.buffers), 3u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(vorna_recarray_at<vorna_filter_buffer>(chain.buffers, 0)->stage_state), 2u);

  vorna_filter_buffer_set_end(&chain.input);
  // Only the sink runs in this pass, yet all three buffers must remain.
  EXPECT_EQ(vorna_filter_run(nullptr, server.get(), as_trans(record), &chain), VORNA_HOOK_CONTINUE);
  EXPECT_TRUE(record.ended);
  EXPECT_EQ(vorna_recarray_count(chain.buffers), 3u);
  vorna_filter_chain_free(&chain);
  EXPECT_EQ(chain.buffers, nullptr);
}

// The transaction is null too, and the sink would write through it, so the refusal has to come
// before any stage is called.
TEST(filter_chain, a_pass_without_chain_state_is_refused) {
  vorna::ref<vorna_hook_list> server = make_list({{sink<3>}});
  vorna_error_set(0);
  EXPECT_EQ(vorna_filter_run(nullptr, server.get(), nullptr, nullptr), VORNA_HOOK_FAILED);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
