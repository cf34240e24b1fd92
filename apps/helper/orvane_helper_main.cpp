// The quick-entry helper on a Linux desktop:
//   orvane-helper [--bundle FOLDER] [--shell FOLDER] [--welcome]
// The bundle folder holds Contents/Resources/ as the Mac's application
// bundle does (startup.html, test.html, StatusBarButtonImage.png); by
// default it is the folder three levels above the program
// (FOLDER/Contents/MacOS/orvane-helper). The shell folder is the desktop
// shell's bundle, taken when no installed application answers to the
// shell's identifiers; by default "/Applications/Orvane.app". --welcome
// opens the popover on the welcome page at start.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/helper/app_delegate.h"
#include "apps/helper/main_storyboard.h"
#include "apps/platform/gtk/gtk_menu_bar.h"
#include "apps/platform/gtk/gtk_platform.h"
#include "apps/platform/posix_processes.h"

namespace {

std::string absolute(const char* path) { return std::filesystem::absolute(path).lexically_normal().string(); }

struct command_line {
  std::string bundle = orvane::bundle_of_running_program();
  std::string shell = orvane::default_shell_location;
  bool welcome = false;
  std::vector<char*> rest;  // the program's name and GTK's options
};

bool read_command_line(int argc, char** argv, command_line& line) {
  line.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    bool valued = i + 1 < argc;
    bool takes_value = std::strcmp(argv[i], "--bundle") == 0 || std::strcmp(argv[i], "--shell") == 0;
    if (takes_value && !valued) {
      std::fprintf(stderr, "orvane-helper: %s needs a value\n", argv[i]);
      return false;
    }
    if (std::strcmp(argv[i], "--bundle") == 0)
      line.bundle = absolute(argv[++i]);
    else if (std::strcmp(argv[i], "--shell") == 0)
      line.shell = absolute(argv[++i]);
    else if (std::strcmp(argv[i], "--welcome") == 0)
      line.welcome = true;
    else
      line.rest.push_back(argv[i]);
  }
  line.rest.push_back(nullptr);
  return true;
}

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  command_line line;
  if (!read_command_line(argc, argv, line)) return 2;
  orvane::gtk_platform desktop({"org.vornaws.OrvaneHelper", "Orvane Helper", "orvane-helper", line.bundle});
  orvane::posix_processes programs;
  std::unique_ptr<orvane::gtk_menu_bar> menu_bar;
  std::unique_ptr<orvane::helper_context> context;
  std::unique_ptr<orvane::main_storyboard> storyboard;
  std::unique_ptr<orvane::AppDelegate> delegate;
  return desktop.run(int(line.rest.size()) - 1, line.rest.data(), [&] {
    menu_bar = std::make_unique<orvane::gtk_menu_bar>();
    context = std::make_unique<orvane::helper_context>(
        desktop, *menu_bar, programs, say, line.bundle + "/Contents/Resources/",
        orvane::orvane_lookup::from_defaults(desktop.defaults(), line.shell));
    storyboard = std::make_unique<orvane::main_storyboard>(*context);
    context->storyboard = storyboard.get();
    delegate = std::make_unique<orvane::AppDelegate>(*context);
    desktop.app().set_delegate(delegate.get());
    if (line.welcome)
      desktop.timers().post([&] {
        delegate->showPopover();
        delegate->setContentController(context->storyboard->instantiateController("WelcomeViewController"));
      });
  });
}
