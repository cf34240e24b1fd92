/*
 * Checks the search for a free port in a range against ports the test occupies itself. port_block
 * finds three neighbouring ports and holds a listener on each; a case then frees the ones it names
 * and starts the search. Results are compared as offsets from the block's base, since the real
 * numbers differ between runs.
 */
#include "runtime/freeport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "runtime/error.h"

namespace {

// Holds a listener on 0.0.0.0:port, as another server would.
int occupy(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A failed socket() also ends here, because bind refuses descriptor -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Three neighbouring ports this test holds, each released on request.
class port_block {
 public:
  port_block() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50 && !held(); ++attempt) {
      // The base lies in 20000 to 49999, so the case offsets from -1000 to 5 stay within 16 bits.
      base_ = uint16_t(20000 + random() % 30000);
      for (int i = 0; i < 3; ++i) fds_[i] = occupy(uint16_t(base_ + i));
      // A partly held block is dropped before the next base is tried, otherwise its descriptors
      // would be overwritten and leak.
      if (!held()) release_all();
    }
  }
  ~port_block() { release_all(); }
  bool held() const { return fds_[0] >= 0 && fds_[1] >= 0 && fds_[2] >= 0; }
  uint16_t base() const { return base_; }
  // Leaves the ports of the mask (bit i: base + i) free and holds the rest.
  bool hold_all_but(uint32_t free_mask) {
    for (int i = 0; i < 3; ++i) {
      // A port freed by an earlier case is taken back first, even if it is freed again below. That
      // shows nobody else grabbed it in between; if someone did, the case cannot run.
      if (fds_[i] < 0) fds_[i] = occupy(uint16_t(base_ + i));
      if (fds_[i] < 0) return false;
      if (free_mask & (1u << i)) {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

 private:
  void release_all() {
    // The exchange leaves -1 behind, so a second call, such as the destructor's, closes nothing
    // twice.
    for (int& fd : fds_)
      if (fd >= 0) close(std::exchange(fd, -1));
  }
  uint16_t base_ = 0;
  int fds_[3] = {-1, -1, -1};
};

TEST(find_free_port, walks_the_range_once) {
  port_block ports;
  ASSERT_TRUE(ports.held()) << "no three neighbouring free ports found";
  // Ports are offsets from the block's base; offsets 0-2 are the block.
  struct search_case {
    const char* name;
    int first, last, excluded, start;
    uint32_t free_mask;
    int result;
    int found;
  };
  // In the first row mask 0b110 keeps offset 0 taken; offset 1 is free but excluded, so the answer
  // is 2.
  const search_case cases[] = {
      {"start below the range, first taken, excluded skipped", 0, 2, 1, -1000, 0b110, 1, 2},
      {"only the excluded port free", 0, 2, 1, -1000, 0b010, 0, -1000},
      {"every port taken", 0, 2, 1, 1, 0b000, 0, 1},
      {"wraps from the last to the first", 0, 2, 1, 2, 0b001, 1, 0},
      {"start above the range begins at the first", 0, 2, 1, 5, 0b111, 1, 0},
      {"starts where told", 0, 2, 2, 1, 0b111, 1, 1},
      {"a single port", 1, 1, 0, 0, 0b010, 1, 1},
      {"a single taken port", 1, 1, 0, 0, 0b101, 0, 0},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ports.hold_all_but(c.free_mask));
    const int base = ports.base();
    uint16_t port = uint16_t(base + c.start);
    vorna_error_set(0);
    EXPECT_EQ(vorna_socket_find_free_port(uint16_t(base + c.first), uint16_t(base + c.last),
                                          uint16_t(base + c.excluded), &port),
              c.result);
    // port carries the start in and the answer out. In the failing rows found equals start, so
    // this also checks that a failure leaves it alone.
    EXPECT_EQ(port, uint16_t(base + c.found));
    if (!c.result) {
      EXPECT_EQ(vorna_error_get(), uint32_t(EADDRINUSE));
    }
  }
}

// The walk must not run on from 65535 to port 0, which binds anywhere.
TEST(find_free_port, never_answers_port_zero) {
  int held = occupy(65535);  // when it fails someone else holds the port
  uint16_t port = 65535;
  EXPECT_EQ(vorna_socket_find_free_port(65535, 65535, 0, &port), 0);
  if (held >= 0) close(held);
  // A marker that neither of the two failing calls below may overwrite.
  port = 7;
  EXPECT_EQ(vorna_socket_find_free_port(0, 0, 1, &port), 0);
  EXPECT_EQ(vorna_socket_find_free_port(9, 8, 0, &port), 0);  // empty range
  EXPECT_EQ(port, 7);
}

TEST(find_free_port, needs_somewhere_to_store_the_port) {
  vorna_error_set(0);
  EXPECT_EQ(vorna_socket_find_free_port(1, 2, 0, nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
