// Ordered name-value lists: headers, environments, query fields, media-type
// parameters, XML attributes and replacement tables. Insertion order is kept,
// names may repeat, and names compare without regard to ASCII case unless the
// list was made case-sensitive. The list makes its own name and value strings
// in its pool; callers pass texts or byte ranges in.
//
// Results: 1 success, 0 failure (last error set). Name-based operations act
// on the first entry with the name; an absent name gives ENOENT, a null list
// (or a null name where a name is looked up) EINVAL, a bad index ERANGE.
#pragma once

#include <cstdint>

#include "runtime/array.h"
#include "runtime/object.h"

struct vorna_mempool;
struct vorna_recarray;
struct vorna_string;

// One record of the entry array. Both strings belong to the entry.
struct vorna_nvlist_entry {
  uint32_t hash;  // lower-cased byte sum of the name, the same for both case rules
  vorna_string* name;
  vorna_string* value;  // never null: a missing value is an empty string
};

struct vorna_nvlist : vorna_object {
  vorna_recarray* entries;
  uint32_t case_sensitive;
};

// Element destroy routine of the entry array: releases name, then value.
void vorna_nvlist_entry_destroy(void* record);

vorna_nvlist* vorna_nvlist_create(vorna_mempool* pool, uint32_t flags, uint32_t case_sensitive);
// Room for a list and its entry array, for a record that makes its lists
// in one block with itself.
struct vorna_nvlist_storage {
  vorna_nvlist list;
  vorna_recarray entries;
};
// A list made in storage cut from `pool` (never the process heap); see
// vorna_object_init. Returns &storage->list.
vorna_nvlist* vorna_nvlist_init(vorna_nvlist_storage* storage, vorna_mempool* pool, uint32_t flags,
                                uint32_t case_sensitive);
// `count` such lists side by side, made as one row: 1, or 0 with none made.
int vorna_nvlist_init_run(vorna_nvlist_storage* storage, uint32_t count, vorna_mempool* pool, uint32_t flags,
                          uint32_t case_sensitive);
vorna_nvlist* vorna_nvlist_new(uint32_t case_sensitive);

int vorna_nvlist_add(vorna_nvlist* list, const char* name, const char* value);
// A null value pointer gives an empty value.
int vorna_nvlist_add_bytes(vorna_nvlist* list, const char* name, uint64_t name_length, const char* value,
                           uint64_t value_length);
// Index 0..count; every failure is reported as EINVAL.
int vorna_nvlist_insert(vorna_nvlist* list, uint32_t index, const char* name, const char* value);
int vorna_nvlist_replace_at(vorna_nvlist* list, uint32_t index, const char* name, const char* value);
int vorna_nvlist_set_value_at(vorna_nvlist* list, uint32_t index, const char* value);
int vorna_nvlist_set_value_bytes_at(vorna_nvlist* list, uint32_t index, const char* bytes, uint64_t length);
int vorna_nvlist_remove_range(vorna_nvlist* list, uint32_t index, uint32_t n);
int vorna_nvlist_remove_at(vorna_nvlist* list, uint32_t index);
// Removes every entry whose name matches the pattern under the string
// comparison flags (the pattern is the wildcard side with
// VORNA_STRING_WILDCARD). 1 when something was removed, 0 otherwise.
int vorna_nvlist_remove(vorna_nvlist* list, const char* pattern, uint32_t flags);

uint32_t vorna_nvlist_count(const vorna_nvlist* list);
// New references; the caller releases them.
vorna_string* vorna_nvlist_name_at(vorna_nvlist* list, uint32_t index);
vorna_string* vorna_nvlist_value_at(vorna_nvlist* list, uint32_t index);
// Lent; valid until the entry changes or goes.
vorna_string* vorna_nvlist_peek_value_at(vorna_nvlist* list, uint32_t index);

// Index of the first entry with the name met from `start` (inclusive),
// walking forward to the end when `forward` is non-zero, else back to 0;
// -1 with ENOENT when there is none.
int64_t vorna_nvlist_find(vorna_nvlist* list, const char* name, uint32_t start, int forward);
// The same for a name given as a byte range that must match a whole name.
int64_t vorna_nvlist_find_prefix(vorna_nvlist* list, const char* name, uint64_t length, uint32_t start, int forward);
// Value of the first entry with the name: a new reference, or lent by peek.
vorna_string* vorna_nvlist_get(vorna_nvlist* list, const char* name);
vorna_string* vorna_nvlist_peek(vorna_nvlist* list, const char* name);

// Replaces the value of the first entry with the name, or appends an entry.
int vorna_nvlist_set(vorna_nvlist* list, const char* name, const char* value);
int vorna_nvlist_set_bytes(vorna_nvlist* list, const char* name, uint64_t name_length, const char* value,
                           uint64_t value_length);
// Adds the separator and the text to the value of an existing entry, or
// appends the entry (name, text) without the separator.
int vorna_nvlist_append_value(vorna_nvlist* list, const char* name, const char* text, const char* separator);
// The same for a name and a text given as byte ranges (a null text is empty).
int vorna_nvlist_append_value_bytes(vorna_nvlist* list, const char* name, uint64_t name_length, const char* text,
                                    uint64_t text_length, const char* separator);
// Appends only when the name is absent; 1 also when it is present.
int vorna_nvlist_add_missing(vorna_nvlist* list, const char* name, const char* value);

// Each source entry in order, stopping with 0 at the first failure.
int vorna_nvlist_add_all(vorna_nvlist* destination, vorna_nvlist* source);
int vorna_nvlist_set_all(vorna_nvlist* destination, vorna_nvlist* source);
int vorna_nvlist_add_all_missing(vorna_nvlist* destination, vorna_nvlist* source);
