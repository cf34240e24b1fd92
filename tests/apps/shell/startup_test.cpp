// Start-up with and without the backend component, the installation
// prompt, and quitting with and without the web UI's save call.
#include <gtest/gtest.h>

#include "apps/platform/web_ui_contract.h"
#include "shell_fixture.h"

namespace orvane_test {
namespace {

using outcome = orvane::privileged_result::outcome;

enum class backend_state { installed, missing, not_startable, no_settings_folder };

struct startup_case {
  const char* name;
  backend_state backend;
  std::vector<int> alert_answers;  // install prompt first, then the failure alert
  std::vector<orvane::privileged_result> installer;
  bool prompted;
  bool installer_run;
  bool started;  // start-up page and start script
  std::vector<std::string> logged;
};

const startup_case startup_cases[] = {
    {"installed", backend_state::installed, {}, {}, false, false, true,
     {}},
    {"missing backend, quit", backend_state::missing, {1}, {}, true, false, false,
     {}},
    {"missing backend, installed", backend_state::missing, {0}, {{outcome::succeeded, "done", ""}}, true, true, true,
     {"The script finished successfully. output: done"}},
    {"backend that cannot start, installed", backend_state::not_startable, {0}, {{outcome::succeeded, "", ""}}, true,
     true, true, {"status error"}},
    {"settings folder deleted, password dismissed", backend_state::no_settings_folder, {0, 0},
     {{outcome::dismissed, "", ""}}, true, true, false,
     {"The script finished unsuccessfully. output: , error: The administrator password is required to do this."}},
    {"installer failed", backend_state::missing, {0, 0}, {{outcome::failed, "half", "disk full"}}, true, true, false,
     {"The script finished unsuccessfully. output: half, error: disk full"}},
    {"installer failed without a message", backend_state::missing, {0, 0}, {{outcome::failed, "", ""}}, true, true,
     false, {"The script finished unsuccessfully. output: , error: (null)"}},
};

TEST_F(shell_test, startup_checks_the_backend_before_anything_starts) {
  for (const startup_case& c : startup_cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.backend == backend_state::installed || c.backend == backend_state::no_settings_folder)
      executable("backend/orvane-backend");
    if (c.backend == backend_state::not_startable) put("backend/orvane-backend", "not a program");
    if (c.backend != backend_state::no_settings_folder) make_settings_folder();
    desktop_->alert_answers.assign(c.alert_answers.begin(), c.alert_answers.end());
    desktop_->installer_results.assign(c.installer.begin(), c.installer.end());
    desktop_->defaults().set_string(orvane::download_page_key, "https://example.org/download");

    launch();

    ASSERT_FALSE(desktop_->alerts.empty() && c.prompted);
    if (c.prompted) {
      const orvane::alert& prompt = desktop_->alerts[0].asked;
      EXPECT_EQ(prompt.kind, orvane::alert::style::warning);
      EXPECT_EQ(prompt.message, "Complete the Installation");
      EXPECT_EQ(prompt.informative_text, "The Orvane backend component isn't installed yet or needs to be updated. "
                                         "Do you wish to install it now?");
      EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Install Backend Component", "Quit"}));
    } else {
      EXPECT_TRUE(desktop_->alerts.empty());
    }
    EXPECT_EQ(!desktop_->privileged_scripts.empty(), c.installer_run);
    if (c.installer_run) {
      EXPECT_EQ(desktop_->privileged_scripts[0], resources() + "autoInstall.sh");
    }
    bool failed = c.installer_run && !c.started;
    if (failed) {
      ASSERT_EQ(desktop_->alerts.size(), 2u);
      const orvane::alert& failure = desktop_->alerts[1].asked;
      EXPECT_EQ(failure.kind, orvane::alert::style::critical);
      EXPECT_EQ(failure.message, "Error Occurred");
      EXPECT_EQ(failure.informative_text,
                "Orvane couldn't install the backend component automatically. Please visit "
                "https://example.org/download to download and install the latest version of Orvane.");
      EXPECT_EQ(failure.buttons, std::vector<std::string>{"Quit"});
    }
    EXPECT_EQ(launched_script(resources() + "start.sh"), c.started);
    EXPECT_EQ(desktop_->terminating, !c.started);
    if (c.started) {
      EXPECT_EQ(view().loads, std::vector<std::string>{startup_url() + " | " + resources() + "Orvane/extras/"});
      EXPECT_TRUE(desktop_->logged("ready to open the startup file " + startup_page()));
      EXPECT_EQ(view().dragged_types.size(), 7u);
    } else {
      EXPECT_TRUE(view().loads.empty());
      // Terminating runs the quit sequence: the save call, then the stop script.
      EXPECT_EQ(view().scripts(), std::vector<std::string>{std::string(orvane::web_ui::save_changes_call)});
      view().answer_last({false, "ReferenceError: Can't find variable: application", {}});
      EXPECT_TRUE(launched_script(resources() + "Orvane/extras/shutdown.sh"));
      EXPECT_TRUE(desktop_->ended);
    }
    for (const std::string& line : c.logged) EXPECT_TRUE(desktop_->logged(line)) << line;
  }
}

TEST_F(shell_test, the_launch_test_starts_the_backend_with_the_test_script) {
  install_backend();
  launch();
  ASSERT_GE(desktop_->launches.size(), 2u);
  const auto& test = desktop_->launches[0];
  EXPECT_EQ(test.path, backend_);
  EXPECT_EQ(test.arguments, (std::vector<std::string>{"-f", resources() + "Orvane/extras/systemInfo.php"}));
  EXPECT_EQ(test.output, orvane::child_output::pipe_discarded);
  EXPECT_EQ(desktop_->launches[1].path, resources() + "start.sh");
  EXPECT_TRUE(desktop_->launches[1].arguments.empty());
  EXPECT_EQ(desktop_->defaults().string_for_key("WebKitWebAudioEnabled"), "true");
  EXPECT_TRUE(view().configuration().developer_extras);
  EXPECT_EQ(view().configuration().handler_names, (std::vector<std::string>{"frontendHandler", "windowTitleUpdate"}));
  EXPECT_TRUE(main_window().visible());
  EXPECT_EQ(main_window().content, &view());
}

TEST_F(shell_test, a_start_script_that_cannot_start_is_logged_and_skipped) {
  install_backend();
  desktop_->launch_outcomes[resources() + "start.sh"] = false;
  launch();
  EXPECT_TRUE(desktop_->logged("Could not start " + resources() + "start.sh"));
  EXPECT_FALSE(desktop_->terminating);
}

struct quit_case {
  const char* name;
  bool answered;  // the page answers the save call
  bool ok;
  uint32_t answer_after_ms;
};

// Whatever the page does with the save call, the stop script runs once,
// after the page answered or after the patience ran out.
const quit_case quit_cases[] = {
    {"page saved", true, true, 0},
    {"page without the save function", true, false, 0},
    {"page answering late", true, true, 3000},
    {"page never answering", false, false, 0},
};

TEST_F(shell_test, quitting_waits_for_the_save_call_then_runs_the_stop_script) {
  for (const quit_case& c : quit_cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    running();
    std::string stop_script = resources() + "Orvane/extras/shutdown.sh";
    desktop_->app().terminate();
    desktop_->app().terminate();
    ASSERT_EQ(view().scripts().back(), orvane::web_ui::save_changes_call);
    EXPECT_EQ(view().scripts().size(), 1u);
    EXPECT_FALSE(launched_script(stop_script));
    if (c.answered) {
      desktop_->advance(c.answer_after_ms);
      EXPECT_FALSE(launched_script(stop_script));
      view().answer_last({c.ok, c.ok ? "" : "TypeError", {}});
    } else {
      desktop_->advance(orvane::save_call_patience_ms - 1);
      EXPECT_FALSE(launched_script(stop_script));
      desktop_->advance(1);
      EXPECT_TRUE(desktop_->logged("The web UI did not finish saving in time."));
    }
    EXPECT_TRUE(launched_script(stop_script));
    EXPECT_TRUE(desktop_->logged("JS Execution completed. Proceeding with the backend shutdown."));
    EXPECT_TRUE(desktop_->ended);
    // Neither a late answer nor the time-out starts it again.
    view().answer_last({true, "", {}});
    desktop_->advance(2 * orvane::save_call_patience_ms);
    std::vector<std::string> paths = launched();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), stop_script), 1);
  }
}

TEST_F(shell_test, a_stop_script_that_cannot_start_still_lets_the_shell_end) {
  running();
  desktop_->launch_outcomes[resources() + "Orvane/extras/shutdown.sh"] = false;
  desktop_->app().terminate();
  view().answer_last({true, "", {}});
  EXPECT_TRUE(desktop_->logged("Could not start " + resources() + "Orvane/extras/shutdown.sh"));
  EXPECT_TRUE(desktop_->ended);
}

TEST_F(shell_test, reinstalling_reloads_the_startup_page_or_quits) {
  running();
  desktop_->installer_results = {{outcome::succeeded, "ok", ""}};
  controller_->clickMenuItem(74);
  EXPECT_TRUE(desktop_->logged("Should initiate the auto-installation script."));
  ASSERT_EQ(desktop_->alerts.size(), 1u);
  EXPECT_EQ(desktop_->alerts[0].asked.kind, orvane::alert::style::informational);
  EXPECT_EQ(desktop_->alerts[0].asked.message, "Installation Completed");
  EXPECT_EQ(desktop_->alerts[0].asked.informative_text, "The Backend Component has been installed. You are all set now!");
  EXPECT_EQ(desktop_->alerts[0].asked.buttons, std::vector<std::string>{"Done"});
  EXPECT_EQ(view().stops, 1);
  EXPECT_EQ(view().loads.back(), startup_url());
  EXPECT_FALSE(desktop_->terminating);

  desktop_->installer_results = {{outcome::dismissed, "", ""}};
  controller_->clickMenuItem(74);
  EXPECT_EQ(desktop_->alerts.back().asked.message, "Error Occurred");
  EXPECT_TRUE(desktop_->terminating);
}

TEST_F(shell_test, the_main_window_closes_without_quitting_and_comes_back_on_reopen) {
  running();
  main_window().click_close_button();
  EXPECT_FALSE(main_window().visible());
  EXPECT_FALSE(desktop_->terminating);
  int fronted = main_window().fronted;
  EXPECT_TRUE(controller_->application_should_handle_reopen(true));
  EXPECT_EQ(main_window().fronted, fronted);
  EXPECT_TRUE(controller_->application_should_handle_reopen(false));
  EXPECT_TRUE(main_window().visible());
  EXPECT_EQ(main_window().fronted, fronted + 1);
  EXPECT_TRUE(controller_->validateMenuItem(999));
}

}  // namespace
}  // namespace orvane_test
