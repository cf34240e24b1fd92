#include "http/hook.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

std::atomic_ref<uint32_t> sorted_flag(vorna_hook_list* list) { return std::atomic_ref<uint32_t>(list->sorted); }

void mark_unsorted(vorna_hook_list* list) { sorted_flag(list).store(0, std::memory_order_release); }

vorna_hook_entry* entry_at(vorna_hook_list* list, uint32_t index) {
  return vorna_recarray_at<vorna_hook_entry>(list->entries, index);
}

void destroy_entry(void* record) {
  auto* entry = static_cast<vorna_hook_entry*>(record);
  if (entry->name) vorna_object_release(std::exchange(entry->name, nullptr));
  if (entry->run_after) vorna_object_release(std::exchange(entry->run_after, nullptr));
}

uint32_t visit_entry(void* record, vorna_visitor* visitor, void* argument) {
  auto* entry = static_cast<vorna_hook_entry*>(record);
  return vorna_object_visit(entry->name, visitor, argument) && vorna_object_visit(entry->run_after, visitor, argument);
}

void destroy_list(vorna_object* object) {
  auto* list = static_cast<vorna_hook_list*>(object);
  if (list->entries) vorna_object_release(std::exchange(list->entries, nullptr));
  pthread_mutex_destroy(&list->sort_mutex);
}

uint32_t visit_list(vorna_object* object, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_hook_list*>(object)->entries, visitor, argument);
}

vorna_hook_entry* find_routine(vorna_hook_list* list, vorna_hook_routine routine) {
  for (uint32_t i = 0, n = vorna_recarray_count(list->entries); i < n; ++i) {
    if (entry_at(list, i)->routine == routine) return entry_at(list, i);
  }
  return nullptr;
}

vorna_hook_entry* find_rank(vorna_hook_list* list, uint32_t rank) {
  for (uint32_t i = 0, n = vorna_recarray_count(list->entries); i < n; ++i) {
    if (entry_at(list, i)->rank == rank) return entry_at(list, i);
  }
  return nullptr;
}

// Names the list keeps belong to it: its pool, no tracker.
vorna::ref<vorna_string> copy_name(vorna_hook_list* list, const char* name) {
  return vorna::ref<vorna_string>::adopt(vorna_string_create(list->pool, VORNA_OBJECT_UNTRACKED, name));
}

// Higher priority first, then registration order. Ranks are unique, so this
// is a total order and the platform's unstable sort gives one answer.
int priority_order(const void* a, const void* b) {
  auto* x = static_cast<const vorna_hook_entry*>(a);
  auto* y = static_cast<const vorna_hook_entry*>(b);
  if (x->priority != y->priority) return x->priority > y->priority ? -1 : 1;
  return x->rank < y->rank ? -1 : int(x->rank > y->rank);
}

// x names y among the entries it must follow.
bool must_follow(const vorna_hook_entry& x, const vorna_hook_entry& y) {
  if (!x.run_after || !y.name) return false;
  std::string_view wanted = vorna_string_view(y.name);
  for (uint32_t i = 0, n = vorna_array_count(x.run_after); i < n; ++i) {
    if (vorna_string_view(static_cast<vorna_string*>(vorna_array_get(x.run_after, i))) == wanted) return true;
  }
  return false;
}

bool has_constraints(vorna_hook_list* list) {
  for (uint32_t i = 0, n = vorna_recarray_count(list->entries); i < n; ++i) {
    if (entry_at(list, i)->run_after) return true;
  }
  return false;
}

// Run-after names mixed with priorities are no total order, so a comparison
// sort could misplace entries (or worse, with a comparator that contradicts
// itself). Instead the entries, already in priority order, are placed one
// by one: each time the first one whose predecessors are all placed. Names
// that form a cycle are broken at the entry that comes first by priority.
int order_by_constraints(vorna_hook_list* list) {
  uint32_t n = vorna_recarray_count(list->entries);
  std::unique_ptr<vorna_hook_entry[]> ordered(new (std::nothrow) vorna_hook_entry[n]);
  std::unique_ptr<bool[]> placed(new (std::nothrow) bool[n]());
  if (!ordered || !placed) return vorna_fail(ENOMEM);
  const vorna_hook_entry* entries = entry_at(list, 0);
  auto ready = [&](uint32_t candidate) {
    for (uint32_t j = 0; j < n; ++j) {
      if (j != candidate && !placed[j] && must_follow(entries[candidate], entries[j])) return false;
    }
    return true;
  };
  for (uint32_t out = 0; out < n; ++out) {
    uint32_t pick = n;
    for (uint32_t i = 0; i < n && pick == n; ++i) {
      if (!placed[i] && ready(i)) pick = i;
    }
    for (uint32_t i = 0; i < n && pick == n; ++i) {
      if (!placed[i]) pick = i;
    }
    ordered[out] = entries[pick];
    placed[pick] = true;
  }
  for (uint32_t i = 0; i < n; ++i) *entry_at(list, i) = ordered[i];
  return 1;
}

int sort_entries(vorna_hook_list* list) {
  if (!vorna_recarray_sort(list->entries, priority_order)) return 0;
  return has_constraints(list) ? order_by_constraints(list) : 1;
}

bool in_row(vorna_hook_list* const* lists, uint32_t count, uint32_t number) {
  return lists && number < count && lists[number];
}

}  // namespace

vorna_hook_list* vorna_hook_list_create(vorna_mempool* pool, uint32_t flags) {
  auto* list = vorna_object_create_as<vorna_hook_list>(pool, flags);
  if (!list) return nullptr;
  list->next_rank = 0;
  list->sorted = 1;
  list->entries = nullptr;
  if (pthread_mutex_init(&list->sort_mutex, nullptr) != 0) {
    vorna_error_set(ENOLCK);
    vorna_object_release(list);  // no routines yet: the mutex is not destroyed
    return nullptr;
  }
  list->entries =
      vorna_recarray_create(pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_hook_entry), destroy_entry, visit_entry);
  if (!list->entries || !vorna_object_set_destructor(list, destroy_list, visit_list)) {
    if (!list->entries) pthread_mutex_destroy(&list->sort_mutex);
    vorna_object_release(list);
    return nullptr;
  }
  return list;
}

int32_t vorna_hook_register(vorna_hook_list* list, const char* name, uint32_t priority, vorna_hook_routine routine) {
  if (!list || !routine) return vorna_fail(EINVAL), -1;
  if (const vorna_hook_entry* existing = find_routine(list, routine)) return int32_t(existing->rank);
  vorna::ref<vorna_string> name_copy;
  if (name && !(name_copy = copy_name(list, name))) return -1;
  vorna_hook_entry entry{name_copy.get(), priority, list->next_rank, nullptr, routine};
  if (!vorna_recarray_append(list->entries, &entry)) return -1;
  name_copy.release();
  mark_unsorted(list);
  return int32_t(list->next_rank++);
}

// A constraint changes the run order as much as a registration does, so it
// too asks for a new sort.
int vorna_hook_add_constraint(vorna_hook_list* list, uint32_t rank, const char* name) {
  if (!list || !name) return vorna_fail(EINVAL);
  vorna_hook_entry* entry = find_rank(list, rank);
  if (!entry) return vorna_fail(ERANGE);
  if (!entry->run_after) {
    entry->run_after = vorna_array_create(list->pool, VORNA_OBJECT_UNTRACKED, vorna_array_release_object, nullptr);
    if (!entry->run_after) return 0;
  }
  vorna::ref<vorna_string> name_copy = copy_name(list, name);
  if (!name_copy || !vorna_array_push(entry->run_after, name_copy.get())) return 0;
  name_copy.release();
  mark_unsorted(list);
  return 1;
}

int vorna_hook_list_sort(vorna_hook_list* list) {
  if (!list) return vorna_fail(EINVAL);
  if (sorted_flag(list).load(std::memory_order_acquire)) return 1;
  if (pthread_mutex_lock(&list->sort_mutex) != 0) return vorna_fail(ENOLCK);
  int ok = 1;
  if (!sorted_flag(list).load(std::memory_order_relaxed)) {
    ok = sort_entries(list);
    if (ok) sorted_flag(list).store(1, std::memory_order_release);
  }
  pthread_mutex_unlock(&list->sort_mutex);
  return ok;
}

uint32_t vorna_hook_list_count(const vorna_hook_list* list) { return list ? vorna_recarray_count(list->entries) : 0; }

const vorna_hook_entry* vorna_hook_list_entry(const vorna_hook_list* list, uint32_t index) {
  if (!list) return vorna_fail(EINVAL), nullptr;
  return vorna_recarray_at<vorna_hook_entry>(list->entries, index);
}

// The count is taken once; each entry is read afresh from the array's
// records, so a routine that registers on its own list does not leave the
// walk on moved records. Entries are never removed, so the first n stay.
// Lists run about ten times per request: the records are read in place
// rather than through a checked look-up per routine.
uint32_t vorna_hook_run(vorna_hook_list* list, vorna_trans* trans, void* extra) {
  if (!list) return vorna_fail(EINVAL), VORNA_HOOK_FAILED;
  if (!vorna_hook_list_ensure_sorted(list)) return VORNA_HOOK_FAILED;
  vorna_recarray* entries = list->entries;
  uint32_t n = vorna_recarray_count(entries);
  return vorna::walk_routines(0, n, [&](uint32_t i) {
    return reinterpret_cast<const vorna_hook_entry*>(entries->data)[i].routine(trans, extra);
  });
}

int vorna_hook_dump(vorna_hook_list* list) {
  if (!list) return vorna_fail(EINVAL), -1;
  if (!vorna_hook_list_sort(list)) return -1;
  for (uint32_t i = 0, n = vorna_recarray_count(list->entries); i < n; ++i) {
    const vorna_hook_entry* entry = entry_at(list, i);
    const char* name = entry->name ? vorna_string_text(entry->name) : "";
    vorna_debuglog_printf("rank=%3d pri=%x routine= %x name=[%s]\n", int(entry->rank), entry->priority,
                          uint32_t(reinterpret_cast<uintptr_t>(entry->routine)), name);
  }
  return 1;
}

int vorna_hook_lists_create(vorna_mempool* pool, uint32_t flags, vorna_hook_list** lists, uint32_t count) {
  if (!lists) return vorna_fail(EINVAL);
  for (uint32_t i = 0; i < count; ++i) {
    lists[i] = vorna_hook_list_create(pool, flags);
    if (!lists[i]) {
      vorna_hook_lists_release(lists, i);
      return 0;
    }
  }
  return 1;
}

void vorna_hook_lists_release(vorna_hook_list** lists, uint32_t count) {
  if (!lists) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (lists[i]) vorna_object_release(std::exchange(lists[i], nullptr));
  }
}

int vorna_hook_lists_sort(vorna_hook_list* const* lists, uint32_t count) {
  if (!lists) return vorna_fail(EINVAL);
  for (uint32_t i = 0; i < count; ++i) {
    if (lists[i] && !vorna_hook_list_sort(lists[i])) return 0;
  }
  return 1;
}

int vorna_hook_lists_add(vorna_hook_list* const* lists, uint32_t count, uint32_t number, uint32_t priority,
                         vorna_hook_routine routine) {
  if (!in_row(lists, count, number)) return vorna_fail(EINVAL);
  return vorna_hook_register(lists[number], nullptr, priority, routine) >= 0 ? 1 : 0;
}

uint32_t vorna_hook_lists_run(vorna_hook_list* const* lists, uint32_t count, uint32_t number, vorna_trans* trans,
                              void* extra) {
  if (!in_row(lists, count, number)) return vorna_fail(EINVAL), VORNA_HOOK_FAILED;
  return vorna_hook_run(lists[number], trans, extra);
}
