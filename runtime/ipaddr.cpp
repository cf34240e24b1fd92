/*
 * Reads, prints and compares IPv4 and IPv6 addresses and decides whether an address lies in a
 * range. Text goes through string-view parsers into plain values of a family and bytes in network
 * order, and the comparison functions work on those values. The object functions at the end are
 * thin wrappers: they parse or copy into a local value first and hold an object's lock just for
 * the transfer. Parsers store their result only on success, so a refused text leaves the earlier
 * value in place.
 */
#include "runtime/ipaddr.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address sits in the last four.
constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Null becomes an empty view, which both address parsers refuse, so they need no null check of
// their own.
std::string_view view_of(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// Address bytes a family uses; 0 for a family we do not know.
size_t used_bytes(uint16_t family) {
  switch (family) {
    case AF_INET:
      return 4;
    case AF_INET6:
      return 16;
    default:
      return 0;
  }
}

vorna_ipaddr_value any_ipv4() {
  vorna_ipaddr_value value{};
  value.family = AF_INET;
  return value;
}

// A whole text of decimal digits no greater than limit (limit stays far
// below overflow, so long runs of leading zeros are harmless).
bool read_decimal(std::string_view text, uint32_t limit, uint32_t& value) {
  if (text.empty()) return false;
  uint32_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + uint32_t(c - '0');
    if (result > limit) return false;
  }
  value = result;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The limit is on the value, not on the number of digits, so "00001" reads as 1. Checking after
// each digit keeps the next multiplication far from overflow.
bool read_hex_group(std::string_view text, uint16_t& value) {
  if (text.empty()) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit = hex_digit(c);
    if (digit < 0) return false;
    result = result * 16 + uint32_t(digit);
    if (result > 0xffff) return false;
  }
  value = uint16_t(result);
  return true;
}

bool parse_ipv4(std::string_view text, uint8_t* bytes) {
  // Collected locally because parse_value hands the same buffer to the IPv6 parser after a failure
  // here.
  uint8_t parsed[4];
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    bool last = i == 3;
    // The fourth part, and no earlier one, must be without a dot. "1.2.3" fails at its third part,
    // where the dot is missing, and "1.2.3.4.5" at its fourth, where one is left over.
    if (last != (dot == std::string_view::npos)) return false;
    uint32_t part;
    if (!read_decimal(text.substr(0, dot), 255, part)) return false;
    parsed[i] = uint8_t(part);
    if (!last) text.remove_prefix(dot + 1);
  }
  std::memcpy(bytes, parsed, 4);
  return true;
}

// Groups are gathered in order; a "::" remembers where the zero groups go
// once the number of groups is known.
bool parse_ipv6(std::string_view text, uint8_t* bytes) {
  uint8_t parsed[16] = {};
  size_t filled = 0;
  // Byte offset of the "::" within parsed, or -1 while none has been seen. An offset of 0 is
  // valid: it stands for a leading "::".
  long gap = -1;
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  } else if (text.starts_with(":")) {
    return false;
  }
  while (!text.empty()) {
    size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || filled > 12 || !parse_ipv4(group, parsed + filled)) return false;
      filled += 4;
      break;
    }
    uint16_t value;
    if (filled > 14 || !read_hex_group(group, value)) return false;
    parsed[filled++] = uint8_t(value >> 8);
    parsed[filled++] = uint8_t(value);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // One colon is already removed, so another one here means "::". A second gap would be
    // ambiguous and is refused. Text ending in "::" is fine, while text ending in a single colon
    // is not.
    if (text.starts_with(":")) {
      if (gap >= 0) return false;
      gap = long(filled);
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
    std::memcpy(bytes, parsed, 16);
    return true;
  }
  // The groups after the gap move to the end and zeros fill the middle. For "fe80::1:2" filled is
  // 6 and gap is 2, so the four tail bytes land at 12 to 15 and bytes 2 to 11 stay zero.
  size_t tail = filled - size_t(gap);
  std::memset(bytes, 0, 16);
  std::memcpy(bytes, parsed, size_t(gap));
  std::memcpy(bytes + 16 - tail, parsed + gap, tail);
  return true;
}

// "*" is shorthand for 0.0.0.0. IPv4 is tried before IPv6; no text passes both, since an IPv6 text
// needs a colon.
bool parse_value(std::string_view text, vorna_ipaddr_value& value) {
  vorna_ipaddr_value parsed{};
  if (text == "*") {
    parsed.family = AF_INET;
  } else if (parse_ipv4(text, parsed.address)) {
    parsed.family = AF_INET;
  } else if (parse_ipv6(text, parsed.address)) {
    parsed.family = AF_INET6;
  } else {
    return false;
  }
  value = parsed;
  return true;
}

const char* copy_text(std::string_view text, char* destination, size_t size) {
  if (!destination || text.size() >= size) {
    errno = ENOSPC;
    return nullptr;
  }
  std::memcpy(destination, text.data(), text.size());
  destination[text.size()] = '\0';
  return destination;
}

// Every script's environment names two addresses: no format parsing for them.
std::string_view format_ipv4(const uint8_t* bytes, char (&text)[VORNA_IPADDR_TEXT_SIZE]) {
  char* at = text;
  for (int i = 0; i < 4; ++i) {
    if (i) *at++ = '.';
    // to_chars writes no terminator, so the text is valid just for the length of the returned
    // view; copy_text adds the zero.
    at = std::to_chars(at, text + sizeof text, unsigned(bytes[i])).ptr;
  }
  return std::string_view(text, size_t(at - text));
}

struct zero_run {
  int start = -1;
  int length = 0;
};

// The longest run of two or more zero groups, the first one on a tie.
zero_run longest_zero_run(const uint16_t* groups) {
  zero_run best;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs. A lone zero group never
    // qualifies and is printed as "0".
    if (j - i >= 2 && j - i > best.length) best = {i, j - i};
    // Continues at the group that ended the run, or one further when there was no run, so the loop
    // moves on either way.
    i = j > i ? j : i + 1;
  }
  return best;
}

std::string_view format_ipv6(const uint8_t* bytes, char (&text)[VORNA_IPADDR_TEXT_SIZE]) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The run length must match exactly for the IPv4 form: ::1 has a run of seven groups and stays
  // in IPv6 form, while a run of six leaves two groups that are printed as dotted decimal.
  zero_run run = longest_zero_run(groups);
  // IPv4-compatible and IPv4-mapped addresses read as the IPv4 address they carry.
  if (run.start == 0 && (run.length == 6 || (run.length == 5 && groups[5] == 0xffff)))
    return format_ipv4(bytes + 12, text);
  size_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == run.start) {
      text[n++] = ':';
      text[n++] = ':';
      // Stops on the last zero group because the loop's own increment steps past it.
      i += run.length - 1;
      continue;
    }
    // A preceding "::" already separates the groups. 2001:db8::1 gets a colon before db8 but none
    // before the final 1.
    if (n > 0 && text[n - 1] != ':') text[n++] = ':';
    n += size_t(std::snprintf(text + n, sizeof text - n, "%x", unsigned(groups[i])));
  }
  text[n] = '\0';
  return std::string_view(text, n);
}

// Compares the masked forms of two addresses as unsigned numbers: network
// byte order makes that the byte-wise order.
int compare_masked(const uint8_t* a, const uint8_t* b, const uint8_t* mask, size_t n) {
  // Bits outside the mask are cleared on both sides and cannot decide the order; under an all-zero
  // mask any two addresses are equal.
  for (size_t i = 0; i < n; ++i) {
    int x = a[i] & mask[i];
    int y = b[i] & mask[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Rewrites the address into the family of the range when it has a form
// there: an IPv4-mapped IPv6 address for an IPv4 range, and the mapped form
// of an IPv4 address for an IPv6 range (a listener that is not dual-stack
// sees IPv4 peers as plain IPv4).
vorna_ipaddr_value in_family_of_range(const vorna_ipaddr_value& address, uint16_t range_family) {
  // An address with no form in the range's family is returned unchanged, and the family check in
  // vorna_ipaddr_value_in_range then turns it away.
  vorna_ipaddr_value converted = address;
  if (range_family == AF_INET && address.family == AF_INET6 &&
      std::memcmp(address.address, mapped_prefix, sizeof mapped_prefix) == 0) {
    converted = any_ipv4();
    std::memcpy(converted.address, address.address + 12, 4);
  } else if (range_family == AF_INET6 && address.family == AF_INET) {
    converted.family = AF_INET6;
    std::memcpy(converted.address, mapped_prefix, sizeof mapped_prefix);
    std::memcpy(converted.address + 12, address.address, 4);
  }
  return converted;
}

// A range before it is stored in an object. The parsers fill it only with three values of one
// family whose low does not exceed high under the mask.
struct range_values {
  vorna_ipaddr_value low;
  vorna_ipaddr_value high;
  vorna_ipaddr_value mask;
};

// Splits at the first separator; false when the text holds more than one.
bool split_once(std::string_view text, char separator, std::string_view& first, std::string_view& second,
                bool& has_second) {
  // Without a separator the whole text becomes the first part. has_second tells that case from a
  // text ending in the separator, where the second part is empty too.
  size_t at = text.find(separator);
  has_second = at != std::string_view::npos;
  first = text.substr(0, at);
  second = has_second ? text.substr(at + 1) : std::string_view();
  return second.find(separator) == std::string_view::npos;
}

// The leading decimal digits of a wildcard pattern's part, 0 when there are
// none; values past 255 are only kept large enough to be refused.
uint32_t leading_decimal(std::string_view part) {
  uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    value = value * 10 + uint32_t(c - '0');
    if (value > 255) return 256;
  }
  return value;
}

// "192.168.*.*": fixed bytes are compared, "*" bytes and missing trailing
// bytes match anything.
bool parse_wildcard(std::string_view pattern, range_values& range) {
  vorna_ipaddr_value address{}, mask{};
  address.family = mask.family = AF_INET;
  std::memset(address.address, 255, 4);
  for (int i = 0;; ++i) {
    if (i == 4) return false;
    size_t dot = pattern.find('.');
    std::string_view part = pattern.substr(0, dot);
    if (part != "*") {
      uint32_t value = leading_decimal(part);
      if (value > 255) return false;
      address.address[i] = uint8_t(value);
      mask.address[i] = 255;
    }
    if (dot == std::string_view::npos) break;
    pattern.remove_prefix(dot + 1);
  }
  // Using one address as both low and high turns the range check into equality under the mask.
  range = {address, address, mask};
  return true;
}

bool parse_mask(std::string_view text, uint16_t family, vorna_ipaddr_value& mask) {
  if (parse_value(text, mask)) return true;
  uint32_t length;
  return read_decimal(text, 128, length) && vorna_ipaddr_value_make_mask(&mask, family, int32_t(length));
}

bool parse_range(std::string_view text, range_values& range) {
  std::string_view address_part, mask_part, low_text, high_text;
  bool has_mask, has_high;
  if (!split_once(text, '/', address_part, mask_part, has_mask)) return false;
  if (!split_once(address_part, '-', low_text, high_text, has_high)) return false;
  if (low_text.find('*') != std::string_view::npos) return parse_wildcard(low_text, range);
  range_values parsed{};
  if (!parse_value(low_text, parsed.low)) return false;
  // A single address is a range from itself to itself; without an explicit mask all bits count, so
  // it matches just that address.
  parsed.high = parsed.low;
  if (has_high && !parse_value(high_text, parsed.high)) return false;
  if (has_mask ? !parse_mask(mask_part, parsed.low.family, parsed.mask)
               : !vorna_ipaddr_value_make_mask(&parsed.mask, parsed.low.family, -1))
    return false;
  // The order check below takes its byte count from the low address alone, so mixed families have
  // to be refused before it.
  if (parsed.high.family != parsed.low.family || parsed.mask.family != parsed.low.family) return false;
  // A high below the low would admit nobody: as a deny rule it would let
  // everyone through, so it is refused rather than kept.
  if (compare_masked(parsed.low.address, parsed.high.address, parsed.mask.address, used_bytes(parsed.low.family)) > 0)
    return false;
  range = parsed;
  return true;
}

// Returns a copy so that callers compare or print without the lock. Functions working on two
// objects lock them one after the other, never together, so opposite argument orders cannot
// deadlock.
vorna_ipaddr_value read_value(vorna_ipaddr* address) {
  vorna::object_lock lock(address);
  return address->value;
}

void write_value(vorna_ipaddr* address, const vorna_ipaddr_value* value) {
  vorna::object_lock lock(address);
  vorna_ipaddr_value_copy(&address->value, value);
}

}  // namespace

const char* vorna_inet_ntop4(const uint8_t* source, char* destination, size_t size) {
  char text[VORNA_IPADDR_TEXT_SIZE];
  return copy_text(format_ipv4(source, text), destination, size);
}

const char* vorna_inet_ntop6(const uint8_t* source, char* destination, size_t size) {
  char text[VORNA_IPADDR_TEXT_SIZE];
  return copy_text(format_ipv6(source, text), destination, size);
}

const char* vorna_inet_ntop(int family, const void* source, char* destination, size_t size) {
  auto* bytes = static_cast<const uint8_t*>(source);
  if (family == AF_INET) return vorna_inet_ntop4(bytes, destination, size);
  if (family == AF_INET6) return vorna_inet_ntop6(bytes, destination, size);
  errno = EAFNOSUPPORT;
  return nullptr;
}

int vorna_inet_pton4(const char* source, uint8_t* destination) {
  return parse_ipv4(view_of(source), destination) ? 1 : 0;
}

int vorna_inet_pton6(const char* source, uint8_t* destination) {
  return parse_ipv6(view_of(source), destination) ? 1 : 0;
}

int vorna_inet_pton(int family, const char* source, void* destination) {
  auto* bytes = static_cast<uint8_t*>(destination);
  if (family == AF_INET) return vorna_inet_pton4(source, bytes);
  if (family == AF_INET6) return vorna_inet_pton6(source, bytes);
  // An unknown family gives -1, apart from the 0 for text that does not parse, as the standard
  // inet_pton does.
  errno = EAFNOSUPPORT;
  return -1;
}

void vorna_ipaddr_value_copy(vorna_ipaddr_value* destination, const vorna_ipaddr_value* source) {
  if (destination) *destination = source ? *source : any_ipv4();
}

// Bytes past the fourth keep their old content, so IPv4 values must be compared over their used
// bytes and not as whole structs.
void vorna_ipaddr_value_set_ipv4(vorna_ipaddr_value* value, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (!value) return;
  value->family = AF_INET;
  value->address[0] = a;
  value->address[1] = b;
  value->address[2] = c;
  value->address[3] = d;
}

uint16_t vorna_ipaddr_value_family(const vorna_ipaddr_value* value) { return value ? value->family : AF_INET6; }

int vorna_ipaddr_value_equal(const vorna_ipaddr_value* a, const vorna_ipaddr_value* b) {
  if (!a || !b || a->family != b->family) return 0;
  size_t n = used_bytes(a->family);
  // Two values of the same unknown family have no bytes to compare and count as different.
  return n > 0 && std::memcmp(a->address, b->address, n) == 0;
}

// Null counts as the any address, and so does a value of unknown family, because the loop then has
// nothing to check.
int vorna_ipaddr_value_is_any(const vorna_ipaddr_value* value) {
  if (!value) return 1;
  size_t n = used_bytes(value->family);
  for (size_t i = 0; i < n; ++i)
    if (value->address[i] != 0) return 0;
  return 1;
}

int vorna_ipaddr_value_is_loopback(const vorna_ipaddr_value* value) {
  static constexpr uint8_t ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (!value) return 0;
  if (value->family == AF_INET) return value->address[0] == 127;
  if (value->family != AF_INET6) return 0;
  if (std::memcmp(value->address, ipv6_loopback, sizeof ipv6_loopback) == 0) return 1;
  return std::memcmp(value->address, mapped_prefix, sizeof mapped_prefix) == 0 && value->address[12] == 127;
}

// The buffer must hold VORNA_IPADDR_TEXT_SIZE bytes. It is set to an empty string on failure, so
// callers can print it either way.
int vorna_ipaddr_value_to_text(const vorna_ipaddr_value* value, char* buffer) {
  if (!buffer) return 0;
  if (value && vorna_inet_ntop(value->family, value->address, buffer, VORNA_IPADDR_TEXT_SIZE)) return 1;
  buffer[0] = '\0';
  return 0;
}

int vorna_ipaddr_value_parse(vorna_ipaddr_value* value, const char* text) {
  return value && text && parse_value(text, *value);
}

int vorna_ipaddr_value_make_mask(vorna_ipaddr_value* value, uint16_t family, int32_t prefix_length) {
  if (!value) return 0;
  value->family = family;
  size_t n = used_bytes(family);
  int32_t bits = int32_t(n * 8);
  // -1 asks for the full length of the family: 32 bits for IPv4, 128 for IPv6.
  if (prefix_length == -1) prefix_length = bits;
  if (n == 0 || prefix_length < 0 || prefix_length > bits) return 0;
  for (size_t i = 0; i < n; ++i) {
    // Prefix bits left for this byte. A length of 20 leaves 20, 12, 4 and -4, which gives
    // 255.255.240.0.
    int32_t ones = prefix_length - int32_t(i * 8);
    value->address[i] = ones >= 8 ? 0xff : ones <= 0 ? 0 : uint8_t(0xff << (8 - ones));
  }
  return 1;
}

int vorna_ipaddr_value_in_range(const vorna_ipaddr_value* address, const vorna_ipaddr_value* low,
                                const vorna_ipaddr_value* high, const vorna_ipaddr_value* mask) {
  if (!address || !low || !high || !mask) return 0;
  uint16_t family = address->family;
  if (low->family != family || high->family != family || mask->family != family) return 0;
  size_t n = used_bytes(family);
  return n > 0 && compare_masked(low->address, address->address, mask->address, n) <= 0 &&
         compare_masked(address->address, high->address, mask->address, n) <= 0;
}

int vorna_ipaddr_value_in_range_mapped(const vorna_ipaddr_value* address, const vorna_ipaddr_value* low,
                                       const vorna_ipaddr_value* high, const vorna_ipaddr_value* mask) {
  // low is checked here because its family is read before vorna_ipaddr_value_in_range makes its
  // own null checks.
  if (!address || !low) return 0;
  vorna_ipaddr_value converted = in_family_of_range(*address, low->family);
  return vorna_ipaddr_value_in_range(&converted, low, high, mask);
}

vorna_ipaddr* vorna_ipaddr_create(vorna_mempool* pool, uint32_t flags) {
  auto* address = vorna_object_create_as<vorna_ipaddr>(pool, flags);
  if (!address) return nullptr;
  address->value = any_ipv4();
  if (!vorna_object_set_destructor(address, nullptr, nullptr)) {
    vorna_object_release(address);
    return nullptr;
  }
  return address;
}

vorna_ipaddr* vorna_ipaddr_new() { return vorna_ipaddr_create(vorna_context_default_pool(), 0); }

int vorna_ipaddr_equal(vorna_ipaddr* a, vorna_ipaddr* b) {
  if (!a || !b) return 0;
  vorna_ipaddr_value x = read_value(a), y = read_value(b);
  return vorna_ipaddr_value_equal(&x, &y);
}

int vorna_ipaddr_equal_value(vorna_ipaddr* address, const vorna_ipaddr_value* value) {
  if (!address) return 0;
  vorna_ipaddr_value x = read_value(address);
  return vorna_ipaddr_value_equal(&x, value);
}

int vorna_ipaddr_append_text(vorna_ipaddr* address, vorna_string* string) {
  if (!address || !string) return vorna_fail(EINVAL);
  vorna_ipaddr_value value = read_value(address);
  char text[VORNA_IPADDR_TEXT_SIZE];
  if (!vorna_ipaddr_value_to_text(&value, text)) return vorna_fail(EINVAL);
  return vorna_string_append_text(string, text);
}

int vorna_ipaddr_parse(vorna_ipaddr* address, const char* text) {
  vorna_ipaddr_value value;
  if (!address || !vorna_ipaddr_value_parse(&value, text)) return vorna_fail(EINVAL);
  // Reached only with a fully parsed value, so a bad text leaves the object's address as it was.
  write_value(address, &value);
  return 1;
}

int vorna_ipaddr_copy(vorna_ipaddr* destination, vorna_ipaddr* source) {
  if (!destination) return vorna_fail(EINVAL);
  // The source's lock is released before the destination's is taken, which also makes copying an
  // object onto itself work.
  vorna_ipaddr_value value = source ? read_value(source) : any_ipv4();
  write_value(destination, &value);
  return 1;
}

int vorna_ipaddr_set_value(vorna_ipaddr* address, const vorna_ipaddr_value* value) {
  if (!address) return vorna_fail(EINVAL);
  write_value(address, value);
  return 1;
}

int vorna_ipaddr_get_value(vorna_ipaddr* address, vorna_ipaddr_value* value) {
  if (!address || !value) return vorna_fail(EINVAL);
  *value = read_value(address);
  return 1;
}

vorna_iprange* vorna_iprange_create(vorna_mempool* pool, uint32_t flags, const char* text) {
  range_values parsed;
  // Parsing comes before the allocation, so a bad text creates no object to release.
  if (!text || !parse_range(text, parsed)) {
    vorna_error_set(ERANGE);
    return nullptr;
  }
  auto* range = vorna_object_create_as<vorna_iprange>(pool, flags);
  if (!range) return nullptr;
  range->low = parsed.low;
  range->high = parsed.high;
  range->mask = parsed.mask;
  if (!vorna_object_set_destructor(range, nullptr, nullptr)) {
    vorna_object_release(range);
    return nullptr;
  }
  return range;
}

vorna_iprange* vorna_iprange_new(const char* text) {
  return vorna_iprange_create(vorna_context_default_pool(), 0, text);
}

int vorna_iprange_parse(vorna_iprange* range, const char* text) {
  if (!range) return vorna_fail(EINVAL);
  range_values parsed;
  if (!text || !parse_range(text, parsed)) return vorna_fail(ERANGE);
  // Taken after parsing and held over all three assignments, so vorna_iprange_contains never sees
  // the low of one range with the mask of another.
  vorna::object_lock lock(range);
  range->low = parsed.low;
  range->high = parsed.high;
  range->mask = parsed.mask;
  return 1;
}

int vorna_iprange_contains(vorna_iprange* range, vorna_ipaddr* address) {
  if (!range || !address) return vorna_fail(EINVAL);
  // The address is copied out before the range is locked, so the two locks are never held
  // together.
  vorna_ipaddr_value value = read_value(address);
  vorna::object_lock lock(range);
  return vorna_ipaddr_value_in_range_mapped(&value, &range->low, &range->high, &range->mask);
}
