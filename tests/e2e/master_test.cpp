// The master and the control protocol: the command line's usage text, the
// server process driven line by line, and a master that starts, restarts
// and stops its server process on signals and through the PID file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class master : public vorna_e2e::server_test {
 protected:
  // One host on a free port, no console (so that nothing depends on one),
  // and the PID file of the configuration.
  void configure() {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server><parameters><opsys>"
                        "<pidfile>vornaws.pid</pidfile></opsys></parameters><host><path>./</path><port>" +
                        std::to_string(port_) + "</port><bindip>127.0.0.1</bindip><running>yes</running></host>"
                        "</server>");
  }

  // The server process named by the PID file once it listens; 0 until then.
  pid_t server_pid() const {
    pid_t pid = std::atoi(content("vornaws.pid").c_str());
    return pid > 0 && vorna_e2e::accepts_connections(port_) ? pid : 0;
  }

  // Waits for a server process other than `previous` to serve.
  pid_t next_server(pid_t previous) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = server_pid()) != 0 && pid != previous; })) << server_output();
    return pid;
  }

  // The first process other than `previous` the PID file names, looked for
  // every millisecond so that the signal that follows reaches it while its
  // start is still being finished; 0 when none came in time.
  pid_t named_server_other_than(pid_t previous) {
    auto deadline = std::chrono::steady_clock::now() + vorna_e2e::patience;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t pid = std::atoi(content("vornaws.pid").c_str());
      if (pid > 0 && pid != previous) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

  uint16_t port_ = 0;
};

TEST_F(master, bad_options_print_the_usage_text) {
  const std::string usage = std::string("Usage: ") + VORNA_PROGRAM +
                            " [-d] [-h] [-p console port] [-c configuration file]\n\n -d : Run as a daemon\n";
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"-h"}, {"--bogus"}, {"-p", "70000"}, {"--console-port", "0"}, {"-c"}}) {
    run_result r = run(words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.output.rfind(usage, 0), 0u) << r.output;
  }
}

// Every option the program takes is in its usage text, with its meaning.
TEST_F(master, the_usage_text_names_every_option) {
  std::string usage = run({"--help"}).output;
  for (const char* option : {"--root-path folder :", "--configuration-root folder", "--configuration file :",
                             "--allow-root :", "--slave :", "--stop :", "--restart :", "--console-port port :",
                             "--daemon", "--nodetach :", "--interactive :"})
    EXPECT_NE(usage.find(std::string(" ") + option), std::string::npos) << option << "\n" << usage;
}

TEST_F(master, the_server_process_answers_commands_line_by_line) {
  configure();
  struct row {
    const char* input;
    std::vector<std::string> lines;  // "*" stands for a STATUS line
  } rows[] = {
      // Before START a HALT ends the process at once, unanswered.
      {"STATUS\nVERSION\nLONGVERSION\nYEAR\nbogus\nHOST 0\nGETERROR 0\nHALT\nSTATUS\n",
       {"*", "2.16.4", "Vorna Web Server R4 (v 2.16.4)", "2022", "Unknown Command", "0 -1 4294967295 0 0 ",
        "-1 -1 -1 0 0", "", "", ""}},
      {"START\nHOST 0\nHOST 1\nHALT\n",
       {"*", "0 " + std::to_string(port_) + " 3 0 0 ", "0 -1 4294967295 0 0 ", "BYE"}},
  };
  for (const row& r : rows) {
    run_result result = run({"--slave", "--interactive", "--allow-root"}, r.input);
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::string> lines = lines_of(result.output);
    ASSERT_EQ(lines.size(), r.lines.size()) << result.output;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (r.lines[i] != "*") {
        EXPECT_EQ(lines[i], r.lines[i]) << i;
        continue;
      }
      unsigned instance = 0;
      int created = -1, field3 = -1, tls = -1, console = -1, problem = -1, failed = -1;
      unsigned idle = 0;
      EXPECT_EQ(sscanf(lines[i].c_str(), "%u %d %d %d %d %d %u %d", &instance, &created, &field3, &tls, &console,
                       &problem, &idle, &failed),
                8)
          << lines[i];
      EXPECT_GT(instance, 0u);
      EXPECT_EQ(console, 0);
      EXPECT_EQ(failed, 0);
    }
  }
}

// One master through its life: restarts asked of the master and of the
// server process each bring up a new server process under the same master;
// --stop ends both.
TEST_F(master, restarts_and_stop_through_signals_and_the_pid_file) {
  configure();
  launch({"--allow-root"});
  pid_t first = next_server(0);
  ASSERT_NE(first, 0);
  EXPECT_TRUE(eventually([&] {
    return server_output().find("-- Default host on port " + std::to_string(port_) + " is up and running") !=
           std::string::npos;
  })) << server_output();

  ASSERT_EQ(kill(pid(), SIGUSR1), 0);
  pid_t second = next_server(first);
  EXPECT_NE(server_output().find("Signal #10 received. Restarting the server..."), std::string::npos);

  run_result restart = run({"--restart"});
  EXPECT_EQ(restart.status, 0) << restart.output;
  pid_t third = next_server(second);
  ASSERT_NE(third, 0);
  EXPECT_TRUE(alive()) << "the same master goes on";

  run_result stop = run({"--stop"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(stop.output, "");
  EXPECT_EQ(wait_for_exit(), 0) << server_output();
  EXPECT_EQ(content("vornaws.pid"), "");
  EXPECT_EQ(server_output().find("died unexpectedly"), std::string::npos) << server_output();
}

// A restart asked of the new server process as soon as it names itself in
// the PID file, while the master's own restart is still under way (before
// START was answered or the new process shown), brings one more server
// process under the same master instead of ending it.
TEST_F(master, a_restart_asked_during_another_is_carried_out_after_it) {
  configure();
  launch({"--allow-root"});
  pid_t server = next_server(0);
  ASSERT_NE(server, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kill(pid(), SIGUSR1), 0);
    pid_t fresh = named_server_other_than(server);
    ASSERT_NE(fresh, 0) << server_output();
    ASSERT_EQ(kill(fresh, SIGUSR1), 0);
    server = next_server(fresh);
    ASSERT_NE(server, 0);
    ASSERT_TRUE(alive()) << server_output();
  }
  EXPECT_EQ(stop(SIGTERM), 0) << server_output();
  EXPECT_EQ(server_output().find("died unexpectedly"), std::string::npos) << server_output();
}

TEST_F(master, sigterm_stops_the_master_and_its_server) {
  configure();
  launch({"--allow-root"});
  pid_t server = next_server(0);
  ASSERT_NE(server, 0);
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_NE(server_output().find("Signal #15 received. Shutting down the server..."), std::string::npos);
  EXPECT_EQ(content("vornaws.pid"), "") << "the server process ended too";
  EXPECT_FALSE(vorna_e2e::accepts_connections(port_));
}

// Only a server that was serving its console is taken for one that crashed;
// without a console a killed server process ends its master too.
TEST_F(master, a_killed_server_without_a_console_is_not_restarted) {
  configure();
  launch({"--allow-root"});
  pid_t server = next_server(0);
  ASSERT_NE(server, 0);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  EXPECT_EQ(wait_for_exit(), 0) << server_output();
  EXPECT_EQ(server_output().find("died unexpectedly"), std::string::npos);
}

TEST_F(master, stop_without_a_running_instance) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string nothing_runs = "It seems that no Vorna Web Server instance is currently running.\n";
  struct row {
    const char* opsys;
    std::string pid_file;  // null-free text written to vornaws.pid, "-" for none
    std::string output;
  } rows[] = {
      {"", "-", "PID file is not set in the configuration.\n"},
      {"<pidfile>vornaws.pid</pidfile>", "0", nothing_runs},
      {"<pidfile>vornaws.pid</pidfile>", "", nothing_runs},
      {"<pidfile>vornaws.pid</pidfile>", "abc", nothing_runs},
      // A stale file naming another program's process.
      {"<pidfile>vornaws.pid</pidfile>", std::to_string(other), nothing_runs},
      {"<pidfile>vornaws.pid</pidfile>", "-",
       "Cannot open file vornaws.pid: No such file or directory\n."},
  };
  for (const row& r : rows) {
    write_configuration(std::string("<version>2.16.4</version><server><parameters><opsys>") + r.opsys +
                        "</opsys></parameters></server>");
    unlink(path("vornaws.pid").c_str());
    if (r.pid_file != "-") put("vornaws.pid", r.pid_file);
    run_result result = run({"--stop"});
    EXPECT_EQ(result.status, 1) << "nothing was stopped";
    EXPECT_EQ(result.output, r.output) << r.pid_file;
  }
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was left alone";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
