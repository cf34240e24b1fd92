// HTTP/2 streams of one connection that wait: a script that waits must not
// hold back the other streams of its connection, which the real program
// serves over TLS to nghttp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::shell;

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

}  // namespace
