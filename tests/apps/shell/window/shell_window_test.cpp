// The shell in a real window: under Xvfb, with vornaws serving a fixture
// web UI on the loopback port of the web UI, the shell passes its backend
// check (a fixture backend), shows the development bundle's start-up page,
// which moves on to the web
// UI and takes the title the page posts; a URL of its scheme handed to a
// second start reaches the page; SIGTERM quits through the save call and
// the stop script. The window's title is read back with xwininfo, the
// screen with xwd. A file the page asks to upload reaches a real FTP
// server (pyftpdlib) through the shell's own client on GTK's main loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "apps/shell/ftp_server.h"
#include "e2e/harness.h"

namespace {

using namespace vorna_e2e;

constexpr uint16_t web_ui_port = 1200;

// The fixture web UI's background, #1e90ff.
constexpr uint32_t page_red = 0x1e, page_green = 0x90, page_blue = 0xff;

struct screen_shot {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
};

uint32_t big_endian(const std::string& data, size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int shift_of(uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++shift;
  return shift;
}

// An X window dump of a TrueColor screen of 24 or 32 bits a pixel.
bool read_xwd(const std::string& data, screen_shot& shot) {
  if (data.size() < 100) return false;
  uint32_t header = big_endian(data, 0), width = big_endian(data, 16), height = big_endian(data, 20);
  uint32_t byte_order = big_endian(data, 28), bits = big_endian(data, 44), line = big_endian(data, 48);
  uint32_t red = big_endian(data, 56), green = big_endian(data, 60), blue = big_endian(data, 64);
  uint32_t colours = big_endian(data, 76);
  size_t start = size_t(header) + size_t(colours) * 12;
  uint32_t step = bits / 8;
  if ((step != 3 && step != 4) || line < width * step || data.size() < start + size_t(line) * height) return false;
  shot.width = width;
  shot.height = height;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + start + size_t(y) * line + x * step);
      uint32_t v = 0;
      for (uint32_t i = 0; i < step; ++i) v |= uint32_t(p[byte_order == 0 ? i : step - 1 - i]) << (8 * i);
      uint32_t r = (v & red) >> shift_of(red), g = (v & green) >> shift_of(green), b = (v & blue) >> shift_of(blue);
      shot.pixels.push_back(r << 16 | g << 8 | b);
    }
  return true;
}

class shell_window_test : public server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    if (accepts_connections(web_ui_port)) GTEST_SKIP() << "port " << web_ui_port << " is taken on this machine";
    data_ = std::getenv("VORNA_TEST_DATA");
    make_bundle();
    make_web_ui();
  }

  void TearDown() override {
    if (shell_ > 0) {
      kill(-shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
      ADD_FAILURE() << "the shell was still running";
    }
    if (running()) stop();
    server_test::TearDown();
  }

  void script(const std::string& name, const std::string& body) {
    put(name, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
  }

  void make_bundle() {
    std::string extras = "bundle/Contents/Resources/Orvane/extras/";
    std::filesystem::create_directories(path(extras));
    std::filesystem::create_directories(path("home/Library/Application Support/Orvane/Settings"));
    std::filesystem::copy_file(ORVANE_BUNDLE "/Contents/Resources/Orvane/extras/startup.html", path(extras + "startup.html"));
    put(extras + "systemInfo.php", "<?php phpinfo();\n");
    script("bundle/Contents/Resources/start.sh", "touch '" + path("started") + "'\n");
    script(extras + "shutdown.sh", "touch '" + path("stopped") + "'\n");
    script("backend", "printf '%s|' \"$@\" > '" + path("backend-arguments") + "'\n");
  }

  void make_web_ui() {
    std::filesystem::create_directories(path("www/start"));
    std::filesystem::create_directories(path("elsewhere"));
    std::filesystem::copy_file(data_ + "/webui/start/index.html", path("www/start/index.html"));
    std::filesystem::copy_file(data_ + "/webui/start/popup.html", path("www/start/popup.html"));
    std::filesystem::copy_file(data_ + "/stranger/stranger.html", path("elsewhere/stranger.html"));
    stranger_port_ = free_port();
    write_configuration("<console><port>0</port></console><server><parameters><opsys><pidfile>run/vornaws.pid"
                        "</pidfile></opsys></parameters>" +
                        host("www/", web_ui_port) + host("elsewhere/", stranger_port_) + "</server>");
    start();
    ASSERT_TRUE(eventually([&] { return accepts_connections(web_ui_port) && accepts_connections(stranger_port_); }))
        << server_output();
  }

  static std::string host(const std::string& folder, uint16_t port) {
    return "<host><path>" + folder + "</path><port>" + std::to_string(port) +
           "</port><bindip>127.0.0.1</bindip><running>yes</running><indexes><index>index.html</index></indexes></host>";
  }

  // The environment a desktop session gives the shell, inside the scratch
  // folder.
  std::vector<std::string> environment() const { return desktop_session_environment(path("home")); }

  pid_t run_shell(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<std::string> words = {ORVANE_PROGRAM, "--bundle", path("bundle"), "--backend", path("backend")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = environment();
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    for (std::string& v : variables) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string output_path = path(output);
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (child > 0) setpgid(child, child);
    return child;
  }

  // A second start hands the URL to the running shell and ends.
  void hand_over(const std::string& url, const std::string& output) {
    pid_t second = run_shell({url}, output);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(second, &status, WNOHANG) == second; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << content(output);
  }

  bool window_titled(const std::string& title) const {
    return shell("xwininfo -root -tree").find("\"" + title + "\": (\"orvane\"") != std::string::npos;
  }

  // Within a few pixels of the middle of the 1280x1024 screen.
  bool window_centred(const std::string& title) const {
    std::string info = shell("xwininfo -name '" + title + "'");
    auto number = [&](const std::string& label) {
      size_t at = info.find(label);
      return at == std::string::npos ? -10000 : std::atoi(info.c_str() + at + label.size());
    };
    int x = number("Absolute upper-left X:"), y = number("Absolute upper-left Y:");
    int width = number("Width:"), height = number("Height:");
    return std::abs(x + width / 2 - 640) <= 40 && std::abs(y + height / 2 - 512) <= 40;
  }

  int wait_for_shell_exit() {
    int status = 0;
    if (!eventually([&] { return waitpid(shell_, &status, WNOHANG) == shell_; })) return -1;
    shell_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void expect_no_sanitizer_report(const std::string& output) {
    for (const char* mark : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(output.find(mark), std::string::npos) << output;
  }

  std::string data_;
  pid_t shell_ = 0;
  uint16_t stranger_port_ = 0;
};

TEST_F(shell_window_test, the_shell_shows_the_web_ui_and_bridges_it) {
  shell_ = run_shell({}, "shell.out");
  ASSERT_GT(shell_, 0);

  // The page's postMessage reached the bridge, which titled the window.
  ASSERT_TRUE(eventually([&] { return window_titled("Fixture web UI ready"); }))
      << shell("xwininfo -root -tree") << content("shell.out");
  EXPECT_EQ(content("backend-arguments"), "-f|" + path("bundle/Contents/Resources/Orvane/extras/systemInfo.php") + "|");
  EXPECT_TRUE(exists("started"));

  // The screen shows the page: most of the window is the page's colour
  // once the view has painted it.
  size_t page_pixels = 0;
  EXPECT_TRUE(eventually([&] {
    screen_shot shot;
    if (shell("xwd -root -silent -out '" + path("screen.xwd") + "'") != "" || !read_xwd(content("screen.xwd"), shot))
      return false;
    page_pixels = 0;
    for (uint32_t pixel : shot.pixels) page_pixels += pixel == (page_red << 16 | page_green << 8 | page_blue);
    return page_pixels > size_t(1000 * 600);
  })) << page_pixels << " pixels of the page's colour";

  // A URL of the shell's scheme, given to a second start, reaches the page
  // as one string argument, quotes and backslash included.
  std::string url = "orvane://open?x=it's \"q\" \\end";
  hand_over(url, "second.out");
  EXPECT_TRUE(eventually([&] { return window_titled("URL " + url); })) << shell("xwininfo -root -tree");

  // window.open opens a pop-up window titled by its page; the page gets
  // no window back.
  hand_over("orvane://popup", "popup.out");
  EXPECT_TRUE(eventually([&] { return window_titled("Fixture pop-up") && window_titled("Opened, no window back"); }))
      << shell("xwininfo -root -tree");
  // Centred on the 1280x1024 screen; it once sat at the top-left corner.
  EXPECT_TRUE(eventually([&] { return window_centred("Fixture pop-up"); }))
      << shell("xwininfo -name 'Fixture pop-up'");

  // A page that is not the organizer's gets nothing from the bridge, even
  // in the main view: its title message and badge command are refused.
  std::string stranger = "http://127.0.0.1:" + std::to_string(stranger_port_) + "/stranger.html";
  hand_over("orvane://go?go=" + stranger, "third.out");
  EXPECT_TRUE(eventually([&] { return window_titled("Back from the stranger"); })) << shell("xwininfo -root -tree");
  EXPECT_FALSE(window_titled("Taken over"));

  // Quitting asks the page to save, then runs the stop script.
  kill(shell_, SIGTERM);
  EXPECT_EQ(wait_for_shell_exit(), 0);
  EXPECT_TRUE(exists("stopped"));
  std::string output = content("shell.out");
  EXPECT_NE(output.find("Special URL scheme call received: " + url), std::string::npos) << output;
  EXPECT_NE(output.find("JS Execution completed. Proceeding with the backend shutdown."), std::string::npos) << output;
  EXPECT_NE(output.find("Script message ignored from a page that is not the organizer's -_> " + stranger),
            std::string::npos) << output;
  EXPECT_NE(output.find("Command URL refused from a page that is not the organizer's -_> " + stranger),
            std::string::npos) << output;
  EXPECT_EQ(output.find("Badge label: 9"), std::string::npos) << output;
  expect_no_sanitizer_report(output);
  expect_no_sanitizer_report(content("second.out"));
  expect_no_sanitizer_report(content("third.out"));
  expect_no_sanitizer_report(content("popup.out"));
  EXPECT_EQ(stop(), 0);
}

// The badge was once only logged; launchers read the count from the
// launcher-entry signal on the session bus, watched here by dbus-monitor.
TEST_F(shell_window_test, the_badge_count_reaches_the_launchers_on_the_session_bus) {
  std::string watched = path("bus.out");
  pid_t monitor = fork();
  if (monitor == 0) {
    int fd = open(watched.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    execlp("dbus-monitor", "dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(monitor, 0);
  struct ended_with_the_test {
    pid_t pid;
    ~ended_with_the_test() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } monitor_end{monitor};
  ASSERT_TRUE(eventually([&] { return content("bus.out").find("NameAcquired") != std::string::npos; }));
  shell_ = run_shell({}, "shell.out");
  ASSERT_GT(shell_, 0);
  ASSERT_TRUE(eventually([&] { return window_titled("Fixture web UI ready"); })) << content("shell.out");
  hand_over("orvane://go?go=orvane://updateBadgeNumber/7", "badge.out");
  auto sent = [&] {
    std::string bus = content("bus.out");
    size_t update = bus.find("member=Update");
    return update != std::string::npos && bus.find("application://org.vornaws.Orvane.desktop", update) != std::string::npos &&
           bus.find("int64 7", update) != std::string::npos && bus.find("boolean true", update) != std::string::npos;
  };
  EXPECT_TRUE(eventually(sent)) << content("bus.out") << content("shell.out");

  kill(shell_, SIGTERM);
  EXPECT_EQ(wait_for_shell_exit(), 0);
  expect_no_sanitizer_report(content("shell.out"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(shell_window_test, a_file_the_page_asks_for_goes_to_the_ftp_server) {
  const std::string password = "window-s3cret";
  std::filesystem::create_directories(path("ftp-root/upload"));
  orvane_test::ftp_server server;
  ASSERT_TRUE(server.start(path("ftp-root"), path("ftp.log"), "app", password)) << content("ftp.log");
  std::filesystem::create_directories(path("home/.config/Orvane"));
  put("home/.config/Orvane/defaults.ini",
      "[defaults]\nFTPUploadURL=ftp://127.0.0.1:" + std::to_string(server.port()) + "/upload/\n");

  // The password goes in on standard input, never on a command line, and
  // is kept for the user alone.
  put("password-input", password + "\n");
  EXPECT_EQ(shell("HOME='" + path("home") + "' '" ORVANE_PROGRAM
                  "' --store-ftp-password < '" + path("password-input") + "'"),
            "");
  struct stat status;
  std::string stored = path("home/Library/Application Support/Orvane/FTPPassword");
  ASSERT_EQ(stat(stored.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(content("home/Library/Application Support/Orvane/FTPPassword"), password);

  // Several buffers' worth, so the progress sheet moves on GTK's main loop.
  std::string data;
  for (uint32_t i = 0; data.size() < 300 * 1024; ++i) data += std::to_string(i * 2654435761u) + "\n";
  put("upload-me.bin", data);

  shell_ = run_shell({}, "shell.out");
  ASSERT_GT(shell_, 0);
  ASSERT_TRUE(eventually([&] { return window_titled("Fixture web UI ready"); })) << content("shell.out");
  hand_over("orvane://go?go=http://orvane-ftp-upload/file://" + path("upload-me.bin"), "upload.out");
  EXPECT_TRUE(eventually([&] { return window_titled("Upload complete"); }))
      << shell("xwininfo -root -tree") << content("ftp.log");
  EXPECT_TRUE(eventually([&] { return content("ftp-root/upload/upload-me.bin") == data; }))
      << "the file on the server differs" << content("ftp.log");

  kill(shell_, SIGTERM);
  EXPECT_EQ(wait_for_shell_exit(), 0);
  std::string output = content("shell.out");
  EXPECT_NE(output.find("Open Complete!"), std::string::npos) << output;
  EXPECT_NE(output.find("End FTP Sheet!"), std::string::npos) << output;
  EXPECT_EQ(output.find(password), std::string::npos) << output;
  expect_no_sanitizer_report(output);
  expect_no_sanitizer_report(content("upload.out"));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
