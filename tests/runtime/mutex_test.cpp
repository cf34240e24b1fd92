/*
 * Checks the raw recursive mutex, the mutex object built for the runtime and an event that threads
 * can wait on. Because both locks let their owner in again, whether one is held can only be seen
 * from a second thread, which is what the trylock_elsewhere helpers start. The event tests share a
 * fixture that sets up a fresh event for each test and destroys it afterwards.
 */
#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/error.h"
#include "runtime/thread.h"

namespace {

// Whether another thread can take the lock now; it gives it back at once.
template <class T>
int trylock_elsewhere(T* lock, int (*trylock)(T*), int (*unlock)(T*)) {
  // Stays -1 unless the thread stored its answer, so it cannot be mistaken for 0 or 1. The join
  // makes the value ready to read here.
  int result = -1;
  std::thread([&] {
    result = trylock(lock);
    if (result) unlock(lock);
  }).join();
  return result;
}

// Overload resolution picks the raw or the object functions from the pointer type; both pass three
// arguments on and so reach the template.
int trylock_elsewhere(pthread_mutex_t* mutex) {
  return trylock_elsewhere(mutex, vorna_mutex_raw_trylock, vorna_mutex_raw_unlock);
}

int trylock_elsewhere(vorna_mutex* mutex) { return trylock_elsewhere(mutex, vorna_mutex_trylock, vorna_mutex_unlock); }

TEST(mutex_raw, is_recursive_and_excludes_other_threads) {
  pthread_mutex_t mutex;
  ASSERT_EQ(vorna_mutex_raw_init(&mutex), 1);
  ASSERT_EQ(vorna_mutex_raw_lock(&mutex), 1);
  ASSERT_EQ(vorna_mutex_raw_trylock(&mutex), 1);  // the owner may take it again
  EXPECT_EQ(trylock_elsewhere(&mutex), 0);
  ASSERT_EQ(vorna_mutex_raw_unlock(&mutex), 1);
  EXPECT_EQ(trylock_elsewhere(&mutex), 0);  // still held once
  ASSERT_EQ(vorna_mutex_raw_unlock(&mutex), 1);
  EXPECT_EQ(trylock_elsewhere(&mutex), 1);
  vorna_mutex_raw_destroy(&mutex);

  // The raw functions answer null with 0 instead of touching it.
  EXPECT_EQ(vorna_mutex_raw_init(nullptr), 0);
  EXPECT_EQ(vorna_mutex_raw_lock(nullptr), 0);
  EXPECT_EQ(vorna_mutex_raw_unlock(nullptr), 0);
  EXPECT_EQ(vorna_mutex_raw_trylock(nullptr), 0);
}

TEST(mutex_object, locks_recursively_and_rejects_null) {
  vorna_mutex* mutex = vorna_mutex_new();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(vorna_mutex_lock(mutex), 1);
  ASSERT_EQ(vorna_mutex_lock(mutex), 1);
  EXPECT_EQ(trylock_elsewhere(mutex), 0);
  EXPECT_EQ(vorna_mutex_unlock(mutex), 1);
  EXPECT_EQ(vorna_mutex_unlock(mutex), 1);
  EXPECT_EQ(trylock_elsewhere(mutex), 1);
  EXPECT_EQ(vorna_mutex_trylock(mutex), 1);
  EXPECT_EQ(vorna_mutex_unlock(mutex), 1);
  EXPECT_EQ(vorna_object_release(mutex), 1);

  using operation = int (*)(vorna_mutex*);
  // All three operations share one signature, so a single loop can check that null gives 0 and
  // sets EINVAL.
  for (operation op : {vorna_mutex_lock, vorna_mutex_unlock, vorna_mutex_trylock}) {
    vorna_error_set(0);
    EXPECT_EQ(op(nullptr), 0);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
}

// Nested takes on several threads at once: each holder alone counts, and a
// thread that does not hold the lock cannot give it back for the holder.
TEST(mutex_object, excludes_other_threads_and_only_the_holder_unlocks) {
  vorna_mutex* mutex = vorna_mutex_new();
  ASSERT_NE(mutex, nullptr);
  // 4 * 20000 makes 80000 increments, enough for the threads to meet often.
  constexpr int threads = 4, rounds = 20000;
  uint64_t count = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        vorna_mutex_lock(mutex);
        vorna_mutex_lock(mutex);
        // The read and the write lie on both sides of the inner unlock. If that unlock let go of
        // the lock entirely, another thread could count in between and the total would end below
        // 80000.
        uint64_t seen = count;
        vorna_mutex_unlock(mutex);
        count = seen + 1;
        vorna_mutex_unlock(mutex);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(count, uint64_t(threads) * rounds);

  ASSERT_EQ(vorna_mutex_lock(mutex), 1);
  int foreign_unlock = -1;
  std::thread([&] { foreign_unlock = vorna_mutex_unlock(mutex); }).join();
  EXPECT_EQ(foreign_unlock, 0);
  // The refused unlock must not have changed anything: the lock is still held until this thread
  // gives it back.
  EXPECT_EQ(trylock_elsewhere(mutex), 0);
  EXPECT_EQ(vorna_mutex_unlock(mutex), 1);
  EXPECT_EQ(trylock_elsewhere(mutex), 1);
  EXPECT_EQ(vorna_object_release(mutex), 1);
}

// Gives each event test an initialised event_; a failed assertion in SetUp keeps the test body
// from running.
class llevent_test : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vorna_llevent_init(&event_), 1); }
  void TearDown() override { vorna_llevent_destroy(&event_); }
  vorna_llevent event_;
};

TEST_F(llevent_test, stays_set_until_reset) {
  // 7 is neither of the values expected from the wait, so a call that leaves the variable alone is
  // noticed.
  uint32_t timed_out = 7;
  vorna_llevent_set(&event_);
  // Two rounds show that a successful wait does not use up the signal, and that a timeout of 0
  // still sees it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(vorna_llevent_wait(&event_), 1);
    EXPECT_EQ(vorna_llevent_timed_wait(&event_, 0, &timed_out), 1);
    EXPECT_EQ(timed_out, 0u);
  }
  EXPECT_EQ(event_.signalled, 1);

  vorna_llevent_reset(&event_);
  // Running out of time is not a failure: the result stays 1 and only timed_out tells that the
  // event was not set.
  EXPECT_EQ(vorna_llevent_timed_wait(&event_, 5, &timed_out), 1);
  EXPECT_EQ(timed_out, 1u);
  EXPECT_EQ(vorna_llevent_timed_wait(&event_, 0, &timed_out), 1);
  EXPECT_EQ(timed_out, 1u);
}

TEST_F(llevent_test, one_set_wakes_every_waiter) {
  constexpr int waiters = 3;
  struct outcome {
    int result = -1;
    uint32_t timed_out = 7;
  };
  // Sized before the threads start, so no element moves while each thread writes to its own.
  std::vector<outcome> outcomes(waiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([this, &outcomes, i] {
      outcomes[i].result = vorna_llevent_timed_wait(&event_, 60000, &outcomes[i].timed_out);
    });
  // Give the waiters time to block, so the set has to wake them.
  vorna_thread_sleep_ms(50);
  // Since the event stays set, a waiter that comes late passes as well; the 60000 ms only limit
  // how long a lost wake-up would hang.
  vorna_llevent_set(&event_);
  for (auto& thread : threads) thread.join();
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.timed_out, 0u);
  }
}

TEST(llevent, init_rejects_null) { EXPECT_EQ(vorna_llevent_init(nullptr), 0); }

}  // namespace
