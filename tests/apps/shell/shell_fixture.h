// A desktop shell on the headless platform: a scratch folder holds the
// application bundle with its scripts and start-up page, the user's home
// folder and the backend executable. The scripts are never run: the
// headless platform records what is launched.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "apps/platform/headless/headless_platform.h"
#include "apps/shell/app_controller.h"
#include "runtime/scratch_folder.h"

namespace orvane_test {

using orvane::headless_platform;

class shell_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    bundle_ = path("Orvane.app");
    home_ = path("home");
    backend_ = path("backend/orvane-backend");
    for (const char* folder : {"Orvane.app/Contents/Resources/Orvane/extras", "home", "backend"})
      ASSERT_TRUE(std::filesystem::create_directories(path(folder)));
    for (const char* script : {"Orvane.app/Contents/Resources/start.sh", "Orvane.app/Contents/Resources/autoInstall.sh",
                               "Orvane.app/Contents/Resources/Orvane/extras/shutdown.sh"})
      executable(script);
    put("Orvane.app/Contents/Resources/Orvane/extras/startup.html", "<html></html>");
    desktop_ = std::make_unique<headless_platform>(bundle_, home_);
  }

  void TearDown() override {
    controller_.reset();
    desktop_.reset();
    scratch_folder_test::TearDown();
  }

  // A fresh desktop over the same folders.
  void restart_desktop() {
    controller_.reset();
    desktop_ = std::make_unique<headless_platform>(bundle_, home_);
  }

  void executable(const std::string& name) {
    put(name, "#!/bin/sh\n");
    chmod(path(name).c_str(), 0755);
  }

  // The backend component as its installer leaves it.
  void install_backend() {
    executable("backend/orvane-backend");
    make_settings_folder();
  }
  void make_settings_folder() { std::filesystem::create_directories(settings()); }

  std::string settings() const { return home_ + "/Library/Application Support/Orvane/Settings/"; }
  std::string resources() const { return bundle_ + "/Contents/Resources/"; }
  std::string startup_page() const { return resources() + "Orvane/extras/startup.html"; }
  std::string startup_url() const { return "file://" + startup_page(); }

  orvane::AppController& make_controller(orvane::bridge_companions* companions = nullptr) {
    controller_ = std::make_unique<orvane::AppController>(*desktop_, orvane::shell_locations(bundle_, home_, backend_),
                                                          companions);
    desktop_->app().set_delegate(controller_.get());
    return *controller_;
  }

  // Launched as the platform does it: will-finish-launching, then the
  // interface with its start-up.
  orvane::AppController& launch(orvane::bridge_companions* companions = nullptr) {
    orvane::AppController& controller = make_controller(companions);
    controller.application_will_finish_launching();
    controller.awakeFromNib();
    return controller;
  }

  // A controller that passed start-up, showing a page of the web UI.
  orvane::AppController& running(const std::string& page = "http://127.0.0.1:1200/start/") {
    install_backend();
    orvane::AppController& controller = launch();
    view().finish_loading(page, "Orvane");
    return controller;
  }

  orvane::headless_web_view& view() { return *desktop_->web_views.at(0); }
  orvane::headless_window& main_window() { return *desktop_->windows.at(0); }

  // The paths launched, in order.
  std::vector<std::string> launched() const {
    std::vector<std::string> paths;
    for (const auto& launch : desktop_->launches) paths.push_back(launch.path);
    return paths;
  }

  bool launched_script(const std::string& name) const {
    std::vector<std::string> paths = launched();
    return std::find(paths.begin(), paths.end(), name) != paths.end();
  }

  std::string bundle_, home_, backend_;
  std::unique_ptr<headless_platform> desktop_;
  std::unique_ptr<orvane::AppController> controller_;
};

}  // namespace orvane_test
