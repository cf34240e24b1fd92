/*
 * Sends single command lines to the control answerer and compares the exact reply text, without a
 * running server process. The fixture writes a small configuration file, starts an empty error
 * list and, through make_server, publishes a server whose host flags are set by hand. The answers
 * depend on process-wide state: the published server and console, the error list, the
 * configuration root and the host_indexes map. SetUp and TearDown renew that state around each
 * test, and table tests run both by hand between rows.
 */
#include "control/server/ctlserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_file.h"
#include "control/ctlproto.h"
#include "control/install.h"
#include "control/server/srvproc.h"
#include "http/server.h"
#include "http/vhost.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

std::string answer(const std::string& line) {
  char reply[VORNA_CONTROL_COMMAND_SIZE];
  // The reply is taken by the returned length, so the comparisons cover its final line break too.
  size_t n = vorna_control_answer(line.c_str(), reply, sizeof reply);
  return std::string(reply, n);
}

// Configured indexes of the test hosts, as the host-id records would give
// them.
std::map<vorna_vhost*, int64_t> host_indexes;
// Stands in for the host-id lookup that the server asks for a host's configured index; -1 means
// the host has none on record, the same value make_server gives the console.
int64_t index_of(vorna_vhost* host) {
  auto found = host_indexes.find(host);
  return found == host_indexes.end() ? -1 : found->second;
}

const char* const two_hosts_conf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n<version>2.16.4</version>\n<server>\n"
    "<host><id>1</id><running>no</running></host>\n"
    "<host><id>3</id><running>no</running></host>\n"
    "</server>\n</root>\n";

// A server process's state without a running body: a configuration file in
// a scratch folder, a fresh error list and, where a test makes one, a
// published server with hosts.
class ControlServerTest : public vorna_test::scratch_folder_test {
 protected:
  // The base class comes first because it makes the scratch folder that the configuration file
  // goes into. Every test starts from the same two host elements, both with running set to no.
  void SetUp() override {
    scratch_folder_test::SetUp();
    put("vorna.conf", two_hosts_conf);
    vorna_install_set_configuration_root(root_.c_str());
    ASSERT_EQ(vorna_conferr_list_create(), 1);
  }
  // The published pointers are cleared before the server is released, so nothing process-wide
  // points at freed hosts. host_indexes is keyed by host address and must be emptied as well, or a
  // later host at a reused address would inherit an old index.
  void TearDown() override {
    vorna_srvproc_server = nullptr;
    vorna_console_host = nullptr;
    vorna_srvproc_conf_created = 0;
    if (server_) vorna_object_release(server_);
    host_indexes.clear();
    vorna_conferr_list_free();
    vorna_install_set_configuration_root(nullptr);
    scratch_folder_test::TearDown();
  }

  // Hosts in the server's order: the console first, then the given ones.
  struct host_spec {
    const char* name;
    uint16_t port;
    uint32_t flags;
    const char* id;
    int64_t index;
  };
  // Publishes the server only after all hosts are in place. The console is added first, at
  // position 0 of the server's list, so the given hosts start at server position 1 while the
  // commands number them from 0.
  void make_server(std::initializer_list<host_spec> hosts, uint32_t console_flags) {
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(vorna_server_set_host_index(server_, index_of));
    vorna_vhost* console = add_host({nullptr, 19999, console_flags, "Console", -1});
    vorna_vhost_set_console(console, 1);
    vorna_console_host = console;
    for (const host_spec& spec : hosts) add_host(spec);
    vorna_srvproc_server = server_;
  }
  // The server holds its own reference once the host is added, so the one from creation is dropped
  // and the returned pointer is only borrowed. The index is recorded before the add, so a lookup
  // made during it would already succeed.
  vorna_vhost* add_host(const host_spec& spec) {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, spec.name, spec.port, nullptr, "/");
    EXPECT_NE(host, nullptr);
    if (spec.id) vorna_vhost_set_id(host, spec.id);
    host_indexes[host] = spec.index;
    EXPECT_TRUE(vorna_server_add_host(server_, host));
    // Adding takes the listening flag away until the host is bound.
    vorna_vhost_set_flags(host, spec.flags);
    vorna_object_release(host);
    return host;
  }
  // Opens the configuration file anew on each call, so it reads what a command really saved. A
  // path that is absent gives "(none)", which no test value can be confused with.
  std::string conf_text(const char* path) {
    vorna_conf_cursor cursor{};
    uint32_t created = 0;
    EXPECT_TRUE(vorna_conffile_open(&cursor, &created));
    vorna_string* text = vorna_conf_get(&cursor, path, nullptr);
    std::string value = text ? std::string(vorna_string_view(text)) : "(none)";
    if (text) vorna_object_release(text);
    vorna_conf_close(&cursor);
    return value;
  }

  vorna_server* server_ = nullptr;
};

// Without a published server the commands still answer in their usual shape. An unlisted host has
// port -1 and flags 4294967295, which is -1 as an unsigned 32-bit number. In a GETERROR reply the
// first line ends with subject, severity, line and column, followed by lines for message, key and
// file. Command names are case-sensitive, and HOST without its argument is an unknown command.
TEST_F(ControlServerTest, RepliesWithoutARunningServer) {
  vorna_conferr_add(0, 0, 8, "first", nullptr, 0, 0, nullptr);
  vorna_conferr_add(0, 8, 16, "second", nullptr, 0, 0, nullptr);
  struct row {
    const char* command;
    const char* reply;
  } rows[] = {
      {"VERSION", "2.16.4\n"},
      {"LONGVERSION", "Vorna Web Server R4 (v 2.16.4)\n"},
      {"YEAR", "2022\n"},
      {"HOST 0", "0 -1 4294967295 0 0 \n"},
      {"HOST 99", "0 -1 4294967295 0 0 \n"},
      {"HOST -1", "0 -1 4294967295 0 0 \n"},
      {"GETERROR 5", "-1 -1 -1 0 0\n\n\n\n"},
      {"GETERROR -1", "-1 -1 -1 0 0\n\n\n\n"},
      {"GETERROR x", "-1 -1 -1 0 0\n\n\n\n"},
      {"GETERROR 1", "0 8 16 0 0\nsecond\n\n\n"},
      {"CONSOLEPORT 0", "0\n"},
      {"CONSOLEPORT 70000", "0\n"},
      {"CONSOLEPORT x", "0\n"},
      {"HCONFINDEX 0", "-1 2\n"},
      {"status", "Unknown Command\n"},
      {"HOST", "Unknown Command\n"},
      {"", "Unknown Command\n"},
  };
  for (const row& r : rows) EXPECT_EQ(answer(r.command), r.reply) << r.command;
  // Comparing the npos test with false asserts that the text is present; only this part of the
  // reply is pinned, not what stands before it.
  EXPECT_EQ(answer("UPDATEURL").find("v=R4&iv=2.16.4&opsys=macos\n") == std::string::npos, false);
}

// With no server published the console and host fields are all 0, but the flag for a newly created
// configuration is still passed on. The line break is taken off before decoding.
TEST_F(ControlServerTest, StatusBeforeTheServerStarted) {
  vorna_srvproc_conf_created = 1;
  std::string line = answer("STATUS");
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  vorna_control_status status{};
  const char* text = nullptr;
  ASSERT_TRUE(vorna_control_decode_status(line.c_str(), &status, &text));
  EXPECT_EQ(status.conf_created, 1);
  EXPECT_EQ(status.field3, 0);
  EXPECT_EQ(status.console_tls, 0);
  EXPECT_EQ(status.console_port, 0);
  EXPECT_EQ(status.hosts_problem, 0);
  EXPECT_EQ(status.console_listen_failed, 0);
  EXPECT_GE(status.idle_ms, 1u);
  EXPECT_STREQ(text, "");
}

// With no host built, a host's errors are answered among the server's.
TEST_F(ControlServerTest, AnErrorTextWithLineBreaksStaysOnItsLine) {
  // The carriage return and the line feed each become one space, which is why a space is left at
  // the end of the message line. Subject 17 is answered as 0 here.
  vorna_conferr_add(0, 17, 8, "Bad value\nsecond line\r", "/etc/vorna.conf", 4, 2, "root/server/host@1/port");
  EXPECT_EQ(answer("GETERROR 0"), "0 0 8 4 2\nBad value second line \nroot/server/host@1/port\n/etc/vorna.conf\n");
}

TEST_F(ControlServerTest, HostLinesLeaveTheConsoleOut) {
  // A host is shown by its id, else by its name, else by an empty text. The error is recorded
  // under 15 plus the configured index: 15 + 3 belongs to b.example.com, so its severity 8 appears
  // on HOST 1.
  make_server({{"www.example.com", 8080, 1 | 2, "Main site", 1}, {"b.example.com", 8081, 1, nullptr, 3},
               {nullptr, 65535, 0, nullptr, 5}},
              1 | 2);
  vorna_conferr_add(0, 15 + 3, 8, "Bad path", nullptr, 0, 0, nullptr);
  struct row {
    const char* command;
    const char* reply;
  } rows[] = {
      {"HOST 0", "0 8080 3 0 1 Main site\n"},
      {"HOST 1", "0 8081 1 8 0 b.example.com\n"},
      {"HOST 2", "0 65535 0 0 0 \n"},
      {"HOST 3", "0 -1 4294967295 0 0 \n"},
  };
  for (const row& r : rows) EXPECT_EQ(answer(r.command), r.reply) << r.command;
}

// The master shows subject 16 + i below the i-th listed host: hosts with
// the configured indexes 1, 3 and 5 stand at 0, 1 and 2 of the listing.
TEST_F(ControlServerTest, HostErrorsAreNumberedAsTheHostsAreListed) {
  make_server({{"a.example.com", 8080, 1 | 2, nullptr, 1}, {"b.example.com", 8081, 1 | 2, nullptr, 3},
               {"c.example.com", 8082, 1 | 2, nullptr, 5}},
              1 | 2);
  struct row {
    uint32_t recorded, answered;
  } rows[] = {
      {0, 0}, {8, 8}, {15 + 1, 16}, {15 + 3, 17}, {15 + 5, 18},
      {15 + 4, 0},  // a secure twin that was not built
  };
  // The errors pile up in one list, so the error added in round n is also number n for GETERROR.
  // Index 3 shows the mapping: recorded as 18, it is answered as 16 + 1 = 17 because that host is
  // second in the listing.
  for (uint32_t n = 0; n < std::size(rows); ++n) {
    vorna_conferr_add(0, rows[n].recorded, 4, "problem", nullptr, 0, 0, nullptr);
    std::string reply = answer("GETERROR " + std::to_string(n));
    EXPECT_EQ(reply.substr(0, reply.find('\n')), "0 " + std::to_string(rows[n].answered) + " 4 0 0") << rows[n].recorded;
  }
}

TEST_F(ControlServerTest, StatusReportsTheConsoleAndHostProblems) {
  struct row {
    uint32_t console_flags;
    uint32_t host_error;  // severity recorded for the host, 0 for none
    int32_t console_port, hosts_problem;
  } rows[] = {
      {1 | 2, 0, 19999, 0},
      {1 | 2, 4, 19999, 0},
      {1 | 2, 8, 19999, 1},
      {1 | 2, 16, 19999, 1},
      // Hosts that no listening console can reach are a problem in
      // themselves.
      {1, 0, 0, 1},
  };
  // Each row needs an empty error list and a new server, hence the manual TearDown and SetUp.
  // Severity 4 does not count as a host problem, 8 and 16 do. Flag 2 marks the console as
  // listening; without it the port is reported as 0.
  for (const row& r : rows) {
    TearDown();
    SetUp();
    make_server({{"www.example.com", 8080, 1 | 2, nullptr, 1}}, r.console_flags);
    if (r.host_error) vorna_conferr_add(0, 15 + 1, r.host_error, "problem", nullptr, 0, 0, nullptr);
    std::string line = answer("STATUS");
    vorna_control_status status{};
    const char* text = nullptr;
    ASSERT_TRUE(vorna_control_decode_status(line.c_str(), &status, &text));
    EXPECT_EQ(status.console_port, r.console_port) << r.console_flags << " " << r.host_error;
    EXPECT_EQ(status.hosts_problem, r.hosts_problem) << r.console_flags << " " << r.host_error;
  }
}

TEST_F(ControlServerTest, HostElementsAreFoundByTheConfiguredIndex) {
  // The second host on the list is either the TLS twin of host element 0
  // (index 2) or the plain variant of host element 1 (index 3).
  struct row {
    int64_t second_index;
    const char* conf_index;
    const char* running_0;
    const char* running_1;
  } rows[] = {
      {2, "0 2\n", "yes", "no"},
      {3, "1 2\n", "no", "yes"},
      {9, "-1 2\n", "no", "no"},
  };
  // Element N owns the indexes 2N+1 and 2N+2, so index 2 leads to element 0 and index 3 to element
  // 1. Index 9 would be element 4, which the file lacks: the lookup gives -1 and the call succeeds
  // without changing either element. SetUp rewrites the file, so both elements read no again
  // before each row.
  for (const row& r : rows) {
    TearDown();
    SetUp();
    make_server({{"a.example.com", 8080, 3, nullptr, 1}, {"b.example.com", 8443, 3, nullptr, r.second_index}}, 3);
    EXPECT_EQ(answer("HCONFINDEX 1"), r.conf_index);
    // The first argument is the position in the listing without the console; a second argument of
    // 0 writes yes.
    ASSERT_TRUE(vorna_control_set_host_running(1, 0));
    EXPECT_EQ(conf_text("root/server/host@0/running"), r.running_0) << r.second_index;
    EXPECT_EQ(conf_text("root/server/host@1/running"), r.running_1) << r.second_index;
  }
  ASSERT_TRUE(vorna_control_set_host_running(0, 1));
  EXPECT_EQ(conf_text("root/server/host@0/running"), "no");
}

// The test configuration has no console element, so saving the port has to create it. 65536 is one
// past the largest port: it is refused and the saved 9000 stays.
TEST_F(ControlServerTest, ConsolePortIsSavedInTheConfiguration) {
  EXPECT_EQ(answer("CONSOLEPORT 9000"), "1\n");
  EXPECT_EQ(conf_text("root/console/port"), "9000");
  EXPECT_EQ(answer("CONSOLEPORT 65536"), "0\n");
  EXPECT_EQ(conf_text("root/console/port"), "9000");
}

TEST_F(ControlServerTest, FreePortSkipsAPortInUse) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in address{};
  // Port 0 lets the system choose a free port, and getsockname then tells which one it was, so the
  // test does not depend on a fixed number.
  address.sin_family = AF_INET;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  std::string p = std::to_string(port);
  // Giving the same port three times leaves no other port to answer with, so a busy one must yield
  // 0. Once the socket is closed the same command returns the port itself.
  EXPECT_EQ(answer("FREEPORT " + p + " " + p + " " + p), "0\n");
  close(busy);
  EXPECT_EQ(answer("FREEPORT " + p + " " + p + " " + p), p + "\n");
}

}  // namespace
