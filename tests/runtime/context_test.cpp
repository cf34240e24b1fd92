/*
 * Tests the per-thread context, which holds a thread's last error and its current pool and
 * tracker, along with the scopes that swap those two for the length of a request. The scope tests
 * follow one pattern: note what is current, open a scope, leave objects unreleased in it, then
 * check that they were destroyed and the former pair is back. Tests that need an untouched
 * context, or that watch one go away, run in a thread of their own. The last tests cover error
 * texts and the length limit of the debug log.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "runtime/array.h"
#include "runtime/error.h"

namespace {

TEST(context, a_thread_without_context_records_nothing) {
  std::thread([] {
    EXPECT_EQ(vorna_context_get(), nullptr);
    vorna_error_set(ENOENT);
    // Without a context there is nowhere to keep the error, so it is lost and reads as 0.
    EXPECT_EQ(vorna_error_get(), 0u);
    EXPECT_EQ(vorna_context_pool(VORNA_CONTEXT_CURRENT), nullptr);
    EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_SHARED), nullptr);
    vorna_context_pop_pool();  // harmless

    EXPECT_EQ(vorna_context_attach(), 1);
    vorna_context* first = vorna_context_get();
    // Attaching again succeeds and keeps the same context. Attachments are not counted: the single
    // detach below removes it.
    EXPECT_EQ(vorna_context_attach(), 1);
    EXPECT_EQ(vorna_context_get(), first);
    vorna_error_set(ENOENT);
    EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
    vorna_context_detach();
    EXPECT_EQ(vorna_context_get(), nullptr);
  }).join();
}

TEST(context, a_context_left_attached_goes_with_its_thread) {
  // The thread key's destructor releases it; the leak checker sees the rest.
  std::thread([] {
    ASSERT_EQ(vorna_context_attach(), 1);
    // Puts one pool in both the current and the shared slot, so the thread ends with both still
    // filled.
    vorna_context_set_pool(vorna_context_push_pool(0), VORNA_CONTEXT_SHARED);
  }).join();
}

TEST(context, error_keeps_the_errno_of_its_moment) {
  // Set by hand, so the test can tell that recording an error saves errno without changing it.
  errno = EPIPE;
  vorna_error_set(VORNA_ERROR_TIMEOUT);
  EXPECT_EQ(errno, EPIPE);  // untouched
  EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_TIMEOUT));
  EXPECT_EQ(vorna_error_saved_errno(), uint32_t(EPIPE));
}

TEST(context, push_and_pop_nest_pools) {
  // May be null; the test just needs the same value back at the end.
  vorna_mempool* outer = vorna_context_default_pool();
  vorna_mempool* first = vorna_context_push_pool(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->reference_count, 1u);  // the context holds the only reference
  // A pushed pool gets the former default as its parent, which is how the pops below find their
  // way back.
  EXPECT_EQ(first->pool, outer);
  vorna_mempool* second = vorna_context_push_pool(VORNA_OBJECT_LOCKED);
  EXPECT_EQ(second->pool, first);
  EXPECT_TRUE(second->flags & VORNA_OBJECT_LOCKED);
  EXPECT_NE(vorna_context_alloc(100), nullptr);
  vorna_context_pop_pool();
  EXPECT_EQ(vorna_context_default_pool(), first);
  vorna_context_pop_pool();
  EXPECT_EQ(vorna_context_default_pool(), outer);
}

// An object with no fields of its own, enough to count destructions.
struct leftover : vorna_object {};

TEST(context, request_scope_releases_what_the_request_forgot) {
  vorna_object_tracker* outer_tracker = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  vorna_mempool* outer_pool = vorna_context_default_pool();
  // Static so that the destructor callback can reach it without a capture. The assignment below
  // matters when the test is repeated in one process, since the initializer runs just once.
  static int destroyed = 0;
  destroyed = 0;
  {
    vorna::request_scope scope;
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), scope.tracker());
    EXPECT_TRUE(scope.tracker()->flags & VORNA_OBJECT_MARK);
    EXPECT_EQ(vorna_context_default_pool(), scope.pool());
    for (int i = 0; i < 3; ++i) {
      // Created and deliberately not released: the scope's tracker picks it up, and closing the
      // scope must destroy it.
      auto* object = vorna_object_create_as<leftover>(vorna_context_default_pool(), 0);
      vorna_object_set_destructor(object, [](vorna_object*) { ++destroyed; }, nullptr);
    }
  }
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), outer_tracker);
  EXPECT_EQ(vorna_context_default_pool(), outer_pool);
}

// A thread's requests take turns with one pool and one tracker: each scope
// still starts empty and releases what its request forgot. A pool or tracker
// someone holds at a scope's end stays whole with that holder and is not
// handed to the next scope.
TEST(context, request_scopes_of_a_thread_take_turns_with_one_pool_and_tracker) {
  std::thread([] {
    ASSERT_EQ(vorna_context_attach(), 1);
    // The thread has a tracker of its own, as the tests' main thread does:
    // the pair kept between requests must not go with it.
    vorna_object_tracker* outer = vorna_object_tracker_create(nullptr);
    vorna_context_set_tracker(outer, VORNA_CONTEXT_CURRENT);
    // Gives up the creator's reference; from here on the context keeps the tracker.
    vorna_object_release(outer);
    static int destroyed;
    destroyed = 0;
    auto forget_one = [] {
      auto* object = vorna_object_create_as<leftover>(vorna_context_default_pool(), 0);
      vorna_object_set_destructor(object, [](vorna_object*) { ++destroyed; }, nullptr);
    };
    vorna_mempool* first_pool = nullptr;
    vorna_object_tracker* first_tracker = nullptr;
    {
      vorna::request_scope scope;
      ASSERT_TRUE(scope.ok());
      first_pool = scope.pool();
      first_tracker = scope.tracker();
      forget_one();
      forget_one();
    }
    EXPECT_EQ(destroyed, 2);
    // This thread had no pool before the scope, so it has none again.
    EXPECT_EQ(vorna_context_default_pool(), nullptr);
    EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), outer);
    {
      vorna::request_scope scope;
      ASSERT_TRUE(scope.ok());
      // The same addresses as in the first scope: the pair was emptied and kept, not freed and
      // made anew.
      EXPECT_EQ(scope.pool(), first_pool);
      EXPECT_EQ(scope.tracker(), first_tracker);
      EXPECT_EQ(scope.pool()->current, nullptr);  // no block of the last request
      EXPECT_EQ(vorna_array_count(scope.tracker()->members), 0u);
      EXPECT_TRUE(scope.tracker()->flags & VORNA_OBJECT_MARK);
      EXPECT_EQ(vorna_context_default_pool(), scope.pool());
      forget_one();
    }
    EXPECT_EQ(destroyed, 3);

    vorna_mempool* held_pool = nullptr;
    vorna_object_tracker* held_tracker = nullptr;
    char* block = nullptr;
    {
      vorna::request_scope scope;
      held_pool = scope.pool();
      held_tracker = scope.tracker();
      // With an extra reference at the scope's end, the pair can't be emptied for reuse, because
      // the holder still counts on its contents.
      vorna_object_retain(held_pool);
      vorna_object_retain(held_tracker);
      block = static_cast<char*>(vorna_mempool_alloc(held_pool, 6));
      // Six bytes take in the terminating NUL, so the block can be compared as a C string later.
      std::memcpy(block, "alive", 6);
      forget_one();
    }
    EXPECT_EQ(destroyed, 3);  // the holder's tracker still has it
    {
      vorna::request_scope scope;
      EXPECT_NE(scope.pool(), held_pool);
      EXPECT_NE(scope.tracker(), held_tracker);
    }
    // Checked after another scope has come and gone, which would have overwritten the block if the
    // pool had been reused.
    EXPECT_STREQ(block, "alive");
    // The last reference to the tracker, so the object forgotten in it is destroyed now. The pool
    // it was created in is released after it.
    vorna_object_release(held_tracker);
    EXPECT_EQ(destroyed, 4);
    vorna_object_release(held_pool);

    {
      vorna::request_scope outer;
      {
        vorna::request_scope inner;
        ASSERT_TRUE(inner.ok());
        // The outer scope is still using its pair, so the inner one needs another, and its pool
        // becomes a child of the outer pool.
        EXPECT_NE(inner.pool(), outer.pool());
        EXPECT_EQ(inner.pool()->pool, outer.pool());
        forget_one();
      }
      EXPECT_EQ(destroyed, 5);
      EXPECT_EQ(vorna_context_default_pool(), outer.pool());
      EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), outer.tracker());
    }
    EXPECT_EQ(vorna_context_default_pool(), nullptr);
    // Outside the block, outer is again the thread's tracker; within it the name belonged to the
    // scope.
    EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), outer);
    // Clears the slot, dropping the context's reference to the tracker.
    vorna_context_set_tracker(nullptr, VORNA_CONTEXT_CURRENT);
  }).join();  // the kept pair goes with the thread's context
}

TEST(context, borrowed_scope_puts_the_threads_pair_back) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  vorna_object_tracker* tracker = vorna_object_tracker_create(pool);
  vorna_object_tracker* outer_tracker = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  {
    vorna::borrowed_scope scope(pool, tracker);
    EXPECT_EQ(vorna_context_default_pool(), pool);
    EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), tracker);
    EXPECT_TRUE(tracker->flags & VORNA_OBJECT_MARK);
  }
  // The mark follows the tracker's place in the scope: set while it is current, cleared when the
  // scope hands it back.
  EXPECT_FALSE(tracker->flags & VORNA_OBJECT_MARK);
  EXPECT_EQ(vorna_context_tracker(VORNA_CONTEXT_CURRENT), outer_tracker);
  EXPECT_EQ(vorna_context_default_pool(), nullptr);
  // The scope borrows and leaves no reference behind, so the two releases below are the caller's
  // to make, the tracker before the pool it was created in.
  EXPECT_EQ(pool->reference_count, 1u);
  vorna_object_release(tracker);
  vorna_object_release(pool);
}

TEST(error_text, own_system_and_unknown_codes) {
  // The library's own codes come first, then the system's. A code known to neither is printed as
  // its decimal number, as with the one just after VORNA_ERROR_NO_SUITABLE_DATA.
  struct row {
    uint32_t code;
    const char* text;
  } rows[] = {
      {VORNA_ERROR_VHOST, "Cannot perorfm operation on a virtual host"},
      {VORNA_ERROR_OS, "Operating system related error"},
      {VORNA_ERROR_NO_SUITABLE_DATA, "Host found but no suitable data found"},
      {ENOENT, "No such file or directory"},
      {VORNA_ERROR_NO_SUITABLE_DATA + 1, "Error #536870924"},
      {99999, "Error #99999"},
  };
  for (const row& r : rows) {
    char buffer[256];
    vorna_error_text(r.code, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, r.text) << r.code;
  }
}

TEST(error_text, own_text_only_for_own_codes_and_full_buffers_stay_terminated) {
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(vorna_error_own_text(ENOENT, buffer, sizeof buffer), 0);
  // A refused code leaves the buffer as it was, so a caller can fill it from another source.
  EXPECT_STREQ(buffer, "xxxxxxx");
  EXPECT_EQ(vorna_error_own_text(VORNA_ERROR_TIMEOUT, buffer, sizeof buffer), 1);
  // Eight characters fill the buffer and leave no room for a NUL, so the string is built with an
  // explicit length. vorna_error_text below gives up the eighth character for the terminator.
  EXPECT_EQ(std::string(buffer, 8), "Operatio");  // copied like strncpy
  vorna_error_text(VORNA_ERROR_TIMEOUT, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Operati");
  vorna_error_set(ENOENT);
  char last[64];
  vorna_error_last_text(last, sizeof last);
  EXPECT_STREQ(last, "No such file or directory");
}

// Global because the sink is a plain function and has nowhere else to put the text.
std::string sunk;
void sink(const char* text) { sunk = text; }

TEST(debuglog, long_lines_are_cut_at_1022_characters) {
  vorna_debuglog_set_sink(sink);
  std::string line(2000, 'a');
  vorna_debuglog_printf("%s", line.c_str());
  // Taken out before the check, so later tests do not log into it.
  vorna_debuglog_set_sink(nullptr);
  EXPECT_EQ(sunk.size(), 1022u);
}

}  // namespace
