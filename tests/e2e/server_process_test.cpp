// The server process on its own ("--slave"): start-up from a fresh folder
// or a configuration, serving, the stop and restart signals, the PID file
// and the persistent data.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace {

// The Server header names the system the program runs on.
std::string system_name() {
  utsname system{};
  return uname(&system) == 0 ? system.sysname : "";
}

using vorna_e2e::eventually;
using vorna_e2e::fetch;

constexpr uid_t nobody = 65534;

class server_process : public vorna_e2e::server_test {
 protected:
  // One host on a free port of 127.0.0.1 serving htdocs/, and the PID file
  // in a folder that does not exist yet. `opsys` goes into the server's
  // operating-system settings, `host_part` into the host's.
  void configure_site(const std::string& opsys = "", const std::string& host_part = "") {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    put("htdocs/hello.txt", "Hello, world\n");
    put("htdocs/index.html", "<p>index</p>\n");
    write_configuration("<console><port>0</port></console><server><parameters><opsys><pidfile>run/vornaws.pid"
                        "</pidfile>" +
                        opsys + "</opsys></parameters><host><path>htdocs/</path><port>" + std::to_string(port_) +
                        "</port><bindip>127.0.0.1</bindip><running>yes</running><indexes><index>index.html</index>"
                        "</indexes>" +
                        host_part + "</host></server>");
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The PID file holds the process id's digits once the listeners are bound.
  bool pid_written(const std::string& name) const { return content(name) == std::to_string(pid()); }

  void expect_site_served() {
    struct request_case {
      const char* path;
      int status;
      const char* type;
      const char* body;
    };
    const request_case cases[] = {
        {"/hello.txt", 200, "text/plain", "Hello, world\n"},
        {"/", 200, "text/html", "<p>index</p>\n"},
        {"/missing.txt", 404, nullptr, nullptr},
    };
    for (const request_case& c : cases) {
      SCOPED_TRACE(c.path);
      vorna_e2e::reply r = fetch(root_, url(c.path));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(vorna_e2e::header(r, "Server"), "Vorna/2.16.4-R4-" + system_name() + " VornaLib/2.16.4");
      if (c.type) { EXPECT_EQ(vorna_e2e::header(r, "Content-Type"), c.type); }
      if (c.body) { EXPECT_EQ(r.body, c.body); }
    }
  }

  uint16_t port_ = 0;
};

TEST_F(server_process, a_fresh_start_writes_the_built_in_default) {
  // The console of the default configuration would take port 9999, which a
  // test running beside this one may hold.
  start({"--allow-root", "--console-port", std::to_string(vorna_e2e::free_port())});
  ASSERT_TRUE(eventually([&] { return pid_written("log/vornaws.pid"); })) << server_output();
  std::string configuration = content("vorna.conf");
  for (const char* part : {"<version>", "2.16.4", "htdocs/", "<pidfile>", "log/vornaws.pid", "<console>",
                            "<maxconn>\n\t\t\t\t1024\n"})
    EXPECT_NE(configuration.find(part), std::string::npos) << part;
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(exists("log/vornaws.pid"));
  EXPECT_EQ(content("log/vornaws.pid"), "") << "emptied, not removed";
  EXPECT_TRUE(exists("persist.data"));
}

TEST_F(server_process, a_configured_host_serves_until_stopped) {
  configure_site();
  start();
  ASSERT_TRUE(eventually([&] { return pid_written("run/vornaws.pid"); })) << server_output();
  expect_site_served();
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(content("run/vornaws.pid"), "");
  EXPECT_NE(content("persist.data").find("<id>"), std::string::npos) << "the host's data saved at the stop";
  EXPECT_FALSE(vorna_e2e::accepts_connections(port_));
}

// A restart is asked for with SIGUSR1; the process ends with status 1 so
// that its master starts a new one.
TEST_F(server_process, a_restart_signal_ends_with_status_1) {
  configure_site();
  start();
  ASSERT_TRUE(eventually([&] { return pid_written("run/vornaws.pid"); })) << server_output();
  EXPECT_EQ(stop(SIGUSR1), 1);
  EXPECT_EQ(content("run/vornaws.pid"), "");
}

// A log file that reaches the process's file-size limit is a failed write,
// as on a full disk: the server goes on serving.
TEST_F(server_process, a_log_at_the_file_size_limit_leaves_the_server_serving) {
  constexpr rlim_t size_limit = 16 * 1024;
  configure_site("", "<log><file>logs/access.log</file></log>");
  {
    // Only the server process is started under the limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered{size_limit, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    start();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  }
  ASSERT_TRUE(eventually([&] { return pid_written("run/vornaws.pid"); })) << server_output();
  // Each request leaves a line of more than 60 bytes: 400 of them pass the limit.
  vorna_e2e::shell("curl -sS --max-time 120 -o /dev/null '" + url("/hello.txt?request=[1-400]") + "'");
  std::error_code missing;
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(path("logs/access.log"), missing) == size_limit; }));
  EXPECT_TRUE(running()) << server_output();
  expect_site_served();
  EXPECT_EQ(stop(SIGTERM), 0) << server_output();
}

// Started by root, the server switches to the configured account after
// binding; the files it keeps writing stay writable for that account.
TEST_F(server_process, root_switches_to_the_configured_account) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  configure_site("<sysuser>nobody</sysuser>");
  start({});
  ASSERT_TRUE(eventually([&] { return pid_written("run/vornaws.pid"); })) << server_output();
  // The PID file is written just before the switch.
  auto user_ids = [&] {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line, ids;
    while (std::getline(status, line))
      if (line.rfind("Uid:", 0) == 0) ids = line;
    return ids;
  };
  EXPECT_TRUE(eventually([&] { return user_ids() == "Uid:\t65534\t65534\t65534\t65534"; })) << user_ids();
  expect_site_served();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(content("run/vornaws.pid"), "");
  EXPECT_NE(content("persist.data").find("<id>"), std::string::npos) << "saved by the account at the stop";
  struct stat folder {};
  ASSERT_EQ(stat(path("run").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, nobody);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// Root without an account to switch to and without --allow-root never
// starts serving.
TEST_F(server_process, root_without_an_account_does_not_start) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  configure_site();
  const std::string saved = "<root><server><stats/></server></root>";
  put("persist.data", saved);
  start({});
  EXPECT_EQ(wait_for_exit(), 2) << "a start that failed";
  EXPECT_NE(server_output().find("Critical: Cannot execute the server using root privileges"), std::string::npos)
      << server_output();
  EXPECT_FALSE(exists("run/vornaws.pid"));
  EXPECT_EQ(content("persist.data"), saved) << "a start that failed keeps the saved data";
}

}  // namespace
