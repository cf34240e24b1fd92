// Hook lists: the phases of the engine. Modules and the engine itself
// register routines with a priority on a list; running the list calls them
// in order until one of them answers something other than continue.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_recarray;
struct vorna_string;
struct vorna_trans;

// Answers of a hook routine. Any other value also stops the list and is
// handed to the caller unchanged.
enum : uint32_t {
  VORNA_HOOK_CONTINUE = 1,
  VORNA_HOOK_RESTART = 2,
  VORNA_HOOK_HANDLED = 3,
  VORNA_HOOK_FINISH = 4,
  VORNA_HOOK_ABORT = 5,
};

// What a run answers when it could not run at all (no list, a sort failure).
constexpr uint32_t VORNA_HOOK_FAILED = 0xFFFFFFFFu;

enum : uint32_t {
  VORNA_HOOK_PRIORITY_FIRST = 0xffffff,
  VORNA_HOOK_PRIORITY_MIDDLE = 0x80ffff,
  VORNA_HOOK_PRIORITY_LAST = 0xffff,
};

// The server's lists; 1 and 4 hold no routine.
enum : uint32_t {
  VORNA_SERVER_HOOK_CONNECTION = 0,
  VORNA_SERVER_HOOK_CLOSE = 2,
  VORNA_SERVER_HOOK_OUTPUT = 3,
  VORNA_SERVER_HOOK_REQUEST = 5,
  VORNA_SERVER_HOOK_DONE = 6,
  VORNA_SERVER_HOOK_RECEIVED = 7,
  VORNA_SERVER_HOOK_COUNT = 8,
};

// A virtual host's lists; 8 holds no routine.
enum : uint32_t {
  VORNA_HOST_HOOK_ACCESS = 0,
  VORNA_HOST_HOOK_MAP = 1,
  VORNA_HOST_HOOK_CHECK = 2,
  VORNA_HOST_HOOK_TYPE = 3,
  VORNA_HOST_HOOK_HANDLER = 4,
  VORNA_HOST_HOOK_ERROR = 5,
  VORNA_HOST_HOOK_LOG = 6,
  VORNA_HOST_HOOK_FILTER = 7,
  VORNA_HOST_HOOK_CGIENV = 9,
  VORNA_HOST_HOOK_HEADERS = 10,
  VORNA_HOST_HOOK_PREHEADERS = 11,
  VORNA_HOST_HOOK_RANGE = 12,
  VORNA_HOST_HOOK_AFTER = 13,
  VORNA_HOST_HOOK_COUNT = 14,
};

// A routine gets the transaction (or null) and the list's extra pointer: the
// connection, the filter chain state, the CGI environment, the static-file
// options, or null, depending on the list.
using vorna_hook_routine = uint32_t (*)(vorna_trans* trans, void* extra);

struct vorna_hook_entry {
  vorna_string* name;      // null for nameless routines
  uint32_t priority;       // higher runs earlier
  uint32_t rank;           // registration order within the list, never reused
  vorna_array* run_after;  // names this entry must follow; null while none
  vorna_hook_routine routine;
};

struct vorna_hook_list : vorna_object {
  vorna_recarray* entries;  // vorna_hook_entry records
  uint32_t next_rank;
  uint32_t sorted;  // 1 while the entries stand in run order
  // Taken only to sort; runs of a sorted list read it without locking.
  pthread_mutex_t sort_mutex;
};

vorna_hook_list* vorna_hook_list_create(vorna_mempool* pool, uint32_t flags);
// Rank of the routine's entry (the existing one when the routine is already
// registered), or -1.
int32_t vorna_hook_register(vorna_hook_list* list, const char* name, uint32_t priority, vorna_hook_routine routine);
int vorna_hook_add_constraint(vorna_hook_list* list, uint32_t rank, const char* name);
// Puts the entries in run order. The server sorts every list once before it
// accepts connections; a run that finds a list unsorted sorts it under the
// list's lock, so concurrent first runs stay safe.
int vorna_hook_list_sort(vorna_hook_list* list);
// What every run does first: the list is nearly always sorted already, and
// the call into the sort routine cost more than asking its flag here.
inline bool vorna_hook_list_ensure_sorted(vorna_hook_list* list) {
  return std::atomic_ref<uint32_t>(list->sorted).load(std::memory_order_acquire) != 0 || vorna_hook_list_sort(list);
}
uint32_t vorna_hook_list_count(const vorna_hook_list* list);
// Entry at a position in run order (after a sort); lent, valid until the
// next registration.
const vorna_hook_entry* vorna_hook_list_entry(const vorna_hook_list* list, uint32_t index);
uint32_t vorna_hook_run(vorna_hook_list* list, vorna_trans* trans, void* extra);
int vorna_hook_dump(vorna_hook_list* list);

namespace vorna {

// The walk of a list and of the filter chain alike: call(i) for each routine
// from start; continue steps on, restart goes back to the first routine,
// anything else ends the walk and is its result.
template <class Call>
uint32_t walk_routines(uint32_t start, uint32_t count, Call&& call) {
  for (uint32_t i = start; i < count;) {
    uint32_t result = call(i);
    if (result == VORNA_HOOK_CONTINUE) {
      ++i;
    } else if (result == VORNA_HOOK_RESTART) {
      i = 0;
    } else {
      return result;
    }
  }
  return VORNA_HOOK_CONTINUE;
}

}  // namespace vorna

// The fixed rows of lists a server (8) or a virtual host (14) owns.
int vorna_hook_lists_create(vorna_mempool* pool, uint32_t flags, vorna_hook_list** lists, uint32_t count);
void vorna_hook_lists_release(vorna_hook_list** lists, uint32_t count);
int vorna_hook_lists_sort(vorna_hook_list* const* lists, uint32_t count);
// Registers a nameless routine on list number; 0 with EINVAL for a number
// outside the row.
int vorna_hook_lists_add(vorna_hook_list* const* lists, uint32_t count, uint32_t number, uint32_t priority,
                         vorna_hook_routine routine);
// VORNA_HOOK_FAILED with EINVAL for a number outside the row.
uint32_t vorna_hook_lists_run(vorna_hook_list* const* lists, uint32_t count, uint32_t number, vorna_trans* trans,
                              void* extra);
