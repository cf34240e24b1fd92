#include "runtime/object.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

struct attribute_entry {
  uint32_t slot_id;
  uint64_t value;
};

std::atomic_ref<uint32_t> count_of(vorna_object* object) { return std::atomic_ref<uint32_t>(object->reference_count); }

bool is_locked_kind(const vorna_object* object) { return (object->flags & VORNA_OBJECT_LOCKED) != 0; }

vorna_object_tracker* tracker_for(uint32_t flags) {
  if (flags & VORNA_OBJECT_UNTRACKED) return nullptr;
  return vorna_context_tracker((flags & VORNA_OBJECT_LOCKED) ? VORNA_CONTEXT_SHARED : VORNA_CONTEXT_CURRENT);
}

// Asked by every module that keeps state on a request: the records are
// read in place rather than one call per record.
attribute_entry* find_attribute(vorna_object* object, uint32_t slot_id) {
  vorna_recarray* array = object->attributes;
  if (!array) return nullptr;
  auto* entries = reinterpret_cast<attribute_entry*>(array->data);
  for (uint32_t i = 0; i < array->count; ++i) {
    if (entries[i].slot_id == slot_id) return &entries[i];
  }
  return nullptr;
}

// A three-state futex word (0 free, 1 held, 2 held with waiters): an
// uncontended take and give back are one atomic operation each, and only a
// contended one enters the kernel.
std::atomic_ref<uint32_t> word_state(uint32_t* word) { return std::atomic_ref<uint32_t>(*word); }

void futex(uint32_t* word, int operation, uint32_t value) {
  syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

bool try_take_word(uint32_t* word) {
  uint32_t seen = 0;
  return word_state(word).compare_exchange_strong(seen, 1, std::memory_order_acquire);
}

void take_word(uint32_t* word) {
  if (try_take_word(word)) return;
  uint32_t seen = word_state(word).exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    futex(word, FUTEX_WAIT_PRIVATE, 2);
    seen = word_state(word).exchange(2, std::memory_order_acquire);
  }
}

void give_word(uint32_t* word) {
  if (word_state(word).fetch_sub(1, std::memory_order_release) == 1) return;
  word_state(word).store(0, std::memory_order_release);
  futex(word, FUTEX_WAKE_PRIVATE, 1);
}

// The lock of a tracker's member array. Never taken twice by one thread:
// every path below releases members outside it, as their destruction
// leaves the tracker again.
class members_guard {
 public:
  explicit members_guard(vorna_object_tracker* tracker) : word_(&tracker->members_lock) { take_word(word_); }
  ~members_guard() { give_word(word_); }
  members_guard(const members_guard&) = delete;
  members_guard& operator=(const members_guard&) = delete;

 private:
  uint32_t* word_;
};

// Any address of the thread's own names it as a lock's holder: no call.
uintptr_t self_id() {
  static thread_local char tag;
  return reinterpret_cast<uintptr_t>(&tag);
}

// Other threads read the holder only to see that it is not themselves: a
// thread finds its own id there only while it holds the lock, since it
// clears the field itself before it gives the word back.
std::atomic_ref<uintptr_t> holder_of(vorna_object* object) {
  return std::atomic_ref<uintptr_t>(object->mutex.holder);
}

bool held_by_self(vorna_object* object, uintptr_t self) {
  return holder_of(object).load(std::memory_order_relaxed) == self;
}

// Takes the object's lock, or nests once more in it; without `wait` only
// when no other thread holds it.
bool take_lock(vorna_object* object, bool wait) {
  uintptr_t self = self_id();
  if (held_by_self(object, self)) {
    ++object->mutex.depth;
    return true;
  }
  if (wait) {
    take_word(&object->mutex.state);
  } else if (!try_take_word(&object->mutex.state)) {
    return false;
  }
  holder_of(object).store(self, std::memory_order_relaxed);
  object->mutex.depth = 1;
  return true;
}

// Below this many slots squeezing out the empty ones is not worth a pass.
constexpr uint32_t squeeze_floor = 64;

std::atomic_ref<uint32_t> slot_of(vorna_object* object) { return std::atomic_ref<uint32_t>(object->tracker_slot); }

// Under the members' lock: the slot holding the pointer, newest member
// first, or -1. Reads nothing of the object, which may be gone.
int64_t search_members(vorna_object_tracker* tracker, const vorna_object* object) {
  for (uint32_t i = vorna_array_count(tracker->members); i-- > 0;)
    if (vorna_array_get(tracker->members, i) == object) return i;
  return -1;
}

// Under the members' lock, for a live object. Only the tracker named in
// the object's header keeps the object's slot current; any other tracker
// it was added to is searched.
int64_t find_member(vorna_object_tracker* tracker, vorna_object* object) {
  if (object->tracker != tracker) return search_members(tracker, object);
  uint32_t slot = slot_of(object).load(std::memory_order_relaxed);
  bool there = slot < vorna_array_count(tracker->members) && vorna_array_get(tracker->members, slot) == object;
  return there ? int64_t(slot) : -1;
}

void note_slot(vorna_object_tracker* tracker, vorna_object* member, uint32_t slot) {
  if (member->tracker == tracker) slot_of(member).store(slot, std::memory_order_relaxed);
}

// Under the members' lock: moves the members down over the empty slots,
// keeping their order.
void squeeze_members(vorna_object_tracker* tracker) {
  uint32_t n = vorna_array_count(tracker->members), kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto* member = static_cast<vorna_object*>(vorna_array_get(tracker->members, i));
    if (!member) continue;
    vorna_array_set(tracker->members, kept, member);
    note_slot(tracker, member, kept++);
  }
  vorna_array_remove_range(tracker->members, kept, n - kept);
  tracker->vacant = 0;
}

// Under the members' lock.
void empty_slot(vorna_object_tracker* tracker, uint32_t slot) {
  vorna_array_set(tracker->members, slot, nullptr);
  ++tracker->vacant;
  uint32_t n = vorna_array_count(tracker->members);
  while (n > 0 && !vorna_array_get(tracker->members, n - 1)) {
    vorna_array_remove(tracker->members, --n);
    --tracker->vacant;
  }
  if (n >= squeeze_floor && tracker->vacant > n / 2) squeeze_members(tracker);
}

// Takes the object out of the tracker; false when it was not a member.
// The member leaves before it is released: its destruction then finds it
// gone and leaves the tracker alone.
bool remove_member(vorna_object_tracker* tracker, vorna_object* object, bool release) {
  {
    members_guard guard(tracker);
    int64_t found = find_member(tracker, object);
    if (found < 0) return false;
    empty_slot(tracker, uint32_t(found));
  }
  if (release) vorna_object_release(object);
  return true;
}

// Gives up the object's schema, and its reference unless it was lent.
void drop_schema(vorna_object* object) {
  vorna_attribute_schema* schema = std::exchange(object->schema, nullptr);
  if (object->flags & VORNA_OBJECT_LENT_SCHEMA) {
    object->flags &= ~uint32_t(VORNA_OBJECT_LENT_SCHEMA);
    return;
  }
  if (schema) vorna_object_release(schema);
}

// The attributes belong to the schema that numbers them: they go with it.
int set_schema(vorna_object* object, vorna_attribute_schema* schema, bool lent) {
  if (!object) return vorna_fail(EINVAL);
  if (object->schema == schema) return 1;
  if (schema && !lent && !vorna_object_retain(schema)) return 0;
  if (object->schema) {
    vorna_object_destroy_attributes(object);
    if (object->attributes) vorna_object_release(std::exchange(object->attributes, nullptr));
    drop_schema(object);
  }
  object->schema = schema;
  if (schema && lent) object->flags |= VORNA_OBJECT_LENT_SCHEMA;
  return 1;
}

void destroy_object(vorna_object* object) {
  if (object->destroy) object->destroy(object);
  if (object->attributes) {
    vorna_object_destroy_attributes(object);
    vorna_object_release(std::exchange(object->attributes, nullptr));
  }
  // A schema that was retained when it was set is released: a request's
  // transaction sets one every time, and a reference kept past the object
  // would in time wrap the schema's count.
  if (object->schema) drop_schema(object);
  // An object that never joined (no routines set) is simply not found; that
  // is no error worth overwriting the caller's last error with.
  if (object->tracker) remove_member(object->tracker, object, false);
}

// The newest member, taken out of the array; null once it is empty.
vorna_object* pop_member(vorna_object_tracker* tracker) {
  members_guard guard(tracker);
  for (uint32_t n; (n = vorna_array_count(tracker->members)) > 0;) {
    auto* member = static_cast<vorna_object*>(vorna_array_get(tracker->members, n - 1));
    vorna_array_remove(tracker->members, n - 1);
    if (member) return member;
    --tracker->vacant;
  }
  return nullptr;
}

// Each member leaves the array before it is released, so that whatever its
// destruction takes out of the tracker cannot move the next one to be
// released.
void release_members(vorna_object_tracker* tracker) {
  while (vorna_object* member = pop_member(tracker)) {
    // A member that outlives the tracker must not name it any more: its
    // later destruction would reach into a tracker that is gone.
    {
      vorna::object_lock lock(member);
      member->tracker = nullptr;
    }
    vorna_object_release(member);
  }
}

void release_tracker(vorna_object* object) {
  auto* tracker = static_cast<vorna_object_tracker*>(object);
  release_members(tracker);
  vorna_object_release(std::exchange(tracker->members, nullptr));
}

inline void fill_header(vorna_object* object, vorna_mempool* pool, uint32_t payload_size, uint32_t flags) {
  vorna_object_init_plain(object, pool, payload_size, flags);
  object->tracker = tracker_for(flags);
  if (flags & VORNA_OBJECT_LOCKED) object->mutex = vorna_object_mutex{};
}

}  // namespace

vorna_object* vorna_object_create(vorna_mempool* pool, uint32_t payload_size, uint32_t flags) {
  auto* object = static_cast<vorna_object*>(vorna_mempool_alloc(pool, uint64_t(sizeof(vorna_object)) + payload_size));
  if (!object) return nullptr;
  fill_header(object, pool, payload_size, flags);
  return object;
}

void vorna_object_init(vorna_object* object, vorna_mempool* pool, uint32_t payload_size, uint32_t flags) {
  fill_header(object, pool, payload_size, flags);
}

int vorna_object_set_destructor(vorna_object* object, vorna_destroy_fn destroy, vorna_visit_fn visit) {
  if (!object) return vorna_fail(EINVAL);
  // Most objects made per request are neither locked nor tracked.
  if (!object->tracker && !is_locked_kind(object)) {
    object->destroy = destroy;
    object->visit = visit;
    return 1;
  }
  vorna::object_lock lock(object);
  object->destroy = destroy;
  object->visit = visit;
  if (object->tracker) return vorna_object_tracker_add(object->tracker, object);
  return 1;
}

// Retaining and releasing take no lock: whoever does either holds a
// reference, so the count cannot reach 0 under a retain, and only the
// holder of the last reference sees it fall to 0. Shared objects (the
// server, a host) are retained and released by every request; their locks
// were taken by all threads at once.
int vorna_object_retain(vorna_object* object) {
  if (!object) return vorna_fail(EINVAL);
  count_of(object).fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int vorna_object_release(vorna_object* object) {
  if (!object) return vorna_fail(EINVAL);
  // Most releases are the last one, of an object its thread made: a count
  // of 1 seen here is the caller's own reference, which no other thread can
  // take or drop, so it needs no locked decrement. The acquire pairs with
  // the decrement that left the 1, as the fetch_sub's would.
  uint32_t before = count_of(object).load(std::memory_order_acquire);
  if (before != 1) before = count_of(object).fetch_sub(1, std::memory_order_acq_rel);
  if (before > 1) return 1;
  // A count of 0 means the object was destroyed already: a second destroy
  // would run its routines on freed state.
  assert(before != 0 && "object released after its destruction");
  if (before == 0) {
    count_of(object).store(0);
    return vorna_fail(EINVAL);
  }
  // Most strings of a request have nothing to undo.
  if (vorna_object_goes_with_pool(object)) {
    count_of(object).store(0, std::memory_order_relaxed);
    return 1;
  }
  // The count stays 1 while the object goes, so that its destruction may
  // retain and release it without a second destroy.
  count_of(object).store(1, std::memory_order_relaxed);
  if (!is_locked_kind(object)) {
    destroy_object(object);
  } else {
    if (vorna_object_lock(object) != 1) return 0;
    destroy_object(object);
    if (vorna_object_unlock(object) != 1) return 0;
  }
  // Only the destroyed object's own release sees this: no fence needed.
  count_of(object).store(0, std::memory_order_relaxed);
  // Blocks cut from a pool go with the pool; only heap blocks are freed.
  if (!object->pool) std::free(object);
  return 1;
}

int vorna_object_lock(vorna_object* object) {
  if (!object) return vorna_fail(EINVAL);
  if (is_locked_kind(object)) take_lock(object, true);
  return 1;
}

int vorna_object_trylock(vorna_object* object) {
  if (!object) return vorna_fail(EINVAL);
  if (!is_locked_kind(object) || take_lock(object, false)) return 1;
  return vorna_fail(ENOLCK);
}

int vorna_object_unlock(vorna_object* object) {
  if (!object) return vorna_fail(EINVAL);
  if (!is_locked_kind(object)) return 1;
  if (!held_by_self(object, self_id())) return vorna_fail(ENOLCK);
  if (--object->mutex.depth) return 1;
  holder_of(object).store(0, std::memory_order_relaxed);
  give_word(&object->mutex.state);
  return 1;
}

void vorna_object_set_mark(vorna_object* object, int on) {
  if (!object) return;
  if (on)
    object->flags |= VORNA_OBJECT_MARK;
  else
    object->flags &= ~uint32_t(VORNA_OBJECT_MARK);
}

int vorna_attribute_schema_exists(const vorna_attribute_schema* schema, uint32_t id) {
  return schema && schema->ops->exists(schema, id);
}

vorna_slot_destroy_fn vorna_attribute_schema_destructor(const vorna_attribute_schema* schema, uint32_t id) {
  return schema ? schema->ops->destructor(schema, id) : nullptr;
}

int64_t vorna_attribute_schema_find(const vorna_attribute_schema* schema, const char* name) {
  if (!schema) {
    vorna_error_set(ENOENT);
    return -1;
  }
  return schema->ops->find(schema, name);
}

int vorna_object_set_attribute_schema(vorna_object* object, vorna_attribute_schema* schema) {
  return set_schema(object, schema, false);
}

int vorna_object_lend_attribute_schema(vorna_object* object, vorna_attribute_schema* schema) {
  return set_schema(object, schema, true);
}

int vorna_object_init_attributes(vorna_object* object, vorna_attribute_room* room) {
  constexpr uint64_t room_bytes = sizeof(vorna_attribute_room::records);
  static_assert(room_bytes % sizeof(attribute_entry) == 0);
  if (!object || !room || !object->pool || object->attributes) return vorna_fail(EINVAL);
  object->attributes =
      vorna_recarray_init_with_room(&room->list, object->pool, VORNA_OBJECT_UNTRACKED, sizeof(attribute_entry),
                                    room->records, uint32_t(room_bytes / sizeof(attribute_entry)));
  return object->attributes ? 1 : 0;
}

int vorna_object_set_attribute(vorna_object* object, uint32_t slot_id, uint64_t value) {
  if (!object) return vorna_fail(EINVAL);
  if (!object->attributes) {
    object->attributes =
        vorna_recarray_create(object->pool, VORNA_OBJECT_UNTRACKED, sizeof(attribute_entry), nullptr, nullptr);
    if (!object->attributes) return 0;
  }
  if (attribute_entry* entry = find_attribute(object, slot_id)) {
    if (entry->value) {
      if (auto destroy = vorna_attribute_schema_destructor(object->schema, slot_id)) destroy(entry->value, object);
      // The destroy routine may have touched the list; look the entry up again.
      entry = find_attribute(object, slot_id);
      if (!entry) return vorna_fail(ENOENT);
    }
    entry->value = value;
    return 1;
  }
  if (!vorna_attribute_schema_exists(object->schema, slot_id)) return vorna_fail(ENOENT);
  attribute_entry entry{slot_id, value};
  return vorna_recarray_append(object->attributes, &entry);
}

int vorna_object_set_attribute_by_name(vorna_object* object, const char* slot_name, uint64_t value) {
  if (!object || !slot_name) return vorna_fail(EINVAL);
  int64_t id = vorna_attribute_schema_find(object->schema, slot_name);
  if (id < 0) return 0;
  return vorna_object_set_attribute(object, uint32_t(id), value);
}

uint64_t vorna_object_get_attribute_by_name(vorna_object* object, const char* slot_name) {
  if (!object || !slot_name) return vorna_fail(EINVAL);
  int64_t id = vorna_attribute_schema_find(object->schema, slot_name);
  if (id < 0) return 0;
  return vorna_object_get_attribute(object, uint32_t(id));
}

uint64_t vorna_object_get_attribute(vorna_object* object, uint32_t slot_id) {
  if (!object) return vorna_fail(EINVAL);
  if (object->attributes) {
    if (attribute_entry* entry = find_attribute(object, slot_id)) return entry->value;
  }
  if (vorna_attribute_schema_exists(object->schema, slot_id)) {
    vorna_error_set(0);
    return 0;
  }
  return vorna_fail(ENOENT);
}

int vorna_object_destroy_attributes(vorna_object* object) {
  if (!object) return vorna_fail(EINVAL);
  uint32_t n = vorna_recarray_count(object->attributes);
  for (uint32_t i = 0; i < n && i < vorna_recarray_count(object->attributes); ++i) {
    auto entry = *vorna_recarray_at<attribute_entry>(object->attributes, i);
    if (!entry.value) continue;
    if (auto destroy = vorna_attribute_schema_destructor(object->schema, entry.slot_id)) destroy(entry.value, object);
  }
  return 1;
}

int vorna_object_set_untracked(vorna_object* object, int untracked) {
  if (!object) return vorna_fail(EINVAL);
  vorna::object_lock lock(object);
  if (!object->tracker) return vorna_fail(EINVAL);
  bool is_out = (object->flags & VORNA_OBJECT_UNTRACKED) != 0;
  if (untracked && !is_out) {
    if (!vorna_object_tracker_remove(object->tracker, object, 0)) return 0;
    object->flags |= VORNA_OBJECT_UNTRACKED;
  } else if (!untracked && is_out) {
    if (!vorna_object_tracker_add(object->tracker, object)) return 0;
    object->flags &= ~uint32_t(VORNA_OBJECT_UNTRACKED);
  }
  return 1;
}

void vorna_object_leave_tracker(vorna_object* object) {
  if (!object) return;
  vorna::object_lock lock(object);
  if (vorna_object_tracker* tracker = std::exchange(object->tracker, nullptr)) remove_member(tracker, object, false);
  object->flags |= VORNA_OBJECT_UNTRACKED;
}

uint32_t vorna_object_visit(vorna_object* object, vorna_visitor* visitor, void* argument) {
  if (!object) return 1;
  if (!visitor || !visitor->callback) return vorna_fail(EINVAL);
  return visitor->callback(object, visitor, argument) ? 1 : 0;
}

uint32_t vorna_object_visit_with(vorna_object* object, vorna_visit_fn callback, void* argument) {
  vorna_visitor visitor{callback};
  return vorna_object_visit(object, &visitor, argument);
}

namespace {

vorna_object_tracker* make_tracker(vorna_mempool* pool, uint32_t flags) {
  // Objects of any thread leave a tracker when they die, so it is locked.
  auto* tracker = vorna_object_create_as<vorna_object_tracker>(pool, VORNA_OBJECT_LOCKED | flags);
  if (!tracker) return nullptr;
  tracker->vacant = 0;
  tracker->members_lock = 0;
  tracker->members = vorna_array_create(pool, VORNA_OBJECT_UNTRACKED, nullptr, nullptr);
  if (!tracker->members) {
    vorna_object_release(tracker);
    return nullptr;
  }
  vorna_object_set_destructor(tracker, release_tracker, nullptr);
  return tracker;
}

}  // namespace

vorna_object_tracker* vorna_object_tracker_create(vorna_mempool* pool) { return make_tracker(pool, 0); }

vorna_object_tracker* vorna_object_tracker_create_scoped(vorna_mempool* pool) {
  return make_tracker(pool, VORNA_OBJECT_UNTRACKED);
}

vorna_object_tracker* vorna_object_tracker_new() { return vorna_object_tracker_create(vorna_context_default_pool()); }

int vorna_object_tracker_add(vorna_object_tracker* tracker, vorna_object* object) {
  if (!tracker || !object) return vorna_fail(EINVAL);
  members_guard guard(tracker);
  if (find_member(tracker, object) >= 0) return vorna_fail(EEXIST);
  if (!vorna_array_push(tracker->members, object)) return 0;
  note_slot(tracker, object, vorna_array_count(tracker->members) - 1);
  return 1;
}

void vorna_object_tracker_clear(vorna_object_tracker* tracker) {
  if (tracker) release_members(tracker);
}

int vorna_object_tracker_remove(vorna_object_tracker* tracker, vorna_object* object, int release) {
  if (!tracker || !object) return vorna_fail(EINVAL);
  return remove_member(tracker, object, release) ? 1 : vorna_fail(ENOENT);
}

int vorna_object_tracker_remove_release(vorna_object_tracker* tracker, vorna_object* object) {
  return vorna_object_tracker_remove(tracker, object, 1);
}

int vorna_object_tracker_contains(vorna_object_tracker* tracker, vorna_object* object) {
  if (!tracker || !object) return vorna_fail(EINVAL);
  members_guard guard(tracker);
  // Asked about objects that may have died, so the search reads only the
  // member array.
  return search_members(tracker, object) >= 0 ? 1 : 0;
}

void vorna_object_tracker_check(vorna_object_tracker*) {}
