// Throttling of the real program: a download paced to the configured
// speed, and the limit of requests one client address may have running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::shell;

class throttle : public vorna_e2e::server_test {
 protected:
  void configure(const std::string& limits, size_t file_size, const std::string& host_part = "") {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    put("htdocs/file.bin", std::string(file_size, 'x'));
    put("htdocs/small.txt", "small\n");
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server><throttle>" + limits +
                        "</throttle><host><path>htdocs/</path><port>" + std::to_string(port_) +
                        "</port><bindip>127.0.0.1</bindip><running>yes</running>" + host_part + "</host></server>");
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  uint16_t port_ = 0;
};

// Bandwidth is handed out a second at a time and the first second's share
// goes at once, so a download of n seconds' worth takes between n - 2 and
// n - 1 seconds: 25 seconds' worth keeps the average within 10 %.
TEST_F(throttle, a_download_keeps_to_the_configured_speed) {
  const double kib_per_second = 32;
  const size_t seconds_worth = 25;
  configure("<maxspeed>32</maxspeed>", size_t(kib_per_second * 1024) * seconds_worth);
  std::string speed = shell("curl -sS --max-time 60 -o /dev/null -w '%{speed_download}' '" + url("/file.bin") + "'");
  double measured = std::atof(speed.c_str());
  EXPECT_NEAR(measured, kib_per_second * 1024, kib_per_second * 1024 * 0.10) << speed;
  EXPECT_EQ(stop(), 0);
}

// One request at a time per address: a second one while a slow download
// runs is refused with 429, another address is served, and once the
// download ended the address is served again.
TEST_F(throttle, requests_beyond_the_limit_of_an_address_get_429) {
  configure("<maxspeedperip>8</maxspeedperip><maxrequestsperip>1</maxrequestsperip>", 6 * 8 * 1024);
  std::string done = path("download.done");
  shell("(curl -sS --max-time 30 -o '" + path("download.bin") + "' '" + url("/file.bin") + "'; touch '" + done +
        "') >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return exists("download.bin") && !content("download.bin").empty(); }));
  EXPECT_EQ(fetch(root_, url("/small.txt")).status, 429);
  EXPECT_EQ(fetch(root_, url("/small.txt"), "--interface 127.0.0.2").status, 200);
  ASSERT_TRUE(eventually([&] { return exists("download.done"); }));
  EXPECT_EQ(content("download.bin").size(), 6u * 8 * 1024);
  EXPECT_EQ(fetch(root_, url("/small.txt")).status, 200);
  EXPECT_EQ(stop(), 0);
}

// A request dropped on the way (a rewrite rule that closes the connection)
// never reaches the request-done list; its unit still goes back, so the
// address is not locked out once it has sent as many as its limit.
TEST_F(throttle, dropped_requests_give_their_unit_back) {
  configure("<maxrequestsperip>2</maxrequestsperip>", 16,
            "<urlrewrite><rules><rule><pattern>^/bye$</pattern><redirect>3</redirect></rule></rules></urlrewrite>");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(root_, url("/bye")).status, 0);
  EXPECT_EQ(fetch(root_, url("/small.txt")).status, 200);
  EXPECT_EQ(fetch(root_, url("/small.txt")).status, 200);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
