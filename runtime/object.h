// Reference-counted runtime objects: the common header every runtime value
// starts with, trackers that collect a scope's leftovers, attributes kept in
// slots described by a schema, and visits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <utility>

struct vorna_mempool;
struct vorna_object_tracker;
struct vorna_attribute_room;
struct vorna_recarray;
struct vorna_object;
struct vorna_visitor;

enum : uint32_t {
  VORNA_OBJECT_LOCKED = 1,
  VORNA_OBJECT_UNTRACKED = 4,
  VORNA_OBJECT_MARK = 8,
  // The schema was lent (vorna_object_lend_attribute_schema), not retained.
  VORNA_OBJECT_LENT_SCHEMA = 16,
};

using vorna_destroy_fn = void (*)(vorna_object* object);
using vorna_visit_fn = uint32_t (*)(vorna_object* object, vorna_visitor* visitor, void* argument);
// Destroy routine of an attribute slot: gets the stored value and its owner.
using vorna_slot_destroy_fn = void (*)(uint64_t value, vorna_object* owner);

// A visit hands every reached object to the callback; the rest of a record
// that embeds this one belongs to whoever started the visit.
struct vorna_visitor {
  vorna_visit_fn callback;
};

// The recursive lock of a VORNA_OBJECT_LOCKED object: a three-state futex
// word (0 free, 1 held, 2 held with waiters), the holding thread and how
// deep it nests. An uncontended take and give back are one atomic operation
// each, without the platform mutex's calls and kind checks: a connection's
// lock is taken several times per request.
struct vorna_object_mutex {
  uint32_t state;
  uint32_t depth;    // read and written only by the holder
  uintptr_t holder;  // 0 while free
};

// Header of every runtime object. A type derives from it and its payload
// follows the header in the same pool block.
struct vorna_object {
  uint32_t payload_size;
  vorna_object_mutex mutex;  // used only by VORNA_OBJECT_LOCKED objects
  uint32_t reference_count;
  // Where the object stands in the member array of `tracker`, so that
  // joining and leaving it cost no search; sits in what was padding.
  uint32_t tracker_slot;
  vorna_mempool* pool;  // null: the process heap
  vorna_object_tracker* tracker;
  uint32_t flags;
  vorna_destroy_fn destroy;
  vorna_visit_fn visit;
  vorna_recarray* attributes;
  struct vorna_attribute_schema* schema;
};

// The three questions asked of an attribute schema. The HTTP engine's slot
// registries answer them; the runtime knows schemas only through this table.
struct vorna_attribute_schema_ops {
  int (*exists)(const vorna_attribute_schema* schema, uint32_t id);
  vorna_slot_destroy_fn (*destructor)(const vorna_attribute_schema* schema, uint32_t id);
  // Slot id or -1 with ENOENT.
  int64_t (*find)(const vorna_attribute_schema* schema, const char* name);
};

struct vorna_attribute_schema : vorna_object {
  const vorna_attribute_schema_ops* ops;
};

struct vorna_array;
// Members leave by emptying their slot, so that the others keep their
// places (and their order); the empty slots are squeezed out once they are
// the majority.
// The member array has a lock of its own, a plain futex word, apart from
// the tracker's recursive object mutex: a request's objects join and leave
// its tracker several times per request, and no member operation nests
// another on the same tracker while holding it.
struct vorna_object_tracker : vorna_object {
  vorna_array* members;
  uint32_t vacant;        // emptied slots still in `members`
  uint32_t members_lock;  // 0 free, 1 held, 2 held with waiters
};

vorna_object* vorna_object_create(vorna_mempool* pool, uint32_t payload_size, uint32_t flags);
// Makes an object in storage that is already there: a part of a larger
// block cut from `pool`, so that several objects made together cost one
// allocation. The pool must not be null: the last release gives no block
// back, and the storage lives as long as the pool, which is what lets a
// retained part outlive the object whose block it shares.
void vorna_object_init(vorna_object* object, vorna_mempool* pool, uint32_t payload_size, uint32_t flags);
// What vorna_object_init makes of an object that joins no tracker and has no
// mutex (flags with VORNA_OBJECT_UNTRACKED, without VORNA_OBJECT_LOCKED),
// made without a call: the strings of a header list are made by the dozen
// per request.
inline bool vorna_object_is_plain_kind(uint32_t flags) {
  return (flags & (VORNA_OBJECT_UNTRACKED | VORNA_OBJECT_LOCKED)) == VORNA_OBJECT_UNTRACKED;
}
inline void vorna_object_init_plain(vorna_object* object, vorna_mempool* pool, uint32_t payload_size, uint32_t flags) {
  object->payload_size = payload_size;
  object->reference_count = 1;
  object->tracker_slot = UINT32_MAX;  // in no tracker's member array
  object->pool = pool;
  object->tracker = nullptr;
  object->flags = flags;
  object->destroy = nullptr;
  object->visit = nullptr;
  object->attributes = nullptr;
  object->schema = nullptr;
}
int vorna_object_set_destructor(vorna_object* object, vorna_destroy_fn destroy, vorna_visit_fn visit);
int vorna_object_retain(vorna_object* object);
int vorna_object_release(vorna_object* object);
inline int vorna_object_release_fast(vorna_object* object);
int vorna_object_lock(vorna_object* object);
int vorna_object_trylock(vorna_object* object);
int vorna_object_unlock(vorna_object* object);
void vorna_object_set_mark(vorna_object* object, int on);
int vorna_object_set_attribute_schema(vorna_object* object, vorna_attribute_schema* schema);
// The same without a reference of the object's own: for a caller that
// keeps the schema alive longer than the object. A schema that every
// thread's objects retain and release has its count's line passed from
// core to core on every object made.
int vorna_object_lend_attribute_schema(vorna_object* object, vorna_attribute_schema* schema);
// Gives an object made in a pool its attribute list in storage cut from
// the pool with it (see vorna_object_init and vorna_attribute_room), before
// its first attribute; 0 with EINVAL for an object without a pool or with
// attributes already.
int vorna_object_init_attributes(vorna_object* object, vorna_attribute_room* room);
int vorna_object_set_attribute(vorna_object* object, uint32_t slot_id, uint64_t value);
int vorna_object_set_attribute_by_name(vorna_object* object, const char* slot_name, uint64_t value);
uint64_t vorna_object_get_attribute_by_name(vorna_object* object, const char* slot_name);
uint64_t vorna_object_get_attribute(vorna_object* object, uint32_t slot_id);
int vorna_object_destroy_attributes(vorna_object* object);
int vorna_object_set_untracked(vorna_object* object, int untracked);
// Takes the object out of the tracker it joined, for good: for an object
// that is to outlive that tracker.
void vorna_object_leave_tracker(vorna_object* object);
uint32_t vorna_object_visit(vorna_object* object, vorna_visitor* visitor, void* argument);
uint32_t vorna_object_visit_with(vorna_object* object, vorna_visit_fn callback, void* argument);

vorna_object_tracker* vorna_object_tracker_create(vorna_mempool* pool);
vorna_object_tracker* vorna_object_tracker_new();
// A tracker whose maker releases it itself, as a request's scope does: it
// joins no shared tracker, so making and releasing it touches nothing that
// other threads lock.
vorna_object_tracker* vorna_object_tracker_create_scoped(vorna_mempool* pool);
// Releases every member, newest first, as the tracker's own release does,
// and keeps the tracker for new members.
void vorna_object_tracker_clear(vorna_object_tracker* tracker);
int vorna_object_tracker_add(vorna_object_tracker* tracker, vorna_object* object);
int vorna_object_tracker_remove(vorna_object_tracker* tracker, vorna_object* object, int release);
int vorna_object_tracker_remove_release(vorna_object_tracker* tracker, vorna_object* object);
int vorna_object_tracker_contains(vorna_object_tracker* tracker, vorna_object* object);
void vorna_object_tracker_check(vorna_object_tracker* tracker);

// Schema questions, dispatched through the schema's table of routines.
int vorna_attribute_schema_exists(const vorna_attribute_schema* schema, uint32_t id);
vorna_slot_destroy_fn vorna_attribute_schema_destructor(const vorna_attribute_schema* schema, uint32_t id);
int64_t vorna_attribute_schema_find(const vorna_attribute_schema* schema, const char* name);

// A block cut from a pool, with no routines, attributes, schema, tracker or
// mutex, has nothing to undo when it goes: it stays with its pool.
inline bool vorna_object_goes_with_pool(const vorna_object* object) {
  return object->pool && !object->destroy && !object->attributes && !object->schema && !object->tracker &&
         !(object->flags & VORNA_OBJECT_LOCKED);
}

// Most releases are the last one of such a block: the strings and lists a
// request makes by the dozen. That release only marks the block gone; the
// teardown paths that release such parts by the dozen answer it here
// without a call, and hand every other case on.
// A count of 1 seen here is the caller's own reference, which no other
// thread can take or drop; the acquire pairs with the decrement that left
// the 1. The count is read first: only its sole holder may read the rest of
// the header unlocked.
inline int vorna_object_release_fast(vorna_object* object) {
  if (object && std::atomic_ref<uint32_t>(object->reference_count).load(std::memory_order_acquire) == 1 &&
      vorna_object_goes_with_pool(object)) {
    std::atomic_ref<uint32_t>(object->reference_count).store(0, std::memory_order_relaxed);
    return 1;
  }
  return vorna_object_release(object);
}

// Creates an object of a type derived from vorna_object, with the payload
// size the type's layout needs. The payload is not cleared.
template <class T>
T* vorna_object_create_as(vorna_mempool* pool, uint32_t flags) {
  static_assert(sizeof(T) >= sizeof(vorna_object));
  return static_cast<T*>(vorna_object_create(pool, uint32_t(sizeof(T) - sizeof(vorna_object)), flags));
}

// Releases the object a field holds, if any, and clears the field.
template <class T>
void vorna_drop(T*& field) {
  if (field) vorna_object_release_fast(std::exchange(field, nullptr));
}

namespace vorna {

// Holds one reference; adopt() takes over a reference the caller owns,
// borrow() retains a lent one. Released when the holder goes.
template <class T>
class ref {
 public:
  ref() = default;
  static ref adopt(T* object) { return ref(object); }
  static ref borrow(T* object) {
    if (object) vorna_object_retain(object);
    return ref(object);
  }
  ref(const ref& other) : object_(other.object_) {
    if (object_) vorna_object_retain(object_);
  }
  ref(ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ref& operator=(ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ref() { reset(); }

  void reset() {
    if (object_) vorna_object_release(std::exchange(object_, nullptr));
  }
  // Gives the reference away, for APIs that take ownership.
  T* release() { return std::exchange(object_, nullptr); }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit ref(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Whether an object carries a mutex; the others lock as a no-op, which the
// hot paths below answer without a call.
inline bool object_has_mutex(const vorna_object* object) { return (object->flags & VORNA_OBJECT_LOCKED) != 0; }

// Holds an object's recursive lock for a scope.
class object_lock {
 public:
  explicit object_lock(vorna_object* object)
      : object_(object), locked_(object && !object_has_mutex(object) ? true : vorna_object_lock(object) == 1) {}
  ~object_lock() {
    if (locked_ && object_has_mutex(object_)) vorna_object_unlock(object_);
  }
  object_lock(const object_lock&) = delete;
  object_lock& operator=(const object_lock&) = delete;
  bool locked() const { return locked_; }

 private:
  vorna_object* object_;
  bool locked_;
};

}  // namespace vorna
