/*
 * Adapters that give typed string and address tests the untyped signature finders expect, plus two
 * output routines that ignore their arguments and report success.
 */
#include "runtime/callbacks.h"

#include "runtime/ipaddr.h"
#include "runtime/string.h"

int vorna_string_less(const void* element, const void* key, void* flags) {
  // The flags travel in the pointer's own value, so it is never dereferenced; bits above the low
  // 32 are dropped.
  uint32_t compare_flags = uint32_t(reinterpret_cast<uintptr_t>(flags));
  return vorna_string_compare(static_cast<const vorna_string*>(element), static_cast<const vorna_string*>(key),
                              compare_flags) < 0;
}

int vorna_iprange_mismatch(const void* range, const void* address, void* unused) {
  // The range test takes its objects unqualified because it locks them.
  return !vorna_iprange_contains(static_cast<vorna_iprange*>(const_cast<void*>(range)),
                                 static_cast<vorna_ipaddr*>(const_cast<void*>(address)));
}

int vorna_trans_output_end_noop(vorna_trans* transaction, int unused) { return 1; }

int vorna_trans_output_discard(vorna_trans* transaction, const void* bytes, uint64_t length) { return 1; }
