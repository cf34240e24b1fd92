#include "runtime/thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/mutex.h"

namespace {

// Polls a condition for up to ten seconds; a broken thread shows as false
// instead of a hung test.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    vorna_thread_sleep_ms(1);
  }
  return condition();
}

bool ended(vorna_thread* thread) {
  return eventually([thread] { return vorna_thread_has_ended(thread) == 1; });
}

struct started_view {
  void* argument = nullptr;
  vorna_context* context = nullptr;
  vorna_mempool* shared_pool = nullptr;
  vorna_object_tracker* shared_tracker = nullptr;
  vorna_mempool* current_pool = reinterpret_cast<vorna_mempool*>(1);
  vorna_object_tracker* current_tracker = reinterpret_cast<vorna_object_tracker*>(1);
  std::atomic<bool> done{false};
};

void record_start(void* argument) {
  auto* view = static_cast<started_view*>(argument);
  view->argument = argument;
  view->context = vorna_context_get();
  view->shared_pool = vorna_context_pool(VORNA_CONTEXT_SHARED);
  view->shared_tracker = vorna_context_tracker(VORNA_CONTEXT_SHARED);
  view->current_pool = vorna_context_pool(VORNA_CONTEXT_CURRENT);
  view->current_tracker = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  view->done = true;
}

TEST(thread, runs_with_its_own_context_sharing_the_creators_shared_pool_and_tracker) {
  vorna_mempool* shared_pool = vorna_mempool_create(nullptr, 0, VORNA_OBJECT_LOCKED);
  ASSERT_NE(shared_pool, nullptr);
  vorna_context_set_pool(shared_pool, VORNA_CONTEXT_SHARED);

  started_view view;
  vorna_thread* thread = vorna_thread_new(record_start, &view);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(ended(thread));
  EXPECT_TRUE(view.done);
  EXPECT_EQ(view.argument, &view);
  EXPECT_NE(view.context, nullptr);
  EXPECT_NE(view.context, vorna_context_get());
  EXPECT_EQ(view.shared_pool, shared_pool);
  EXPECT_EQ(view.shared_tracker, vorna_context_tracker(VORNA_CONTEXT_SHARED));
  EXPECT_EQ(view.current_pool, nullptr);
  EXPECT_EQ(view.current_tracker, nullptr);
  // The thread gave its start reference back: the caller's is the last.
  EXPECT_EQ(thread->reference_count, 1u);
  EXPECT_EQ(vorna_object_release(thread), 1);

  vorna_context_set_pool(nullptr, VORNA_CONTEXT_SHARED);
  vorna_object_release(shared_pool);
}

TEST(thread, visit_reaches_the_creator_context) {
  std::atomic<bool> go{false};
  vorna_thread* thread = vorna_thread_new(
      [](void* argument) {
        auto* flag = static_cast<std::atomic<bool>*>(argument);
        eventually([flag] { return flag->load(); });
      },
      &go);
  ASSERT_NE(thread, nullptr);
  std::vector<vorna_object*> seen;
  vorna_visitor visitor{[](vorna_object* object, vorna_visitor*, void* argument) -> uint32_t {
    static_cast<std::vector<vorna_object*>*>(argument)->push_back(object);
    return 1;
  }};
  EXPECT_EQ(thread->visit(thread, &visitor, &seen), 1u);
  EXPECT_EQ(seen, std::vector<vorna_object*>{vorna_context_get()});
  go = true;
  ASSERT_TRUE(ended(thread));
  vorna_object_release(thread);
}

TEST(thread, cannot_start_without_a_context_or_routine) {
  vorna_thread* from_bare_thread = reinterpret_cast<vorna_thread*>(1);
  std::thread([&] { from_bare_thread = vorna_thread_new(record_start, nullptr); }).join();
  EXPECT_EQ(from_bare_thread, nullptr);
  EXPECT_EQ(vorna_thread_new(nullptr, nullptr), nullptr);
}

TEST(thread, exit_ends_the_routine_and_still_cleans_up) {
  static std::atomic<int> reached{0};
  reached = 0;
  vorna_thread* thread = vorna_thread_new(
      [](void*) {
        reached = 1;
        vorna_thread_exit(3);
        reached = 2;
      },
      nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(ended(thread));
  EXPECT_EQ(reached, 1);
  vorna_object_release(thread);
}

// How a thread can be blocked when it is cancelled, and what its blocking
// call must answer then.
struct blocked_case {
  const char* name;
  int (*block)(int read_end, vorna_llevent* never_set);
  int expected_result;
  uint32_t expected_error;  // errno or the thread's last error
};

struct blocked_run {
  const blocked_case* c;
  int read_end;
  vorna_llevent never_set;
  std::atomic<bool> about_to_block{false};
  std::atomic<bool> done{false};
  int result = 99;
  uint32_t error = 0;
  int cancel_seen = 0;
};

void run_blocked(void* argument) {
  auto* run = static_cast<blocked_run*>(argument);
  run->about_to_block = true;
  run->result = run->c->block(run->read_end, &run->never_set);
  run->cancel_seen = vorna_thread_cancel_requested();
  run->done = true;
}

uint32_t saved_errno() { return uint32_t(errno); }

const blocked_case blocked_cases[] = {
    {"poll",
     [](int fd, vorna_llevent*) {
       pollfd p{fd, POLLIN, 0};
       int r = poll(&p, 1, 600000);
       vorna_error_set(saved_errno());
       return r;
     },
     -1, EINTR},
    {"read",
     [](int fd, vorna_llevent*) {
       char byte;
       int r = int(read(fd, &byte, 1));
       vorna_error_set(saved_errno());
       return r;
     },
     -1, EINTR},
    {"event wait", [](int, vorna_llevent* event) { return vorna_llevent_wait(event); }, 0, ECANCELED},
    {"timed event wait",
     [](int, vorna_llevent* event) {
       uint32_t timed_out = 0;
       return vorna_llevent_timed_wait(event, 600000, &timed_out);
     },
     0, ECANCELED},
    {"sleep", [](int, vorna_llevent*) { return vorna_thread_sleep_ms(600000); }, 0, ECANCELED},
};

TEST(thread, cancel_wakes_a_blocked_thread_which_sees_the_request) {
  for (const blocked_case& c : blocked_cases) {
    SCOPED_TRACE(c.name);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    blocked_run run;
    run.c = &c;
    run.read_end = pipe_ends[0];
    ASSERT_EQ(vorna_llevent_init(&run.never_set), 1);

    vorna_thread* thread = vorna_thread_new(
        [](void* argument) {
          run_blocked(argument);
          static_cast<blocked_run*>(argument)->error = vorna_error_get();
        },
        &run);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return run.about_to_block.load(); }));
    // A wake can land just before the thread blocks; cancelling again
    // sends another one.
    EXPECT_TRUE(eventually([&] {
      vorna_thread_cancel(thread);
      return run.done.load();
    }));
    ASSERT_TRUE(ended(thread));
    EXPECT_EQ(run.result, c.expected_result);
    EXPECT_EQ(run.error, c.expected_error);
    EXPECT_EQ(run.cancel_seen, 1);
    vorna_thread_cancel(thread);  // an ended thread is not signalled again
    vorna_object_release(thread);
    vorna_llevent_destroy(&run.never_set);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
  }
}

TEST(thread, cancel_without_a_started_thread_does_nothing) {
  auto* unstarted = vorna_object_create_as<vorna_thread>(nullptr, VORNA_OBJECT_LOCKED);
  ASSERT_NE(unstarted, nullptr);
  unstarted->thread_id = pthread_t{};
  unstarted->control = nullptr;
  unstarted->creator_context = nullptr;
  vorna_thread_cancel(unstarted);
  vorna_thread_cancel(nullptr);
  EXPECT_EQ(vorna_thread_cancel_requested(), 0);
  vorna_object_release(unstarted);
}

}  // namespace
