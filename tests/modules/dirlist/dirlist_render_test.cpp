#include "modules/dirlist/dirlist_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/trans.h"
#include "modules/module_site.h"
#include "modules/ssi/ssi.h"
#include "runtime/context.h"
#include "runtime/mempool.h"

namespace {

// Bytes of the chunks the pool has cut.
uint64_t chunk_bytes(const vorna_mempool* pool) {
  uint64_t total = 0;
  for (const vorna_mempool_chunk* chunk = pool ? pool->current : nullptr; chunk; chunk = chunk->previous)
    total += uint64_t(chunk->end - reinterpret_cast<const uint8_t*>(chunk));
  return total;
}

int ignore_head(vorna_trans*, int) { return 1; }
int ignore_body(vorna_trans*, const void*, uint64_t) { return 1; }
int ignore_finish(vorna_trans*, int) { return 1; }

class dirlist_render : public vorna_test::module_site {
 protected:
  void SetUp() override {
    build(vorna_ssi_install);
    ASSERT_EQ(vorna_ssi_init(host_), 1);
  }

  // What the request's pool holds after a listing of that many entries.
  uint64_t pool_after_listing(size_t count) {
    vorna::request_scope scope;
    EXPECT_TRUE(scope.ok());
    auto trans = vorna::ref<vorna_trans>::adopt(
        vorna_trans_create_internal(vorna_context_default_pool(), 0, "GET", "/docs/", nullptr, 0, host_, nullptr));
    vorna_trans_set_output_hooks(trans.get(), ignore_head, ignore_body, ignore_finish);
    std::vector<vorna_dirlist_entry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back({"file" + std::to_string(i) + ".txt", "text/plain", {}});
    vorna_dirlist_render(trans.get(), entries, "", vorna_dirlist_builtin_header, vorna_dirlist_builtin_line,
                         vorna_dirlist_builtin_footer);
    EXPECT_EQ(trans->status, 200);
    return chunk_bytes(vorna_context_default_pool());
  }
};

// What one entry needs goes when the entry is done: a listing of a large
// folder holds no more of the request's pool than one of a small folder.
TEST_F(dirlist_render, entries_hold_nothing_of_the_request_after_they_are_done) {
  uint64_t small = pool_after_listing(20);
  uint64_t large = pool_after_listing(2000);
  EXPECT_LE(large, small + VORNA_MEMPOOL_DEFAULT_CHUNK) << small;
}

}  // namespace
