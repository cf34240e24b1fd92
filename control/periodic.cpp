#include "control/periodic.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/thread.h"

namespace {

constexpr uint32_t tick_ms = 1000;

// Tasks are normally all added before the thread starts, but a task that
// adds another one must not have the records moved under the running tick:
// the lock covers every touch of the list, never a task's run.
std::mutex list_mutex;
vorna_recarray* task_list = nullptr;

std::atomic<uint32_t> stop_requested{0};
std::atomic<uint32_t> thread_running{0};

void drop_list() {
  std::lock_guard guard(list_mutex);
  if (task_list) vorna_object_release(std::exchange(task_list, nullptr));
}

std::optional<vorna_periodic_task> task_at(uint32_t index) {
  std::lock_guard guard(list_mutex);
  if (!task_list || index >= vorna_recarray_count(task_list)) return std::nullopt;
  return *vorna_recarray_at<vorna_periodic_task>(task_list, index);
}

void set_next_due(uint32_t index, uint32_t next_due) {
  std::lock_guard guard(list_mutex);
  if (task_list && index < vorna_recarray_count(task_list))
    vorna_recarray_at<vorna_periodic_task>(task_list, index)->next_due = next_due;
}

void periodic_thread(void*) {
  while (!stop_requested) {
    vorna_thread_sleep_ms(tick_ms);
    vorna_periodic_run_due(vorna_time_elapsed_s);
  }
  drop_list();
  thread_running = 0;
}

}  // namespace

void vorna_periodic_init() {
  drop_list();
  thread_running = 0;
}

void vorna_periodic_add(vorna_periodic_routine routine, void* argument, uint32_t period_ms) {
  if (!routine) return;
  std::lock_guard guard(list_mutex);
  // The list is process-wide and ends on the periodic thread, so it stays
  // out of the adding thread's tracker.
  if (!task_list)
    task_list = vorna_recarray_create(vorna_context_default_pool(), VORNA_OBJECT_UNTRACKED,
                                      sizeof(vorna_periodic_task), nullptr, nullptr);
  vorna_periodic_task task{routine, argument, period_ms / 1000, 0};
  if (task_list) vorna_recarray_append(task_list, &task);
}

int vorna_periodic_start() {
  thread_running = 1;
  vorna_thread* thread = vorna_thread_new(periodic_thread, nullptr);
  if (!thread) {
    // Left set, the flag would keep the stop waiting for a thread that
    // never ran.
    thread_running = 0;
    return 0;
  }
  vorna_object_release(thread);
  return 1;
}

void vorna_periodic_stop() {
  stop_requested = 1;
  while (thread_running) vorna_thread_sleep_ms(tick_ms);
}

uint32_t vorna_periodic_stopping() { return stop_requested; }

void vorna_periodic_run_due(uint32_t (*clock)()) {
  uint32_t now = clock();
  for (uint32_t i = 0; !stop_requested; ++i) {
    std::optional<vorna_periodic_task> task = task_at(i);
    if (!task) break;
    if (now <= task->next_due) continue;
    task->routine(task->argument);
    now = clock();
    set_next_due(i, now + task->period);
  }
}
