// The machine's network interfaces as a list of entries, one per address of
// every running interface.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "runtime/ipaddr.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_string;

// Both names hold the same text on this platform; either may be null.
struct vorna_netif : vorna_object {
  vorna_ipaddr_value address;
  vorna_string* name;
  vorna_string* second_name;
};

void vorna_netif_destroy(vorna_object* object);
uint32_t vorna_netif_visit(vorna_object* object, vorna_visitor* visitor, void* argument);

// Appends to an array that owns its elements (vorna_array_release_object).
int vorna_netif_list(vorna_array* array);
int vorna_netif_list_add(vorna_array* array, int family, const sockaddr* address, const char* name,
                         const char* second_name);
vorna_netif* vorna_netif_create(vorna_mempool* pool, uint32_t flags, const vorna_ipaddr_value* value,
                                const char* name, const char* second_name);
// Borrowed.
vorna_string* vorna_netif_name(vorna_netif* entry);
int vorna_netif_address(vorna_netif* entry, vorna_ipaddr* address);
