// Growable arrays: of pointers (usually owned object references) and of
// fixed-size records stored by value. Both grow in steps of 16.
#pragma once

#include <cstdint>

#include "runtime/object.h"

using vorna_element_release_fn = void (*)(void* element);
using vorna_element_visit_fn = uint32_t (*)(void* element, vorna_visitor* visitor, void* argument);
using vorna_element_compare_fn = int (*)(const void* element, const void* key, void* extra);
using vorna_record_compare_fn = int (*)(const void* a, const void* b);

struct vorna_array : vorna_object {
  void** items;
  uint32_t count;
  uint32_t capacity;
  vorna_element_release_fn release;
  vorna_element_visit_fn visit_element;
};

struct vorna_recarray : vorna_object {
  uint8_t* data;
  uint32_t count;
  uint32_t capacity;
  uint32_t element_size;
  vorna_element_release_fn destroy_record;
  vorna_element_visit_fn visit_record;
};

// An object's attribute list and room for its first attributes (a slot id
// and a value each), for an object made in a pool to carry in its own
// block: a transaction gets a slot value or two per request, and a list
// made for them took two allocations.
struct vorna_attribute_room {
  vorna_recarray list;
  uint64_t records[2 * 4];
};

// The release routine that makes an array own its object elements.
void vorna_array_release_object(void* element);
// Element visit routine that hands each object to the visitor.
uint32_t vorna_array_visit_object(void* element, vorna_visitor* visitor, void* argument);

vorna_array* vorna_array_create(vorna_mempool* pool, uint32_t flags, vorna_element_release_fn release,
                                vorna_element_visit_fn visit);
vorna_array* vorna_array_new(vorna_element_release_fn release, vorna_element_visit_fn visit);
int vorna_array_push(vorna_array* array, void* pointer);
int vorna_array_insert(vorna_array* array, uint32_t index, void* pointer);
int vorna_array_make_room(vorna_array* array, uint32_t index, uint32_t n);
int vorna_array_remove_range(vorna_array* array, uint32_t index, uint32_t n);
int vorna_array_remove(vorna_array* array, uint32_t index);
// Read on every look-up of a list or a tracker: the in-range case costs no
// call; the rest sets the last error out of line.
void* vorna_array_get_missing(vorna_array* array);
inline void* vorna_array_get(vorna_array* array, uint32_t index) {
  if (array && index < array->count) return array->items[index];
  return vorna_array_get_missing(array);
}
int vorna_array_set(vorna_array* array, uint32_t index, void* pointer);
inline uint32_t vorna_array_count(const vorna_array* array) { return array ? array->count : 0; }
int64_t vorna_array_find_range(vorna_array* array, uint32_t start, uint32_t n, vorna_element_compare_fn compare,
                               const void* key, void* extra);
int64_t vorna_array_find(vorna_array* array, vorna_element_compare_fn compare, const void* key, void* extra);

vorna_recarray* vorna_recarray_create(vorna_mempool* pool, uint32_t flags, uint32_t element_size,
                                      vorna_element_release_fn destroy, vorna_element_visit_fn visit);
// The same in storage cut from `pool` (never the process heap); see
// vorna_object_init.
vorna_recarray* vorna_recarray_init(vorna_recarray* storage, vorna_mempool* pool, uint32_t flags,
                                    uint32_t element_size, vorna_element_release_fn destroy,
                                    vorna_element_visit_fn visit);
// The same with room for `room_count` records that the caller cut from the
// pool along with the storage, so that the first records make no
// allocation; growing moves them out, as pool blocks go only with the pool.
vorna_recarray* vorna_recarray_init_with_room(vorna_recarray* storage, vorna_mempool* pool, uint32_t flags,
                                              uint32_t element_size, void* room, uint32_t room_count);
vorna_recarray* vorna_recarray_new(uint32_t element_size, vorna_element_release_fn destroy,
                                   vorna_element_visit_fn visit);
int vorna_recarray_append(vorna_recarray* array, const void* record);
int vorna_recarray_insert(vorna_recarray* array, uint32_t index, const void* record);
int vorna_recarray_make_room(vorna_recarray* array, uint32_t index, uint32_t n);
// Room for `n` records in all, so that appends up to there never grow the
// array; the records stay as they are.
int vorna_recarray_reserve(vorna_recarray* array, uint32_t n);
int vorna_recarray_remove_range(vorna_recarray* array, uint32_t index, uint32_t n);
int vorna_recarray_remove(vorna_recarray* array, uint32_t index);
void* vorna_recarray_get_missing(vorna_recarray* array);
inline void* vorna_recarray_get(vorna_recarray* array, uint32_t index) {
  if (array && index < array->count) return array->data + uint64_t(index) * array->element_size;
  return vorna_recarray_get_missing(array);
}
int vorna_recarray_replace(vorna_recarray* array, uint32_t index, const void* record);
inline uint32_t vorna_recarray_count(const vorna_recarray* array) { return array ? array->count : 0; }
int vorna_recarray_sort_range(vorna_recarray* array, uint32_t start, uint32_t n, vorna_record_compare_fn compare);
int vorna_recarray_sort(vorna_recarray* array, vorna_record_compare_fn compare);

// Appends a record of the array's type into room the array already has,
// without a call: false (nothing done) when there is no room, and the
// caller appends with vorna_recarray_insert. Lists append by the dozen per
// request.
template <class T>
bool vorna_recarray_append_in_room(vorna_recarray* array, const T& record) {
  if (array->count >= array->capacity || array->element_size != sizeof(T)) return false;
  reinterpret_cast<T*>(array->data)[array->count++] = record;
  return true;
}

// Typed view of a record inside a record array (valid until it next grows).
template <class T>
T* vorna_recarray_at(vorna_recarray* array, uint32_t index) {
  return static_cast<T*>(vorna_recarray_get(array, index));
}
