// Lists of address ranges in the configuration's IP rule syntax, held by
// value: the IP rules, the addresses anti-hack leaves alone and the trusted
// proxies are all checked against such lists on every request, without an
// object or a lock per range.
#pragma once

#include <vector>

#include "runtime/ipaddr.h"

struct vorna_iprange_value {
  vorna_ipaddr_value low;
  vorna_ipaddr_value high;
  vorna_ipaddr_value mask;
};

using vorna_iprange_list = std::vector<vorna_iprange_value>;

// Appends the range the text names; false (ERANGE) when it names none.
bool vorna_iprange_list_add(vorna_iprange_list& list, const char* text);
// Whether some range holds the address; an IPv4-mapped IPv6 address also
// matches IPv4 ranges.
bool vorna_iprange_list_contains(const vorna_iprange_list& list, const vorna_ipaddr_value* address);
