// End-to-end tests drive the real vornaws program: each test gets a scratch
// root folder with its configuration written inline, starts the server
// process there on free ports of 127.0.0.1, talks to it with real clients
// (curl, openssl s_client, nghttp, h2load) and stops it with a signal. Every
// wait is bounded; a server whose error output shows a sanitizer report
// fails the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scratch_folder.h"

namespace vorna_e2e {

using namespace std::chrono_literals;

// Longest wait for anything the server should do by itself.
constexpr auto patience = 30s;

// Polls the condition until it holds or the patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    if (condition()) return true;
  return condition();
}

// A port of 127.0.0.1 chosen by the kernel and kept bound (not listening)
// until the test process ends, so that no other test running at the same
// time is handed it before the server binds. Both sockets set SO_REUSEADDR,
// which lets the server bind and listen on a port bound but not listening.
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    return ntohs(address.sin_port);  // the descriptor stays open on purpose
  close(fd);
  return 0;
}

inline bool accepts_connections(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// The bytes as they are on one new connection to 127.0.0.1, and what came
// back until the server closed it (or 20 s passed without a byte).
inline std::string raw_exchange(uint16_t port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, size_t(n));
  }
  close(fd);
  return got;
}

inline std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Runs a shell command line; its standard output and error together. Give
// commands that may wait a bound of their own (timeout, --max-time).
inline std::string shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

struct reply {
  int status = 0;  // 0 when curl got no response
  std::string headers;
  std::string body;
};

// One request with curl, bounded by its own time-out. The extra arguments
// go before the URL.
inline reply fetch(const std::string& folder, const std::string& url, const std::string& extra = "") {
  std::string head = folder + "/curl.head", body = folder + "/curl.body";
  std::string command = "curl -sS --max-time 20 -o '" + body + "' -D '" + head + "' -w '%{http_code}' " + extra +
                        " '" + url + "' 2>/dev/null";
  reply result;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char code[16] = {};
    size_t got = fread(code, 1, sizeof code - 1, pipe);
    code[got] = '\0';
    pclose(pipe);
    result.status = std::atoi(code);
  }
  result.headers = read_file(head);
  result.body = read_file(body);
  return result;
}

// The case-insensitive value of a response header, "" without one.
inline std::string header(const reply& r, const std::string& name) {
  size_t start = 0;
  for (size_t end; (end = r.headers.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = r.headers.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
  }
  return "";
}

// A scratch root folder and the server process running in it.
class server_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    // The server may switch to an unprivileged account; it must still reach
    // its root.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ADD_FAILURE() << "the server was still running";
    }
    // A master's server process must not outlive the test either.
    if (group_ > 0) kill(-group_, SIGKILL);
    expect_no_sanitizer_report();
    scratch_folder_test::TearDown();
  }

  // A configuration document holding the text below its root element.
  void write_configuration(const std::string& inside_root) {
    put("vorna.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>" + inside_root + "</root>\n");
  }

  // "--slave" runs the server process body directly in this folder; its
  // output goes to a file of the folder.
  void start(const std::vector<std::string>& arguments = {"--allow-root"}) {
    std::vector<std::string> words = {"--slave"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    launch(words);
  }

  // The program in the mode the words choose, rooted in this folder, in a
  // process group of its own with its children; standard output and error
  // go to server.out.
  void launch(const std::vector<std::string>& mode) {
    std::vector<std::string> words = program_words(mode);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setpgid(0, 0);
      int output = open(path("server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (output < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) _exit(127);
      exec_words(words);
    }
    setpgid(pid_, pid_);
    group_ = pid_;
  }

  struct run_result {
    int status = -1;  // -1: ended by a signal, or killed after the patience ran out
    std::string output;  // standard output and error together
  };

  // Runs the program to its end with the input on its standard input.
  run_result run(const std::vector<std::string>& mode, const std::string& input = "") {
    std::vector<std::string> words = program_words(mode);
    run_result result;
    int feed[2];
    if (pipe(feed) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
      int output = open(path("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (output < 0 || dup2(feed[0], STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
          dup2(output, STDERR_FILENO) < 0)
        _exit(127);
      close(feed[0]);
      close(feed[1]);
      exec_words(words);
    }
    close(feed[0]);
    if (child > 0 && !input.empty()) {
      [[maybe_unused]] ssize_t written = write(feed[1], input.data(), input.size());
    }
    close(feed[1]);
    if (child < 0) return result;
    int status = 0;
    if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    result.output = content("run.out");
    for (const char* mark : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(result.output.find(mark), std::string::npos) << result.output;
    return result;
  }

  // Sends the signal and waits for the process to end: its exit status, or
  // -1 when a signal ended it or it did not end in time.
  int stop(int signal_number = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal_number);
    return wait_for_exit();
  }

  int wait_for_exit() {
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  // Running, and not merely waiting for this test to collect its status.
  bool alive() const {
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    size_t close = stat.rfind(')');
    return pid_ > 0 && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  pid_t pid() const { return pid_; }

  // Runs the program through a link in this folder's "bin", as a build
  // whose resources are not beside the program would have it.
  void run_away_from_the_resources() {
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(VORNA_PROGRAM, path("bin/vornaws").c_str()), 0);
    program_ = path("bin/vornaws");
  }

  // What the server wrote to its standard output and error.
  std::string server_output() const { return content("server.out"); }

  void expect_no_sanitizer_report() {
    std::string output = server_output();
    for (const char* mark : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(output.find(mark), std::string::npos) << output;
  }

 private:
  std::vector<std::string> program_words(const std::vector<std::string>& mode) const {
    std::vector<std::string> words = {program_};
    words.insert(words.end(), mode.begin(), mode.end());
    words.insert(words.end(), {"--root-path", root_ + "/"});
    return words;
  }

  [[noreturn]] static void exec_words(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  pid_t pid_ = 0;
  pid_t group_ = 0;
  std::string program_ = VORNA_PROGRAM;
};

// An EC key and a self-signed certificate for the names (the first is the
// subject) in the folder, under the numbered names the certificate tools
// give their files: <number>.key and <number>.crt. The command's output.
inline std::string make_self_signed(const std::string& folder, const std::string& number,
                                    const std::vector<std::string>& names) {
  std::string alternatives;
  for (const std::string& name : names) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  return shell("cd '" + folder + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               number + ".key -out " + number + ".crt -days 30 -subj /CN=" + names.front() +
               " -addext subjectAltName=" + alternatives);
}

// The environment a desktop session gives a front end under Xvfb, its home
// and XDG folders below `home`. WebKit's sandbox cannot run as root in a
// container, and Xvfb has no graphics acceleration. GTK and WebKit keep
// caches for the whole run that the leak checker would report, so it stays
// off for the front end's process; the headless tests check the front
// ends' own memory.
inline std::vector<std::string> desktop_session_environment(const std::string& home) {
  std::vector<std::string> variables;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  for (const std::string& v :
       {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache", std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"),
        std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"), std::string("LIBGL_ALWAYS_SOFTWARE=1"),
        std::string("NO_AT_BRIDGE=1"), std::string("GDK_BACKEND=x11"), std::string("ASAN_OPTIONS=detect_leaks=0")})
    variables.push_back(v);
  return variables;
}

// A configuration with the administration console on the port (its
// further elements given) and no host.
inline std::string console_configuration(uint16_t port, const std::string& console_part) {
  return "<version>2.16.4</version><console><port>" + std::to_string(port) + "</port>" + console_part +
         "</console><server><parameters><timeout>30</timeout><opsys><pidfile>vornaws.pid</pidfile></opsys>"
         "</parameters></server>";
}

// One row of a table of requests: what it shows, the path and curl
// arguments, and the answer expected.
struct page_check {
  const char* what;
  std::string path;
  std::string extra;  // curl arguments
  int status;
  std::string body;  // the whole body, or "" for no check
  const char* header_name;
  std::string header_value;
};

inline void expect_pages(const std::string& folder, const std::function<std::string(const std::string&)>& url,
                         const std::vector<page_check>& checks) {
  for (const page_check& c : checks) {
    SCOPED_TRACE(c.what);
    reply r = fetch(folder, url(c.path), c.extra);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.header_name) {
      EXPECT_EQ(header(r, c.header_name), c.header_value);
    }
  }
}

// A test ACME authority beside the server: pebble, and pebble-challtestsrv
// as its DNS (every name resolves to 127.0.0.1; DNS-01 records are set
// through its management port). The authority's own HTTPS certificate
// comes from a test CA made in the folder, which the server trusts through
// SSL_CERT_FILE while the authority runs.
class acme_authority {
 public:
  explicit acme_authority(std::string folder) : folder_(std::move(folder)) {}
  acme_authority(const acme_authority&) = delete;
  acme_authority& operator=(const acme_authority&) = delete;
  ~acme_authority() {
    for (pid_t peer : peers_) {
      kill(-peer, SIGKILL);
      waitpid(peer, nullptr, 0);
    }
    unsetenv("SSL_CERT_FILE");
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // The test CA and the authority's certificate for 127.0.0.1 signed by
  // it; the server is told to trust that CA. Whether ca.pem was made.
  bool make_test_ca() {
    shell("(cd '" + folder_ +
          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
          " && openssl req -newkey rsa:2048 -nodes -keyout pebble.key -out pebble.csr -subj /CN=localhost"
          " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
          " && openssl x509 -req -in pebble.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out pebble.pem -days 2"
          " -extfile san.ext) >/dev/null 2>&1");
    setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
    return access(path("pebble.pem").c_str(), R_OK) == 0;
  }

  // Both peers started and answering; `nonce_reject` is the share of
  // nonces pebble refuses, in percent. Whether they answer.
  bool start(int nonce_reject) {
    if (!make_test_ca()) return false;
    dns_port_ = free_port();
    acme_port_ = free_port();
    management_port_ = free_port();
    dns_management_port_ = free_port();
    FILE* config = std::fopen(path("pebble.json").c_str(), "w");
    if (!config) return false;
    std::fprintf(config,
                 "{\"pebble\":{\"listenAddress\":\"127.0.0.1:%u\",\"managementListenAddress\":\"127.0.0.1:%u\","
                 "\"certificate\":\"%s\",\"privateKey\":\"%s\",\"httpPort\":80,\"tlsPort\":%u,"
                 "\"ocspResponderURL\":\"\"}}",
                 acme_port_, management_port_, path("pebble.pem").c_str(), path("pebble.key").c_str(),
                 unsigned(free_port()));
    std::fclose(config);
    spawn({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
           "127.0.0.1:" + std::to_string(dns_port_), "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
           "127.0.0.1:" + std::to_string(dns_management_port_)},
          "challtestsrv.out", {});
    spawn({"pebble", "-config", path("pebble.json"), "-dnsserver", "127.0.0.1:" + std::to_string(dns_port_)},
          "pebble.out",
          {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=" + std::to_string(nonce_reject), "PEBBLE_AUTHZREUSE=0"});
    return eventually([&] { return accepts_connections(acme_port_); }) &&
           eventually([&] { return accepts_connections(dns_management_port_); });
  }

  std::string directory() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }
  uint16_t management_port() const { return management_port_; }
  uint16_t dns_management_port() const { return dns_management_port_; }

 private:
  void spawn(const std::vector<std::string>& words, const std::string& log, const std::vector<std::string>& env) {
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
      setpgid(0, 0);
      int out = open(path(log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(127);
      for (const std::string& pair : env) putenv(const_cast<char*>(pair.c_str()));
      std::vector<std::string> copy = words;
      std::vector<char*> argv;
      for (std::string& word : copy) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    setpgid(child, child);
    peers_.push_back(child);
  }

  std::string folder_;
  std::vector<pid_t> peers_;
  uint16_t dns_port_ = 0, acme_port_ = 0, management_port_ = 0, dns_management_port_ = 0;
};

}  // namespace vorna_e2e
