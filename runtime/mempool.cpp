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

void release_chunks(vorna_object* object) {
  auto* pool = static_cast<vorna_mempool*>(object);
  for (vorna_mempool_chunk* chunk = pool->current; chunk;) {
    vorna_mempool_chunk* previous = chunk->previous;
    vorna_mempool_free(pool->pool, chunk);
    chunk = previous;
  }
  pool->current = nullptr;
}

void* cut_block(vorna_mempool* pool, uint64_t rounded) {
  vorna_mempool_chunk* chunk = pool->current;
  if (chunk && chunk->next_free + rounded < chunk->end) {
    void* block = chunk->next_free;
    chunk->next_free += rounded;
    return block;
  }
  uint64_t data_size = (rounded / pool->chunk_size + 1) * pool->chunk_size;
  auto* fresh = static_cast<vorna_mempool_chunk*>(vorna_mempool_alloc(pool->pool, chunk_header_size + data_size));
  if (!fresh) return nullptr;
  auto* data = reinterpret_cast<uint8_t*>(fresh + 1);
  fresh->end = data + data_size;
  fresh->previous = chunk;
  fresh->next_free = data + rounded;
  pool->current = fresh;
  return data;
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
  vorna::object_lock lock(pool);
  if (!lock.locked()) return nullptr;
  assert(pool->chunk_size && "mp->chunk_size");
  if (!pool->chunk_size) std::abort();
  return cut_block(pool, rounded_request(size));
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
