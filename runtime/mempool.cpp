#include "runtime/mempool.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/error.h"

namespace {

constexpr uint64_t chunk_header_size = sizeof(vorna_mempool_chunk);
static_assert(chunk_header_size == 24);

uint64_t rounded_request(uint64_t n) { return (n / 8 + 1) * 8; }

// Data size of the chunks of a pool made with the default chunk size.
constexpr uint64_t standard_chunk_data = ((VORNA_MEMPOOL_DEFAULT_CHUNK - chunk_header_size) / 8 + 1) * 8;
// Chunks up to this data size are kept for reuse: a request's pool and the
// larger blocks a request cuts from it (a file buffer of 32 KiB takes a
// chunk of three standard sizes).
constexpr uint64_t largest_kept_chunk = 4 * standard_chunk_data;

// A thread's few spare chunks from the process heap. Every request makes a
// pool and lets it go; its chunks stay here for the thread's next request
// instead of going back to malloc. Trivially destructible, so it can be used
// until the thread is gone; the closer empties it at thread exit and from
// then on chunks go straight back to the heap.
struct chunk_shelf {
  static constexpr uint32_t room = 4;
  vorna_mempool_chunk* chunks[room];
  uint32_t count;
  bool closed;
};
thread_local chunk_shelf shelf;

struct shelf_closer {
  bool armed = false;
  ~shelf_closer() {
    shelf.closed = true;
    while (shelf.count > 0) std::free(shelf.chunks[--shelf.count]);
  }
};
thread_local shelf_closer closer;

uint64_t data_size_of(const vorna_mempool_chunk* chunk) {
  return uint64_t(chunk->end - reinterpret_cast<const uint8_t*>(chunk + 1));
}

void give_back_chunk(vorna_mempool* pool, vorna_mempool_chunk* chunk) {
  uint64_t size = data_size_of(chunk);
  // Chunks of other sizes (pools made with a chunk size of their own) would
  // only take the places of those that requests ask for again.
  if (!pool->pool && size % standard_chunk_data == 0 && size <= largest_kept_chunk && !shelf.closed) {
    if (shelf.count < chunk_shelf::room) {
      closer.armed = true;  // the first use in a thread registers the closer
      shelf.chunks[shelf.count++] = chunk;
      return;
    }
  }
  vorna_mempool_free(pool->pool, chunk);
}

// A kept chunk of the size asked for, or a new one: a pool's chunks are the
// sizes its own requests make, kept or not.
vorna_mempool_chunk* take_chunk(vorna_mempool* pool, uint64_t data_size) {
  if (!pool->pool) {
    for (uint32_t i = shelf.count; i-- > 0;) {
      vorna_mempool_chunk* chunk = shelf.chunks[i];
      if (data_size_of(chunk) != data_size) continue;
      shelf.chunks[i] = shelf.chunks[--shelf.count];
      return chunk;
    }
  }
  auto* chunk = static_cast<vorna_mempool_chunk*>(vorna_mempool_alloc(pool->pool, chunk_header_size + data_size));
  if (chunk) chunk->end = reinterpret_cast<uint8_t*>(chunk + 1) + data_size;
  return chunk;
}

void release_chunks(vorna_object* object) { vorna_mempool_clear(static_cast<vorna_mempool*>(object)); }

void give_back_all(vorna_mempool* pool) {
  for (vorna_mempool_chunk* chunk = pool->current; chunk;) {
    vorna_mempool_chunk* previous = chunk->previous;
    give_back_chunk(pool, chunk);
    chunk = previous;
  }
  pool->current = nullptr;
}

// Kept out of line: the blocks that fit the current chunk, nearly all of
// them, then cost no more than the bump in cut_block.
[[gnu::noinline]] void* cut_from_fresh_chunk(vorna_mempool* pool, uint64_t rounded) {
  assert(pool->chunk_size && "mp->chunk_size");
  if (!pool->chunk_size) std::abort();
  uint64_t data_size = (rounded / pool->chunk_size + 1) * pool->chunk_size;
  vorna_mempool_chunk* fresh = take_chunk(pool, data_size);
  if (!fresh) return nullptr;
  auto* data = reinterpret_cast<uint8_t*>(fresh + 1);
  fresh->previous = pool->current;
  fresh->next_free = data + rounded;
  pool->current = fresh;
  return data;
}

inline void* cut_block(vorna_mempool* pool, uint64_t rounded) {
  vorna_mempool_chunk* chunk = pool->current;
  if (chunk && chunk->next_free + rounded < chunk->end) {
    void* block = chunk->next_free;
    chunk->next_free += rounded;
    return block;
  }
  return cut_from_fresh_chunk(pool, rounded);
}

// Out of line, so that the unlocked case needs no frame for the guard.
[[gnu::noinline]] void* cut_locked(vorna_mempool* pool, uint64_t rounded) {
  vorna::object_lock lock(pool);
  if (!lock.locked()) return nullptr;
  return cut_block(pool, rounded);
}

}  // namespace

vorna_mempool* vorna_mempool_create(vorna_mempool* parent, uint64_t chunk_size, uint32_t flags) {
  auto* pool = vorna_object_create_as<vorna_mempool>(parent, flags & VORNA_OBJECT_LOCKED);
  if (!pool) return nullptr;
  uint64_t size = chunk_size ? chunk_size : VORNA_MEMPOOL_DEFAULT_CHUNK;
  if (size < chunk_header_size) size += 48;
  pool->chunk_size = ((size - chunk_header_size) / 8 + 1) * 8;
  pool->current = nullptr;
  if (!vorna_object_set_destructor(pool, release_chunks, nullptr)) {
    vorna_object_release(pool);
    return nullptr;
  }
  return pool;
}

void* vorna_mempool_alloc(vorna_mempool* pool, uint64_t size) {
  if (!pool) {
    void* block = std::malloc(size ? size : 1);
    if (!block) vorna_error_set(ENOMEM);
    return block;
  }
  if (size == 0) return nullptr;
  // A request's pool is its thread's alone and carries no mutex: every
  // object a request makes comes through here, so that case takes no lock
  // object at all.
  if (!vorna::object_has_mutex(pool)) return cut_block(pool, rounded_request(size));
  return cut_locked(pool, rounded_request(size));
}

void vorna_mempool_clear(vorna_mempool* pool) {
  if (!pool) return;
  vorna::object_lock lock(pool);
  give_back_all(pool);
}

void vorna_mempool_free(vorna_mempool* pool, void* block) {
  if (!pool && block) std::free(block);
}

void* vorna_mempool_realloc(vorna_mempool* pool, void* block, uint64_t old_size, uint64_t new_size) {
  if (!pool) {
    void* grown = std::realloc(block, new_size ? new_size : 1);
    if (!grown) vorna_error_set(ENOMEM);
    return grown;
  }
  void* grown = vorna_mempool_alloc(pool, new_size);
  if (grown && block) std::memcpy(grown, block, old_size < new_size ? old_size : new_size);
  return grown;
}

void vorna_mempool_dump(vorna_mempool* pool) {
  if (!pool) {
    vorna_debuglog_printf("NULL pool\n");
    return;
  }
  for (vorna_mempool_chunk* chunk = pool->current; chunk; chunk = chunk->previous) {
    auto* data = reinterpret_cast<uint8_t*>(chunk + 1);
    vorna_debuglog_printf("chunk [%p]: spare=[%d] max=[%d]\n", static_cast<void*>(chunk),
                          int(chunk->end - chunk->next_free), int(chunk->end - data));
  }
}
