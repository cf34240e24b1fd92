/*
 * Checks loading a shared library, looking up its symbols, the error texts and the loader lock,
 * using a library whose path comes in as a macro. The loader calls write their failure text into a
 * buffer supplied by the caller, so the tests fill buffers with known text first and then look at
 * what is left in them.
 */
#include "runtime/dynlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const library_path = VORNA_LOADABLE_LIBRARY;

TEST(dynlib, symbols_of_a_loaded_library_are_reachable) {
  void* handle = nullptr;
  char error[256] = "untouched";
  ASSERT_EQ(vorna_dl_open(&handle, library_path, error, sizeof error), 1) << error;
  ASSERT_NE(handle, nullptr);

  // Functions and data both come back as an untyped address, so the caller has to know the real
  // type and cast to it.
  auto* answer = reinterpret_cast<int (*)(int)>(vorna_dl_symbol(handle, "loadable_answer", error, sizeof error));
  ASSERT_NE(answer, nullptr) << error;
  EXPECT_EQ(answer(3), 7);
  auto* name = static_cast<const char*>(vorna_dl_symbol(handle, "loadable_name", error, sizeof error));
  ASSERT_NE(name, nullptr) << error;
  EXPECT_STREQ(name, "loadable");

  EXPECT_EQ(vorna_dl_symbol(handle, "no_such_symbol", error, sizeof error), nullptr);
  EXPECT_NE(std::strstr(error, "no_such_symbol"), nullptr) << error;
  // A failed look-up's text must not linger for the next, successful one.
  error[0] = '\0';
  EXPECT_NE(vorna_dl_symbol(handle, "loadable_answer", error, sizeof error), nullptr);
  EXPECT_STREQ(error, "");
  vorna_dl_close(handle);
}

TEST(dynlib, failed_load_reports_the_loader_text_cut_to_the_buffer) {
  const std::string missing = "/nonexistent/libmissing.so";
  // The handle starts as its own address, which is not null, so the null seen after the failed
  // open must have been stored by it.
  void* handle = &handle;
  char full[512];
  ASSERT_EQ(vorna_dl_open(&handle, missing.c_str(), full, sizeof full), 0);
  EXPECT_EQ(handle, nullptr);
  const std::string text = full;
  ASSERT_NE(text.find(missing), std::string::npos) << text;
  // A text this long is sure to be cut by the 8-byte buffer below.
  ASSERT_GT(text.size(), 8u);

  struct cut {
    size_t size;
    std::string expected;
  };
  // A buffer of n bytes holds n - 1 characters and the terminator: 8 keeps 7, 1 keeps none.
  const std::vector<cut> cuts = {{8, text.substr(0, 7)}, {2, text.substr(0, 1)}, {1, ""}, {sizeof full, text}};
  for (const auto& [size, expected] : cuts) {
    // The extra byte after the stated size keeps its X unless the call writes too far.
    std::vector<char> buffer(size + 1, 'X');
    EXPECT_EQ(vorna_dl_open(&handle, missing.c_str(), buffer.data(), size), 0);
    EXPECT_EQ(std::string(buffer.data()), expected) << "size " << size;
    EXPECT_EQ(buffer[size], 'X') << "wrote past a buffer of " << size;
  }
  // Nothing to write into: the failure is still reported.
  EXPECT_EQ(vorna_dl_open(&handle, missing.c_str(), nullptr, 0), 0);
  char untouched[4] = "abc";
  EXPECT_EQ(vorna_dl_open(&handle, missing.c_str(), untouched, 0), 0);
  EXPECT_STREQ(untouched, "abc");
}

TEST(dynlib, copy_error_without_a_pending_error_gives_an_empty_text) {
  char error[64] = "stale";
  vorna_dl_copy_error(error, sizeof error);
  EXPECT_STREQ(error, "");
  vorna_dl_copy_error(nullptr, 16);
}

// The lock is recursive for its holder and keeps other threads out of the
// loader until it is released.
TEST(dynlib, lock_serialises_loader_use_across_threads) {
  char error[128] = "";
  ASSERT_EQ(vorna_dl_lock(error, sizeof error), 1);
  void* handle = nullptr;
  // This thread already holds the lock, so the open returns only because the lock is recursive.
  ASSERT_EQ(vorna_dl_open(&handle, library_path, error, sizeof error), 1) << error;

  std::atomic<bool> other_done{false};
  std::thread other([&] {
    char other_error[128];
    void* other_handle = nullptr;
    vorna_dl_open(&other_handle, library_path, other_error, sizeof other_error);
    // Set after the open returns, so it stays false while that thread waits for the lock.
    other_done = true;
    vorna_dl_close(other_handle);
  });
  // Bounded look: the other thread must still be held back by the lock.
  for (int i = 0; i < 20 && !other_done; ++i) std::this_thread::yield();
  EXPECT_FALSE(other_done);
  // The release has to come before the join, or both threads would wait for each other.
  vorna_dl_unlock();
  other.join();
  EXPECT_TRUE(other_done);
  vorna_dl_close(handle);
}

}  // namespace
