// Bump-allocating memory pools: blocks are cut from chunks and nothing is
// given back before the pool itself goes.
#pragma once

#include <cstdint>

#include "runtime/object.h"

// Header of one chunk; the data area follows it.
struct vorna_mempool_chunk {
  uint8_t* next_free;
  uint8_t* end;
  vorna_mempool_chunk* previous;
};

struct vorna_mempool : vorna_object {
  vorna_mempool_chunk* current;
  uint64_t chunk_size;
};

constexpr uint64_t VORNA_MEMPOOL_DEFAULT_CHUNK = 16360;

vorna_mempool* vorna_mempool_create(vorna_mempool* parent, uint64_t chunk_size, uint32_t flags);
void* vorna_mempool_alloc(vorna_mempool* pool, uint64_t size);
// Gives every chunk back at once, as the pool's release does, and keeps
// the pool for new blocks: what was cut from it before is gone.
void vorna_mempool_clear(vorna_mempool* pool);
void vorna_mempool_free(vorna_mempool* pool, void* block);
void* vorna_mempool_realloc(vorna_mempool* pool, void* block, uint64_t old_size, uint64_t new_size);
void vorna_mempool_dump(vorna_mempool* pool);
