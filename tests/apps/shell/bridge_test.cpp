// The web-UI bridge: command URLs, script messages, menu commands, the
// settings files, URLs of the shell's scheme and opened documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/platform/web_ui_contract.h"
#include "apps/shell/settings_files.h"
#include "shell_fixture.h"

namespace orvane_test {
namespace {

using orvane::navigation_policy;

// Companions that only note what they were asked.
struct noted_companions : orvane::bridge_companions {
  std::vector<std::string> asked;
  void download(const std::string& url) override { asked.push_back("download " + url); }
  void toggle_quick_look(const std::string& path) override { asked.push_back("quick look " + path); }
  void upload_to_ftp(const std::string& url) override { asked.push_back("upload " + url); }
  void print(orvane::web_view& view) override { asked.push_back("print " + view.url()); }
};

class bridge_test : public shell_test {
 protected:
  orvane::AppController& start(const std::string& page = "http://127.0.0.1:1200/start/") {
    install_backend();
    orvane::AppController& controller = launch(&companions_);
    view().finish_loading(page, "Orvane");
    return controller;
  }
  noted_companions companions_;
};

struct command_case {
  const char* url;
  navigation_policy policy;
  const char* opened;     // "how target [application]" of the workspace, or ""
  const char* companion;  // what the companions were asked, or ""
  const char* badge;      // the badge label afterwards
};

const command_case command_cases[] = {
    {"mailto:me@example.org", navigation_policy::cancel, "url mailto:me@example.org", "", "-"},
    {"data:text/csv,a", navigation_policy::cancel, "", "download data:text/csv,a", "-"},
    {"http://orvane-open-local/Users/me/a b.pdf", navigation_policy::cancel, "file /Users/me/a b.pdf", "", "-"},
    {"http://orvane-open-local/Users/me/a.txt&org.gnome.TextEditor", navigation_policy::cancel,
     "file-with-identifier /Users/me/a.txt org.gnome.TextEditor", "", "-"},
    {"http://orvane-quick-look/tmp/My%20File.png", navigation_policy::cancel, "", "quick look tmp/My%20File.png", "-"},
    {"http://127.0.0.1:1200/all.zip", navigation_policy::cancel, "", "download http://127.0.0.1:1200/all.zip", "-"},
    {"http://127.0.0.1:1200/e.php?save=1", navigation_policy::cancel, "", "download http://127.0.0.1:1200/e.php?save=1",
     "-"},
    {"https://example.org/help#", navigation_policy::cancel, "url https://example.org/help", "", "-"},
    {"orvane://updateBadgeNumber/7", navigation_policy::cancel, "", "", "7"},
    {"orvane://updateBadgeNumber/star", navigation_policy::cancel, "", "", "\u25CF"},
    {"orvane://updateBadgeNumber", navigation_policy::cancel, "", "", ""},
    {"http://orvane-ftp-upload/file:///tmp/a.zip", navigation_policy::cancel, "",
     "upload http://orvane-ftp-upload/file:///tmp/a.zip", "-"},
    {"http://127.0.0.1:1200/start/next.php", navigation_policy::allow, "", "", "-"},
};

TEST_F(bridge_test, command_urls_become_native_actions) {
  for (const command_case& c : command_cases) {
    SCOPED_TRACE(c.url);
    restart_desktop();
    companions_.asked.clear();
    start();
    desktop_->badge_label = "-";
    EXPECT_EQ(view().navigate(c.url), c.policy);
    std::string opened;
    for (const auto& o : desktop_->openings)
      opened += o.how + " " + o.target + (o.application.empty() ? "" : " " + o.application);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(companions_.asked.empty() ? "" : companions_.asked[0], c.companion);
    EXPECT_EQ(desktop_->badge_label, c.badge);
  }
}

TEST_F(bridge_test, badge_and_zip_commands_log_what_they_do) {
  start();
  view().navigate("orvane://updateBadgeNumber/3");
  EXPECT_TRUE(desktop_->logged("Attempting to update the badge number of application"));
  EXPECT_TRUE(desktop_->logged("badge number should be -_> 3"));
  view().navigate("http://127.0.0.1:1200/x.zip");
  EXPECT_TRUE(desktop_->logged("Save Zip Files"));
  view().navigate("http://orvane-quick-look/a%20b");
  EXPECT_TRUE(desktop_->logged("Triggering Quicklook on range a%20b"));
  EXPECT_EQ(controller_->urlToPreview(), "a%20b");
}

// Command URLs act on the user's files and settings: a page that is not the
// organizer's own cannot ask for them, even while the main view shows it.
TEST_F(bridge_test, command_urls_are_refused_from_pages_that_are_not_the_organizers) {
  const char* commands[] = {
      "http://orvane-open-local/etc/passwd",  "http://orvane-open-local/bin/x&org.example.Terminal",
      "http://orvane-quick-look/etc/passwd",  "http://orvane-create-database/",
      "http://orvane-open-database/",         "http://orvane-request-file/",
      "orvane://updateBadgeNumber/9",         "http://orvane-ftp-upload/file:///etc/passwd",
  };
  const char* strangers[] = {"https://example.org/", "http://127.0.0.1:1200@example.org/",
                             "http://127.0.0.1:8080/", "file:///tmp/page.html", ""};
  for (const char* stranger : strangers) {
    restart_desktop();
    companions_.asked.clear();
    start(stranger);
    for (const char* command : commands) EXPECT_EQ(view().navigate(command), navigation_policy::cancel) << command;
    EXPECT_TRUE(desktop_->openings.empty()) << stranger;
    EXPECT_TRUE(desktop_->open_panels.empty()) << stranger;
    EXPECT_TRUE(companions_.asked.empty()) << stranger;
    EXPECT_EQ(desktop_->badge_label, "") << stranger;
  }
  // The start-up page of the bundle is the organizer's own.
  view().finish_loading(startup_url(), "Starting");
  EXPECT_EQ(view().navigate("orvane://updateBadgeNumber/9"), navigation_policy::cancel);
  EXPECT_EQ(desktop_->badge_label, "9");
}

TEST_F(bridge_test, script_messages_set_the_title_and_ask_for_native_services) {
  start();
  using orvane::script_value;
  EXPECT_TRUE(view().post_message("windowTitleUpdate", script_value::of_dictionary({{"message", script_value::of_text("Inbox (3)")}})));
  EXPECT_EQ(main_window().title(), "Inbox (3)");
  view().post_message("windowTitleUpdate", script_value::of_text("not a dictionary"));
  view().post_message("windowTitleUpdate", script_value::of_dictionary({{"message", script_value::of_number(5)}}));
  view().post_message("windowTitleUpdate", script_value::of_dictionary({{"title", script_value::of_text("x")}}));
  EXPECT_EQ(main_window().title(), "Inbox (3)");

  view().post_message("frontendHandler", script_value::of_dictionary({{"message", script_value::of_text("startPrinting")}}));
  EXPECT_EQ(companions_.asked, std::vector<std::string>{"print http://127.0.0.1:1200/start/"});
  view().post_message("frontendHandler", script_value::of_dictionary({{"message", script_value::of_text("requestCalendarAccess")}}));
  EXPECT_EQ(desktop_->calendar_requests, 1);
  for (const char* line : {"Requesting full access to calendar.", "full access requested", "Reminder access obtained."})
    EXPECT_TRUE(desktop_->logged(line)) << line;
  view().post_message("frontendHandler", script_value::of_dictionary({{"message", script_value::of_text("formatDisk")}}));
  EXPECT_EQ(companions_.asked.size(), 1u);
  EXPECT_FALSE(view().post_message("otherHandler", script_value::of_dictionary({})));

  // Without the system's calendar service nothing is asked.
  desktop_->calendar_available = false;
  view().post_message("frontendHandler", script_value::of_dictionary({{"message", script_value::of_text("requestCalendarAccess")}}));
  EXPECT_EQ(desktop_->calendar_requests, 1);
}

TEST_F(bridge_test, script_messages_from_other_pages_are_ignored) {
  start("https://example.org/");
  using orvane::script_value;
  view().post_message("windowTitleUpdate", script_value::of_dictionary({{"message", script_value::of_text("Pwned")}}));
  view().post_message("frontendHandler", script_value::of_dictionary({{"message", script_value::of_text("startPrinting")}}));
  EXPECT_NE(main_window().title(), "Pwned");
  EXPECT_TRUE(companions_.asked.empty());
}

TEST_F(bridge_test, finished_pages_title_the_main_window) {
  start();
  view().finish_loading("http://127.0.0.1:1200/start/inbox.php", "Inbox");
  EXPECT_EQ(main_window().title(), "Inbox");
  EXPECT_TRUE(desktop_->logged("didFinishNavigation with title: Inbox"));
}

struct menu_case {
  int tag;
  const char* script;
};

const menu_case menu_scripts[] = {
    {1, "Goto(4);"}, {2, "Goto(0);"}, {3, "Goto(1);"}, {4, "Goto(2);"}, {5, "Goto(3);"}, {6, "Goto(7);"},
    {10, "ShowAbout();"}, {11, "NewTopic();"}, {12, "NewProfile();"}, {13, "NewInboxTask();"},
    {14, "newItemFromMenu('Note');"}, {15, "ShowAbout();"}, {16, "checkForUpdates();"}, {17, "NewCollection();"},
    {31, "FocusOnSearch();"}, {32, "GoBack();"}, {34, "Dashboard_pinCurrentContainer();"},
    {35, "smartCollections_refreshAll();"}, {36, "application.toggleLockoutOverlay();"},
    {37, "application.toggleForecastOverlay();"}, {38, "toggleToolbar();"},
    {39, "application.toggleDistractionFreeMode();"}, {42, "printScreen();"}, {71, "external_ContactOrvane();"},
    {72, "external_NewFeatureRequest();"}, {75, "application.toggleKeyboardShortcutLists();"},
    {76, "Preferences_enableTroubleshootingMode();"}, {331, "dataViewManager.toggleFold('expand');"},
    {332, "dataViewManager.toggleFold('fold');"}, {351, "showCleanUpPanel();"},
};

TEST_F(bridge_test, menu_commands_call_the_web_ui) {
  start();
  for (const menu_case& c : menu_scripts) {
    controller_->clickMenuItem(c.tag);
    EXPECT_EQ(view().scripts().back(), c.script) << c.tag;
  }
  EXPECT_TRUE(desktop_->logged("SmartCollections Refresh All"));
}

// The menu once looked for the helper's program under the folder's own
// name, not the orvane-helper it is installed as, and said nothing when
// the helper did not open.
TEST_F(bridge_test, open_orvane_helper_starts_the_installed_program_and_logs_a_failure) {
  start();
  std::string program = resources() + "Orvane Helper.app/Contents/MacOS/orvane-helper";
  ASSERT_TRUE(orvane::make_folders(resources() + "Orvane Helper.app/Contents/MacOS"));
  put("Orvane.app/Contents/Resources/Orvane Helper.app/Contents/MacOS/orvane-helper", "#!/bin/sh\n");
  controller_->clickMenuItem(40);
  ASSERT_EQ(desktop_->openings.size(), 1u);
  EXPECT_EQ(desktop_->openings[0].target, program);
  desktop_->launch_outcomes[program] = false;
  controller_->clickMenuItem(40);
  EXPECT_TRUE(desktop_->logged("Orvane Helper could not be opened -_> " + program));
}

TEST_F(bridge_test, native_menu_commands) {
  start();
  desktop_->defaults().set_string(orvane::help_site_key, "https://example.org/help");
  desktop_->defaults().set_string(orvane::getting_started_key, "https://example.org/start");
  desktop_->defaults().set_string(orvane::whats_new_key, "https://example.org/new");
  for (int tag : {7, 8, 9, 40, 73}) controller_->clickMenuItem(tag);
  ASSERT_EQ(desktop_->openings.size(), 5u);
  EXPECT_EQ(desktop_->openings[0].target, "https://example.org/help");
  EXPECT_EQ(desktop_->openings[1].target, "https://example.org/start");
  EXPECT_EQ(desktop_->openings[2].target, "https://example.org/new");
  EXPECT_EQ(desktop_->openings[3].how, "application");
  EXPECT_EQ(desktop_->openings[3].target, resources() + "Orvane Helper.app");
  EXPECT_EQ(desktop_->openings[4].how, "file-with-name");
  EXPECT_EQ(desktop_->openings[4].target, home_ + "/Library/Application Support/Orvane/Logs");
  EXPECT_EQ(desktop_->openings[4].application, "Finder");

  controller_->clickMenuItem(21);
  EXPECT_EQ(view().loads.back(), "http://localhost:1200/start/");
  size_t scripts = view().evaluations.size();
  controller_->clickMenuItem(18);
  EXPECT_TRUE(desktop_->logged("ClickMenuItem -_> Error!"));
  EXPECT_EQ(view().evaluations.size(), scripts);
}

TEST_F(bridge_test, the_open_database_panel_writes_db_to_load) {
  start();
  controller_->clickMenuItem(22);
  ASSERT_EQ(desktop_->open_panels.size(), 1u);
  const auto& panel = desktop_->open_panels.front();
  EXPECT_FALSE(panel.save);
  EXPECT_EQ(panel.sheet_parent, &main_window());
  EXPECT_EQ(panel.open.allowed_extensions, std::vector<std::string>{"ovdb"});
  EXPECT_EQ(panel.open.starting_folder, home_);
  desktop_->answer_panel(std::nullopt);
  EXPECT_FALSE(exists("home/Library/Application Support/Orvane/Settings/DB_to_load"));

  view().navigate("http://orvane-open-database/");
  desktop_->answer_panel("/Users/me/Work \u00e9.ovdb");
  EXPECT_EQ(orvane::read_settings_file(settings() + "DB_to_load"), "/Users/me/Work \u00e9.ovdb");
  EXPECT_EQ(view().loads.back(), "http://127.0.0.1:1200/start/loader.php?encodeNeeded=1");
}

TEST_F(bridge_test, the_new_database_panel_creates_the_folder_and_db_to_create) {
  start();
  view().navigate("http://orvane-create-database/");
  ASSERT_EQ(desktop_->open_panels.size(), 1u);
  const auto& panel = desktop_->open_panels.front();
  EXPECT_TRUE(panel.save);
  EXPECT_EQ(panel.save_options.required_extension, "ovdb");
  EXPECT_EQ(panel.save_options.name, "Untitled.ovdb");
  EXPECT_EQ(panel.save_options.starting_folder, home_);
  desktop_->answer_panel(path("home/New.ovdb"));
  EXPECT_TRUE(orvane::is_folder(path("home/New.ovdb")));
  EXPECT_EQ(orvane::read_settings_file(settings() + "DB_to_create"), path("home/New.ovdb"));
  EXPECT_EQ(view().loads.back(), "http://127.0.0.1:1200/start/loader.php?encodeNeeded=1");

  // A folder whose parent is missing is not made; the loader still loads.
  view().loads.clear();
  view().navigate("http://orvane-create-database/");
  desktop_->answer_panel(path("home/missing/New.ovdb"));
  EXPECT_FALSE(orvane::is_folder(path("home/missing")));
  EXPECT_EQ(view().loads.size(), 1u);
}

// A live database named for a new one was once handed to the backend to
// be made again.
TEST_F(bridge_test, the_new_database_panel_never_takes_an_existing_database) {
  start();
  ASSERT_TRUE(orvane::make_folders(path("home/Live.ovdb/temp")));
  put("home/Live.ovdb/data", "live");
  view().navigate("http://orvane-create-database/");
  view().loads.clear();
  size_t alerts = desktop_->alerts.size();
  desktop_->answer_panel(path("home/Live.ovdb"));
  EXPECT_FALSE(exists("home/Library/Application Support/Orvane/Settings/DB_to_create"));
  EXPECT_TRUE(view().loads.empty());
  EXPECT_EQ(desktop_->alerts.size(), alerts + 1);
  EXPECT_EQ(content("home/Live.ovdb/data"), "live");
}

TEST_F(bridge_test, a_requested_file_is_named_in_the_current_databases_drop_folder) {
  start();
  std::string database = path("home/Work.ovdb");
  ASSERT_TRUE(orvane::make_folders(database + "/temp"));
  ASSERT_TRUE(orvane::write_settings_file(settings() + "CurrentDB", database));
  view().navigate("http://orvane-request-file/");
  EXPECT_TRUE(desktop_->logged("requestUserFile received"));
  ASSERT_EQ(desktop_->open_panels.size(), 1u);
  EXPECT_TRUE(desktop_->open_panels.front().open.allowed_extensions.empty());
  desktop_->answer_panel("/Users/me/notes.txt");
  EXPECT_EQ(orvane::read_settings_file(database + "/temp/dragged/userRequestFile.txt"), "/Users/me/notes.txt");
  EXPECT_EQ(view().scripts().back(), "userFileRequested();");
}

TEST_F(bridge_test, settings_files_hold_the_path_alone_and_replace_the_old_one) {
  make_settings_folder();
  std::string file = settings() + "DB_to_load";
  ASSERT_TRUE(orvane::write_settings_file(file, "/a/much/longer/path/than/the/next.ovdb"));
  ASSERT_TRUE(orvane::write_settings_file(file, "/b.ovdb"));
  EXPECT_EQ(orvane::read_settings_file(file), "/b.ovdb");
  EXPECT_FALSE(orvane::write_settings_file(path("no/folder/DB_to_load"), "/b.ovdb"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings()), {}), 1);
}

// The user's umask shapes a new file; a file replaced keeps the mode the
// user gave it, narrower or wider than the default.
TEST_F(bridge_test, settings_files_keep_the_umask_and_the_mode_of_the_file_they_replace) {
  make_settings_folder();
  auto mode_of = [](const std::string& file) {
    struct stat status;
    return stat(file.c_str(), &status) == 0 ? status.st_mode & 0777 : 01000u;
  };
  mode_t old_mask = umask(077);
  bool written = orvane::write_settings_file(settings() + "DB_to_load", "/a.ovdb");
  umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(settings() + "DB_to_load"), 0600u);
  for (mode_t mode : {0600u, 0640u, 0664u}) {
    ASSERT_EQ(chmod((settings() + "DB_to_load").c_str(), mode), 0);
    ASSERT_TRUE(orvane::write_settings_file(settings() + "DB_to_load", "/b.ovdb"));
    EXPECT_EQ(mode_of(settings() + "DB_to_load"), mode);
  }
  ASSERT_TRUE(orvane::write_private_file(settings() + "secret", "x"));
  EXPECT_EQ(mode_of(settings() + "secret"), 0600u);
}

TEST_F(bridge_test, the_path_holder_follows_current_db) {
  make_settings_folder();
  orvane::QXPathTools tools(*desktop_, home_);
  EXPECT_TRUE(desktop_->logged("The CurrentPath does not exist."));
  EXPECT_EQ(tools.DBPath(), "");
  EXPECT_EQ(tools.draggedFilePath(), "/temp/dragged/");
  orvane::write_settings_file(settings() + "CurrentDB", "/data/One.ovdb\n");
  EXPECT_EQ(tools.DBPath(), "/data/One.ovdb\n");
  orvane::write_settings_file(settings() + "CurrentDB", "/data/Two.ovdb");
  EXPECT_EQ(tools.draggedStringPath(), "/data/Two.ovdb/temp/dragged_text/");
  EXPECT_EQ(tools.draggedFilePath(), "/data/Two.ovdb/temp/dragged/");
  EXPECT_EQ(tools.appPath(), home_ + "/Library/Application Support/Orvane/");
  EXPECT_EQ(tools.iniPath(), settings() + "CurrentDB");
  EXPECT_EQ(tools.linkAfterDragged(), "http://127.0.0.1:1200/html/GetImported.php");
  EXPECT_EQ(tools.updateBadgeNumberLink(), "orvane://updateBadgeNumber");
}

TEST_F(bridge_test, urls_of_the_shells_scheme_reach_the_web_ui_half_a_second_later_in_order) {
  start();
  size_t before = view().evaluations.size();
  const char* urls[] = {"orvane:///launch", "orvane://open?title=Bob's \"list\"\\", "orvane://x\u2028y\nz"};
  for (const char* url : urls) {
    EXPECT_TRUE(desktop_->deliver_url(url));
    desktop_->advance(200);
  }
  EXPECT_TRUE(desktop_->logged("Special URL scheme call received: orvane:///launch"));
  // Delivered at 0, 200 and 400 ms: due at 500, 700 and 900.
  ASSERT_EQ(view().evaluations.size(), before + 1);
  desktop_->advance(99);
  EXPECT_EQ(view().evaluations.size(), before + 1);
  desktop_->advance(1);
  EXPECT_EQ(view().evaluations.size(), before + 2);
  desktop_->advance(200);
  std::vector<std::string> scripts = view().scripts();
  ASSERT_EQ(scripts.size(), before + 3);
  EXPECT_EQ(scripts[before], "application.handleOrvaneURL('orvane:///launch');");
  EXPECT_EQ(scripts[before + 1], "application.handleOrvaneURL('orvane://open?title=Bob\\'s \\\"list\\\"\\\\');");
  EXPECT_EQ(scripts[before + 2], "application.handleOrvaneURL('orvane://x\\u2028y\\nz');");
}

TEST_F(bridge_test, opened_documents_load_the_last_one_through_the_startup_page) {
  start();
  orvane::write_settings_file(settings() + "CurrentDB", "/old.ovdb");
  controller_->application_open_files({"/Users/me/A.ovdb", "/Users/me/B.ovdb"});
  EXPECT_EQ(orvane::read_settings_file(settings() + "DB_to_load"), "/Users/me/B.ovdb");
  EXPECT_EQ(std::count(desktop_->log_lines.begin(), desktop_->log_lines.end(), "Path has been written to file"), 2);
  EXPECT_FALSE(orvane::file_exists(settings() + "CurrentDB"));
  EXPECT_EQ(view().stops, 1);
  EXPECT_EQ(view().loads.back(), startup_url());
}

TEST_F(bridge_test, activation_clears_the_badge_and_checks_the_day) {
  start();
  desktop_->badge_label = "4";
  controller_->application_will_become_active();
  EXPECT_EQ(desktop_->badge_label, "");
  EXPECT_EQ(view().scripts().back(), orvane::web_ui::day_change_call);
  EXPECT_TRUE(desktop_->logged("Application is returning to active state"));
}

TEST_F(bridge_test, javascript_requests_are_logged_and_evaluated) {
  start();
  controller_->makeJavascriptRequest("GetImported();");
  EXPECT_TRUE(desktop_->logged("Making Javascript Request: GetImported();"));
  EXPECT_EQ(view().scripts().back(), "GetImported();");
  controller_->loadPageWithURL("http://127.0.0.1:1200/start/x");
  EXPECT_EQ(view().loads.back(), "http://127.0.0.1:1200/start/x");
}

}  // namespace
}  // namespace orvane_test
