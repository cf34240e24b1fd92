/*
 * Parses rule text into a temporary range object and keeps only its three address values, so that
 * a lookup is a plain scan that stops at the first match.
 */
#include "modules/ipcontrol/iprange_list.h"

#include <cerrno>

#include "runtime/error.h"

bool vorna_iprange_list_add(vorna_iprange_list& list, const char* text) {
  if (!text) return vorna_fail(EINVAL);
  vorna_iprange* range = vorna_iprange_create(nullptr, VORNA_OBJECT_UNTRACKED, text);
  if (!range) return false;
  list.push_back({range->low, range->high, range->mask});
  vorna_object_release(range);
  return true;
}

bool vorna_iprange_list_contains(const vorna_iprange_list& list, const vorna_ipaddr_value* address) {
  // A null address matches nothing.
  if (!address) return false;
  for (const vorna_iprange_value& range : list)
    if (vorna_ipaddr_value_in_range_mapped(address, &range.low, &range.high, &range.mask)) return true;
  return false;
}
