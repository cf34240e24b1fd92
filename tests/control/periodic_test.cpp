#include "control/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread.h"
#include "support/child_process.h"

namespace {

// The ticks run against this clock; a task may move it on to stand for the
// time it took.
uint32_t fake_now = 0;
uint32_t fake_clock() { return fake_now; }

struct recorded_task {
  uint32_t duration_s = 0;
  std::vector<uint32_t> runs;  // the clock when each run began
};

int record_run(void* argument) {
  auto* task = static_cast<recorded_task*>(argument);
  task->runs.push_back(fake_now);
  fake_now += task->duration_s;
  return 1;
}

// Each tick stands for the thread's one-second sleep followed by a pass.
void tick(int count) {
  for (int i = 0; i < count; ++i) {
    ++fake_now;
    vorna_periodic_run_due(fake_clock);
  }
}

class periodic_schedule : public testing::Test {
 protected:
  void SetUp() override {
    vorna_periodic_init();
    fake_now = 0;
  }
  void TearDown() override { vorna_periodic_init(); }
};

TEST_F(periodic_schedule, a_task_runs_at_once_and_then_when_the_clock_is_past_its_period_after_it_ended) {
  struct schedule_case {
    uint32_t period_ms;
    uint32_t duration_s;
    std::vector<uint32_t> runs;  // over ten ticks
  };
  const std::vector<schedule_case> cases = {
      {0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {999, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // below a second: every tick
      {1000, 0, {1, 3, 5, 7, 9}},                 // every other tick
      {2500, 0, {1, 4, 7, 10}},                   // whole seconds, rounded down
      {30000, 0, {1}},                            // next at 32
      {2000, 3, {1, 7, 13, 19}},                  // due again 2 s after the end of a 3 s run
  };
  for (const schedule_case& c : cases) {
    SCOPED_TRACE("period " + std::to_string(c.period_ms) + " ms, run " + std::to_string(c.duration_s) + " s");
    vorna_periodic_init();
    fake_now = 0;
    recorded_task task{c.duration_s, {}};
    vorna_periodic_add(record_run, &task, c.period_ms);
    tick(10);
    EXPECT_EQ(task.runs, c.runs);
  }
}

TEST_F(periodic_schedule, tasks_run_in_the_order_added_and_a_slow_one_delays_the_next) {
  std::vector<char> order;
  struct named_task {
    char name;
    uint32_t duration_s;
    std::vector<char>* order;
  };
  auto run_named = [](void* argument) {
    auto* task = static_cast<named_task*>(argument);
    task->order->push_back(task->name);
    fake_now += task->duration_s;
    return 1;
  };
  named_task slow{'a', 5, &order}, quick{'b', 0, &order}, later{'c', 0, &order};
  vorna_periodic_add(run_named, &slow, 60000);
  vorna_periodic_add(run_named, &quick, 3000);
  vorna_periodic_add(run_named, &later, 0);
  tick(1);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
  // The slow task took the clock to 6, so the next one is due at 6 + 3:
  // ticks at 7, 8 and 9 pass it by, the one at 10 runs it.
  order.clear();
  tick(3);
  EXPECT_EQ(order, (std::vector<char>{'c', 'c', 'c'}));
  order.clear();
  tick(1);
  EXPECT_EQ(order, (std::vector<char>{'b', 'c'}));
}

TEST_F(periodic_schedule, a_task_may_add_tasks_while_it_runs) {
  static std::vector<int> runs;
  runs.clear();
  auto note = [](void* argument) {
    runs.push_back(int(reinterpret_cast<intptr_t>(argument)));
    return 1;
  };
  static vorna_periodic_routine note_routine = note;
  // Enough new tasks to make the list grow while the tick walks it.
  auto add_many = [](void*) {
    runs.push_back(0);
    for (intptr_t i = 1; i <= 40; ++i) vorna_periodic_add(note_routine, reinterpret_cast<void*>(i), 60000);
    return 1;
  };
  vorna_periodic_add(add_many, nullptr, 60000);
  tick(1);
  ASSERT_EQ(runs.size(), 41u);
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(runs[i], i);
}

TEST_F(periodic_schedule, a_null_routine_is_not_added) {
  recorded_task task;
  vorna_periodic_add(nullptr, &task, 0);
  vorna_periodic_add(record_run, &task, 0);
  tick(1);
  EXPECT_EQ(task.runs, (std::vector<uint32_t>{1}));
}

// A stop request lasts for the rest of the process, so the cases that make
// one run in a child of their own. Each answers 0 when all went well, else
// the number of the check that failed.

std::mutex thread_order_mutex;
std::vector<char> thread_order;

int note_on_thread(void* argument) {
  std::lock_guard guard(thread_order_mutex);
  thread_order.push_back(*static_cast<const char*>(argument));
  return 1;
}

size_t thread_runs() {
  std::lock_guard guard(thread_order_mutex);
  return thread_order.size();
}

TEST(periodic_thread, runs_the_tasks_in_order_on_its_ticks_until_stopped) {
  auto result = vorna_test::run_in_child([] {
    static const char first = 'a', second = 'b';
    vorna_periodic_init();
    vorna_periodic_add(note_on_thread, const_cast<char*>(&first), 0);
    vorna_periodic_add(note_on_thread, const_cast<char*>(&second), 0);
    if (vorna_periodic_start() != 1) return 1;
    for (int i = 0; i < 2000 && thread_runs() < 4; ++i) vorna_thread_sleep_ms(10);
    vorna_periodic_stop();
    if (vorna_periodic_stopping() != 1) return 2;
    std::vector<char> seen;
    {
      std::lock_guard guard(thread_order_mutex);
      seen = thread_order;
    }
    if (seen.size() < 4 || seen.size() % 2 != 0) return 3;
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i] != (i % 2 ? 'b' : 'a')) return 4;
    // The thread is gone and took the list with it.
    fake_now = 100;
    vorna_periodic_run_due(fake_clock);
    return thread_runs() == seen.size() ? 0 : 5;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

TEST(periodic_thread, a_stop_runs_no_more_tasks_and_does_not_wait_for_a_thread_that_never_started) {
  auto result = vorna_test::run_in_child([] {
    vorna_periodic_init();
    recorded_task task;
    vorna_periodic_add(record_run, &task, 0);
    // A thread without a runtime context cannot start runtime threads.
    int started = -1;
    std::thread([&started] { started = vorna_periodic_start(); }).join();
    if (started != 0) return 1;
    vorna_periodic_stop();
    tick(3);
    return task.runs.empty() ? 0 : 2;
  });
  EXPECT_TRUE(result.exited) << "the stop did not return";
  EXPECT_EQ(result.code, 0);
}

}  // namespace
