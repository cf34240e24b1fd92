// Small routines that other components hand to finders and to the output
// routing of sub-requests.
#pragma once

#include <cstdint>

struct vorna_trans;

// Comparator for vorna_array_find over an array of pattern strings: the key
// is the string sought and extra carries the vorna_string_compare flags
// (VORNA_STRING_FILENAME | VORNA_STRING_PREFIX | VORNA_STRING_WILDCARD for
// path rules). 1 when the element compares below the key, else 0, so that
// under the path rule flags 0 means the pattern covers the path.
int vorna_string_less(const void* element, const void* key, void* flags);

// Comparator for vorna_array_find over an array of vorna_iprange: 0 when
// the range contains the key, a vorna_ipaddr; else 1.
int vorna_iprange_mismatch(const void* range, const void* address, void* unused);

// Output routines of sub-requests whose answer is not wanted: an end of
// response (or head) routine and a body writer that do nothing and succeed.
int vorna_trans_output_end_noop(vorna_trans* transaction, int unused);
int vorna_trans_output_discard(vorna_trans* transaction, const void* bytes, uint64_t length);
