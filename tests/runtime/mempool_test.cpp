/*
 * Checks how a memory pool sizes its chunks, hands out blocks from them and gives them back,
 * mostly by reading the pool's own fields. A pool serves blocks from its current chunk and links a
 * new chunk in front, through previous, when a request does not fit. The expected numbers follow
 * from two roundings: the requested chunk size is adjusted when the pool is created, and each
 * block size is rounded up when it is taken. Pools created without a parent stand alone, while a
 * child pool has to be released before its parent.
 */
#include "runtime/mempool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"

namespace {

// Bytes still unused in the current chunk; it reads through current, so the tests call it only
// after an allocation.
uint64_t spare(const vorna_mempool* pool) { return uint64_t(pool->current->end - pool->current->next_free); }
// The whole payload of the current chunk, used or not: it starts right behind the chunk header, so
// the result does not change as blocks are taken.
uint64_t data_size(const vorna_mempool* pool) {
  return uint64_t(pool->current->end - reinterpret_cast<uint8_t*>(pool->current + 1));
}

TEST(mempool, chunk_size_from_the_request) {
  // The larger rows fit the rule of request less 16, cut down to a multiple of 8: 100 gives 84 and
  // then 80, 24 gives 8. Zero gives the same size as 16360, and 10, which is below 16, still gives
  // 40.
  struct row {
    uint64_t requested, chunk_size;
  } rows[] = {{0, 16344}, {16360, 16344}, {10, 40}, {24, 8}, {100, 80}};
  for (const row& r : rows) {
    vorna_mempool* pool = vorna_mempool_create(nullptr, r.requested, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->chunk_size, r.chunk_size) << r.requested;
    vorna_object_release(pool);
  }
}

TEST(mempool, allocation_rounds_above_each_request) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  // The error is cleared first to show that a request for zero bytes returns null without
  // reporting an error.
  vorna_error_set(0);
  EXPECT_EQ(vorna_mempool_alloc(pool, 0), nullptr);
  EXPECT_EQ(vorna_error_get(), 0u);
  auto* a = static_cast<uint8_t*>(vorna_mempool_alloc(pool, 8));
  auto* b = static_cast<uint8_t*>(vorna_mempool_alloc(pool, 1));
  EXPECT_EQ(b - a, 16);  // 8 bytes take 16
  // The two blocks took 16 and 8 bytes, 24 together.
  EXPECT_EQ(spare(pool), 16344u - 24);
  vorna_object_release(pool);
}

TEST(mempool, exact_fit_starts_a_new_chunk) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  vorna_mempool_alloc(pool, 1);
  vorna_mempool_chunk* first = pool->current;
  // The first request of 1 byte took 8, so 16344 - 8 are left. Asking for 16328 then rounds to
  // 16336, exactly that rest.
  uint64_t rest = spare(pool);  // 16336
  // A request that rounds to exactly the rest does not fit: the test is strict.
  vorna_mempool_alloc(pool, rest - 8);
  EXPECT_NE(pool->current, first);
  EXPECT_EQ(pool->current->previous, first);
  vorna_object_release(pool);
}

TEST(mempool, large_request_gets_a_multiple_of_the_chunk_size) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  vorna_mempool_alloc(pool, 20000);
  // 20000 bytes exceed one chunk of 16344, so the new chunk holds two of them, 2 * 16344 = 32688.
  EXPECT_EQ(data_size(pool), 32688u);
  vorna_object_release(pool);
}

TEST(mempool, realloc_copies_and_heap_reallocates) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  auto* block = static_cast<char*>(vorna_mempool_alloc(pool, 6));
  std::memcpy(block, "hello", 6);
  auto* grown = static_cast<char*>(vorna_mempool_realloc(pool, block, 6, 100));
  EXPECT_NE(grown, block);
  EXPECT_STREQ(grown, "hello");
  // Only the first three bytes are compared, since the shrunk block is promised no more and has no
  // end mark inside them.
  auto* shrunk = static_cast<char*>(vorna_mempool_realloc(pool, grown, 100, 3));
  EXPECT_EQ(std::string(shrunk, 3), "hel");
  vorna_object_release(pool);

  // With a null pool the same calls work on the heap, and such a block must be given back with
  // vorna_mempool_free, as no pool release covers it.
  auto* heap = static_cast<char*>(vorna_mempool_realloc(nullptr, nullptr, 0, 8));
  std::memcpy(heap, "abc", 4);
  heap = static_cast<char*>(vorna_mempool_realloc(nullptr, heap, 8, 4096));
  EXPECT_STREQ(heap, "abc");
  vorna_mempool_free(nullptr, heap);
}

TEST(mempool, child_pool_takes_its_chunks_from_the_parent) {
  vorna_mempool* parent = vorna_mempool_create(nullptr, 0, 0);
  vorna_mempool* child = vorna_mempool_create(parent, 64, 0);
  vorna_mempool_alloc(child, 10);
  // Read after the child's allocation, because that is what makes the parent hand out the block in
  // which the child's chunk lies.
  vorna_mempool_chunk* parent_chunk = parent->current;
  auto* child_chunk = reinterpret_cast<uint8_t*>(child->current);
  EXPECT_GE(child_chunk, reinterpret_cast<uint8_t*>(parent_chunk + 1));
  EXPECT_LT(child_chunk, parent_chunk->end);
  vorna_object_release(child);
  vorna_object_release(parent);
}

TEST(mempool, locked_pool_serves_several_threads) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 128, VORNA_OBJECT_LOCKED);
  EXPECT_TRUE(pool->flags & VORNA_OBJECT_LOCKED);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([pool] {
      // Each thread writes the full 24 bytes it was given, so blocks shared by mistake would be
      // written from two threads at once.
      for (int i = 0; i < 500; ++i) std::memset(vorna_mempool_alloc(pool, 24), 0xab, 24);
    });
  for (auto& thread : threads) thread.join();
  vorna_object_release(pool);
}

// The sink is a plain function pointer without an argument for state, so the captured text has to
// live outside the test.
std::string dumped;
void capture(const char* text) { dumped += text; }

TEST(mempool, dump_lists_chunks_newest_first) {
  vorna_debuglog_set_sink(capture);
  dumped.clear();
  vorna_mempool_dump(nullptr);
  EXPECT_EQ(dumped, "NULL pool\n");
  // A request of 10 gives chunks of 40. The 8 bytes take 16 and leave 24; the 30 bytes take 32, do
  // not fit there, and leave 8 in a second chunk.
  vorna_mempool* pool = vorna_mempool_create(nullptr, 10, 0);
  vorna_mempool_alloc(pool, 8);
  vorna_mempool_alloc(pool, 30);
  dumped.clear();
  vorna_mempool_dump(pool);
  vorna_debuglog_set_sink(nullptr);
  EXPECT_NE(dumped.find("spare=[8] max=[40]"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("spare=[24] max=[40]"), std::string::npos) << dumped;
  EXPECT_LT(dumped.find("spare=[8]"), dumped.find("spare=[24]"));
  vorna_object_release(pool);
}

// A thread reuses the chunks of the pools it let go, at their own sizes,
// and each pool still gets a chunk no other live pool holds.
TEST(mempool, released_chunks_serve_the_next_pools_of_the_thread) {
  // A thread of its own starts with no chunks kept from earlier tests, so the chunk found again
  // can only come from the first pool.
  std::thread([] {
    vorna_mempool* first = vorna_mempool_create(nullptr, 0, 0);
    std::memset(vorna_mempool_alloc(first, 100), 0x5a, 100);
    vorna_mempool_alloc(first, 32768);  // a chunk of three standard sizes
    uint64_t big = data_size(first);
    vorna_mempool_chunk* standard = first->current->previous;
    vorna_object_release(first);

    vorna_mempool* second = vorna_mempool_create(nullptr, 0, 0);
    vorna_mempool* third = vorna_mempool_create(nullptr, 0, 0);
    auto* block = static_cast<char*>(vorna_mempool_alloc(second, 100));
    EXPECT_EQ(second->current, standard);
    // The reused chunk starts empty again: only the 104 bytes that a request of 100 takes are
    // gone.
    EXPECT_EQ(spare(second), 16344u - 104);
    vorna_mempool_alloc(third, 10);
    EXPECT_NE(third->current, second->current);
    std::memset(block, 0x33, 100);
    vorna_mempool_alloc(second, 32768);
    EXPECT_EQ(data_size(second), big);
    vorna_object_release(third);
    vorna_object_release(second);
    // The thread's end gives every kept chunk back (the leak checker sees it).
  }).join();
}

}  // namespace
