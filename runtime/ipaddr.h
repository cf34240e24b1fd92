// IP addresses: the value type embedded wherever an address is held, its text
// forms in both directions, masks, the address object and the address-range
// object that carries the configuration's IP rules.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "runtime/object.h"

struct vorna_mempool;
struct vorna_string;

// family is AF_INET or AF_INET6; the bytes are in network order, an IPv4
// address using the first four.
struct vorna_ipaddr_value {
  uint16_t family;
  uint8_t address[16];
};

// Room for the longest text form and its NUL.
constexpr size_t VORNA_IPADDR_TEXT_SIZE = 46;

struct vorna_ipaddr : vorna_object {
  vorna_ipaddr_value value;
};

// An address is in the range when its masked form lies between the masked
// low and the masked high, all of one family.
struct vorna_iprange : vorna_object {
  vorna_ipaddr_value low;
  vorna_ipaddr_value high;
  vorna_ipaddr_value mask;
};

// Text conversions. ntop answers the destination or null with errno set
// (EAFNOSUPPORT, ENOSPC); pton answers 1 for an address, 0 for other text and
// -1 with EAFNOSUPPORT for an unknown family.
const char* vorna_inet_ntop(int family, const void* source, char* destination, size_t size);
const char* vorna_inet_ntop4(const uint8_t* source, char* destination, size_t size);
const char* vorna_inet_ntop6(const uint8_t* source, char* destination, size_t size);
int vorna_inet_pton(int family, const char* source, void* destination);
int vorna_inet_pton4(const char* source, uint8_t* destination);
int vorna_inet_pton6(const char* source, uint8_t* destination);

// Values.
void vorna_ipaddr_value_copy(vorna_ipaddr_value* destination, const vorna_ipaddr_value* source);
void vorna_ipaddr_value_set_ipv4(vorna_ipaddr_value* value, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
uint16_t vorna_ipaddr_value_family(const vorna_ipaddr_value* value);
int vorna_ipaddr_value_equal(const vorna_ipaddr_value* a, const vorna_ipaddr_value* b);
int vorna_ipaddr_value_is_any(const vorna_ipaddr_value* value);
// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
int vorna_ipaddr_value_is_loopback(const vorna_ipaddr_value* value);
int vorna_ipaddr_value_to_text(const vorna_ipaddr_value* value, char* buffer);
// Leaves the value as it was when the text is no address.
int vorna_ipaddr_value_parse(vorna_ipaddr_value* value, const char* text);
int vorna_ipaddr_value_make_mask(vorna_ipaddr_value* value, uint16_t family, int32_t prefix_length);
int vorna_ipaddr_value_in_range(const vorna_ipaddr_value* address, const vorna_ipaddr_value* low,
                                const vorna_ipaddr_value* high, const vorna_ipaddr_value* mask);
int vorna_ipaddr_value_in_range_mapped(const vorna_ipaddr_value* address, const vorna_ipaddr_value* low,
                                       const vorna_ipaddr_value* high, const vorna_ipaddr_value* mask);

// Address objects.
vorna_ipaddr* vorna_ipaddr_create(vorna_mempool* pool, uint32_t flags);
vorna_ipaddr* vorna_ipaddr_new();
int vorna_ipaddr_equal(vorna_ipaddr* a, vorna_ipaddr* b);
int vorna_ipaddr_equal_value(vorna_ipaddr* address, const vorna_ipaddr_value* value);
int vorna_ipaddr_append_text(vorna_ipaddr* address, vorna_string* string);
int vorna_ipaddr_parse(vorna_ipaddr* address, const char* text);
int vorna_ipaddr_copy(vorna_ipaddr* destination, vorna_ipaddr* source);
int vorna_ipaddr_set_value(vorna_ipaddr* address, const vorna_ipaddr_value* value);
int vorna_ipaddr_get_value(vorna_ipaddr* address, vorna_ipaddr_value* value);

// Ranges.
vorna_iprange* vorna_iprange_create(vorna_mempool* pool, uint32_t flags, const char* text);
vorna_iprange* vorna_iprange_new(const char* text);
// Leaves the range as it was when the text is no range.
int vorna_iprange_parse(vorna_iprange* range, const char* text);
int vorna_iprange_contains(vorna_iprange* range, vorna_ipaddr* address);
