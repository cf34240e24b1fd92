/*
 * Keeps two kinds of growable array, one of pointers and one of fixed-size records, on one set of
 * byte-level helpers. Insertions go through opening a cleared gap, which grows the storage when
 * needed, and removals release the elements before closing the gap; the common append skips the
 * gap when room is left. Both kinds are pool objects whose destructor releases the remaining
 * elements and the storage, and whose visitor hands the elements on. Growth may move the storage,
 * so an element address is good only until the array next grows.
 */
#include "runtime/array.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

constexpr uint32_t growth_step = 16;

// Makes room for n more elements of `size` bytes in storage of `capacity`
// elements; the storage stays untouched when growing fails.
bool grow(vorna_object* owner, uint8_t*& storage, uint32_t& capacity, uint64_t new_count, uint32_t size) {
  // The new count is 64 bits wide, so the callers' sum of count and n cannot wrap before it is
  // compared.
  if (new_count <= capacity) return true;
  // Leaves space for the rounding below: the largest count let through, 4294967279, becomes a
  // capacity of 4294967280, which still fits 32 bits.
  if (new_count > UINT32_MAX - growth_step) return vorna_fail(ERANGE);
  // Rounds up to a multiple of 16 and always past the count asked for: 15 gives 16, but 16 gives
  // 32 and 17 gives 32.
  uint32_t new_capacity = uint32_t((new_count / growth_step + 1) * growth_step);
  void* grown = vorna_mempool_realloc(owner->pool, storage, uint64_t(capacity) * size, uint64_t(new_capacity) * size);
  if (!grown) return false;
  storage = static_cast<uint8_t*>(grown);
  capacity = new_capacity;
  return true;
}

// Opens n cleared elements at index, moving the later ones up.
bool open_gap(vorna_object* owner, uint8_t*& storage, uint32_t& count, uint32_t& capacity, uint32_t index, uint32_t n,
              uint32_t size) {
  // An index equal to the count is allowed and means appending.
  if (index > count) return vorna_fail(ERANGE);
  if (!grow(owner, storage, capacity, uint64_t(count) + n, size)) return false;
  // Nothing to move or clear, and the storage may still be null here.
  if (n == 0) return true;
  // With 5 elements, index 2 and n 3, elements 2 to 4 move to 5 to 7, slots 2 to 4 are cleared and
  // the count becomes 8. The ranges can overlap, hence memmove. The 32-bit sum index + n cannot
  // wrap, as grow has accepted count + n.
  std::memmove(storage + uint64_t(index + n) * size, storage + uint64_t(index) * size, uint64_t(count - index) * size);
  // Clearing matters for pointer arrays: the new slots read as null, which the release and visit
  // loops skip until the caller fills them.
  std::memset(storage + uint64_t(index) * size, 0, uint64_t(n) * size);
  count += n;
  return true;
}

// The caller must have checked the range and released the elements, as this only moves bytes. The
// capacity is kept, so later insertions can use the room again.
void close_gap(uint8_t* storage, uint32_t& count, uint32_t index, uint32_t n, uint32_t size) {
  std::memmove(storage + uint64_t(index) * size, storage + uint64_t(index + n) * size,
               uint64_t(count - index - n) * size);
  count -= n;
}

// Adds in 64 bits: index 4294967295 with n 1 would wrap to 0 in 32 bits and pass.
bool range_ok(uint32_t count, uint32_t index, uint32_t n) { return uint64_t(index) + n <= count; }

// Gives the byte-level helpers the items field itself by reference, so that growing updates the
// array and not a copy of the pointer.
uint8_t*& pointer_storage(vorna_array* array) { return reinterpret_cast<uint8_t*&>(array->items); }

void destroy_pointer_array(vorna_object* object) {
  auto* array = static_cast<vorna_array*>(object);
  if (array->items && array->release) {
    // Last to first, so elements go in the reverse of their order in the array. The count and the
    // storage stay valid until the loop is done.
    for (uint32_t i = array->count; i-- > 0;)
      if (array->items[i]) array->release(array->items[i]);
  }
  array->count = 0;
  // The field is already null when the storage is handed back, so the object never holds a freed
  // pointer.
  vorna_mempool_free(array->pool, std::exchange(array->items, nullptr));
}

// A 0 from one element ends the walk and is passed up; an array without storage or visit routine
// counts as fully visited.
uint32_t visit_pointer_array(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* array = static_cast<vorna_array*>(object);
  if (!array->items || !array->visit_element) return 1;
  for (uint32_t i = array->count; i-- > 0;)
    if (array->items[i] && !array->visit_element(array->items[i], visitor, argument)) return 0;
  return 1;
}

void destroy_record_array(vorna_object* object) {
  auto* array = static_cast<vorna_recarray*>(object);
  if (array->data && array->destroy_record) {
    // Records are stored by value, so unlike pointers there is no null to skip: destroy_record
    // must cope with each record in the count, including cleared ones left by making room.
    for (uint32_t i = array->count; i-- > 0;) array->destroy_record(array->data + uint64_t(i) * array->element_size);
  }
  array->count = 0;
  vorna_mempool_free(array->pool, std::exchange(array->data, nullptr));
}

uint32_t visit_record_array(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* array = static_cast<vorna_recarray*>(object);
  if (!array->data || !array->visit_record) return 1;
  for (uint32_t i = array->count; i-- > 0;)
    if (!array->visit_record(array->data + uint64_t(i) * array->element_size, visitor, argument)) return 0;
  return 1;
}

vorna_recarray* fill_record_array(vorna_recarray* array, uint32_t element_size, vorna_element_release_fn destroy,
                                  vorna_element_visit_fn visit) {
  array->data = nullptr;
  array->count = 0;
  array->capacity = 0;
  array->element_size = element_size;
  array->destroy_record = destroy;
  array->visit_record = visit;
  // Comes after the fields are set, so the destructor and the visitor cannot meet unset ones. On
  // failure the array is released here and the caller gets only null.
  if (!vorna_object_set_destructor(array, destroy_record_array, visit_record_array)) {
    vorna_object_release(array);
    return nullptr;
  }
  return array;
}

}  // namespace

// The array stores plain void pointers, so the elements must be the addresses of vorna_object
// parts for this cast to hold.
void vorna_array_release_object(void* element) { vorna_object_release(static_cast<vorna_object*>(element)); }

uint32_t vorna_array_visit_object(void* element, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_object*>(element), visitor, argument);
}

vorna_array* vorna_array_create(vorna_mempool* pool, uint32_t flags, vorna_element_release_fn release,
                                vorna_element_visit_fn visit) {
  auto* array = vorna_object_create_as<vorna_array>(pool, flags);
  if (!array) return nullptr;
  array->items = nullptr;
  array->count = 0;
  array->capacity = 0;
  array->release = release;
  // An array that owns objects gets the matching visit routine by itself. With any other release
  // routine and no visit routine given, its elements are not visited.
  array->visit_element = (release == vorna_array_release_object && !visit) ? vorna_array_visit_object : visit;
  if (!vorna_object_set_destructor(array, destroy_pointer_array, visit_pointer_array)) {
    vorna_object_release(array);
    return nullptr;
  }
  return array;
}

vorna_array* vorna_array_new(vorna_element_release_fn release, vorna_element_visit_fn visit) {
  return vorna_array_create(vorna_context_default_pool(), 0, release, visit);
}

int vorna_array_make_room(vorna_array* array, uint32_t index, uint32_t n) {
  if (!array) return vorna_fail(EINVAL);
  // The opened slots hold null and already count as elements; the caller fills them in.
  return open_gap(array, pointer_storage(array), array->count, array->capacity, index, n, sizeof(void*));
}

// The pointer is stored as it is, without taking a reference. On success an array with a release
// routine will release it later; on failure it is still the caller's to release.
int vorna_array_insert(vorna_array* array, uint32_t index, void* pointer) {
  if (!vorna_array_make_room(array, index, 1)) return 0;
  array->items[index] = pointer;
  return 1;
}

// Trackers push and pop a member per object they follow: the ends of an
// array with room are reached without the general gap moves.
int vorna_array_push(vorna_array* array, void* pointer) {
  if (!array) return vorna_fail(EINVAL);
  if (array->count < array->capacity) {
    array->items[array->count++] = pointer;
    return 1;
  }
  return vorna_array_insert(array, array->count, pointer);
}

int vorna_array_remove_range(vorna_array* array, uint32_t index, uint32_t n) {
  if (!array) return vorna_fail(EINVAL);
  if (!range_ok(array->count, index, n)) return vorna_fail(ERANGE);
  if (n == 0) return 1;
  if (array->release) {
    // Released while still in place and counted; the later elements move down only afterwards.
    for (uint32_t i = index; i < index + n; ++i)
      if (array->items[i]) array->release(array->items[i]);
  }
  close_gap(pointer_storage(array), array->count, index, n, sizeof(void*));
  return 1;
}

int vorna_array_remove(vorna_array* array, uint32_t index) {
  if (array && index + 1 == array->count && !array->release) {
    --array->count;
    return 1;
  }
  return vorna_array_remove_range(array, index, 1);
}

// The error tells a null array (EINVAL) from an index out of range (ERANGE). A stored null also
// reads as null, but does not come through here and sets no error.
void* vorna_array_get_missing(vorna_array* array) {
  vorna_error_set(array ? ERANGE : EINVAL);
  return nullptr;
}

int vorna_array_set(vorna_array* array, uint32_t index, void* pointer) {
  if (!array) return vorna_fail(EINVAL);
  if (index >= array->count) return vorna_fail(ERANGE);
  // The new pointer is in place before the old one is released, so a release routine that looks at
  // the array does not find the dying element. Setting the same pointer again releases nothing.
  void* old = std::exchange(array->items[index], pointer);
  if (old && array->release && old != pointer) array->release(old);
  return 1;
}

// Gives the index of the first match, -1 when there is none and -2 for bad arguments or range; the
// 64-bit result keeps these apart from each possible index. Without a compare routine the pointers
// themselves are compared, and null elements are skipped either way.
int64_t vorna_array_find_range(vorna_array* array, uint32_t start, uint32_t n, vorna_element_compare_fn compare,
                               const void* key, void* extra) {
  if (!array || !key) return vorna_fail(EINVAL), -2;
  if (!range_ok(array->count, start, n)) return vorna_fail(ERANGE), -2;
  for (uint32_t i = start; i < start + n; ++i) {
    void* element = array->items[i];
    if (!element) continue;
    if (compare ? compare(element, key, extra) == 0 : element == key) return i;
  }
  return -1;
}

int64_t vorna_array_find(vorna_array* array, vorna_element_compare_fn compare, const void* key, void* extra) {
  return vorna_array_find_range(array, 0, vorna_array_count(array), compare, key, extra);
}

vorna_recarray* vorna_recarray_create(vorna_mempool* pool, uint32_t flags, uint32_t element_size,
                                      vorna_element_release_fn destroy, vorna_element_visit_fn visit) {
  if (element_size == 0) return vorna_fail(EINVAL), nullptr;
  auto* array = vorna_object_create_as<vorna_recarray>(pool, flags);
  if (!array) return nullptr;
  return fill_record_array(array, element_size, destroy, visit);
}

vorna_recarray* vorna_recarray_init(vorna_recarray* storage, vorna_mempool* pool, uint32_t flags,
                                    uint32_t element_size, vorna_element_release_fn destroy,
                                    vorna_element_visit_fn visit) {
  if (!storage || !pool || element_size == 0) return vorna_fail(EINVAL), nullptr;
  // The size passed is only what the record array adds to its base object.
  vorna_object_init(storage, pool, uint32_t(sizeof(vorna_recarray) - sizeof(vorna_object)), flags);
  return fill_record_array(storage, element_size, destroy, visit);
}

vorna_recarray* vorna_recarray_init_with_room(vorna_recarray* storage, vorna_mempool* pool, uint32_t flags,
                                              uint32_t element_size, void* room, uint32_t room_count) {
  vorna_recarray* array = vorna_recarray_init(storage, pool, flags, element_size, nullptr, nullptr);
  // The room is attached after the set-up, which resets data and capacity. It must hold room_count
  // records of element_size; with a null room the count is ignored and the array starts empty.
  if (array && room) {
    array->data = static_cast<uint8_t*>(room);
    array->capacity = room_count;
  }
  return array;
}

vorna_recarray* vorna_recarray_new(uint32_t element_size, vorna_element_release_fn destroy,
                                   vorna_element_visit_fn visit) {
  return vorna_recarray_create(vorna_context_default_pool(), 0, element_size, destroy, visit);
}

int vorna_recarray_make_room(vorna_recarray* array, uint32_t index, uint32_t n) {
  if (!array) return vorna_fail(EINVAL);
  return open_gap(array, array->data, array->count, array->capacity, index, n, array->element_size);
}

int vorna_recarray_reserve(vorna_recarray* array, uint32_t n) {
  if (!array) return vorna_fail(EINVAL);
  // n is a total and not an addition: reserving 20 in an empty array gives room for 32. A smaller
  // n than the present capacity changes nothing.
  return grow(array, array->data, array->capacity, n, array->element_size);
}

int vorna_recarray_insert(vorna_recarray* array, uint32_t index, const void* record) {
  if (!record) return vorna_fail(EINVAL);
  // Appending (a header, a variable) into room the array already has.
  if (array && index == array->count && array->count < array->capacity) {
    std::memcpy(array->data + uint64_t(index) * array->element_size, record, array->element_size);
    ++array->count;
    return 1;
  }
  // Growing may move the storage before the copy below, so the record must not point into this
  // same array. A null array is also refused here.
  if (!vorna_recarray_make_room(array, index, 1)) return 0;
  std::memcpy(array->data + uint64_t(index) * array->element_size, record, array->element_size);
  return 1;
}

int vorna_recarray_append(vorna_recarray* array, const void* record) {
  if (!array) return vorna_fail(EINVAL);
  return vorna_recarray_insert(array, array->count, record);
}

int vorna_recarray_remove_range(vorna_recarray* array, uint32_t index, uint32_t n) {
  if (!array) return vorna_fail(EINVAL);
  if (!range_ok(array->count, index, n)) return vorna_fail(ERANGE);
  if (n == 0) return 1;
  if (array->destroy_record) {
    // Each record is destroyed where it lies, before the later ones are copied over it.
    for (uint32_t i = index; i < index + n; ++i) array->destroy_record(array->data + uint64_t(i) * array->element_size);
  }
  close_gap(array->data, array->count, index, n, array->element_size);
  return 1;
}

int vorna_recarray_remove(vorna_recarray* array, uint32_t index) { return vorna_recarray_remove_range(array, index, 1); }

void* vorna_recarray_get_missing(vorna_recarray* array) {
  vorna_error_set(array ? ERANGE : EINVAL);
  return nullptr;
}

int vorna_recarray_replace(vorna_recarray* array, uint32_t index, const void* record) {
  if (!array || !record) return vorna_fail(EINVAL);
  if (index >= array->count) return vorna_fail(ERANGE);
  uint8_t* slot = array->data + uint64_t(index) * array->element_size;
  // The old record is destroyed before the new one is copied in, so the new one must not depend on
  // anything the old one owned.
  if (array->destroy_record) array->destroy_record(slot);
  std::memcpy(slot, record, array->element_size);
  return 1;
}

int vorna_recarray_sort_range(vorna_recarray* array, uint32_t start, uint32_t n, vorna_record_compare_fn compare) {
  if (!array || !compare) return vorna_fail(EINVAL);
  if (!range_ok(array->count, start, n)) return vorna_fail(ERANGE);
  // An empty range is skipped, as the data may still be null. qsort moves records as plain bytes
  // and promises no order among equal ones.
  if (n) std::qsort(array->data + uint64_t(start) * array->element_size, n, array->element_size, compare);
  return 1;
}

int vorna_recarray_sort(vorna_recarray* array, vorna_record_compare_fn compare) {
  return vorna_recarray_sort_range(array, 0, vorna_recarray_count(array), compare);
}
