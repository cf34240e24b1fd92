// A real FTP server on loopback for the upload tests: Debian's pyftpdlib,
// writable, one user, serving a folder on a port the system picks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvane_test {

class ftp_server {
 public:
  ftp_server() = default;
  ftp_server(const ftp_server&) = delete;
  ftp_server& operator=(const ftp_server&) = delete;
  ~ftp_server() { stop(); }

  // Starts the server on the folder, its output to the log file; false
  // when it did not name its port within 30 s.
  bool start(const std::string& root, const std::string& log_file, const std::string& user, const std::string& password) {
    log_ = log_file;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "0", "-w", "-d", root.c_str(),
            "-u", user.c_str(), "-P", password.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    const std::string mark = "starting FTP server on 127.0.0.1:";
    if (!log_shows(mark)) return false;
    std::string said = log();
    port_ = uint16_t(std::stoi(said.substr(said.find(mark) + mark.size())));
    return true;
  }

  std::string log() const {
    std::ostringstream said;
    said << std::ifstream(log_).rdbuf();
    return said.str();
  }

  // Whether the log shows the text within 30 s: the server answers a
  // command before it logs it.
  bool log_shows(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (log().find(text) != std::string::npos) return true;
    return log().find(text) != std::string::npos;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  uint16_t port() const { return port_; }

 private:
  std::string log_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

}  // namespace orvane_test
