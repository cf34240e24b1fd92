/*
 * Exercises hook lists: registering routines with priorities and run-after names, running them in
 * order, and passing a routine's answer back to the caller. Most tests build a list from a small
 * table, run it with a run_log as the extra argument, and compare the numbers the routines logged
 * with an expected order. The routines are scripted through that log, so a test decides which one
 * restarts, stops or aborts a run. Further tests cover bad arguments, the debug dump, concurrent
 * first runs and arrays of lists selected by number.
 */
#include "http/hook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// What the routines of one run did: who was called, and what each answers
// on its successive calls (continue once its queue is empty).
struct run_log {
  // Routine numbers in call order, appended across runs, so a test that reuses a log must clear
  // it.
  std::vector<int> calls;
  std::map<int, std::deque<uint32_t>> answers;
};

// A hook routine is a plain function pointer and can't carry its own number, so each number is a
// separate instantiation. The log arrives through the extra pointer given to the run.
template <int N>
uint32_t step(vorna_trans*, void* extra) {
  auto* log = static_cast<run_log*>(extra);
  log->calls.push_back(N);
  // Indexing creates an empty queue for a routine without a script, which then continues.
  std::deque<uint32_t>& queue = log->answers[N];
  if (queue.empty()) return VORNA_HOOK_CONTINUE;
  uint32_t answer = queue.front();
  queue.pop_front();
  return answer;
}

// steps[N] logs N. The functions must be distinct because a list keeps one entry per routine.
constexpr vorna_hook_routine steps[] = {step<0>, step<1>, step<2>, step<3>, step<4>, step<5>};

// One row of a list: routine indexes steps, and after holds the names of routines that must run
// earlier, whatever their priority.
struct registration {
  int routine;
  uint32_t priority;
  const char* name = nullptr;
  std::vector<const char*> after = {};
};

vorna::ref<vorna_hook_list> make_list(const std::vector<registration>& registrations) {
  auto list = vorna::ref<vorna_hook_list>::adopt(vorna_hook_list_create(nullptr, 0));
  for (const registration& r : registrations) {
    // The rank is the registration number, counted from 0, and is what add_constraint takes to
    // find the entry.
    int32_t rank = vorna_hook_register(list.get(), r.name, r.priority, steps[r.routine]);
    EXPECT_GE(rank, 0);
    for (const char* name : r.after) EXPECT_EQ(vorna_hook_add_constraint(list.get(), uint32_t(rank), name), 1);
  }
  return list;
}

// Larger numbers run earlier: the dump below shows FIRST as ffffff and LAST as ffff, and the table
// has 0xFFFFFFFF run before FIRST and 0 run last.
constexpr uint32_t FIRST = VORNA_HOOK_PRIORITY_FIRST;
constexpr uint32_t MIDDLE = VORNA_HOOK_PRIORITY_MIDDLE;
constexpr uint32_t LAST = VORNA_HOOK_PRIORITY_LAST;

struct run_case {
  const char* what;
  std::vector<registration> registrations;
  std::map<int, std::deque<uint32_t>> answers;
  std::vector<int> calls;
  uint32_t result;
};

TEST(hook_list, runs_in_order_and_hands_back_the_stopping_answer) {
  // Restart traced: routine 1 answers RESTART once, its queue is then empty, so the second pass
  // goes through and the calls are 0, 1, 0, 1, 2. Constraint traced: with priorities 1, 2 and 3
  // for routines 0, 1 and 2, routine 2 would lead but waits for "a", so 1 runs, then 0, then 2.
  const std::vector<run_case> cases = {
      {"an empty list continues", {}, {}, {}, VORNA_HOOK_CONTINUE},
      {"equal priorities keep registration order",
       {{0, MIDDLE}, {1, MIDDLE}, {2, MIDDLE}},
       {},
       {0, 1, 2},
       VORNA_HOOK_CONTINUE},
      {"first registered last still runs first",
       {{0, LAST}, {1, MIDDLE}, {2, FIRST}, {3, MIDDLE}},
       {},
       {2, 1, 3, 0},
       VORNA_HOOK_CONTINUE},
      {"any u32 is a priority", {{0, 0}, {1, 0xFFFFFFFFu}, {2, FIRST}}, {}, {1, 2, 0}, VORNA_HOOK_CONTINUE},
      {"restart runs the earlier routines again",
       {{0, FIRST}, {1, MIDDLE}, {2, LAST}},
       {{1, {VORNA_HOOK_RESTART}}},
       {0, 1, 0, 1, 2},
       VORNA_HOOK_CONTINUE},
      {"handled stops the list",
       {{0, FIRST}, {1, MIDDLE}, {2, LAST}},
       {{1, {VORNA_HOOK_HANDLED}}},
       {0, 1},
       VORNA_HOOK_HANDLED},
      {"finish stops the list", {{0, FIRST}, {1, MIDDLE}}, {{0, {VORNA_HOOK_FINISH}}}, {0}, VORNA_HOOK_FINISH},
      {"abort comes back unchanged",
       {{0, FIRST}, {1, MIDDLE}, {2, LAST}},
       {{1, {VORNA_HOOK_ABORT}}},
       {0, 1},
       VORNA_HOOK_ABORT},
      {"abort after a restart still comes back",
       {{0, FIRST}, {1, LAST}},
       {{1, {VORNA_HOOK_RESTART, VORNA_HOOK_ABORT}}},
       {0, 1, 0, 1},
       VORNA_HOOK_ABORT},
      {"any other answer stops and comes back", {{0, FIRST}, {1, LAST}}, {{0, {42}}}, {0}, 42},
      {"a run-after name beats priority",
       {{0, LAST, "a"}, {1, FIRST, nullptr, {"a"}}},
       {},
       {0, 1},
       VORNA_HOOK_CONTINUE},
      {"run-after names chain",
       {{0, LAST, "a"}, {1, MIDDLE, "b", {"a"}}, {2, FIRST, nullptr, {"b"}}},
       {},
       {0, 1, 2},
       VORNA_HOOK_CONTINUE},
      {"unrelated routines keep their priority around a constraint",
       {{0, 1, "a"}, {1, 2}, {2, 3, nullptr, {"a"}}},
       {},
       {1, 0, 2},
       VORNA_HOOK_CONTINUE},
      {"every routine of a name is waited for",
       {{0, LAST, "a"}, {1, MIDDLE, "a"}, {2, FIRST, nullptr, {"a"}}},
       {},
       {1, 0, 2},
       VORNA_HOOK_CONTINUE},
      {"a cycle of names runs each routine once, by priority",
       {{0, LAST, "a", {"b"}}, {1, FIRST, "b", {"a"}}},
       {},
       {1, 0},
       VORNA_HOOK_CONTINUE},
      {"a routine naming itself keeps its place", {{0, FIRST, "a", {"a"}}, {1, LAST}}, {}, {0, 1}, VORNA_HOOK_CONTINUE},
      {"an unknown run-after name is ignored",
       {{0, LAST, nullptr, {"zzz"}}, {1, FIRST}},
       {},
       {1, 0},
       VORNA_HOOK_CONTINUE},
      {"run-after names are case-sensitive",
       {{0, LAST, "A"}, {1, FIRST, nullptr, {"a"}}},
       {},
       {1, 0},
       VORNA_HOOK_CONTINUE},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.what);
    vorna::ref<vorna_hook_list> list = make_list(c.registrations);
    // The answers are copied because step pops them while the case table is const.
    run_log log{{}, c.answers};
    // No explicit sort comes before this: a run must put a freshly built list in order itself.
    EXPECT_EQ(vorna_hook_run(list.get(), nullptr, &log), c.result);
    EXPECT_EQ(log.calls, c.calls);
  }
}

TEST(hook_list, the_transaction_reaches_every_routine) {
  // Static because the lambdas have to stay captureless to convert to hook routines.
  static vorna_trans* seen[2];
  auto first = [](vorna_trans* trans, void*) -> uint32_t { return seen[0] = trans, VORNA_HOOK_CONTINUE; };
  auto second = [](vorna_trans* trans, void*) -> uint32_t { return seen[1] = trans, VORNA_HOOK_CONTINUE; };
  auto list = vorna::ref<vorna_hook_list>::adopt(vorna_hook_list_create(nullptr, 0));
  vorna_hook_register(list.get(), nullptr, LAST, first);
  vorna_hook_register(list.get(), nullptr, LAST, second);
  int token = 0;
  // The routines only store this pointer and the test only compares it, so the address of an int
  // will do.
  auto* trans = reinterpret_cast<vorna_trans*>(&token);
  EXPECT_EQ(vorna_hook_run(list.get(), trans, nullptr), VORNA_HOOK_CONTINUE);
  EXPECT_EQ(seen[0], trans);
  EXPECT_EQ(seen[1], trans);
}

TEST(hook_list, registering_a_routine_again_keeps_its_first_entry) {
  auto list = vorna::ref<vorna_hook_list>::adopt(vorna_hook_list_create(nullptr, 0));
  EXPECT_EQ(vorna_hook_register(list.get(), nullptr, LAST, steps[0]), 0);
  EXPECT_EQ(vorna_hook_register(list.get(), "b", MIDDLE, steps[1]), 1);
  // A second registration of steps[0] returns its old rank 0, and the new name and priority are
  // dropped. Had FIRST been taken over, steps[0] would no longer sort to the end.
  EXPECT_EQ(vorna_hook_register(list.get(), "again", FIRST, steps[0]), 0);
  EXPECT_EQ(vorna_hook_register(list.get(), nullptr, FIRST, steps[2]), 2);  // ranks are not reused
  ASSERT_EQ(vorna_hook_list_count(list.get()), 3u);
  ASSERT_EQ(vorna_hook_list_sort(list.get()), 1);
  // After the sort the index is the place in run order, not the rank: steps[2], steps[1], then
  // steps[0].
  const vorna_hook_entry* last = vorna_hook_list_entry(list.get(), 2);
  EXPECT_EQ(last->routine, steps[0]);
  EXPECT_EQ(last->priority, LAST);
  EXPECT_EQ(last->name, nullptr);
  EXPECT_EQ(vorna_string_view(vorna_hook_list_entry(list.get(), 1)->name), "b");
}

// A constraint added once the list was sorted must still count.
TEST(hook_list, a_constraint_added_after_a_run_takes_effect) {
  vorna::ref<vorna_hook_list> list = make_list({{0, LAST, "a"}, {1, FIRST}});
  run_log log;
  // This run leaves the list sorted by priority alone, so the constraint below has to undo a
  // settled order.
  vorna_hook_run(list.get(), nullptr, &log);
  EXPECT_EQ(log.calls, (std::vector<int>{1, 0}));
  ASSERT_EQ(vorna_hook_add_constraint(list.get(), 1, "a"), 1);
  log.calls.clear();
  vorna_hook_run(list.get(), nullptr, &log);
  EXPECT_EQ(log.calls, (std::vector<int>{0, 1}));
}

// A list that is run between registrations must end in the order a list
// built in one go has: a run never keeps an order an addition has outdated.
TEST(hook_list, registrations_between_runs_give_the_order_of_one_build) {
  // The FIRST routines 1 and 5 lead in registration order, then 0 and 2, then 3, and 4 follows
  // because it waits for "d".
  const std::vector<registration> all = {{0, MIDDLE}, {1, FIRST}, {2, MIDDLE}, {3, LAST, "d"}, {4, LAST, nullptr, {"d"}},
                                         {5, FIRST}};
  vorna::ref<vorna_hook_list> grown = make_list({});
  for (const registration& r : all) {
    run_log before;
    // Running before each addition, from the empty list on, makes the list settle an order that
    // the next registration outdates. The log is thrown away.
    vorna_hook_run(grown.get(), nullptr, &before);
    int32_t rank = vorna_hook_register(grown.get(), r.name, r.priority, steps[r.routine]);
    ASSERT_GE(rank, 0);
    for (const char* name : r.after) ASSERT_EQ(vorna_hook_add_constraint(grown.get(), uint32_t(rank), name), 1);
  }
  run_log grown_log;
  run_log built_log;
  vorna_hook_run(grown.get(), nullptr, &grown_log);
  vorna_hook_run(make_list(all).get(), nullptr, &built_log);
  EXPECT_EQ(grown_log.calls, (std::vector<int>{1, 5, 0, 2, 3, 4}));
  EXPECT_EQ(grown_log.calls, built_log.calls);
}

// result is 64 bits wide so that both -1 and an unsigned 32-bit answer fit unchanged.
struct failure_case {
  const char* what;
  std::function<int64_t()> call;
  int64_t result;
  uint32_t error;
};

TEST(hook_list, refuses_bad_arguments) {
  auto list = vorna::ref<vorna_hook_list>::adopt(vorna_hook_list_create(nullptr, 0));
  vorna_hook_register(list.get(), nullptr, LAST, steps[0]);
  vorna_hook_list* l = list.get();
  // The list holds one routine, so rank 0 exists and rank 1 is the first one out of range.
  const std::vector<failure_case> cases = {
      {"register on no list", [] { return vorna_hook_register(nullptr, "x", LAST, steps[0]); }, -1, EINVAL},
      {"register no routine", [l] { return vorna_hook_register(l, "x", LAST, nullptr); }, -1, EINVAL},
      {"constraint on no list", [] { return vorna_hook_add_constraint(nullptr, 0, "x"); }, 0, EINVAL},
      {"constraint without a name", [l] { return vorna_hook_add_constraint(l, 0, nullptr); }, 0, EINVAL},
      {"constraint on an unknown rank", [l] { return vorna_hook_add_constraint(l, 1, "x"); }, 0, ERANGE},
      {"run no list", [] { return vorna_hook_run(nullptr, nullptr, nullptr); }, VORNA_HOOK_FAILED, EINVAL},
      {"dump no list", [] { return vorna_hook_dump(nullptr); }, -1, EINVAL},
      {"sort no list", [] { return vorna_hook_list_sort(nullptr); }, 0, EINVAL},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first so that a code left by the previous case can't pass for this one.
    vorna_error_set(0);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(vorna_error_get(), c.error);
  }
  EXPECT_EQ(vorna_hook_list_count(l), 1u);  // nothing was registered on the way
}

// The sink gets only the text and no context pointer, so the target string has to be reachable
// from a global.
std::string* dump_text = nullptr;
// Appends, so a dump delivered in several pieces still adds up to one text.
void collect_dump(const char* text) { *dump_text += text; }

TEST(hook_list, dump_lists_the_entries_in_run_order) {
  vorna::ref<vorna_hook_list> list = make_list({{0, LAST}, {1, FIRST, "writer"}});
  std::string text;
  dump_text = &text;
  vorna_debuglog_set_sink(collect_dump);
  // EXPECT rather than ASSERT: a failure must still reach the lines that remove the sink, or later
  // debug output would be written to a string that is gone.
  EXPECT_EQ(vorna_hook_dump(list.get()), 1);
  vorna_debuglog_set_sink(nullptr);
  dump_text = nullptr;
  char expected[200];
  // Rank 1 comes first because it has priority FIRST, while the rank column keeps the registration
  // number. Routine addresses are cut to their low 32 bits to fit %x, and a missing name shows as
  // empty brackets.
  std::snprintf(expected, sizeof expected,
                "rank=  1 pri=ffffff routine= %x name=[writer]\nrank=  0 pri=ffff routine= %x name=[]\n",
                uint32_t(reinterpret_cast<uintptr_t>(steps[1])), uint32_t(reinterpret_cast<uintptr_t>(steps[0])));
  EXPECT_EQ(text, expected);
}

// The first runs of an unsorted list may come from several connection
// threads at once; each must see the full list in run order.
TEST(hook_list, concurrent_first_runs_all_see_the_sorted_list) {
  // Highest priority first gives 5. Routine 4 is next but waits for "c", so 3 and 2 run before it,
  // then 4, 1 and 0.
  vorna::ref<vorna_hook_list> list = make_list({{0, 1}, {1, 2}, {2, 3, "c"}, {3, 4}, {4, 5, nullptr, {"c"}}, {5, 6}});
  constexpr int threads = 8;
  // Sized up front, so each thread writes its own element without a lock and nothing is
  // reallocated under it.
  std::vector<run_log> logs(threads);
  std::vector<uint32_t> results(threads);
  std::latch start(threads);
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) {
    runners.emplace_back([&, t] {
      // Holds the threads until all eight have arrived, so that their first runs overlap on the
      // unsorted list.
      start.arrive_and_wait();
      results[t] = vorna_hook_run(list.get(), nullptr, &logs[t]);
    });
  }
  // The logs and results may be read only after every writer has been joined.
  for (std::thread& runner : runners) runner.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(results[t], VORNA_HOOK_CONTINUE);
    EXPECT_EQ(logs[t].calls, (std::vector<int>{5, 3, 2, 4, 1, 0})) << "thread " << t;
  }
}

TEST(hook_list, rows_of_lists_check_the_list_number) {
  vorna_hook_list* lists[VORNA_SERVER_HOOK_COUNT];
  ASSERT_EQ(vorna_hook_lists_create(nullptr, 0, lists, VORNA_SERVER_HOOK_COUNT), 1);
  vorna_error_set(0);
  // The count itself is one past the last valid list number, so the call is refused and every list
  // stays empty.
  EXPECT_EQ(vorna_hook_lists_add(lists, VORNA_SERVER_HOOK_COUNT, VORNA_SERVER_HOOK_COUNT, LAST, steps[0]), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  for (vorna_hook_list* list : lists) EXPECT_EQ(vorna_hook_list_count(list), 0u);

  EXPECT_EQ(vorna_hook_lists_add(lists, VORNA_SERVER_HOOK_COUNT, VORNA_SERVER_HOOK_OUTPUT, LAST, steps[0]), 1);
  EXPECT_EQ(vorna_hook_lists_add(lists, VORNA_SERVER_HOOK_COUNT, VORNA_SERVER_HOOK_OUTPUT, FIRST, steps[1]), 1);
  // Adding by list number takes no name, so the entry has none.
  EXPECT_EQ(vorna_hook_list_entry(lists[VORNA_SERVER_HOOK_OUTPUT], 0)->name, nullptr);
  ASSERT_EQ(vorna_hook_lists_sort(lists, VORNA_SERVER_HOOK_COUNT), 1);
  EXPECT_EQ(lists[VORNA_SERVER_HOOK_OUTPUT]->sorted, 1u);

  run_log log{{}, {{0, {VORNA_HOOK_ABORT}}}};
  // Routine 1 has priority FIRST and continues, then routine 0 aborts, and that answer comes back
  // through the array call.
  EXPECT_EQ(vorna_hook_lists_run(lists, VORNA_SERVER_HOOK_COUNT, VORNA_SERVER_HOOK_OUTPUT, nullptr, &log),
            VORNA_HOOK_ABORT);
  EXPECT_EQ(log.calls, (std::vector<int>{1, 0}));
  // No routine was added to this list, so the run simply continues.
  EXPECT_EQ(vorna_hook_lists_run(lists, VORNA_SERVER_HOOK_COUNT, VORNA_SERVER_HOOK_CONNECTION, nullptr, &log),
            VORNA_HOOK_CONTINUE);
  vorna_error_set(0);
  EXPECT_EQ(vorna_hook_lists_run(lists, VORNA_SERVER_HOOK_COUNT, VORNA_SERVER_HOOK_COUNT, nullptr, &log),
            VORNA_HOOK_FAILED);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));

  // Release also nulls each slot of the caller's array, so no stale pointer stays behind.
  vorna_hook_lists_release(lists, VORNA_SERVER_HOOK_COUNT);
  for (vorna_hook_list* list : lists) EXPECT_EQ(list, nullptr);
}

}  // namespace
