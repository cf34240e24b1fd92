// The per-thread context: where a thread's new objects and blocks go (a
// current and a shared pool and tracker) and its last error.
#pragma once

#include <cstdint>

#include "runtime/mempool.h"
#include "runtime/object.h"

struct vorna_context : vorna_object {
  vorna_mempool* current_pool;
  vorna_object_tracker* current_tracker;
  vorna_mempool* shared_pool;
  vorna_object_tracker* shared_tracker;
  uint32_t last_error;
  uint32_t saved_errno;
  // The pool and tracker of the thread's last request, emptied and kept for
  // its next one: a request's scope then makes neither.
  vorna_mempool* spare_pool;
  vorna_object_tracker* spare_tracker;
};

enum : int { VORNA_CONTEXT_SHARED = 0, VORNA_CONTEXT_CURRENT = 1 };

int vorna_context_attach();
void vorna_context_detach();
vorna_context* vorna_context_get();
int vorna_context_install(vorna_context* context, int report);
void vorna_context_destroy(vorna_context* context);
vorna_mempool* vorna_context_pool(int index);
vorna_mempool* vorna_context_default_pool();
void vorna_context_set_pool(vorna_mempool* pool, int index);
vorna_object_tracker* vorna_context_tracker(int index);
void vorna_context_set_tracker(vorna_object_tracker* tracker, int index);
void* vorna_context_alloc(uint32_t size);
void* vorna_context_realloc(void* block, uint32_t old_size, uint32_t new_size);
void vorna_context_free(void* block);
vorna_mempool* vorna_context_push_pool(uint32_t flags);
// Push and pop come in pairs: a pop gives back the parent reference that
// its push kept.
void vorna_context_pop_pool();

namespace vorna {

// A request's scope: a pool and a tracker of its own, both emptied (with
// every object the request forgot) when the scope ends. Only for threads
// with a context. A thread's requests take turns with one pool and one
// tracker: nothing but the scope holds them at its end, so the next scope
// finds them as a new pair would be; held by anyone else they simply go
// with that holder's release, as a pair of their own would.
class request_scope {
 public:
  request_scope();
  ~request_scope();
  request_scope(const request_scope&) = delete;
  request_scope& operator=(const request_scope&) = delete;
  bool ok() const { return tracker_ != nullptr; }
  vorna_mempool* pool() const { return pool_; }
  vorna_object_tracker* tracker() const { return tracker_; }

 private:
  void end_pool(vorna_context* context);

  vorna_object_tracker* outer_tracker_ = nullptr;
  vorna_mempool* pool_ = nullptr;
  vorna_object_tracker* tracker_ = nullptr;
};

// Runs with a pool and tracker that someone else owns (an HTTP/2 stream's),
// then puts the thread's own pair back.
class borrowed_scope {
 public:
  borrowed_scope(vorna_mempool* pool, vorna_object_tracker* tracker);
  ~borrowed_scope();
  borrowed_scope(const borrowed_scope&) = delete;
  borrowed_scope& operator=(const borrowed_scope&) = delete;

 private:
  vorna_mempool* saved_pool_ = nullptr;
  vorna_object_tracker* saved_tracker_ = nullptr;
  vorna_object_tracker* tracker_ = nullptr;
};

}  // namespace vorna
