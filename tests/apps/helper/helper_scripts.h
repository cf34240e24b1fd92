// A scratch desktop shell bundle with real input and output scripts for the
// helper to find and run, and a workspace that knows applications by
// identifier from a table the test fills.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/helper/diagnostics.h"
#include "apps/helper/orvane_location.h"
#include "apps/platform/workspace.h"
#include "runtime/scratch_folder.h"

namespace orvane_test {

struct table_workspace : orvane::workspace {
  std::map<std::string, std::string> applications;  // identifier -> location
  std::vector<std::string> asked;

  bool open_url(const std::string&) override { return false; }
  bool open_file(const std::string&) override { return false; }
  bool open_file_with_application_identifier(const std::string&, const std::string&) override { return false; }
  bool open_file_with_application_name(const std::string&, const std::string&) override { return false; }
  bool open_application(const std::string&) override { return false; }
  std::optional<std::string> application_path_for_identifier(const std::string& identifier) override {
    asked.push_back(identifier);
    auto found = applications.find(identifier);
    if (found == applications.end()) return std::nullopt;
    return found->second;
  }
};

class helper_scripts_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    // The login shell reads the profile of a home of its own.
    home_ = getenv("HOME") ? getenv("HOME") : "";
    std::filesystem::create_directories(path("home"));
    setenv("HOME", path("home").c_str(), 1);
    shell_bundle_ = path("Shell Bundle/Orvane's $(app).app");
    std::filesystem::create_directories(shell_bundle_ + "/Contents/Resources/Orvane/external");
    lookup_.fixed_location = path("nowhere/Orvane.app");
    say_ = [this](const std::string& line) { said_.push_back(line); };
  }

  void TearDown() override {
    setenv("HOME", home_.c_str(), 1);
    scratch_folder_test::TearDown();
  }

  // An executable script at the path below the scratch folder.
  std::string script(const std::string& at, const std::string& body) {
    std::string full = at.starts_with("/") ? at : path(at);
    std::ofstream(full, std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod(full.c_str(), 0755);
    return full;
  }

  // The shell bundle's scripts: the input script writes each argument on a
  // line of "input-arguments" and prints its note; the output script prints
  // the file "projects.json" of the scratch folder.
  void make_scripts() {
    script(shell_bundle_ + orvane::input_script_path,
           "printf '%s\\n' \"$@\" > '" + path("input-arguments") + "'\nprintf 'stored\\n'\n");
    script(shell_bundle_ + orvane::output_script_path,
           "printf '%s|' \"$@\" > '" + path("output-arguments") + "'\ncat '" + path("projects.json") + "'\n");
  }

  void find_shell_by_identifier() { apps_.applications[orvane::default_shell_identifier] = shell_bundle_; }

  bool said(const std::string& line) const { return std::find(said_.begin(), said_.end(), line) != said_.end(); }

  std::string home_, shell_bundle_;
  table_workspace apps_;
  orvane::orvane_lookup lookup_;
  std::vector<std::string> said_;
  orvane::diagnostics say_;
};

}  // namespace orvane_test
