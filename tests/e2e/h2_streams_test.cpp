// HTTP/2 streams of one connection that wait: a script that waits must not
// hold back the other streams of its connection, which the real program
// serves over TLS to nghttp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::shell;
using namespace std::chrono_literals;

class h2_streams : public vorna_e2e::server_test {
 protected:
  void script(const std::string& name, const std::string& text) {
    put(name, text);
    ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
  }

  void serve() {
    for (const char* folder : {"htdocs", "htdocs/cgi-bin", "marks"}) ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    // The scripts may run under another account.
    ASSERT_EQ(chmod(path("marks").c_str(), 0777), 0);
    put("htdocs/hello.txt", "static hello\n");
    put("htdocs/large.bin", std::string(1 << 20, 'x'));
    // Waits (bounded) until the other scripts of the same connection left
    // their marks: they can only do so while this one still runs.
    script("htdocs/cgi-bin/wait.sh",
           "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nfor i in $(seq 600); do\n"
           "  if [ -e '" + path("marks/a") + "' ] && [ -e '" + path("marks/b") + "' ]; then echo 'others were served'; exit 0; fi\n"
           "  sleep 0.1\ndone\necho 'gave up waiting'\n");
    script("htdocs/cgi-bin/mark.sh",
           "#!/bin/sh\ntouch '" + path("marks") + "/'\"$QUERY_STRING\"\n"
           "printf 'Content-Type: text/plain\\n\\nmarked %s\\n' \"$QUERY_STRING\"\n");
    vorna_e2e::make_self_signed(path("kcstore"), "00000c01", {"localhost"});
    ASSERT_TRUE(exists("kcstore/00000c01.crt"));
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><host><path>htdocs/</path>"
        "<secureport>" + std::to_string(port_) +
        "</secureport><names><name>localhost</name></names><certificate>site</certificate>"
        "<bindip>127.0.0.1</bindip><running>yes</running><scripting><enabled>yes</enabled>"
        "<cgi><timeout>120</timeout></cgi><paths><path><vpath>/cgi-bin</vpath></path></paths>"
        "</scripting></host></server>"
        "<certificates><certs><cert><name>site</name><file>00000c01.crt</file><pkey>site-key</pkey></cert>"
        "</certs><pkeys><pkey><name>site-key</name><file>00000c01.key</file></pkey></pkeys></certificates>");
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  int threads() const {
    std::string status = vorna_e2e::read_file("/proc/" + std::to_string(pid()) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
  }

  std::string url(const std::string& where) const { return "https://localhost:" + std::to_string(port_) + where; }

  uint16_t port_ = 0;
};

// nghttp asks for every address on one connection at once; the waiting
// script comes first, so its stream is the first the server takes up.
TEST_F(h2_streams, a_waiting_script_does_not_hold_back_the_other_streams) {
  serve();
  std::string output = shell("timeout 90 nghttp " + url("/cgi-bin/wait.sh") + " " + url("/cgi-bin/mark.sh?a") + " " +
                             url("/hello.txt") + " " + url("/cgi-bin/mark.sh?b") + " 2>&1");
  for (const char* expected : {"others were served\n", "marked a\n", "marked b\n", "static hello\n"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  EXPECT_EQ(stop(), 0);
}

// A client that opens 40 streams with no flow-control window leaves every
// response waiting for room: the streams wait for threads of their
// connection's few instead of each holding one, and a normal client is
// served meanwhile.
TEST_F(h2_streams, streams_stalled_by_the_window_hold_a_bounded_number_of_threads) {
  serve();
  int before = threads();
  ASSERT_GT(before, 0);
  std::string urls;
  for (int i = 0; i < 40; ++i) urls += " " + url("/large.bin?" + std::to_string(i));
  shell("(timeout 8 nghttp -n -w 0 -W 0 -m 1" + urls + " >/dev/null 2>&1 &)");
  // Enough time for every stream to be taken up and stall.
  int most = before;
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, threads());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(most, before + 4) << "the streams never stalled";
  EXPECT_LE(most, before + 16);
  EXPECT_EQ(shell("curl -s -k --http2 --max-time 20 " + url("/hello.txt")), "static hello\n");
  EXPECT_TRUE(eventually([&] { return threads() <= before + 16; }));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
