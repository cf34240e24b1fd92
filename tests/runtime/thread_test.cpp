/*
 * Starts, ends, cancels and reuses runtime threads through their public calls and checks what the
 * routines saw. Routines usually get a pointer to a struct or flag on the test's stack, fill its
 * plain fields and then set an atomic flag; the test polls that flag, or the ended state, before
 * it reads the fields. The thread must therefore have finished with that memory before the test
 * returns. Tests that count waiting threads first empty the pool, because an earlier test can
 * leave threads in it.
 */
#include "runtime/thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
  // One more look after the last sleep, so a condition that became true during that sleep still
  // counts.
  return condition();
}

// The object is read again in each round, so the caller must hold a reference to it for the whole
// wait.
bool ended(vorna_thread* thread) {
  return eventually([thread] { return vorna_thread_has_ended(thread) == 1; });
}

// Empties the pool of waiting threads for a test and gives the limit back at
// its end.
class empty_pool {
 public:
  // Setting the limit to 0 answers the old limit and also ends the threads that wait now. Only
  // then does the body let up to `limit` threads wait. Setting `limit` at once could keep threads
  // from earlier tests, and a later check for exactly one waiting thread would fail.
  explicit empty_pool(uint32_t limit) : previous_(vorna_thread_set_idle_limit(0)) {
    vorna_thread_set_idle_limit(limit);
  }
  ~empty_pool() { vorna_thread_set_idle_limit(previous_); }
  // A copy would put the old limit back a second time, perhaps while another test has its own
  // limit in force.
  empty_pool(const empty_pool&) = delete;
  empty_pool& operator=(const empty_pool&) = delete;

 private:
  uint32_t previous_;
};

// Tests poll the count even after ended() was true, because a routine can count as ended a moment
// before its thread joins the waiting ones.
bool idle_count_becomes(uint32_t count) {
  return eventually([count] { return vorna_thread_idle_count() == count; });
}

// The two current pointers start as 1 because null is the expected answer: a null found later must
// have been written by the routine. The other pointers are expected to be non-null, so they can
// start as null.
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
  // Stored last, so a reader that sees true also sees the plain fields written before it.
  view->done = true;
}

TEST(thread, runs_with_its_own_context_sharing_the_creators_shared_pool_and_tracker) {
  vorna_mempool* shared_pool = vorna_mempool_create(nullptr, 0, VORNA_OBJECT_LOCKED);
  ASSERT_NE(shared_pool, nullptr);
  // Set before the thread starts, so that there is a non-null pool to share. If both sides were
  // null, the comparison below would pass without showing anything.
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

  // The context is shared by the tests that follow on this thread, so the pool is taken out of it
  // before the test drops its own reference.
  vorna_context_set_pool(nullptr, VORNA_CONTEXT_SHARED);
  vorna_object_release(shared_pool);
}

TEST(thread, visit_reaches_the_creator_context) {
  std::atomic<bool> go{false};
  // The routine waits for `go`, so visit is checked on a thread that is still running. The checks
  // before `go = true` are EXPECTs, so a failure there still lets the routine finish.
  vorna_thread* thread = vorna_thread_new(
      [](void* argument) {
        auto* flag = static_cast<std::atomic<bool>*>(argument);
        eventually([flag] { return flag->load(); });
      },
      &go);
  ASSERT_NE(thread, nullptr);
  std::vector<vorna_object*> seen;
  // The visitor answers 1 for its object, and visit is expected to hand back 1, which fits the
  // single context collected in `seen`.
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
  // A plain std::thread has no runtime context attached, so the start must be refused. The pointer
  // begins as 1 to show that the null came from the call. Were record_start to run here, it would
  // write through its null argument and crash.
  std::thread([&] { from_bare_thread = vorna_thread_new(record_start, nullptr); }).join();
  EXPECT_EQ(from_bare_thread, nullptr);
  EXPECT_EQ(vorna_thread_new(nullptr, nullptr), nullptr);
}

TEST(thread, exit_ends_the_routine_and_still_cleans_up) {
  empty_pool pool(4);
  // Static, because a lambda that becomes a plain function pointer cannot capture a local. A
  // static keeps its value when the test is repeated in one process, hence the reset on the next
  // line.
  static std::atomic<int> reached{0};
  reached = 0;
  vorna_thread* thread = vorna_thread_new(
      [](void*) {
        reached = 1;
        // This call does not return: `reached` has to stay 1, and a 2 would mean that the routine
        // went on.
        vorna_thread_exit(3);
        reached = 2;
      },
      nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(ended(thread));
  EXPECT_EQ(reached, 1);
  // The thread itself is gone: it does not wait for another routine.
  EXPECT_EQ(vorna_thread_idle_count(), 0u);
  vorna_object_release(thread);
}

// How a thread can be blocked when it is cancelled, and what its blocking
// call must answer then.
struct blocked_case {
  const char* name;
  // The function answers the blocking call's result and must leave its error in the thread's last
  // error, where the test picks it up in the same way for system calls and runtime waits.
  int (*block)(int read_end, vorna_llevent* never_set);
  int expected_result;
  uint32_t expected_error;  // errno or the thread's last error
};

// The start values 99 and 0 differ from the expected results and errors, so a field that was never
// written fails the check. The event must be initialised before the thread starts and may be
// destroyed only after it has ended.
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
  // This tells the test only that the call is near, not that the thread is blocked already, which
  // is why the test keeps cancelling until `done` is set.
  run->about_to_block = true;
  run->result = run->c->block(run->read_end, &run->never_set);
  // Asked after the blocking call came back: being woken must not use up the request.
  run->cancel_seen = vorna_thread_cancel_requested();
  run->done = true;
}

// Call it straight after the failing call, since later library calls may change errno. The cast
// matches the unsigned type of the runtime's last error.
uint32_t saved_errno() { return uint32_t(errno); }

// A cancel shows in two ways. System calls fail with -1 and EINTR, while the runtime's own waits
// answer 0 and set ECANCELED.
const blocked_case blocked_cases[] = {
    {"poll",
     [](int fd, vorna_llevent*) {
       pollfd p{fd, POLLIN, 0};
       // 600000 ms is ten minutes, far beyond the ten seconds that eventually() waits, so a case
       // that passes was woken by the cancel and not by its timeout.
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
    // Nothing is written to the pipe, and its write end stays open until the case is over.
    // Otherwise poll and read would return with data or end of file instead of blocking.
    ASSERT_EQ(pipe(pipe_ends), 0);
    blocked_run run;
    run.c = &c;
    run.read_end = pipe_ends[0];
    ASSERT_EQ(vorna_llevent_init(&run.never_set), 1);

    vorna_thread* thread = vorna_thread_new(
        [](void* argument) {
          run_blocked(argument);
          // Written after run_blocked has already set `done`, so the test must wait for the thread
          // to end, not just for `done`, before it reads `error`.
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

// What a routine found on the thread it ran on.
struct routine_view {
  // The start values 99, 1 and -1 are answers that no check expects, so a field the routine
  // skipped is noticed. `done` goes from the routine to the test, `go` from the test to the
  // routine.
  pthread_t self{};
  vorna_context* context = nullptr;
  uint32_t last_error = 99;
  vorna_mempool* current_pool = reinterpret_cast<vorna_mempool*>(1);
  int usr2_blocked = -1;
  int cancel_seen = -1;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
};

void look_around(routine_view* view) {
  view->self = pthread_self();
  view->context = vorna_context_get();
  view->last_error = vorna_error_get();
  view->current_pool = vorna_context_pool(VORNA_CONTEXT_CURRENT);
  sigset_t mask;
  // With a null new set the first argument is ignored and the current mask is only read.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  view->usr2_blocked = sigismember(&mask, SIGUSR2);
}

// Leaves everything a routine can leave behind on its thread: an error, a
// pushed pool, a blocked signal, a wake routine, and a cancellation.
void leave_a_mess(void* argument) {
  auto* view = static_cast<routine_view*>(argument);
  // The look comes first, so that `first` describes the thread before anything below changes it.
  look_around(view);
  vorna_error_set(ENOENT);
  vorna_context_push_pool(0);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  vorna_thread_set_wake([](void*) {}, nullptr);
  view->done = true;
  // The test cancels this routine once, after it sees `done`. That may be before the sleep begins,
  // so the sleep also has to notice a request that is already there.
  vorna_thread_sleep_ms(600000);
  view->cancel_seen = vorna_thread_cancel_requested();
}

void look_when_told(void* argument) {
  auto* view = static_cast<routine_view*>(argument);
  look_around(view);
  view->done = true;
  // Holding the routine here gives the test time to cancel through the older object; the flag read
  // afterwards shows whether that reached this routine.
  eventually([view] { return view->go.load(); });
  view->cancel_seen = vorna_thread_cancel_requested();
}

TEST(thread, a_reused_thread_runs_the_next_routine_as_a_fresh_thread) {
  empty_pool pool(4);
  routine_view first;
  vorna_thread* messy = vorna_thread_new(leave_a_mess, &first);
  ASSERT_NE(messy, nullptr);
  ASSERT_TRUE(eventually([&] { return first.done.load(); }));
  vorna_thread_cancel(messy);
  ASSERT_TRUE(ended(messy));
  EXPECT_EQ(first.cancel_seen, 1);
  // The next routine must not start before the first thread is waiting, or it would get a new
  // thread and the comparisons of thread ids below would fail.
  ASSERT_TRUE(idle_count_becomes(1));

  routine_view second;
  vorna_thread* next = vorna_thread_new(look_when_told, &second);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(eventually([&] { return second.done.load(); }));
  // The count falls from 1 to 0 because the waiting thread was taken for the second routine.
  EXPECT_EQ(vorna_thread_idle_count(), 0u);
  EXPECT_TRUE(pthread_equal(second.self, first.self));
  EXPECT_TRUE(pthread_equal(next->thread_id, messy->thread_id));
  EXPECT_NE(second.context, nullptr);
  EXPECT_EQ(second.last_error, 0u);
  EXPECT_EQ(second.current_pool, nullptr);
  EXPECT_EQ(second.usr2_blocked, 0);
  // The first routine's object no longer reaches the thread that runs on.
  vorna_thread_cancel(messy);
  // Set only after the cancel through the old object, so `cancel_seen` is read when a misdirected
  // request would already be visible.
  second.go = true;
  ASSERT_TRUE(ended(next));
  EXPECT_EQ(second.cancel_seen, 0);
  vorna_object_release(messy);
  vorna_object_release(next);
}

TEST(thread, the_routine_starts_with_its_creators_signal_mask) {
  empty_pool pool(4);
  routine_view warm_up;
  // `go` is set in advance, so the routine looks around and ends without waiting for the test.
  warm_up.go = true;
  vorna_thread* first = vorna_thread_new(look_when_told, &warm_up);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(ended(first));
  ASSERT_TRUE(idle_count_becomes(1));

  routine_view view;
  view.go = true;
  // The signals are blocked on a short-lived thread of its own, which keeps the mask of the test's
  // main thread unchanged.
  std::thread([&] {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigaddset(&usr2, SIGURG);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    // A bare thread needs a context before vorna_thread_new will start anything from it. The
    // matching detach comes after the last use of the thread object.
    vorna_context_attach();
    vorna_thread* thread = vorna_thread_new(look_when_told, &view);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(ended(thread));
    vorna_object_release(thread);
    vorna_context_detach();
  }).join();
  // The same system thread served both routines, so the blocked signal cannot come from creating a
  // new thread: the mask has to be set again for each routine.
  EXPECT_TRUE(pthread_equal(view.self, warm_up.self));
  EXPECT_EQ(view.usr2_blocked, 1);
  vorna_object_release(first);
}

TEST(thread, waiting_threads_beyond_the_limit_end) {
  empty_pool pool(8);
  std::atomic<bool> go{false};
  vorna_thread* threads[3];
  // All three routines are held by `go` at the same time, so none of them can finish early and
  // lend its thread to the next one.
  for (vorna_thread*& thread : threads) {
    thread = vorna_thread_new(
        [](void* argument) {
          auto* flag = static_cast<std::atomic<bool>*>(argument);
          eventually([flag] { return flag->load(); });
        },
        &go);
    ASSERT_NE(thread, nullptr);
  }
  go = true;
  for (vorna_thread* thread : threads) {
    ASSERT_TRUE(ended(thread));
    vorna_object_release(thread);
  }
  ASSERT_TRUE(idle_count_becomes(3));
  // The setter answers the limit it replaces, first 8 and then 1. The counts are read without
  // polling, so the surplus threads must be out of the count when the setter returns: 3 waiting
  // become 1, then 0.
  EXPECT_EQ(vorna_thread_set_idle_limit(1), 8u);
  EXPECT_EQ(vorna_thread_idle_count(), 1u);
  EXPECT_EQ(vorna_thread_set_idle_limit(0), 1u);
  EXPECT_EQ(vorna_thread_idle_count(), 0u);

  // With no thread left waiting, a new routine gets a thread of its own,
  // which does not stay past the limit either.
  std::atomic<bool> ran{false};
  vorna_thread* fresh = vorna_thread_new([](void* argument) { *static_cast<std::atomic<bool>*>(argument) = true; },
                                         &ran);
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(ended(fresh));
  EXPECT_TRUE(ran);
  EXPECT_EQ(vorna_thread_idle_count(), 0u);
  vorna_object_release(fresh);
}

TEST(thread, cancel_without_a_started_thread_does_nothing) {
  // The object is made directly, not by vorna_thread_new, so the test fills in the fields itself;
  // the null `control` stands for a thread that was never started.
  auto* unstarted = vorna_object_create_as<vorna_thread>(nullptr, VORNA_OBJECT_LOCKED);
  ASSERT_NE(unstarted, nullptr);
  unstarted->thread_id = pthread_t{};
  unstarted->control = nullptr;
  unstarted->creator_context = nullptr;
  vorna_thread_cancel(unstarted);
  vorna_thread_cancel(nullptr);
  // Neither call may fall back to marking the calling thread as cancelled.
  EXPECT_EQ(vorna_thread_cancel_requested(), 0);
  vorna_object_release(unstarted);
}

}  // namespace

namespace {

// A routine that hands out an object for its own thread and then sleeps
// until someone cancels it through that object.
struct self_run {
  // Atomic because the pointer is handed over while the routine still runs. `slept` starts as -1
  // since 0 is the answer expected from a cancelled sleep.
  std::atomic<vorna_thread*> self{nullptr};
  std::atomic<bool> done{false};
  int slept = -1;
  int cancel_seen = 0;
};

TEST(thread, its_own_object_lets_others_cancel_the_running_routine) {
  self_run run;
  vorna_thread* thread = vorna_thread_new(
      [](void* argument) {
        auto* r = static_cast<self_run*>(argument);
        // This object carries its own reference, which the test releases at the end in addition to
        // the one from vorna_thread_new.
        r->self = vorna_thread_self();
        r->slept = vorna_thread_sleep_ms(600000);
        r->cancel_seen = vorna_thread_cancel_requested();
        r->done = true;
      },
      &run);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return run.self.load() != nullptr; }));
  vorna_thread* self = run.self.load();
  EXPECT_TRUE(pthread_equal(self->thread_id, thread->thread_id));
  // The pointer is published before the sleep starts, so a single cancel could come too early; it
  // is repeated until the routine is done.
  EXPECT_TRUE(eventually([&] {
    vorna_thread_cancel(self);
    return run.done.load();
  }));
  EXPECT_EQ(run.slept, 0);
  EXPECT_EQ(run.cancel_seen, 1);
  ASSERT_TRUE(ended(thread));
  // The thread's record outlives the routine for whoever still holds it.
  EXPECT_EQ(vorna_thread_has_ended(self), 1);
  vorna_thread_cancel(self);
  vorna_object_release(self);
  vorna_object_release(thread);
}

TEST(thread, a_thread_started_elsewhere_has_no_object_of_its_own) {
  // Starts as 1, so the null checked below must be the call's answer.
  vorna_thread* self = reinterpret_cast<vorna_thread*>(1);
  std::thread([&] { self = vorna_thread_self(); }).join();
  EXPECT_EQ(self, nullptr);
}

}  // namespace
