// Every test runs on a thread set up like the server process's main thread:
// an attached context with a shared and a current tracker, allocations on
// the heap.
#include <gtest/gtest.h>

#include "runtime/context.h"

namespace {

class thread_environment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(vorna_context_attach(), 1);
    vorna_object_tracker* shared = vorna_object_tracker_new();
    vorna_context_set_tracker(shared, VORNA_CONTEXT_SHARED);
    vorna_object_release(shared);
    vorna_object_tracker* current = vorna_object_tracker_new();
    vorna_context_set_tracker(current, VORNA_CONTEXT_CURRENT);
    vorna_object_release(current);
  }
  void TearDown() override { vorna_context_detach(); }
};

const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new thread_environment);

}  // namespace
