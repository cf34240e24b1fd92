#include "runtime/context.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include "runtime/error.h"

namespace {

pthread_key_t context_key;
pthread_once_t context_key_once = PTHREAD_ONCE_INIT;
// Mirrors the key's value so the hot path needs no pthread_getspecific.
thread_local vorna_context* thread_context = nullptr;

void release_if(vorna_object* object) {
  if (object) vorna_object_release(object);
}

void destroy_context_fields(vorna_object* object) {
  auto* context = static_cast<vorna_context*>(object);
  // Trackers go before the pools their members live in.
  release_if(std::exchange(context->current_tracker, nullptr));
  release_if(std::exchange(context->spare_tracker, nullptr));
  release_if(std::exchange(context->current_pool, nullptr));
  release_if(std::exchange(context->spare_pool, nullptr));
  release_if(std::exchange(context->shared_tracker, nullptr));
  release_if(std::exchange(context->shared_pool, nullptr));
}

uint32_t visit_context_fields(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* context = static_cast<vorna_context*>(object);
  vorna_object* fields[] = {context->current_tracker, context->current_pool, context->shared_tracker,
                            context->shared_pool,     context->spare_tracker, context->spare_pool};
  for (vorna_object* field : fields)
    if (!vorna_object_visit(field, visitor, argument)) return 0;
  return 1;
}

void key_destructor(void* value) {
  thread_context = nullptr;
  vorna_context_destroy(static_cast<vorna_context*>(value));
}

void create_key() { pthread_key_create(&context_key, key_destructor); }

// Whether the caller's reference is the only one: then no other thread can
// take another meanwhile.
bool only_holder(vorna_object* object) {
  return std::atomic_ref<uint32_t>(object->reference_count).load(std::memory_order_acquire) == 1;
}

template <class T>
void replace_retained(T*& field, T* value) {
  if (value) vorna_object_retain(value);
  T* previous = std::exchange(field, value);
  if (previous) vorna_object_release(previous);
}

}  // namespace

int vorna_context_install(vorna_context* context, int report) {
  pthread_once(&context_key_once, create_key);
  if (pthread_setspecific(context_key, context) != 0) {
    if (report) vorna_error_set(VORNA_ERROR_OS);
    return 0;
  }
  thread_context = context;
  return 1;
}

int vorna_context_attach() {
  pthread_once(&context_key_once, create_key);
  if (thread_context) return 1;
  auto* context = vorna_object_create_as<vorna_context>(nullptr, 0);
  if (!context) return 0;
  context->current_pool = nullptr;
  context->current_tracker = nullptr;
  context->shared_pool = nullptr;
  context->shared_tracker = nullptr;
  context->last_error = 0;
  context->saved_errno = 0;
  context->spare_pool = nullptr;
  context->spare_tracker = nullptr;
  vorna_object_set_destructor(context, destroy_context_fields, visit_context_fields);
  if (!vorna_context_install(context, 1)) {
    vorna_object_release(context);
    return 0;
  }
  return 1;
}

void vorna_context_destroy(vorna_context* context) {
  if (context) vorna_object_release(context);
}

void vorna_context_detach() {
  vorna_context* context = thread_context;
  if (!context) return;
  pthread_once(&context_key_once, create_key);
  pthread_setspecific(context_key, nullptr);
  // Errors recorded while the context's own fields go down land in it; keep
  // the thread's mirror until the release is over.
  vorna_context_destroy(context);
  thread_context = nullptr;
}

vorna_context* vorna_context_get() { return thread_context; }

vorna_mempool* vorna_context_pool(int index) {
  vorna_context* context = thread_context;
  if (!context) return nullptr;
  return index == VORNA_CONTEXT_SHARED ? context->shared_pool : context->current_pool;
}

vorna_mempool* vorna_context_default_pool() { return vorna_context_pool(VORNA_CONTEXT_CURRENT); }

void vorna_context_set_pool(vorna_mempool* pool, int index) {
  vorna_context* context = thread_context;
  if (!context) return;
  replace_retained(index == VORNA_CONTEXT_SHARED ? context->shared_pool : context->current_pool, pool);
}

vorna_object_tracker* vorna_context_tracker(int index) {
  vorna_context* context = thread_context;
  if (!context) return nullptr;
  return index == VORNA_CONTEXT_SHARED ? context->shared_tracker : context->current_tracker;
}

void vorna_context_set_tracker(vorna_object_tracker* tracker, int index) {
  vorna_context* context = thread_context;
  if (!context) return;
  replace_retained(index == VORNA_CONTEXT_SHARED ? context->shared_tracker : context->current_tracker, tracker);
}

void* vorna_context_alloc(uint32_t size) { return vorna_mempool_alloc(vorna_context_default_pool(), size); }

void* vorna_context_realloc(void* block, uint32_t old_size, uint32_t new_size) {
  return vorna_mempool_realloc(vorna_context_default_pool(), block, old_size, new_size);
}

void vorna_context_free(void* block) { vorna_mempool_free(vorna_context_default_pool(), block); }

// A pushed pool's blocks live in its parent, so the parent must outlive it:
// the context keeps its reference to the parent while the child is current
// and gives it back at the matching pop.
vorna_mempool* vorna_context_push_pool(uint32_t flags) {
  vorna_mempool* parent = vorna_context_default_pool();
  vorna_mempool* pool = vorna_mempool_create(parent, 0, flags);
  if (!pool) return nullptr;
  if (parent) vorna_object_retain(parent);
  vorna_context_set_pool(pool, VORNA_CONTEXT_CURRENT);
  vorna_object_release(pool);
  return pool;
}

void vorna_context_pop_pool() {
  vorna_mempool* pool = vorna_context_default_pool();
  if (!pool) return;
  vorna_mempool* parent = pool->pool;
  vorna_context_set_pool(parent, VORNA_CONTEXT_CURRENT);
  if (parent) vorna_object_release(parent);
}

namespace vorna {

request_scope::request_scope() {
  outer_tracker_ = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  if (outer_tracker_) vorna_object_retain(outer_tracker_);
  vorna_context* context = vorna_context_get();
  if (!context) return;
  // A spare pool is a heap object with no parent: it stands in for a pushed
  // pool only where the thread has no pool of its own.
  if (!context->current_pool && context->spare_pool) {
    pool_ = std::exchange(context->spare_pool, nullptr);
    vorna_context_set_pool(pool_, VORNA_CONTEXT_CURRENT);
    vorna_object_release(pool_);
  } else {
    pool_ = vorna_context_push_pool(0);
    if (!pool_) return;
  }
  // The tracker lives on the heap, not in the pool, so that it can outlast
  // the pool's blocks.
  tracker_ = std::exchange(context->spare_tracker, nullptr);
  if (!tracker_) tracker_ = vorna_object_tracker_create_scoped(nullptr);
  if (!tracker_) return;
  vorna_context_set_tracker(tracker_, VORNA_CONTEXT_CURRENT);
  vorna_object_set_mark(tracker_, 1);
}

request_scope::~request_scope() {
  vorna_context* context = vorna_context_get();
  if (tracker_) {
    vorna_object_set_mark(tracker_, 0);
    vorna_context_set_tracker(outer_tracker_, VORNA_CONTEXT_CURRENT);
    vorna_object_tracker_check(tracker_);
    if (context && !context->spare_tracker && only_holder(tracker_)) {
      vorna_object_tracker_clear(tracker_);
      context->spare_tracker = tracker_;
    } else {
      vorna_object_release(tracker_);
    }
  }
  if (pool_) end_pool(context);
  if (outer_tracker_) vorna_object_release(outer_tracker_);
}

void request_scope::end_pool(vorna_context* context) {
  if (!context || pool_->pool || context->spare_pool) {
    vorna_context_pop_pool();
    return;
  }
  vorna_object_retain(pool_);
  vorna_context_pop_pool();
  if (!only_holder(pool_)) {
    vorna_object_release(pool_);
    return;
  }
  vorna_mempool_clear(pool_);
  // Kept, the pool outlives the request and perhaps the tracker it was made
  // under, which would otherwise release it at its own end.
  vorna_object_leave_tracker(pool_);
  context->spare_pool = pool_;
}

borrowed_scope::borrowed_scope(vorna_mempool* pool, vorna_object_tracker* tracker) : tracker_(tracker) {
  saved_pool_ = vorna_context_pool(VORNA_CONTEXT_CURRENT);
  saved_tracker_ = vorna_context_tracker(VORNA_CONTEXT_CURRENT);
  if (saved_pool_) vorna_object_retain(saved_pool_);
  if (saved_tracker_) vorna_object_retain(saved_tracker_);
  vorna_context_set_pool(pool, VORNA_CONTEXT_CURRENT);
  vorna_context_set_tracker(tracker, VORNA_CONTEXT_CURRENT);
  vorna_object_set_mark(tracker, 1);
}

borrowed_scope::~borrowed_scope() {
  vorna_object_set_mark(tracker_, 0);
  vorna_context_set_pool(saved_pool_, VORNA_CONTEXT_CURRENT);
  vorna_context_set_tracker(saved_tracker_, VORNA_CONTEXT_CURRENT);
  if (saved_pool_) vorna_object_release(saved_pool_);
  if (saved_tracker_) vorna_object_release(saved_tracker_);
}

}  // namespace vorna
