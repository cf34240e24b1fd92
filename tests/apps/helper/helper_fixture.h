// The quick-entry helper on the headless desktop: its resources in a
// scratch folder, a clock the test sets, and scripts played by a stand-in
// that answers the lookup through the login shell, prints the project list
// the test wrote and records every entry submitted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/helper/app_delegate.h"
#include "apps/helper/bash.h"
#include "apps/helper/main_storyboard.h"
#include "apps/helper/task_view_controller.h"
#include "apps/platform/headless/headless_menu_bar.h"
#include "apps/platform/headless/headless_platform.h"
#include "helper_scripts.h"

namespace orvane_test {

using namespace orvane;

// 2025-01-05 23:30:00 UTC.
inline const date_value half_past_eleven_gmt = date_value(std::chrono::seconds(1736119800));

// Stands in for running programs. The path alone decides the answer, and each call is noted first,
// so a program that gets no answer appears in the list of runs too.
struct played_scripts : program_output {
  std::string projects_json = "[]";
  std::vector<std::vector<std::string>> inputs;  // the arguments of each submission
  std::vector<std::string> runs;                 // every program run, lookups included

  std::optional<std::string> read_output(const std::string& path, const std::vector<std::string>& arguments) override {
    runs.push_back(path);
    // Echoes the last argument as the shell's answer, so the lookup finds the very path it asked
    // about. The shell must be called with at least one argument.
    if (path == login_shell) return arguments.back() + "\n";
    // The scripts are recognised by the end of the path, since the bundle in front of it lies in a
    // scratch folder that differs between runs.
    if (path.ends_with(input_script_path)) {
      inputs.push_back(arguments);
      return "stored\n";
    }
    if (path.ends_with(output_script_path)) return projects_json;
    return std::nullopt;
  }
};

class helper_test : public helper_scripts_test {
 protected:
  // The base class goes first: it makes the scratch folder that path() builds on and the bundle
  // location that find_shell_by_identifier() enters in the table.
  void SetUp() override {
    helper_scripts_test::SetUp();
    resources_ = path("Helper/Contents/Resources/");
    std::filesystem::create_directories(resources_);
    put("Helper/Contents/Resources/startup.html", "<html></html>");
    put("Helper/Contents/Resources/test.html", "<html></html>");
    find_shell_by_identifier();
    desktop_ = std::make_unique<headless_platform>(path("Helper"), path("home"));
    context_ = std::make_unique<helper_context>(*desktop_, menu_bar_, scripts_, say_, resources_, lookup_);
    // Reads the member at each call, so a test can move the clock by assigning now_ even after
    // launch.
    context_->now = [this] { return now_; };
    storyboard_ = std::make_unique<main_storyboard>(*context_);
    // Context and storyboard refer to each other, so this link can be set only once both exist.
    context_->storyboard = storyboard_.get();
  }

  void TearDown() override {
    // The delegate goes first, while the context and the desktop it works with are still there.
    delegate_.reset();
    context_.reset();
    desktop_.reset();
    helper_scripts_test::TearDown();
  }

  // Builds a list in which each project has all eight keys, with empty text for those a test does
  // not give. Titles go in as they are, so a quote or backslash must already be written as a JSON
  // escape. A comma is added once the text is longer than the opening bracket, that is, from the
  // second project on.
  void set_projects(const std::vector<std::pair<std::string, std::string>>& uid_titles) {
    std::string json = "[";
    for (const auto& [uid, title] : uid_titles)
      json += std::string(json.size() > 1 ? "," : "") + "{\"UID\":\"" + uid + "\",\"Hash\":\"\",\"Type\":\"\","
              "\"IconClass\":\"\",\"Color\":\"\",\"Title\":\"" + title + "\",\"Desc\":\"\",\"Modified\":\"\"}";
    scripts_.projects_json = json + "]";
  }

  // Builds the delegate and runs one turn of the main queue, so that work queued during launch is
  // done on return. Set whatever launch reads, such as the stored hot key or the menu bar's
  // switches, before calling it.
  AppDelegate& launch() {
    delegate_ = std::make_unique<AppDelegate>(*context_);
    desktop_->app().set_delegate(delegate_.get());
    delegate_->applicationDidFinishLaunching();
    desktop_->advance(0);
    return *delegate_;
  }

  // Launched and opened from the status item.
  TaskViewController& opened() {
    // The reference returned below is good only while this form is the popover's content; closing
    // and opening again replaces it.
    launch();
    status().click();
    desktop_->advance(0);
    return form();
  }

  // Those of the delegate launched last.
  headless_status_item& status() { return *menu_bar_.status_items.back(); }
  headless_popover& popover() { return *menu_bar_.popovers.back(); }
  TaskViewController& form() {
    TaskViewController* shown = delegate_->contentTaskForm();
    // Throwing makes the test fail with a message where a null reference would crash the whole
    // run, for instance when a confirmation has taken the form's place.
    if (!shown) throw std::runtime_error("the popover shows no task form");
    return *shown;
  }
  view_size size() { return popover().content_size(); }

  // These casts are unchecked. They hold because the controls of a test are made by the headless
  // platform.
  static headless_button& b(button* control) { return static_cast<headless_button&>(*control); }
  static headless_text_field& field(text_field* control) { return static_cast<headless_text_field&>(*control); }
  static headless_popup_button& pop(popup_button* control) { return static_cast<headless_popup_button&>(*control); }
  static headless_date_picker& picker(date_picker* control) { return static_cast<headless_date_picker&>(*control); }
  headless_web_view& page(TaskViewController& f) { return static_cast<headless_web_view&>(*f.wkView()); }

  // Types into the form shown now and runs a turn of the main queue, so that a test can check what
  // follows from the typing, such as the new size, straight away.
  void type(const std::string& text) {
    field(form().wordsField).type(text);
    desktop_->advance(0);
  }

  key_event key(uint32_t code, const std::string& characters = "", uint32_t flags = 0) {
    return {code, flags, characters};
  }

  std::string resources_;
  played_scripts scripts_;
  headless_menu_bar menu_bar_;
  std::unique_ptr<headless_platform> desktop_;
  std::unique_ptr<helper_context> context_;
  std::unique_ptr<main_storyboard> storyboard_;
  std::unique_ptr<AppDelegate> delegate_;
  date_value now_ = half_past_eleven_gmt;
};

}  // namespace orvane_test
