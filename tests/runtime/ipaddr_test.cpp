// Expected texts and memberships were computed with python3's ipaddress
// module (compressed forms, ipv4_mapped, network membership and integer
// comparison of range bounds).
#include "runtime/ipaddr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// EXPECT is not fatal, so a text that fails to parse marks the test failed and the caller still
// gets the zeroed value, which a refused parse leaves alone.
vorna_ipaddr_value parsed(const char* text) {
  vorna_ipaddr_value value{};
  EXPECT_EQ(vorna_ipaddr_value_parse(&value, text), 1) << text;
  return value;
}

std::string text_of(const vorna_ipaddr_value& value) {
  char buffer[VORNA_IPADDR_TEXT_SIZE];
  EXPECT_EQ(vorna_ipaddr_value_to_text(&value, buffer), 1);
  return buffer;
}

struct text_case {
  const char* input;
  uint16_t family;
  const char* printed;
};

TEST(IpaddrText, ParsesAndPrintsAddresses) {
  const std::vector<text_case> cases = {
      {"192.168.0.1", AF_INET, "192.168.0.1"},
      {"010.001.1.1", AF_INET, "10.1.1.1"},
      {"0000000000000000000001.0.0.0255", AF_INET, "1.0.0.255"},
      {"255.255.255.255", AF_INET, "255.255.255.255"},
      {"*", AF_INET, "0.0.0.0"},
      {"::1", AF_INET6, "::1"},
      {"::", AF_INET6, "::"},
      {"0:0:0:0:0:0:0:0", AF_INET6, "::"},
      {"2001:db8:0:0:1:0:0:1", AF_INET6, "2001:db8::1:0:0:1"},
      {"2001:DB8::A:0:0:0", AF_INET6, "2001:db8:0:0:a::"},
      {"1:0:0:2:0:0:3:4", AF_INET6, "1::2:0:0:3:4"},
      {"1:0:2:0:3:0:4:0", AF_INET6, "1:0:2:0:3:0:4:0"},
      {"0:0:0:0:0:1:0:0", AF_INET6, "::1:0:0"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", AF_INET6, "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"1:2:3:4::5:6:7:8", AF_INET6, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", AF_INET6, "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", AF_INET6, "1:2:3:4:5:6:7:8"},
      {"00001::", AF_INET6, "1::"},
      {"fe80::", AF_INET6, "fe80::"},
      {"1:2:3:4:5:6:1.2.3.4", AF_INET6, "1:2:3:4:5:6:102:304"},
      // IPv4-mapped and IPv4-compatible addresses read as the IPv4 address.
      {"::ffff:10.0.0.1", AF_INET6, "10.0.0.1"},
      {"::FFFF:a00:1", AF_INET6, "10.0.0.1"},
      {"::ffff:0:1", AF_INET6, "0.0.0.1"},
      {"::10.0.0.1", AF_INET6, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    vorna_ipaddr_value value = parsed(c.input);
    EXPECT_EQ(value.family, c.family) << c.input;
    EXPECT_EQ(text_of(value), c.printed) << c.input;
  }
}

TEST(IpaddrText, RefusesMalformedAddressesAndKeepsTheValue) {
  const char* cases[] = {
      "", "1.2.3", "1.2.3.256", "1.2.3.4.5", "1..2.3", ".1.2.3", "1.2.3.", " 1.2.3.4", "1.2.3.4 ", "-1.2.3.4",
      "+1.2.3.4", "0x1.2.3.4", "4294967297.0.0.1", "1.2.3.4/8", "**", "1::2::3", ":1::2", ":1:2:3:4:5:6:7:8",
      "1:", "::1:", ":::", "1:::2", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "10000::", "g::",
      "::1.2.3", "::1.2.3.4:5", "::256.1.1.1", "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", "::ffff:1.2.3.4.5",
  };
  for (const char* text : cases) {
    vorna_ipaddr_value value{};
    vorna_ipaddr_value_set_ipv4(&value, 9, 8, 7, 6);
    EXPECT_EQ(vorna_ipaddr_value_parse(&value, text), 0) << text;
    EXPECT_EQ(text_of(value), "9.8.7.6") << text;
  }
  vorna_ipaddr_value value{};
  EXPECT_EQ(vorna_ipaddr_value_parse(&value, nullptr), 0);
  EXPECT_EQ(vorna_ipaddr_value_parse(nullptr, "1.2.3.4"), 0);
}

TEST(IpaddrText, ConversionWorkersReportFamilyAndRoom) {
  uint8_t bytes[16] = {};
  char buffer[VORNA_IPADDR_TEXT_SIZE];
  errno = 0;
  // An unsupported family returns -1 and sets errno, which tells it from the 0 for malformed text.
  EXPECT_EQ(vorna_inet_pton(AF_UNIX, "1.2.3.4", bytes), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  errno = 0;
  EXPECT_EQ(vorna_inet_ntop(AF_UNIX, bytes, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(errno, EAFNOSUPPORT);

  ASSERT_EQ(vorna_inet_pton(AF_INET, "10.20.30.40", bytes), 1);
  // IPv6 text under AF_INET counts as malformed, not unsupported. The bytes of the previous parse
  // must survive it, because the calls below still print 10.20.30.40.
  EXPECT_EQ(vorna_inet_pton(AF_INET, "::1", bytes), 0);
  // "10.20.30.40" needs 12 bytes with its NUL.
  errno = 0;
  EXPECT_EQ(vorna_inet_ntop(AF_INET, bytes, buffer, 11), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(vorna_inet_ntop(AF_INET, bytes, buffer, 12), "10.20.30.40");

  ASSERT_EQ(vorna_inet_pton(AF_INET6, "abcd:ef01:2345:6789:abcd:ef01:2345:6789", bytes), 1);
  errno = 0;
  // Eight groups of four digits and seven colons make 39 characters, so 39 bytes leave no room for
  // the NUL and 40 is the smallest size that works.
  EXPECT_EQ(vorna_inet_ntop(AF_INET6, bytes, buffer, 39), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(vorna_inet_ntop(AF_INET6, bytes, buffer, 40), "abcd:ef01:2345:6789:abcd:ef01:2345:6789");
}

TEST(IpaddrValue, EqualityLooksAtTheFamilysBytesOnly) {
  vorna_ipaddr_value a = parsed("1.2.3.4"), b = parsed("1.2.3.4");
  // An IPv4 value uses the first 4 of the 16 address bytes; the other 12 get junk here and must
  // not affect equality.
  std::memset(b.address + 4, 0xee, 12);
  EXPECT_EQ(vorna_ipaddr_value_equal(&a, &b), 1);
  vorna_ipaddr_value mapped = parsed("::ffff:1.2.3.4");
  EXPECT_EQ(vorna_ipaddr_value_equal(&a, &mapped), 0);
  vorna_ipaddr_value six = parsed("2001:db8::1"), six_other = parsed("2001:db8::2");
  EXPECT_EQ(vorna_ipaddr_value_equal(&six, &six), 1);
  EXPECT_EQ(vorna_ipaddr_value_equal(&six, &six_other), 0);
  vorna_ipaddr_value unix_a{}, unix_b{};
  unix_a.family = unix_b.family = AF_UNIX;
  EXPECT_EQ(vorna_ipaddr_value_equal(&unix_a, &unix_b), 0);
  EXPECT_EQ(vorna_ipaddr_value_equal(&a, nullptr), 0);
}

TEST(IpaddrValue, AnyCoversUnspecifiedNullAndUnknownFamilies) {
  struct any_case {
    const char* text;
    int expected;
  };
  const std::vector<any_case> cases = {{"0.0.0.0", 1}, {"::", 1}, {"*", 1}, {"0.0.0.1", 0}, {"::1", 0},
                                       {"::ffff:0.0.0.0", 0}};
  for (const auto& c : cases) {
    vorna_ipaddr_value value = parsed(c.text);
    EXPECT_EQ(vorna_ipaddr_value_is_any(&value), c.expected) << c.text;
  }
  vorna_ipaddr_value four = parsed("0.0.0.0");
  std::memset(four.address + 4, 1, 12);
  EXPECT_EQ(vorna_ipaddr_value_is_any(&four), 1);
  vorna_ipaddr_value other{};
  other.family = AF_UNIX;
  // The nonzero byte makes sure that the answer 1 comes from the unknown family and not from an
  // empty address.
  other.address[0] = 1;
  EXPECT_EQ(vorna_ipaddr_value_is_any(&other), 1);
  EXPECT_EQ(vorna_ipaddr_value_is_any(nullptr), 1);
  // A null value reports AF_INET6, whereas copying from null gives AF_INET, so null does not stand
  // for one family throughout.
  EXPECT_EQ(vorna_ipaddr_value_family(nullptr), AF_INET6);
}

TEST(IpaddrValue, LoopbackCoversThe127NetworkAndIpv6sOwn) {
  struct loopback_case {
    const char* text;
    int expected;
  };
  const std::vector<loopback_case> cases = {
      {"127.0.0.1", 1}, {"127.255.3.4", 1},   {"128.0.0.1", 0},        {"10.127.0.1", 0},         {"::1", 1},
      {"::2", 0},       {"::", 0},            {"::ffff:127.0.0.1", 1}, {"::ffff:126.0.0.1", 0},   {"1::1", 0},
      {"0.0.0.0", 0},   {"::127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    vorna_ipaddr_value value = parsed(c.text);
    EXPECT_EQ(vorna_ipaddr_value_is_loopback(&value), c.expected) << c.text;
  }
  vorna_ipaddr_value other{};
  other.family = AF_UNIX;
  other.address[0] = 127;
  EXPECT_EQ(vorna_ipaddr_value_is_loopback(&other), 0);
  EXPECT_EQ(vorna_ipaddr_value_is_loopback(nullptr), 0);
}

TEST(IpaddrValue, CopyFromNothingGivesIpv4Any) {
  vorna_ipaddr_value value = parsed("2001:db8::1");
  vorna_ipaddr_value_copy(&value, nullptr);
  EXPECT_EQ(value.family, AF_INET);
  EXPECT_EQ(text_of(value), "0.0.0.0");
}

TEST(IpaddrValue, MasksHaveLeadingOneBits) {
  struct mask_case {
    uint16_t family;
    int32_t length;
    int result;
    std::vector<uint8_t> bytes;
  };
  // A length of 13 fills one byte and leaves five bits, 11111000 or 248; 65 fills eight bytes and
  // leaves one bit, 128. A length of -1 means the full width of the family, while -2 and lengths
  // above that width are refused.
  const std::vector<mask_case> cases = {
      {AF_INET, 24, 1, {255, 255, 255, 0}},
      {AF_INET, 0, 1, {0, 0, 0, 0}},
      {AF_INET, 13, 1, {255, 248, 0, 0}},
      {AF_INET, -1, 1, {255, 255, 255, 255}},
      {AF_INET, 32, 1, {255, 255, 255, 255}},
      {AF_INET, 33, 0, {}},
      {AF_INET, -2, 0, {}},
      {AF_INET6, 65, 1, {255, 255, 255, 255, 255, 255, 255, 255, 128, 0, 0, 0, 0, 0, 0, 0}},
      {AF_INET6, -1, 1, std::vector<uint8_t>(16, 255)},
      {AF_INET6, 0, 1, std::vector<uint8_t>(16, 0)},
      {AF_INET6, 129, 0, {}},
      {AF_UNIX, 8, 0, {}},
  };
  for (const auto& c : cases) {
    vorna_ipaddr_value mask{};
    EXPECT_EQ(vorna_ipaddr_value_make_mask(&mask, c.family, c.length), c.result) << c.family << "/" << c.length;
    // The family is stored even when the mask is refused, so a caller has to check the result and
    // cannot judge by the family.
    EXPECT_EQ(mask.family, c.family);
    if (c.result) {
      EXPECT_EQ(std::vector<uint8_t>(mask.address, mask.address + c.bytes.size()), c.bytes);
    }
  }
}

TEST(IpaddrValue, RangeNeedsOneFamily) {
  vorna_ipaddr_value address = parsed("10.0.0.1"), low = parsed("10.0.0.0"), high = parsed("10.0.0.9");
  vorna_ipaddr_value mask, six_mask;
  vorna_ipaddr_value_make_mask(&mask, AF_INET, 32);
  vorna_ipaddr_value_make_mask(&six_mask, AF_INET6, 128);
  EXPECT_EQ(vorna_ipaddr_value_in_range(&address, &low, &high, &mask), 1);
  EXPECT_EQ(vorna_ipaddr_value_in_range(&address, &low, &high, &six_mask), 0);
  EXPECT_EQ(vorna_ipaddr_value_in_range(&address, &low, &high, nullptr), 0);
  vorna_ipaddr_value mapped = parsed("::ffff:10.0.0.1");
  // The plain check refuses a mapped address against IPv4 bounds; the mapped variant compares its
  // embedded IPv4 address, here 10.0.0.1.
  EXPECT_EQ(vorna_ipaddr_value_in_range(&mapped, &low, &high, &mask), 0);
  EXPECT_EQ(vorna_ipaddr_value_in_range_mapped(&mapped, &low, &high, &mask), 1);
}

// Address objects.

struct ipaddr_holder {
  // Holds one reference for the length of a scope, so the object is released even when a failed
  // ASSERT leaves the test early.
  explicit ipaddr_holder(uint32_t flags = 0) : object(vorna_ipaddr_create(vorna_context_default_pool(), flags)) {}
  ~ipaddr_holder() { vorna_object_release(object); }
  vorna_ipaddr* object;
};

TEST(IpaddrObject, StartsAsAnyAndParsesText) {
  for (uint32_t flags : {0u, uint32_t(VORNA_OBJECT_LOCKED)}) {
    ipaddr_holder address(flags);
    ASSERT_NE(address.object, nullptr);
    vorna_ipaddr_value value;
    ASSERT_EQ(vorna_ipaddr_get_value(address.object, &value), 1);
    EXPECT_EQ(value.family, AF_INET);
    EXPECT_EQ(text_of(value), "0.0.0.0");

    ASSERT_EQ(vorna_ipaddr_parse(address.object, "2001:db8::7"), 1);
    // A code left over from an earlier call could pass for the expected one, so the error is
    // cleared first.
    vorna_error_set(0);
    // A second "::" makes the text invalid. The object must keep the address from the successful
    // parse, as the value read back below shows.
    EXPECT_EQ(vorna_ipaddr_parse(address.object, "2001:db8::7::"), 0);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
    vorna_ipaddr_get_value(address.object, &value);
    EXPECT_EQ(text_of(value), "2001:db8::7");
  }
}

TEST(IpaddrObject, AppendsItsText) {
  ipaddr_holder address;
  vorna_string* text = vorna_string_new("peer ");
  ASSERT_NE(text, nullptr);
  vorna_ipaddr_parse(address.object, "::ffff:192.0.2.33");
  EXPECT_EQ(vorna_ipaddr_append_text(address.object, text), 1);
  EXPECT_STREQ(vorna_string_text(text), "peer 192.0.2.33");
  vorna_error_set(0);
  EXPECT_EQ(vorna_ipaddr_append_text(address.object, nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_object_release(text);
}

TEST(IpaddrObject, CopiesAndCompares) {
  ipaddr_holder a, b;
  vorna_ipaddr_parse(a.object, "192.0.2.1");
  EXPECT_EQ(vorna_ipaddr_equal(a.object, b.object), 0);
  ASSERT_EQ(vorna_ipaddr_copy(b.object, a.object), 1);
  EXPECT_EQ(vorna_ipaddr_equal(a.object, b.object), 1);
  vorna_ipaddr_value value = parsed("192.0.2.1");
  EXPECT_EQ(vorna_ipaddr_equal_value(b.object, &value), 1);

  ASSERT_EQ(vorna_ipaddr_copy(b.object, nullptr), 1);
  vorna_ipaddr_value any = parsed("0.0.0.0");
  EXPECT_EQ(vorna_ipaddr_equal_value(b.object, &any), 1);
  ASSERT_EQ(vorna_ipaddr_set_value(a.object, nullptr), 1);
  EXPECT_EQ(vorna_ipaddr_equal_value(a.object, &any), 1);

  // Comparing with null is an ordinary "not equal" and leaves the error at 0, while a null copy
  // target is a misuse and sets EINVAL.
  vorna_error_set(0);
  EXPECT_EQ(vorna_ipaddr_equal(a.object, nullptr), 0);
  EXPECT_EQ(vorna_ipaddr_equal_value(nullptr, &any), 0);
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_ipaddr_copy(nullptr, a.object), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// Ranges.

struct membership_case {
  const char* range;
  const char* address;
  int contained;
};

TEST(Iprange, ContainsWhatTheRuleNames) {
  const std::vector<membership_case> cases = {
      {"192.168.*.*", "192.168.7.9", 1},
      {"192.168.*.*", "192.169.0.1", 0},
      {"192.168.*.*", "::ffff:192.168.1.1", 1},
      {"*", "1.2.3.4", 1},
      {"*", "255.255.255.255", 1},
      {"*", "::ffff:8.8.8.8", 1},
      {"*", "::1", 0},
      {"*", "2001:db8::1", 0},
      {"10.*", "10.1.2.3", 1},
      {"10.*", "11.1.2.3", 0},
      {"1.*.3.*", "1.200.3.4", 1},
      {"1.*.3.*", "1.200.4.4", 0},
      {"1.x.3.*", "1.0.3.4", 1},
      {"1.x.3.*", "1.1.3.4", 0},
      {"10.0.0.0/8", "10.255.255.255", 1},
      {"10.0.0.0/8", "11.0.0.0", 0},
      {"10.0.0.0/8", "9.255.255.255", 0},
      {"10.0.0.0/255.0.0.0", "10.255.255.255", 1},
      {"10.0.0.0/255.0.0.0", "11.0.0.0", 0},
      {"0.0.0.0/0", "203.0.113.9", 1},
      {"10.0.0.1", "10.0.0.1", 1},
      {"10.0.0.1", "10.0.0.2", 0},
      {"10.0.0.5-10.0.0.9", "10.0.0.7", 1},
      {"10.0.0.5-10.0.0.9", "10.0.0.5", 1},
      {"10.0.0.5-10.0.0.9", "10.0.0.9", 1},
      {"10.0.0.5-10.0.0.9", "10.0.0.10", 0},
      {"10.0.0.5-10.0.0.9", "10.0.0.4", 0},
      {"10.0.0.250-10.0.1.5", "10.0.0.255", 1},
      {"10.0.0.250-10.0.1.5", "10.0.1.0", 1},
      {"10.0.0.250-10.0.1.5", "10.0.1.6", 0},
      // The mask applies before the comparison: both bounds fall into 10.0.0.0/24.
      {"10.0.0.9-10.0.0.5/24", "10.0.0.200", 1},
      {"10.0.0.9-10.0.0.5/24", "10.0.1.0", 0},
      {"2001:db8::/32", "2001:db8:ffff::1", 1},
      {"2001:db8::/32", "2001:db9::", 0},
      {"2001:db8::/32", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", 0},
      {"2001:db8::/32", "10.0.0.1", 0},
      {"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", 1},
      {"2001:db8::/65", "2001:db8:0:0:8000::", 0},
      {"2001:db8::1", "2001:db8::1", 1},
      {"2001:db8::1", "2001:db8::2", 0},
      // IPv6 bounds are 128-bit numbers, not a box of per-byte bounds.
      {"2001:db8::ff-2001:db8::1:0", "2001:db8::100", 1},
      {"2001:db8::ff-2001:db8::1:0", "2001:db8::ffff", 1},
      {"2001:db8::ff-2001:db8::1:0", "2001:db8::ff", 1},
      {"2001:db8::ff-2001:db8::1:0", "2001:db8::1:0", 1},
      {"2001:db8::ff-2001:db8::1:0", "2001:db8::fe", 0},
      {"2001:db8::ff-2001:db8::1:1", "2001:db8::1:2", 0},
      // A rule written in IPv4-mapped form also holds for plain IPv4 peers.
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", 1},
      {"::ffff:10.0.0.0/104", "10.1.2.3", 1},
      {"::ffff:10.0.0.0/104", "11.0.0.1", 0},
  };
  for (const auto& c : cases) {
    vorna_iprange* range = vorna_iprange_new(c.range);
    ASSERT_NE(range, nullptr) << c.range;
    ipaddr_holder address;
    ASSERT_EQ(vorna_ipaddr_parse(address.object, c.address), 1) << c.address;
    EXPECT_EQ(vorna_iprange_contains(range, address.object), c.contained) << c.range << " " << c.address;
    // The rule has no holder like the address, so its reference is dropped by hand on each pass.
    vorna_object_release(range);
  }
}

TEST(Iprange, RefusesMalformedRules) {
  const char* cases[] = {
      "", "10.0.0.0/33", "10.0.0.0/8x", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/ 8",
      "10.0.0.0/99999999999999999999", "10.0.0.5-::1", "::1-10.0.0.5", "::1/255.0.0.0", "10.0.0.0/ffff::", "::1/129",
      "1/2/3", "10.0.0.1-10.0.0.2-10.0.0.3", "10.0.0.1-", "-10.0.0.1", "1.2.3.4x", "1.2.3.4.*", "*.*.*.*.*",
      "1.256.*", "1.99999999999.*", "1.4294967301.*",
      // A high below the low would match no address at all.
      "10.0.0.9-10.0.0.5", "10.0.0.1-*", "2001:db8::9-2001:db8::5", "2001:db8::1:0-2001:db8::ff",
  };
  for (const char* text : cases) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_iprange_new(text), nullptr) << text;
    // A bad rule reports ERANGE, unlike a bad single address, which reports EINVAL.
    EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE)) << text;
  }
  EXPECT_EQ(vorna_iprange_new(nullptr), nullptr);
}

TEST(Iprange, ParseKeepsTheOldRuleOnFailure) {
  vorna_iprange* range = vorna_iprange_new("10.0.0.0/8");
  ASSERT_NE(range, nullptr);
  ipaddr_holder inside, outside;
  vorna_ipaddr_parse(inside.object, "10.1.1.1");
  vorna_ipaddr_parse(outside.object, "192.0.2.1");

  vorna_error_set(0);
  EXPECT_EQ(vorna_iprange_parse(range, "10.0.0.9-10.0.0.1"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  EXPECT_EQ(vorna_iprange_contains(range, inside.object), 1);

  ASSERT_EQ(vorna_iprange_parse(range, "192.0.2.0/24"), 1);
  EXPECT_EQ(vorna_iprange_contains(range, inside.object), 0);
  EXPECT_EQ(vorna_iprange_contains(range, outside.object), 1);

  vorna_error_set(0);
  EXPECT_EQ(vorna_iprange_parse(nullptr, "10.0.0.0/8"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  // The 0 for a null address looks like "outside the range"; the error code is what tells the two
  // apart.
  EXPECT_EQ(vorna_iprange_contains(range, nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_object_release(range);
}

}  // namespace
