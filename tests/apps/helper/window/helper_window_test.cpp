// The helper on a real X server (Xvfb) with a session bus of its own: the
// hot key recorded in its user defaults is grabbed from the X server, and
// pressing it (sent through XTest) opens the popover with a new task form,
// which reads the project list through the shell's output script; pressing
// it again closes the popover; SIGTERM ends the helper.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's None would otherwise rename a type of it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;

// Control-Alt-H, as the helper stores it.
constexpr const char* stored_hot_key = "KeyCode=104;ModifierFlags=6";

bool refused = false;
int note_refusal(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) refused = true;
  return 0;
}

// A window listed by the tree walk can be gone before its name is asked
// for (the helper makes and drops windows of its own); Xlib's default
// handler would end the test for it.
int pass_vanished_window(Display*, XErrorEvent*) { return 0; }

class helper_window_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    std::string external = "shell/Contents/Resources/Orvane/external/";
    std::filesystem::create_directories(path(external));
    std::filesystem::create_directories(path("home/.config/Orvane Helper"));
    put("home/.config/Orvane Helper/defaults.ini", std::string("[defaults]\nGlobalShortcut=") + stored_hot_key + "\n");
    put(external + "output.mac.sh",
        "#!/bin/sh\necho listed >> '" + path("listings") + "'\n"
        "printf '[{\"UID\":\"u1\",\"Hash\":\"\",\"Type\":\"\",\"IconClass\":\"\",\"Color\":\"\",\"Title\":\"Inbox\","
        "\"Desc\":\"\",\"Modified\":\"\"}]'\n");
    chmod(path(external + "output.mac.sh").c_str(), 0755);
  }

  void TearDown() override {
    if (helper_ > 0) {
      kill(helper_, SIGKILL);
      waitpid(helper_, nullptr, 0);
      ADD_FAILURE() << "the helper was still running";
    }
    if (display_) XCloseDisplay(display_);
    scratch_folder_test::TearDown();
  }

  void start_helper() {
    std::vector<std::string> words = {ORVANE_HELPER_PROGRAM, "--bundle", ORVANE_HELPER_BUNDLE, "--shell",
                                      path("shell")};
    std::vector<std::string> variables = vorna_e2e::desktop_session_environment(path("home"));
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    for (std::string& v : variables) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string output = path("helper.out");
    helper_ = fork();
    if (helper_ == 0) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  // Another client holds the combination once the helper has grabbed it.
  bool hot_key_grabbed() {
    KeyCode h = XKeysymToKeycode(display_, XK_h);
    unsigned int mask = ControlMask | Mod1Mask;
    Window root = DefaultRootWindow(display_);
    XSync(display_, False);
    refused = false;
    XErrorHandler previous = XSetErrorHandler(note_refusal);
    XGrabKey(display_, h, mask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (!refused) XUngrabKey(display_, h, mask, root);
    XSync(display_, False);
    return refused;
  }

  void press_hot_key() {
    KeyCode keys[] = {XKeysymToKeycode(display_, XK_Control_L), XKeysymToKeycode(display_, XK_Alt_L),
                      XKeysymToKeycode(display_, XK_h)};
    for (KeyCode key : keys) XTestFakeKeyEvent(display_, key, True, CurrentTime);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(display_, keys[i], False, CurrentTime);
    XSync(display_, False);
  }

  // Whether a window of that name is mapped and viewable.
  bool window_viewable(Window window, const std::string& name) {
    char* title = nullptr;
    bool match = false;
    if (XFetchName(display_, window, &title) && title) {
      XWindowAttributes attributes;
      match = name == title && XGetWindowAttributes(display_, window, &attributes) &&
              attributes.map_state == IsViewable;
      XFree(title);
    }
    if (match) return true;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return false;
    for (unsigned int i = 0; i < count && !match; ++i) match = window_viewable(children[i], name);
    if (children) XFree(children);
    return match;
  }

  bool popover_shown() {
    XSync(display_, False);
    XErrorHandler previous = XSetErrorHandler(pass_vanished_window);
    bool shown = window_viewable(DefaultRootWindow(display_), "Orvane Helper");
    XSync(display_, False);
    XSetErrorHandler(previous);
    return shown;
  }

  size_t listings() {
    std::string text = content("listings");
    return size_t(std::count(text.begin(), text.end(), '\n'));
  }

  Display* display_ = nullptr;
  pid_t helper_ = 0;
};

TEST_F(helper_window_test, the_hot_key_opens_and_closes_the_popover) {
  start_helper();
  ASSERT_GT(helper_, 0);
  ASSERT_TRUE(eventually([&] { return hot_key_grabbed(); })) << content("helper.out");
  // The form made at launch read the project list once.
  EXPECT_EQ(listings(), 1u);
  EXPECT_FALSE(popover_shown());

  press_hot_key();
  EXPECT_TRUE(eventually([&] { return popover_shown(); })) << content("helper.out");
  EXPECT_TRUE(eventually([&] { return listings() == 2; }));

  press_hot_key();
  EXPECT_TRUE(eventually([&] { return !popover_shown(); })) << content("helper.out");

  kill(helper_, SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(helper_, &status, WNOHANG) == helper_; }));
  helper_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string output = content("helper.out");
  EXPECT_NE(output.find("hotKeyPressed (GlobalShortcut)"), std::string::npos) << output;
  EXPECT_NE(output.find("orvaneLocation determined as " + path("shell")), std::string::npos) << output;
  for (const char* mark : {"Sanitizer", "runtime error:"}) EXPECT_EQ(output.find(mark), std::string::npos) << output;
}

}  // namespace
