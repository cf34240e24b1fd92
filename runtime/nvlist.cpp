#include "runtime/nvlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

std::string_view text_view(const char* text) { return text ? std::string_view(text) : std::string_view(); }

std::string_view bytes_view(const char* bytes, uint64_t length) {
  return bytes ? std::string_view(bytes, length) : std::string_view();
}

// ASCII only: the runtime runs in the "C" locale, and bytes above 127 must
// keep their signed value in the hash.
// Sum of the lower-cased bytes taken as signed values, wrapping: equal for
// names that differ only in case, so it serves both case rules.
// Every stored name is hashed, so the folding is one table read per byte.
// Names are short: the loop stays plain, as vector code only costs more to
// enter than such a name takes; unrolled, it spends fewer instructions per
// byte on the loop itself than on the sum.
struct hash_table {
  uint32_t value[256];
  constexpr hash_table() : value() {
    for (int c = 0; c < 256; ++c) value[c] = uint32_t(int32_t(int8_t(vorna_ascii_lower(char(c)))));
  }
};
constexpr hash_table folded_byte;

__attribute__((optimize("no-tree-vectorize"))) uint32_t name_hash(std::string_view name) {
  uint32_t sum = 0;
#pragma GCC unroll 4
  for (char c : name) sum += folded_byte.value[uint8_t(c)];
  return sum;
}

std::span<vorna_nvlist_entry> entries_of(vorna_nvlist* list) {
  vorna_recarray* array = list->entries;
  return {reinterpret_cast<vorna_nvlist_entry*>(array->data), array->count};
}

// Whole-name equality under the list's case rule. Lengths are compared
// first, so a name holding a NUL byte never matches its own prefix, and most
// entries are passed over without reading their bytes. That makes a look-up
// cheaper than hashing the wanted name would: the stored hash is kept for
// whoever reads entries, not asked here.
// Names are mostly asked for in the case they were stored in, so the bytes
// are compared as they are before they are folded.
bool same_name(const vorna_nvlist* list, const vorna_nvlist_entry& entry, std::string_view wanted) {
  std::string_view have = vorna_string_view(entry.name);
  if (have.size() != wanted.size()) return false;
  if (have == wanted) return true;
  return !list->case_sensitive && vorna_ascii_iequals(have, wanted);
}

// The first entry with the name, or -1 and no error: the list's own set/add
// routines treat a miss as the normal way to append and leave the last error
// alone. Callers of the public look-ups (find_name) are told ENOENT.
int64_t find_first(vorna_nvlist* list, std::string_view name) {
  std::span<vorna_nvlist_entry> entries = entries_of(list);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (same_name(list, entries[i], name)) return int64_t(i);
  }
  return -1;
}

int64_t find_name(vorna_nvlist* list, std::string_view name, uint32_t start, int forward) {
  std::span<vorna_nvlist_entry> entries = entries_of(list);
  int64_t step = forward ? 1 : -1;
  for (int64_t i = start; i >= 0 && i < int64_t(entries.size()); i += step) {
    if (same_name(list, entries[i], name)) return i;
  }
  vorna_error_set(ENOENT);
  return -1;
}

vorna_nvlist_entry* entry_at(vorna_nvlist* list, uint32_t index) {
  if (!list) return vorna_fail(EINVAL), nullptr;
  return vorna_recarray_at<vorna_nvlist_entry>(list->entries, index);
}

// Entry strings live in the list's pool, never join a tracker (the list owns
// them) and carry the list's mark.
uint32_t string_flags(const vorna_nvlist* list) { return VORNA_OBJECT_UNTRACKED | (list->flags & VORNA_OBJECT_MARK); }

vorna::ref<vorna_string> make_string(vorna_nvlist* list, std::string_view bytes) {
  return vorna::ref<vorna_string>::adopt(
      vorna_string_create_bytes(list->pool, string_flags(list), bytes.data(), bytes.size()));
}

void drop_string(vorna_string* string) {
  if (!string) return;
  if (string->flags & VORNA_OBJECT_MARK) vorna_object_set_mark(string, 0);
  vorna_object_release_fast(string);
}

using place_fn = int (*)(vorna_recarray* array, uint32_t index, const void* record);

// Builds an entry and hands it to the array; on any failure the strings made
// so far go and the list stays as it was.
int store_entry(vorna_nvlist* list, uint32_t index, std::string_view name, std::string_view value, place_fn place) {
  vorna::ref<vorna_string> name_string, value_string;
  if (list->pool) {
    // In a pool the two strings share a block: headers are stored by the
    // dozen per request.
    vorna_string* made[2];
    if (!vorna_string_create_two(list->pool, string_flags(list), name, value, made)) return 0;
    name_string = vorna::ref<vorna_string>::adopt(made[0]);
    value_string = vorna::ref<vorna_string>::adopt(made[1]);
  } else {
    name_string = make_string(list, name);
    if (!name_string) return 0;
    value_string = make_string(list, value);
    if (!value_string) return 0;
  }
  vorna_nvlist_entry entry{name_hash(name), name_string.get(), value_string.get()};
  bool appended = place == vorna_recarray_insert && index == list->entries->count &&
                  vorna_recarray_append_in_room(list->entries, entry);
  if (!appended && !place(list->entries, index, &entry)) return 0;
  name_string.release();
  value_string.release();
  return 1;
}

int append_entry(vorna_nvlist* list, std::string_view name, std::string_view value) {
  return store_entry(list, vorna_nvlist_count(list), name, value, vorna_recarray_insert);
}

// The new value is made before the old one goes, so a value taken from the
// entry itself survives the copy.
int set_value(vorna_nvlist* list, uint32_t index, std::string_view value) {
  vorna_nvlist_entry* entry = entry_at(list, index);
  if (!entry) return 0;
  // Setting the value an entry already has is common (a response's type is
  // set once by its lookup, then again with its length) and needs no new string.
  if (vorna_string_view(entry->value) == value) return 1;
  vorna::ref<vorna_string> fresh = make_string(list, value);
  if (!fresh) return 0;
  drop_string(std::exchange(entry->value, fresh.release()));
  return 1;
}

int set_named(vorna_nvlist* list, std::string_view name, std::string_view value) {
  int64_t index = find_first(list, name);
  if (index >= 0) return set_value(list, uint32_t(index), value);
  return append_entry(list, name, value);
}

int add_missing_named(vorna_nvlist* list, std::string_view name, std::string_view value) {
  if (find_first(list, name) >= 0) return 1;
  return append_entry(list, name, value);
}

int append_to_named(vorna_nvlist* list, std::string_view name, std::string_view text, const char* separator) {
  int64_t index = find_first(list, name);
  if (index < 0) return append_entry(list, name, text);
  vorna_string* value = entries_of(list)[index].value;
  uint64_t before = vorna_string_length(value);
  if (vorna_string_append_text(value, separator) && vorna_string_append_bytes(value, text.data(), text.size()))
    return 1;
  // A half-made value would be worse than none: put the old one back.
  vorna_string_set_length(value, before);
  return 0;
}

using copy_fn = int (*)(vorna_nvlist* list, std::string_view name, std::string_view value);

// The count is taken once and each entry read afresh, so copying a list
// into itself ends and survives the array growing.
int copy_entries(vorna_nvlist* destination, vorna_nvlist* source, copy_fn copy) {
  if (!destination || !source) return vorna_fail(EINVAL);
  uint32_t count = vorna_nvlist_count(source);
  for (uint32_t i = 0; i < count; ++i) {
    const vorna_nvlist_entry& entry = entries_of(source)[i];
    if (!copy(destination, vorna_string_view(entry.name), vorna_string_view(entry.value))) return 0;
  }
  return 1;
}

uint32_t visit_entry(void* record, vorna_visitor* visitor, void* argument) {
  auto* entry = static_cast<vorna_nvlist_entry*>(record);
  return vorna_object_visit(entry->name, visitor, argument) && vorna_object_visit(entry->value, visitor, argument);
}

void destroy_list(vorna_object* object) {
  auto* list = static_cast<vorna_nvlist*>(object);
  if (list->entries) vorna_object_release(std::exchange(list->entries, nullptr));
}

uint32_t visit_list(vorna_object* object, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_nvlist*>(object)->entries, visitor, argument);
}

constexpr uint32_t entry_array_flags = VORNA_OBJECT_UNTRACKED;

vorna_nvlist* finish_list(vorna_nvlist* list, uint32_t case_sensitive) {
  list->case_sensitive = case_sensitive;
  if (!list->entries || !vorna_object_set_destructor(list, destroy_list, visit_list)) {
    vorna_object_release(list);
    return nullptr;
  }
  return list;
}

}  // namespace

void vorna_nvlist_entry_destroy(void* record) {
  auto* entry = static_cast<vorna_nvlist_entry*>(record);
  drop_string(std::exchange(entry->name, nullptr));
  drop_string(std::exchange(entry->value, nullptr));
}

vorna_nvlist* vorna_nvlist_create(vorna_mempool* pool, uint32_t flags, uint32_t case_sensitive) {
  if (pool) {
    // The list and its entry array in one block of the pool.
    auto* block = static_cast<vorna_nvlist_storage*>(vorna_mempool_alloc(pool, sizeof(vorna_nvlist_storage)));
    return block ? vorna_nvlist_init(block, pool, flags, case_sensitive) : nullptr;
  }
  auto* list = vorna_object_create_as<vorna_nvlist>(pool, flags);
  if (!list) return nullptr;
  list->entries = vorna_recarray_create(pool, entry_array_flags, sizeof(vorna_nvlist_entry),
                                        vorna_nvlist_entry_destroy, visit_entry);
  return finish_list(list, case_sensitive);
}

vorna_nvlist* vorna_nvlist_init(vorna_nvlist_storage* storage, vorna_mempool* pool, uint32_t flags,
                                uint32_t case_sensitive) {
  if (!storage || !pool) return vorna_fail(EINVAL), nullptr;
  vorna_nvlist* list = &storage->list;
  vorna_object_init(list, pool, uint32_t(sizeof(vorna_nvlist) - sizeof(vorna_object)), flags);
  list->entries = vorna_recarray_init(&storage->entries, pool, entry_array_flags, sizeof(vorna_nvlist_entry),
                                      vorna_nvlist_entry_destroy, visit_entry);
  return finish_list(list, case_sensitive);
}

int vorna_nvlist_init_run(vorna_nvlist_storage* storage, uint32_t count, vorna_mempool* pool, uint32_t flags,
                          uint32_t case_sensitive) {
  if (!storage || !pool) return vorna_fail(EINVAL);
  if (count == 0) return 1;
  if (!vorna_nvlist_init(storage, pool, flags, case_sensitive)) return 0;
  // A transaction makes a row of empty lists per request. Lists that joined
  // no tracker are the same headers and fields in every copy but for the
  // pointer to their own entry array; one that joined a tracker has a place
  // of its own there, so each is made alone.
  bool plain = !storage->list.tracker && !storage->entries.tracker;
  for (uint32_t i = 1; i < count; ++i) {
    if (plain) {
      std::memcpy(static_cast<void*>(&storage[i]), &storage[0], sizeof(vorna_nvlist_storage));
      storage[i].list.entries = &storage[i].entries;
    } else if (!vorna_nvlist_init(&storage[i], pool, flags, case_sensitive)) {
      while (i-- > 0) vorna_object_release(&storage[i].list);
      return 0;
    }
  }
  return 1;
}

vorna_nvlist* vorna_nvlist_new(uint32_t case_sensitive) {
  return vorna_nvlist_create(vorna_context_default_pool(), 0, case_sensitive);
}

int vorna_nvlist_add(vorna_nvlist* list, const char* name, const char* value) {
  if (!list) return vorna_fail(EINVAL);
  return append_entry(list, text_view(name), text_view(value));
}

int vorna_nvlist_add_bytes(vorna_nvlist* list, const char* name, uint64_t name_length, const char* value,
                           uint64_t value_length) {
  if (!list) return vorna_fail(EINVAL);
  return append_entry(list, bytes_view(name, name_length), bytes_view(value, value_length));
}

int vorna_nvlist_insert(vorna_nvlist* list, uint32_t index, const char* name, const char* value) {
  if (!list || !store_entry(list, index, text_view(name), text_view(value), vorna_recarray_insert))
    return vorna_fail(EINVAL);
  return 1;
}

int vorna_nvlist_replace_at(vorna_nvlist* list, uint32_t index, const char* name, const char* value) {
  if (!entry_at(list, index)) return 0;
  return store_entry(list, index, text_view(name), text_view(value), vorna_recarray_replace);
}

int vorna_nvlist_set_value_at(vorna_nvlist* list, uint32_t index, const char* value) {
  return set_value(list, index, text_view(value));
}

int vorna_nvlist_set_value_bytes_at(vorna_nvlist* list, uint32_t index, const char* bytes, uint64_t length) {
  return set_value(list, index, bytes_view(bytes, length));
}

int vorna_nvlist_remove_range(vorna_nvlist* list, uint32_t index, uint32_t n) {
  if (!list) return vorna_fail(EINVAL);
  return vorna_recarray_remove_range(list->entries, index, n);
}

int vorna_nvlist_remove_at(vorna_nvlist* list, uint32_t index) { return vorna_nvlist_remove_range(list, index, 1); }

int vorna_nvlist_remove(vorna_nvlist* list, const char* pattern, uint32_t flags) {
  if (!list) return vorna_fail(EINVAL);
  uint32_t compare_flags = (list->case_sensitive ? 0u : uint32_t(VORNA_STRING_NOCASE)) | flags | VORNA_STRING_SWAP;
  int removed = 0;
  for (uint32_t i = vorna_nvlist_count(list); i-- > 0;) {
    if (vorna_string_compare_text(entries_of(list)[i].name, pattern, compare_flags) != 0) continue;
    vorna_recarray_remove(list->entries, i);
    removed = 1;
  }
  return removed;
}

uint32_t vorna_nvlist_count(const vorna_nvlist* list) { return list ? vorna_recarray_count(list->entries) : 0; }

vorna_string* vorna_nvlist_name_at(vorna_nvlist* list, uint32_t index) {
  vorna_nvlist_entry* entry = entry_at(list, index);
  if (!entry) return nullptr;
  vorna_object_retain(entry->name);
  return entry->name;
}

vorna_string* vorna_nvlist_value_at(vorna_nvlist* list, uint32_t index) {
  vorna_string* value = vorna_nvlist_peek_value_at(list, index);
  if (value) vorna_object_retain(value);
  return value;
}

vorna_string* vorna_nvlist_peek_value_at(vorna_nvlist* list, uint32_t index) {
  vorna_nvlist_entry* entry = entry_at(list, index);
  return entry ? entry->value : nullptr;
}

int64_t vorna_nvlist_find(vorna_nvlist* list, const char* name, uint32_t start, int forward) {
  if (!list || !name) return vorna_fail(EINVAL), -1;
  return find_name(list, name, start, forward);
}

int64_t vorna_nvlist_find_prefix(vorna_nvlist* list, const char* name, uint64_t length, uint32_t start, int forward) {
  if (!list || !name) return vorna_fail(EINVAL), -1;
  return find_name(list, std::string_view(name, length), start, forward);
}

vorna_string* vorna_nvlist_get(vorna_nvlist* list, const char* name) {
  vorna_string* value = vorna_nvlist_peek(list, name);
  if (value) vorna_object_retain(value);
  return value;
}

vorna_string* vorna_nvlist_peek(vorna_nvlist* list, const char* name) {
  int64_t index = vorna_nvlist_find(list, name, 0, 1);
  return index < 0 ? nullptr : entries_of(list)[index].value;
}

int vorna_nvlist_set(vorna_nvlist* list, const char* name, const char* value) {
  if (!list || !name) return vorna_fail(EINVAL);
  return set_named(list, name, text_view(value));
}

int vorna_nvlist_set_bytes(vorna_nvlist* list, const char* name, uint64_t name_length, const char* value,
                           uint64_t value_length) {
  if (!list || !name) return vorna_fail(EINVAL);
  return set_named(list, std::string_view(name, name_length), bytes_view(value, value_length));
}

int vorna_nvlist_append_value(vorna_nvlist* list, const char* name, const char* text, const char* separator) {
  if (!list || !name) return vorna_fail(EINVAL);
  return append_to_named(list, name, text_view(text), separator);
}

int vorna_nvlist_append_value_bytes(vorna_nvlist* list, const char* name, uint64_t name_length, const char* text,
                                    uint64_t text_length, const char* separator) {
  if (!list || !name) return vorna_fail(EINVAL);
  return append_to_named(list, std::string_view(name, name_length), bytes_view(text, text_length), separator);
}

int vorna_nvlist_add_missing(vorna_nvlist* list, const char* name, const char* value) {
  if (!list || !name) return vorna_fail(EINVAL);
  return add_missing_named(list, name, text_view(value));
}

int vorna_nvlist_add_all(vorna_nvlist* destination, vorna_nvlist* source) {
  return copy_entries(destination, source, append_entry);
}

int vorna_nvlist_set_all(vorna_nvlist* destination, vorna_nvlist* source) {
  return copy_entries(destination, source, set_named);
}

int vorna_nvlist_add_all_missing(vorna_nvlist* destination, vorna_nvlist* source) {
  return copy_entries(destination, source, add_missing_named);
}
