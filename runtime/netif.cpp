/*
 * Turns the system's interface list into records that each hold one IPv4 or IPv6 address and up to
 * two name strings. The walk over getifaddrs results passes each usable address to the add
 * routine, which extracts the raw bytes, builds an entry in the array's pool and pushes it. An
 * entry owns its names, so releasing it through its destroy routine frees them too.
 */
#include "runtime/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// A string of the entry's pool that the entry alone owns; null stays null.
bool make_name(vorna_mempool* pool, const char* text, vorna_string*& name) {
  name = text ? vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, text) : nullptr;
  // A null text succeeds with a null name; only a given text that yields no string fails.
  return !text || name;
}

// The address a socket address carries, for the families an entry can hold.
bool address_of(int family, const sockaddr* socket_address, vorna_ipaddr_value& value) {
  // Cleared first because an IPv4 address fills just 4 bytes, and the rest must not hold stale
  // data.
  value = {};
  value.family = uint16_t(family);
  if (family == AF_INET) {
    std::memcpy(value.address, &reinterpret_cast<const sockaddr_in*>(socket_address)->sin_addr, 4);
    return true;
  }
  if (family == AF_INET6) {
    std::memcpy(value.address, &reinterpret_cast<const sockaddr_in6*>(socket_address)->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

void vorna_netif_destroy(vorna_object* object) {
  auto* entry = static_cast<vorna_netif*>(object);
  if (entry->second_name) vorna_object_release(std::exchange(entry->second_name, nullptr));
  if (entry->name) vorna_object_release(std::exchange(entry->name, nullptr));
}

uint32_t vorna_netif_visit(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* entry = static_cast<vorna_netif*>(object);
  return vorna_object_visit(entry->name, visitor, argument) &&
         vorna_object_visit(entry->second_name, visitor, argument);
}

vorna_netif* vorna_netif_create(vorna_mempool* pool, uint32_t flags, const vorna_ipaddr_value* value,
                                const char* name, const char* second_name) {
  auto* entry = vorna_object_create_as<vorna_netif>(pool, flags);
  if (!entry) return nullptr;
  vorna_ipaddr_value_copy(&entry->address, value);
  // Both are null before either is made: if the first name fails, && skips the second, and the
  // destroy routine must find null there.
  entry->name = nullptr;
  entry->second_name = nullptr;
  bool named = make_name(pool, name, entry->name) && make_name(pool, second_name, entry->second_name);
  // The destroy routine is set even on failure so that the release frees
  // whichever name was made.
  if (!vorna_object_set_destructor(entry, vorna_netif_destroy, vorna_netif_visit) || !named) {
    vorna_object_release(entry);
    return nullptr;
  }
  return entry;
}

int vorna_netif_list_add(vorna_array* array, int family, const sockaddr* address, const char* name,
                         const char* second_name) {
  if (!array || !address) return vorna_fail(EINVAL);
  vorna_ipaddr_value value;
  // Other families, such as link-layer addresses, count as success, so 1 does not prove that the
  // array grew.
  if (!address_of(family, address, value)) return 1;
  vorna_netif* entry = vorna_netif_create(array->pool, VORNA_OBJECT_UNTRACKED, &value, name, second_name);
  if (!entry) return 0;
  // A successful push hands the entry to the array; after a failed one it is still ours to
  // release.
  if (!vorna_array_push(array, entry)) {
    vorna_object_release(entry);
    return 0;
  }
  return 1;
}

int vorna_netif_list(vorna_array* array) {
  if (!array) return vorna_fail(EINVAL);
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return vorna_fail(uint32_t(errno));
  for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
    // getifaddrs may report an interface without an address, so this test precedes the read of
    // sa_family. A running interface with one IPv4 and two IPv6 addresses gives three entries.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_RUNNING)) continue;
    // An entry that cannot be built costs only that entry.
    vorna_netif_list_add(array, i->ifa_addr->sa_family, i->ifa_addr, i->ifa_name, i->ifa_name);
  }
  freeifaddrs(interfaces);
  return 1;
}

vorna_string* vorna_netif_name(vorna_netif* entry) {
  if (!entry) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  // Null here means an entry made without a name, and sets no error.
  return entry->name;
}

int vorna_netif_address(vorna_netif* entry, vorna_ipaddr* address) {
  if (!entry) return vorna_fail(EINVAL);
  return vorna_ipaddr_set_value(address, &entry->address);
}
