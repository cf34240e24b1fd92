/*
 * Checks the entries that describe network interface addresses: how one is created, how socket
 * addresses are turned into entries, and how the list of the machine's own addresses is built. The
 * first two tests use fixed input, so their results are exact. The last one depends on the host
 * and therefore compares each entry with what the kernel says about the interface through a
 * separate call.
 */
#include "runtime/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// Holds an array that releases its elements with itself, so a test that returns early from a
// failed assertion still frees the list and its entries. What at returns is not released by the
// caller.
struct owning_array {
  owning_array() : array(vorna_array_new(vorna_array_release_object, nullptr)) {}
  ~owning_array() { vorna_object_release(array); }
  vorna_netif* at(uint32_t i) const { return static_cast<vorna_netif*>(vorna_array_get(array, i)); }
  vorna_array* array;
};

std::string address_text(vorna_netif* entry) {
  char text[VORNA_IPADDR_TEXT_SIZE];
  vorna_ipaddr_value_to_text(&entry->address, text);
  return text;
}

// Asked of the kernel directly, apart from the address list under test.
bool interface_running(const char* name) {
  // The socket sends nothing; it only serves as the descriptor that the ioctl needs.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  ifreq request{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps a NUL at its end, even for a
  // name that is too long.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // The flags are looked at only after the call succeeded, so an unknown interface counts as not
  // running.
  bool running = ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
  close(probe);
  return running;
}

// The argument points to an int that grows by one for each object the visit reaches.
uint32_t count_visit(vorna_object*, vorna_visitor*, void* argument) {
  ++*static_cast<int*>(argument);
  return 1;
}

TEST(Netif, EntryOwnsItsNames) {
  vorna_ipaddr_value value{};
  vorna_ipaddr_value_parse(&value, "fd00::2");
  struct name_case {
    const char* name;
    const char* second;
    int visited;
  };
  // Two equal names still count as two visits, while a null name is left out. With both null,
  // nothing is visited and the name reads as null.
  const name_case cases[] = {{"eth0", "eth0", 2}, {"lo", nullptr, 1}, {nullptr, nullptr, 0}};
  for (const auto& c : cases) {
    vorna_netif* entry = vorna_netif_create(vorna_context_default_pool(), 0, &value, c.name, c.second);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(address_text(entry), "fd00::2");
    vorna_string* name = vorna_netif_name(entry);
    if (c.name)
      EXPECT_STREQ(vorna_string_text(name), c.name);
    else
      EXPECT_EQ(name, nullptr);
    // Must start at 0 for each row, since the callback only adds to it.
    int visited = 0;
    vorna_visitor visitor{count_visit};
    EXPECT_EQ(vorna_netif_visit(entry, &visitor, &visited), 1);
    EXPECT_EQ(visited, c.visited);
    vorna_object_release(entry);
  }
}

TEST(Netif, AddTakesIpAddressesAndSkipsOtherFamilies) {
  owning_array list;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &four.sin_addr);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::fc:ff:fe00:1", &six.sin6_addr);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;

  EXPECT_EQ(vorna_netif_list_add(list.array, AF_INET, reinterpret_cast<sockaddr*>(&four), "eth0", "eth0"), 1);
  EXPECT_EQ(vorna_netif_list_add(list.array, AF_INET6, reinterpret_cast<sockaddr*>(&six), "eth0", "eth0"), 1);
  // A family other than IPv4 or IPv6 is no error: the call returns 1, yet the count below stays at
  // 2.
  EXPECT_EQ(vorna_netif_list_add(list.array, AF_UNIX, reinterpret_cast<sockaddr*>(&local), "x", "x"), 1);
  ASSERT_EQ(vorna_array_count(list.array), 2u);
  EXPECT_EQ(address_text(list.at(0)), "192.0.2.7");
  EXPECT_EQ(address_text(list.at(1)), "fe80::fc:ff:fe00:1");
  EXPECT_NE(list.at(0)->flags & VORNA_OBJECT_UNTRACKED, 0u);

  vorna_ipaddr* address = vorna_ipaddr_new();
  ASSERT_EQ(vorna_netif_address(list.at(1), address), 1);
  // The entry's address is written into an object of the caller, who owns it and releases it
  // below.
  EXPECT_EQ(vorna_ipaddr_equal_value(address, &list.at(1)->address), 1);
  vorna_error_set(0);
  EXPECT_EQ(vorna_netif_address(nullptr, address), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  // Cleared again so that the EINVAL from the call before cannot pass for this one.
  vorna_error_set(0);
  EXPECT_EQ(vorna_netif_name(nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_object_release(address);
}

TEST(Netif, ListsAddressesOfRunningInterfaces) {
  owning_array list;
  ASSERT_EQ(vorna_netif_list(list.array), 1);
  bool loopback_seen = false;
  for (uint32_t i = 0; i < vorna_array_count(list.array); ++i) {
    vorna_netif* entry = list.at(i);
    EXPECT_TRUE(entry->address.family == AF_INET || entry->address.family == AF_INET6);
    // Ends the test on null, because the lines after it read the name's text.
    ASSERT_NE(entry->name, nullptr);
    EXPECT_EQ(vorna_string_view(entry->name), vorna_string_view(entry->second_name));
    EXPECT_TRUE(interface_running(vorna_string_text(entry->name))) << vorna_string_text(entry->name);
    if (vorna_string_view(entry->name) == "lo" && address_text(entry) == "127.0.0.1") loopback_seen = true;
  }
  // In some environments, such as a container without networking, the loopback interface is down,
  // so its address is demanded only when the kernel reports it running.
  if (interface_running("lo")) {
    EXPECT_TRUE(loopback_seen);
  }
}

}  // namespace
