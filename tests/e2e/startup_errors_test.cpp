// Start-up failures the user must hear about: a port another program holds,
// a configuration file that is not well-formed, a value that does not read.
// The server process alone and its master both say where and why, a server
// that serves nothing ends with an error status, and the user's file stays
// exactly as it was; --stop and --restart only read it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;

constexpr int start_failed = 2;

// A socket listening on the port, as another program would hold it.
int occupy(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

class startup_errors : public vorna_e2e::server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    put("htdocs/file.txt", "served\n");
  }
  void TearDown() override {
    if (busy_ >= 0) close(busy_);
    server_test::TearDown();
  }

  std::string host(uint16_t port) const {
    return "<host><path>htdocs/</path><port>" + std::to_string(port) +
           "</port><bindip>127.0.0.1</bindip><running>yes</running></host>";
  }
  void configure(const std::string& hosts) {
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server>" + hosts + "</server>");
  }
  // One host on a port another program listens on.
  uint16_t busy_port() {
    uint16_t port = vorna_e2e::free_port();
    busy_ = occupy(port);
    EXPECT_GE(busy_, 0);
    return port;
  }
  static std::string url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/file.txt"; }
  static std::string bind_failure(uint16_t port) {
    return "Error: Cannot listen on 127.0.0.1 port " + std::to_string(port) + ": Address already in use";
  }

  int busy_ = -1;
};

TEST_F(startup_errors, a_busy_port_is_told_and_a_server_with_nothing_to_serve_ends) {
  uint16_t port = busy_port();
  configure(host(port));
  start();
  EXPECT_EQ(wait_for_exit(), start_failed) << server_output();
  std::string output = server_output();
  EXPECT_NE(output.find(bind_failure(port)), std::string::npos) << output;
  EXPECT_NE(output.find("Critical: No host is listening and there is no console"), std::string::npos) << output;
}

TEST_F(startup_errors, the_master_tells_a_busy_port_and_ends) {
  uint16_t port = busy_port();
  configure(host(port));
  launch({"--allow-root"});
  EXPECT_EQ(wait_for_exit(), start_failed) << server_output();
  std::string output = server_output();
  EXPECT_NE(output.find(bind_failure(port)), std::string::npos) << output;
  EXPECT_NE(output.find("Critical: No host is listening and there is no console"), std::string::npos) << output;
  EXPECT_EQ(output.find("died unexpectedly"), std::string::npos) << output;
}

// One busy port does not keep the other hosts from serving.
TEST_F(startup_errors, hosts_on_free_ports_serve_beside_a_busy_one) {
  uint16_t busy = busy_port();
  uint16_t free = vorna_e2e::free_port();
  configure(host(busy) + host(free));
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(free); })) << server_output();
  EXPECT_EQ(fetch(root_, url(free)).body, "served\n");
  EXPECT_TRUE(eventually([&] { return server_output().find(bind_failure(busy)) != std::string::npos; }))
      << server_output();
  EXPECT_EQ(stop(), 0);
}

struct broken_file {
  const char* name;
  std::string text;
  std::string told;  // the message, file and place
};

std::vector<broken_file> broken_files(const std::string& file) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n\t<console><port>0</port></console>\n";
  const std::string where = "(file: " + file + " - line: ";
  return {
      {"cut short", head + "\t<server>\n\t\t<host>\n\t\t\t<path>htdocs/</pa",
       "Critical: Not well-formed XML: unclosed token " + where + "6 - col: "},
      {"mismatched tags", head + "\t<server>\n\t\t<host><path>htdocs/</path></server>\n\t</host>\n</root>\n",
       "Critical: Not well-formed XML: mismatched tag " + where + "5 - col: 30)"},
      {"typo in a closing tag", head + "\t<server>\n\t\t<host><port>8080</prot></host>\n\t</server>\n</root>\n",
       "Critical: Not well-formed XML: mismatched tag " + where + "5 - col: 20)"},
  };
}

// Nothing converted, nothing written over it, no server on it.
TEST_F(startup_errors, a_configuration_that_is_not_well_formed_stays_as_it_is) {
  for (const broken_file& c : broken_files(path("vorna.conf"))) {
    SCOPED_TRACE(c.name);
    put("vorna.conf", c.text);
    start();
    EXPECT_EQ(wait_for_exit(), start_failed) << server_output();
    if (pid() > 0) stop(SIGKILL);
    EXPECT_NE(server_output().find(c.told), std::string::npos) << server_output();
    EXPECT_EQ(content("vorna.conf"), c.text) << "byte for byte";
    EXPECT_FALSE(exists("vorna.conf.bak"));
  }
  // Under a master alike.
  const broken_file cut = broken_files(path("vorna.conf")).front();
  put("vorna.conf", cut.text);
  launch({"--allow-root"});
  EXPECT_EQ(wait_for_exit(), start_failed) << server_output();
  EXPECT_NE(server_output().find(cut.told), std::string::npos) << server_output();
  EXPECT_EQ(content("vorna.conf"), cut.text);
}

// A value of the wrong type is told with its key and place, never taken
// for the default.
TEST_F(startup_errors, a_value_that_does_not_read_is_told_where_it_stands) {
  write_configuration("<version>2.16.4</version><console><port>0</port></console><server>\n<host><path>htdocs/"
                      "</path>\n<port>eighty</port><bindip>127.0.0.1</bindip><running>yes</running></host></server>");
  start();
  EXPECT_EQ(wait_for_exit(), start_failed) << server_output();
  std::string told =
      "Error: Bad integer (key: root/server/host/port - file: " + path("vorna.conf") + " - line: 4 - col: 0)";
  EXPECT_NE(server_output().find(told), std::string::npos) << server_output();
}

// --stop and --restart that could do nothing say why and end with status
// 1; they never convert or rewrite the configuration.
TEST_F(startup_errors, commands_against_a_broken_file_fail_and_leave_it_alone) {
  for (const broken_file& c : broken_files(path("vorna.conf"))) {
    SCOPED_TRACE(c.name);
    put("vorna.conf", c.text);
    for (const char* command : {"--restart", "--stop"}) {
      run_result result = run({command});
      EXPECT_EQ(result.status, 1) << command;
      EXPECT_NE(result.output.find(c.told), std::string::npos) << result.output;
      EXPECT_EQ(content("vorna.conf"), c.text);
      EXPECT_FALSE(exists("vorna.conf.bak"));
    }
  }
  const std::string old = "port 8080\nPidFile vornaws.pid\n";
  put("vorna.conf", old);
  run_result result = run({"--restart"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(content("vorna.conf"), old) << "an old file is read, not converted";
  EXPECT_FALSE(exists("vorna.conf.bak"));
}

}  // namespace
