// The page-capture extension's native-messaging host in a real window:
// under Xvfb, driven through its standard input as a browser drives it,
// with a stand-in capture page on the web UI's loopback port that records
// every call of application.setCurrentPageInfo. The popover process the
// host starts is found through the PID in its lock file and ended by it.
#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros would replace.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "e2e/harness.h"
#include "runtime/scratch_folder.h"

namespace {

using namespace vorna_e2e;

constexpr uint16_t web_ui_port = 1200;

std::string framed(const std::string& body) {
  uint32_t length = uint32_t(body.size());
  std::string message(sizeof length, '\0');
  std::memcpy(message.data(), &length, sizeof length);
  return message + body;
}

struct host_run {
  int status = -1;
  std::string reply;  // the body of the one answer, or what came instead
};

struct window_place {
  int x = 0, y = 0, width = 0, height = 0;
};

class extension_window_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    if (accepts_connections(web_ui_port)) GTEST_SKIP() << "port " << web_ui_port << " is taken on this machine";
    std::filesystem::create_directories(path("home/.config"));
    std::filesystem::create_directories(path("home/.local/share/applications"));
    std::filesystem::create_directories(path("run"));
    ASSERT_EQ(chmod(path("run").c_str(), 0700), 0);
  }

  void TearDown() override {
    end_popover_process();
    if (stand_in_ > 0) {
      kill(stand_in_, SIGTERM);
      waitpid(stand_in_, nullptr, 0);
    }
    for (const char* mark : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(content("host.err").find(mark), std::string::npos) << content("host.err");
    scratch_folder_test::TearDown();
  }

  void start_stand_in() {
    std::string program = std::string(std::getenv("VORNA_TEST_DATA")) + "/capture_stand_in.py";
    std::string port = std::to_string(web_ui_port), record = path("record");
    stand_in_ = fork();
    if (stand_in_ == 0) {
      execl("/usr/bin/python3", "python3", program.c_str(), port.c_str(), record.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(stand_in_, 0);
    ASSERT_TRUE(eventually([] { return accepts_connections(web_ui_port); }));
  }

  // The environment of a desktop session, with the popover's runtime
  // folder inside the scratch folder.
  std::vector<std::string> session_environment() const {
    std::vector<std::string> variables = desktop_session_environment(path("home"));
    variables.push_back("XDG_RUNTIME_DIR=" + path("run"));
    return variables;
  }

  // Runs a command line in that environment; its output.
  std::string run_in_session(const std::string& command) const {
    std::string line = "env -i";
    for (const std::string& variable : session_environment()) line += " '" + variable + "'";
    return shell(line + " " + command);
  }

  // The host as a browser starts it: the message on standard input, the
  // answer read from standard output once it has ended.
  host_run run_host(const std::string& input) {
    put("host.in", input);
    std::vector<std::string> variables = session_environment();
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string in = path("host.in"), out = path("host.out"), err = path("host.err");
    pid_t child = fork();
    if (child == 0) {
      int input_fd = open(in.c_str(), O_RDONLY);
      int output_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int error_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (input_fd < 0 || output_fd < 0 || error_fd < 0 || dup2(input_fd, 0) < 0 || dup2(output_fd, 1) < 0 ||
          dup2(error_fd, 2) < 0)
        _exit(127);
      char program[] = ORVANE_EXTENSION_HOST_PROGRAM;
      char origin[] = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
      char* argv[] = {program, origin, nullptr};
      execve(program, argv, envp.data());
      _exit(127);
    }
    host_run run;
    int status = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) << content("host.err");
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string output = content("host.out");
    uint32_t length = 0;
    if (output.size() >= sizeof length) std::memcpy(&length, output.data(), sizeof length);
    run.reply = output.size() == sizeof length + length ? output.substr(sizeof length) : "unframed: " + output;
    return run;
  }

  host_run capture(const std::string& page_json) { return run_host(framed(page_json)); }

  pid_t popover_pid() const {
    std::string pid = content("run/orvane-extension.lock");
    return pid.empty() ? 0 : pid_t(std::stol(pid));
  }

  // The popover process is init's child, not the test's: it is ended by
  // its PID and watched until it has gone.
  void end_popover_process() {
    pid_t pid = popover_pid();
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
    EXPECT_TRUE(eventually([pid] { return kill(pid, 0) != 0; }));
    EXPECT_FALSE(exists("run/orvane-extension.socket"));
  }

  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    std::istringstream in(content("record"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  size_t count_in_record(const std::string& line) const {
    std::vector<std::string> lines = record();
    return size_t(std::count(lines.begin(), lines.end(), line));
  }

  // Where the popover window with that title lies on the screen.
  static std::optional<window_place> window_titled(const std::string& title) {
    std::istringstream tree(shell("xwininfo -root -tree"));
    for (std::string line; std::getline(tree, line);) {
      size_t at = line.find("\"" + title + "\": (\"orvane-extension-host\"");
      if (at == std::string::npos) continue;
      window_place place;
      size_t geometry = line.find(')', at);
      if (std::sscanf(line.c_str() + geometry + 1, " %dx%d+%d+%d", &place.width, &place.height, &place.x,
                      &place.y) == 4)
        return place;
    }
    return std::nullopt;
  }

  // The desktop's handler of the shell's scheme writes the URL it was
  // given to a file.
  void install_scheme_handler() {
    put("launch", "#!/bin/sh\nprintf '%s' \"$1\" > '" + path("launched") + "'\n");
    ASSERT_EQ(chmod(path("launch").c_str(), 0755), 0);
    put("home/.local/share/applications/orvane-launch-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Launch recorder\nExec=" + path("launch") +
            " %u\nMimeType=x-scheme-handler/orvane;\n");
    put("home/.config/mimeapps.list", "[Default Applications]\nx-scheme-handler/orvane=orvane-launch-recorder.desktop\n");
  }

  static void click(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
  }

  pid_t stand_in_ = 0;
};

TEST_F(extension_window_test, the_page_info_reaches_the_capture_page_unchanged_and_a_second_capture_reloads_it) {
  start_stand_in();
  host_run first = capture(R"({"title":"Bob's \\ notes\nline two","url":"https://example.org/a?b='c'"})");
  EXPECT_EQ(first.status, 0) << content("host.err");
  EXPECT_EQ(first.reply, R"({"ok":true})");

  // The call reached the page as two arguments holding exactly the text
  // sent, once the waiting page had moved on to the capture page.
  const std::string first_call = R"(["Bob's \\ notes\nline two","https://example.org/a?b='c'"])";
  ASSERT_TRUE(eventually([&] { return count_in_record(first_call) == 1; })) << content("record") << content("host.err");
  std::optional<window_place> place;
  ASSERT_TRUE(eventually([&] { return (place = window_titled("Capture stand-in")).has_value(); }))
      << shell("xwininfo -root -tree");
  EXPECT_EQ(place->width, 500);
  EXPECT_EQ(place->height, 400);
  pid_t popover = popover_pid();

  // The same popover process takes the second capture and loads the
  // capture page anew for it.
  host_run second = capture(R"({"title":"Second","url":"file:///home/me/notes.txt"})");
  EXPECT_EQ(second.reply, R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return count_in_record(R"(["Second","file:///home/me/notes.txt"])") == 1; }))
      << content("record") << content("host.err");
  EXPECT_EQ(count_in_record("load"), 2u) << content("record");
  EXPECT_EQ(popover_pid(), popover);
}

TEST_F(extension_window_test, with_the_server_stopped_the_waiting_page_offers_to_launch_the_shell) {
  install_scheme_handler();
  host_run run = capture(R"({"title":"Example","url":"https://example.org/"})");
  EXPECT_EQ(run.reply, R"({"ok":true})") << content("host.err");
  std::optional<window_place> place;
  ASSERT_TRUE(eventually([&] { return (place = window_titled("Loading...")).has_value(); }))
      << shell("xwininfo -root -tree") << content("host.err");

  // "Launch Orvane" stands centred in the line below the heading, some
  // 260 pixels down.
  ASSERT_TRUE(eventually([&] {
    click(place->x + place->width / 2, place->y + 262);
    return read_file(path("launched")) == "orvane:///launch";
  })) << content("host.err");
  EXPECT_TRUE(window_titled("Loading...").has_value());
}

// The extension and the host's registration as a user installs them: the
// script registers the host, Chromium loads the extension under the id the
// registration allows, and its toolbar button brings the page it was
// pressed on to the capture page.
TEST_F(extension_window_test, the_toolbar_button_in_chromium_captures_the_page) {
  start_stand_in();
  put("viewed.html", "<!DOCTYPE html><title>Bob's \\ page</title><p>A page to capture</p>");
  std::string installed = run_in_session("bash " ORVANE_SOURCE_FOLDER "/scripts/install-extension.sh " ORVANE_EXTENSION_HOST_PROGRAM);
  ASSERT_TRUE(exists("home/.config/chromium/NativeMessagingHosts/org.vornaws.orvane_extension.json")) << installed;
  ASSERT_TRUE(exists("home/.mozilla/native-messaging-hosts/org.vornaws.orvane_extension.json")) << installed;

  std::string browser = run_in_session("timeout 180 /usr/bin/python3 " ORVANE_SOURCE_FOLDER
                                       "/tests/apps/safari-extension/window/extension_browser.py " ORVANE_SOURCE_FOLDER
                                       "/apps/safari-extension/browser '" + path("home/.config/chromium") + "' 'file://" +
                                       path("viewed.html") + "' '" + path("record") + "'");
  EXPECT_NE(browser.find("PASS"), std::string::npos) << browser << content("host.err");
  for (const char* mark : {"Sanitizer", "runtime error:"}) EXPECT_EQ(browser.find(mark), std::string::npos) << browser;
  EXPECT_EQ(count_in_record(R"(["Bob's \\ page","file://)" + path("viewed.html") + R"("])"), 1u) << content("record");
}

TEST_F(extension_window_test, a_broken_message_is_answered_with_an_error_and_shows_nothing) {
  host_run run = run_host(framed("{\"title\": 12}"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.reply, R"({"error":"\"title\" is not a string"})");
  run = run_host(std::string("\xff\xff\xff\x7f", 4) + "{}");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.reply.find("\"error\""), std::string::npos) << run.reply;
  EXPECT_NE(content("host.err").find("above the"), std::string::npos) << content("host.err");
  EXPECT_FALSE(exists("run/orvane-extension.lock"));
}

}  // namespace
