/*
 * Runs the shell's main window: it checks or installs the backend, starts and stops it by scripts,
 * and carries requests between the desktop and the web UI. Requests come in as menu tags, command
 * links, script messages and opened URLs or files; they go out as scripts evaluated in the page,
 * page loads, settings files or calls to the companions. awakeFromNib creates the window and the
 * web view, and until then evaluate and loadPageWithURL do nothing. At the end the page is asked
 * to save before proceed_with_shutdown stops the backend.
 */
#include "apps/shell/app_controller.h"

#include <unistd.h>

#include "apps/platform/file_url.h"
#include "apps/platform/javascript.h"
#include "apps/shell/menu_commands.h"
#include "apps/shell/organizer_pages.h"
#include "apps/shell/page_printing.h"
#include "apps/shell/settings_files.h"
#include "apps/shell/shell_companions.h"
#include "apps/platform/web_ui_contract.h"

namespace orvane {

namespace {

// Log lines that carry a tag and a value.
std::string tagged(std::string_view tag, std::string_view value) {
  // For example, "ClickMenuItem" and "Error!" give "ClickMenuItem -_> Error!".
  return std::string(tag) + " -_> " + std::string(value);
}

std::string web_ui_address(std::string_view host, std::string_view page) {
  // Nothing is put between port and page, so the page has to bring its own leading slash.
  return "http://" + std::string(host) + ":" + std::to_string(web_ui::port) + std::string(page);
}

// The kinds of dragged data the main web view takes, in this order.
const std::vector<std::string> dragged_kinds = {
    "com.apple.pasteboard.promised-file-url", "file names", "file promises", "file contents",
    "plain text", "vCard", "URL",
};

constexpr const char* password_required = "The administrator password is required to do this.";

}  // namespace

// Companions passed in are borrowed and must outlive the controller; with null it makes and owns
// its own set. Either way the rest of the code goes through companions_ alone.
AppController::AppController(platform& desktop, shell_locations locations, bridge_companions* companions)
    : desktop_(desktop),
      locations_(std::move(locations)),
      own_companions_(companions ? nullptr : std::make_unique<shell_companions>(desktop, *this)),
      companions_(companions ? companions : own_companions_.get()),
      popups_(desktop, locations_.home, locations_.bundle),
      mPathTool_(std::make_unique<QXPathTools>(desktop, locations_.home)) {
  // Registered defaults are fallbacks that apply only where no value is set. The empty addresses
  // are what open_setting_address takes for "not set".
  desktop_.defaults().register_defaults(
      {{download_page_key, ""}, {help_site_key, ""}, {getting_started_key, ""}, {whats_new_key, ""},
       {ftp_upload_url_key, ""}, {ftp_user_name_key, "app"}});
}

AppController::~AppController() {
  // The timer's routine holds this object, so it must not fire after the destructor.
  if (save_call_timer_) desktop_.timers().cancel(save_call_timer_);
}

// What the main interface file holds: the menus and the main window, shown
// at launch.
void AppController::load_main_interface() {
  desktop_.app().set_menus(shell_menus());
  mainWindow_ = desktop_.create_window({"Orvane", {0, 0, 1280, 800}});
  mainWindow_->set_delegate(this);
  mainWindow_->make_key_and_order_front();
}

// Needs the main window, whose content frame gives the view its size.
void AppController::make_main_web_view() {
  web_view_configuration configuration;
  // did_receive_script_message compares against these same two names; a handler added here needs a
  // branch there as well.
  configuration.handler_names = {std::string(web_ui::frontend_handler), std::string(web_ui::window_title_handler)};
  configuration.handler = this;
  configuration.developer_extras = true;
  mainWebView_ = std::make_unique<OrvenaWebView>(desktop_, configuration, mainWindow_->content_frame());
  mainWindow_->set_content(mainWebView_->view());
  mainWebView_->view().set_delegate(this);
  mainWebView_->setwindow(mainWindow_.get());
  mainWebView_->awakeFromNib(locations_.home);
}

// The window comes first because the web view is placed in it. The backend is then checked, and a
// refused or failed installation returns before any page is loaded or the start script is
// launched, as the application is already terminating.
void AppController::awakeFromNib() {
  load_main_interface();
  // Gives the export actions a pop-up to refer to from the start; create_web_view later points
  // this at the newest one.
  secondWindow_ = &popups_.make();
  desktop_.defaults().set_bool("WebKitWebAudioEnabled", true);
  make_main_web_view();
  if (!backend_check_passes() && !install_from_prompt()) return;
  load_startup_page();
  mainWebView_->view().register_for_dragged_types(dragged_kinds);
  launch_script(locations_.start_script);
}

// The launch test passes when the backend executable could be started; its
// exit status and output are never looked at.
bool AppController::backend_check_passes() {
  // Three conditions have to hold: the executable exists, it can be launched, and the settings
  // folder is there. If one is missing, awakeFromNib offers the installation.
  if (!file_exists(locations_.backend_executable)) return false;
  if (!desktop_.processes().launch(locations_.backend_executable, {"-f", locations_.launch_test_script},
                                   child_output::pipe_discarded)) {
    desktop_.log("status error");
    return false;
  }
  return is_folder(locations_.settings_folder);
}

// False when the application is terminating.
bool AppController::install_from_prompt() {
  alert prompt;
  prompt.kind = alert::style::warning;
  prompt.message = "Complete the Installation";
  prompt.informative_text =
      "The Orvane backend component isn't installed yet or needs to be updated. Do you wish to install it now?";
  prompt.buttons = {"Install Backend Component", "Quit"};
  // The answer is the index of the button, so 0 is the install button and any other answer quits.
  if (desktop_.panels().run_alert(prompt) != 0) {
    desktop_.app().terminate();
    return false;
  }
  if (run_installer()) return true;
  show_installation_failure();
  desktop_.app().terminate();
  return false;
}

// Returns whether the installer script succeeded and logs its output either way. Telling the user
// is left to the callers, which both show the failure alert and terminate on false.
bool AppController::run_installer() {
  std::string output, error;
  if (runProcessAsAdministrator(locations_.installer_script, output, error)) {
    desktop_.log("The script finished successfully. output: " + output);
    return true;
  }
  desktop_.log("The script finished unsuccessfully. output: " + output + ", error: " + (error.empty() ? "(null)" : error));
  return false;
}

void AppController::show_installation_failure() {
  alert failure;
  failure.kind = alert::style::critical;
  failure.message = "Error Occurred";
  failure.informative_text = "Orvane couldn't install the backend component automatically. Please visit " +
                             desktop_.defaults().string_for_key(download_page_key) +
                             " to download and install the latest version of Orvane.";
  failure.buttons = {"Quit"};
  desktop_.panels().run_alert(failure);
}

// The output is filled in for all outcomes. The error text is emptied on success, fixed when the
// password prompt was dismissed, and taken from the result when the script failed.
bool AppController::runProcessAsAdministrator(const std::string& script_path, std::string& output,
                                              std::string& errorDescription) {
  privileged_result result = desktop_.privileged().run_as_administrator(script_path);
  output = result.output;
  switch (result.result) {
    case privileged_result::outcome::succeeded:
      errorDescription.clear();
      return true;
    case privileged_result::outcome::dismissed:
      errorDescription = password_required;
      return false;
    case privileged_result::outcome::failed:
      errorDescription = result.error;
      return false;
  }
  return false;
}

void AppController::load_startup_page() {
  desktop_.log("ready to open the startup file " + locations_.startup_page);
  // The extras folder is handed over along with the page here; reload_startup_page loads the same
  // address without it.
  mainWebView_->view().load_file_url(file_url_for_path(locations_.startup_page), locations_.extras_folder);
}

void AppController::reload_startup_page() {
  // A load still under way is stopped first, so that it does not compete with the new one.
  mainWebView_->view().stop_loading();
  mainWebView_->view().load_url(file_url_for_path(locations_.startup_page));
}

void AppController::launch_script(const std::string& path) {
  if (!desktop_.processes().launch(path, {})) desktop_.log("Could not start " + path);
}

// Unlike the installation at launch, this runs with a page already showing, so success ends in a
// reload of the startup page. On failure the application terminates after the alert.
void AppController::reinstall() {
  desktop_.log("Should initiate the auto-installation script.");
  if (!run_installer()) {
    show_installation_failure();
    desktop_.app().terminate();
    return;
  }
  alert done;
  done.kind = alert::style::informational;
  done.message = "Installation Completed";
  done.informative_text = "The Backend Component has been installed. You are all set now!";
  done.buttons = {"Done"};
  desktop_.panels().run_alert(done);
  reload_startup_page();
}

// Without a web view there is nothing to save and the shutdown goes on at once. Otherwise the
// page's save call and a timer race, and whichever finishes first leads to proceed_with_shutdown,
// so a page that hangs cannot hold up the exit for ever.
void AppController::application_will_terminate() {
  if (!mainWebView_) {
    proceed_with_shutdown();
    return;
  }
  // Scheduled before the script is evaluated, so that an immediate answer already finds the timer
  // to cancel.
  save_call_timer_ = desktop_.timers().schedule(save_call_patience_ms, [this] {
    // A timer that has fired is marked as gone, which keeps proceed_with_shutdown from cancelling
    // it.
    save_call_timer_ = 0;
    desktop_.log("The web UI did not finish saving in time.");
    proceed_with_shutdown();
  });
  mainWebView_->view().evaluate_javascript(std::string(web_ui::save_changes_call),
                                           [this](const javascript_result&) { proceed_with_shutdown(); });
}

void AppController::proceed_with_shutdown() {
  // The save call may still answer after the timer has fired; this guard keeps the stop script
  // from being launched twice.
  if (shutting_down_) return;
  shutting_down_ = true;
  if (save_call_timer_) desktop_.timers().cancel(save_call_timer_);
  save_call_timer_ = 0;
  desktop_.log("JS Execution completed. Proceeding with the backend shutdown.");
  launch_script(locations_.stop_script);
  desktop_.app().end();
}

// Brings the main window back only when no window is visible. Before load_main_interface has run
// there is no window to show.
bool AppController::application_should_handle_reopen(bool has_visible_windows) {
  if (!has_visible_windows && mainWindow_) mainWindow_->make_key_and_order_front();
  return true;
}

void AppController::application_will_finish_launching() {
  desktop_.log("Registering for the special URL scheme.");
  desktop_.app().register_url_handler([this](const std::string& url) { handleGetURLEvent(url); });
}

// Bridge to the web UI.

void AppController::evaluate(const std::string& script) {
  // Scripts sent before the web view exists are dropped, not queued.
  if (mainWebView_) mainWebView_->view().evaluate_javascript(script, nullptr);
}

void AppController::makeJavascriptRequest(const std::string& script) {
  desktop_.log("Making Javascript Request: " + script);
  evaluate(script);
}

void AppController::loadPageWithURL(const std::string& url) {
  if (mainWebView_) mainWebView_->view().load_url(url);
}

// The tag is looked up in the menu command table, which gives the action, a script for the
// evaluate action and an optional line to log first. A tag that leads to the unknown action is
// only logged.
void AppController::clickMenuItem(int tag) {
  menu_command command = menu_command_for_tag(tag);
  if (!command.log_first.empty()) desktop_.log(std::string(command.log_first));
  switch (command.action) {
    case menu_action::evaluate: evaluate(std::string(command.script)); break;
    case menu_action::open_help: open_setting_address(help_site_key); break;
    case menu_action::open_getting_started: open_setting_address(getting_started_key); break;
    case menu_action::open_whats_new: open_setting_address(whats_new_key); break;
    case menu_action::load_start_page: loadPageWithURL(web_ui_address("localhost", web_ui::start_page)); break;
    case menu_action::open_database_panel: loadDBFiles(); break;
    case menu_action::new_database_panel: saveDBFiles(); break;
    case menu_action::open_helper: open_helper(); break;
    case menu_action::open_logs_folder:
      desktop_.workspace().open_file_with_application_name(locations_.logs_folder, "Finder");
      break;
    case menu_action::reinstall: reinstall(); break;
    case menu_action::export_pdf: exportPDF(); break;
    case menu_action::export_pdf_image: exportPDFF(); break;
    case menu_action::unknown: desktop_.log(tagged("ClickMenuItem", "Error!")); break;
  }
}

void AppController::open_setting_address(const char* key) {
  std::string address = desktop_.defaults().string_for_key(key);
  if (address.empty())
    desktop_.log(tagged("No address set", key));
  else
    desktop_.workspace().open_url(address);
}

command_links AppController::links() const {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of command_links; a swapped pair would make one link carry out another's command.
  return {mPathTool_->createDBLink(), mPathTool_->openDBLink(), mPathTool_->requestUserFileLink(),
          mPathTool_->upToFTPLink(), mPathTool_->updateBadgeNumberLink()};
}

// Sorts the address into a plain load or a command. Loads are allowed without a look at the source
// page; a command that needs the organizer's page is refused when the link came from elsewhere.
// Commands always cancel the navigation, since their addresses are instructions and not pages to
// show.
navigation_policy AppController::decide_policy(web_view& view, const navigation_action& action) {
  navigation_decision decision = decide_navigation(action.url, links());
  if (decision.command == navigation_command::load) return navigation_policy::allow;
  if (needs_organizer_page(decision.command) && !is_organizer_page(action.source_url, locations_.bundle)) {
    desktop_.log(tagged("Command URL refused from a page that is not the organizer's", action.source_url));
    return navigation_policy::cancel;
  }
  carry_out(decision);
  return navigation_policy::cancel;
}

void AppController::carry_out(const navigation_decision& decision) {
  using enum navigation_command;
  switch (decision.command) {
    case system_handler: desktop_.workspace().open_url(decision.target); break;
    case download_data:
    // The enumerators download and update_badge, brought in by using enum, hide the member
    // functions of the same names, hence the explicit this.
    case download: this->download(decision.target); break;
    case save_zip:
      desktop_.log("Save Zip Files");
      this->download(decision.target);
      break;
    case open_local: desktop_.workspace().open_file(decision.target); break;
    case open_local_with:
      desktop_.workspace().open_file_with_application_identifier(decision.target, decision.application);
      break;
    case quick_look:
      // The address is kept in a member, so it outlasts the decision it came from.
      urlToPreview_ = decision.target;
      desktop_.log("Triggering Quicklook on range " + urlToPreview_);
      companions_->toggle_quick_look(urlToPreview_);
      break;
    case open_in_browser: desktop_.workspace().open_url(decision.target); break;
    case create_database: saveDBFiles(); break;
    case open_database: loadDBFiles(); break;
    case request_file:
      desktop_.log("requestUserFile received");
      requestUserFile();
      break;
    case update_badge: this->update_badge(decision.target); break;
    case upload: companions_->upload_to_ftp(decision.target); break;
    // decide_policy returns before carry_out for a load; the case only completes the switch.
    case load: break;
  }
}

void AppController::download(const std::string& url) { companions_->download(url); }

void AppController::update_badge(const std::string& label) {
  desktop_.log("Attempting to update the badge number of application");
  desktop_.log(tagged("badge number should be", label));
  // The label "star" is shown as a filled circle, while others pass unchanged: "3" stays "3".
  desktop_.app().set_badge_label(label == "star" ? "\u25CF" : label);
}

void AppController::load_loader_page() { loadPageWithURL(web_ui_address("127.0.0.1", web_ui::loader_page)); }

void AppController::loadDBFiles() {
  open_panel_options options;
  options.allowed_extensions = {"ovdb"};
  // A database is a folder, as saveDBFiles creates it, so the panel has to accept folders.
  options.choose_directories = true;
  options.starting_folder = locations_.home;
  desktop_.panels().begin_open_panel(mainWindow_.get(), options, [this](const std::optional<std::string>& path) {
    if (!path) return;
    // The path is written before the loader page is requested, so the choice is already on disk
    // when that page loads. A cancelled panel leaves both the file and the page alone.
    write_settings_file(locations_.settings_file("DB_to_load"), *path);
    load_loader_page();
  });
}

// Asks for a name, creates the database folder, records its path under DB_to_create and moves on
// to the loader page. A name already taken ends in an alert, with nothing created or recorded.
void AppController::saveDBFiles() {
  save_panel_options options;
  options.required_extension = "ovdb";
  options.starting_folder = locations_.home;
  options.name = "Untitled.ovdb";
  desktop_.panels().begin_save_panel(mainWindow_.get(), options, [this](const std::optional<std::string>& path) {
    if (!path) return;
    // The backend would take a database already there for the new one and
    // write into it.
    if (file_exists(*path)) return refuse_existing_database(*path);
    make_folder(*path);
    write_settings_file(locations_.settings_file("DB_to_create"), *path);
    load_loader_page();
  });
}

void AppController::refuse_existing_database(const std::string& path) {
  desktop_.log(tagged("New database refused, the name is taken", path));
  alert refused;
  refused.message = "The database could not be created";
  refused.informative_text = "\u201C" + path + "\u201D already exists. Choose another name for the new database.";
  refused.buttons = {"OK"};
  desktop_.panels().run_alert(refused);
}

// The helper's program is installed as orvane-helper, which the folder's
// own name does not lead to on this desktop.
void AppController::open_helper() {
  std::string program = locations_.helper_application + "/Contents/MacOS/orvane-helper";
  // Falls back to the application folder when the program is not inside it. The reference names
  // one of two strings that both live until the call is over.
  const std::string& target = file_exists(program) ? program : locations_.helper_application;
  if (!desktop_.workspace().open_application(target)) desktop_.log(tagged("Orvane Helper could not be opened", target));
}

void AppController::requestUserFile() {
  open_panel_options options;
  desktop_.panels().begin_open_panel(mainWindow_.get(), options, [this](const std::optional<std::string>& path) {
    if (!path) return;
    // The file name is appended directly, so this folder's path must end with a slash.
    std::string folder = mPathTool_->draggedFilePath();
    make_folder(folder);
    write_settings_file(folder + "userRequestFile.txt", *path);
    // The page is told last, once the chosen path is in userRequestFile.txt.
    evaluate(std::string(web_ui::user_file_requested_call));
  });
}

// Takes messages from the organizer's own pages only, and of those only the ones with text under
// "message". The window title handler uses the text as the title; the frontend handler knows two
// commands, printing and calendar access, and ignores other text.
void AppController::did_receive_script_message(web_view& view, const script_message& message) {
  if (!is_organizer_page(message.page_url, locations_.bundle)) {
    desktop_.log(tagged("Script message ignored from a page that is not the organizer's", message.page_url));
    return;
  }
  const std::string* text = message.body.member_text("message");
  if (!text) return;
  if (message.name == web_ui::window_title_handler) {
    if (mainWindow_) mainWindow_->set_title(*text);
  } else if (message.name == web_ui::frontend_handler) {
    if (*text == web_ui::start_printing) start_printing(view);
    else if (*text == web_ui::request_calendar_access) request_calendar_access();
  }
}

void AppController::start_printing(web_view& view) { companions_->print(view); }

void AppController::request_calendar_access() {
  desktop_.log("Requesting full access to calendar.");
  // Both outcomes are only logged; nothing is reported back to the page.
  desktop_.calendar().request_full_access([this] { desktop_.log("full access requested"); },
                                          [this] { desktop_.log("Reminder access obtained."); });
}

void AppController::handleGetURLEvent(const std::string& url) {
  desktop_.log("Special URL scheme call received: " + url);
  // The script is held back for 500 milliseconds, and the URL is copied because the routine runs
  // after this call has returned. If there is still no web view by then, evaluate drops it.
  desktop_.timers().schedule(500, [this, url] {
    evaluate(javascript_call(web_ui::handle_url_function, {url}));
  });
}

void AppController::application_open_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    write_settings_file(locations_.settings_file("DB_to_load"), path);
    desktop_.log("Path has been written to file");
  }
  // The result is ignored, so a CurrentDB file that does not exist is no problem.
  unlink(locations_.settings_file("CurrentDB").c_str());
  // Files opened before the web view exists are only recorded; awakeFromNib loads the startup page
  // later.
  if (mainWebView_) reload_startup_page();
}

void AppController::application_will_become_active() {
  desktop_.log("Application is returning to active state");
  desktop_.app().set_badge_label("");
  // The page may have been in the background over midnight, so it gets the day change call on each
  // activation.
  evaluate(std::string(web_ui::day_change_call));
}

void AppController::did_finish_navigation(web_view& view) {
  desktop_.log("didFinishNavigation with title: " + view.title());
  // The web UI can also set the title through its title handler; whichever comes later stands.
  if (mainWindow_) mainWindow_->set_title(view.title());
}

void AppController::did_close(web_view& view) { desktop_.log("webView ----- [" + view.url() + "]"); }

}  // namespace orvane

namespace orvane {

// Pop-ups and JavaScript panels of the main web view.

void AppController::create_web_view(web_view&, const navigation_action& action, const window_features& features) {
  desktop_.log("Create NEW window request is " + action.url);
  // The export actions print the pop-up opened last ("printScreen();"
  // opens the print view in one).
  secondWindow_ = &popups_.open(action, features);
}

namespace {

// The page's text goes into the informative part, and the order of the buttons decides the index
// that run_alert returns.
alert page_panel(const std::string& text, std::vector<std::string> buttons) {
  alert panel;
  panel.kind = alert::style::informational;
  panel.informative_text = text;
  panel.buttons = std::move(buttons);
  return panel;
}

}  // namespace

void AppController::run_alert_panel(web_view&, const std::string& text, std::function<void()> done) {
  desktop_.panels().run_alert(page_panel(text, {"OK"}));
  // The page's script waits for this answer, so it has to be given once the panel is closed.
  done();
}

void AppController::run_confirm_panel(web_view&, const std::string& text, std::function<void(bool)> done) {
  // OK is button 0, so true means OK and Cancel gives false.
  done(desktop_.panels().run_alert(page_panel(text, {"OK", "Cancel"})) == 0);
}

// Cancel answers null, which the page tells apart from the empty text.
void AppController::run_prompt_panel(web_view&, const std::string& text, const std::string& default_text,
                                     std::function<void(const std::string*)> done) {
  // The field starts with the default text and writes the edited text back into this variable. The
  // page's routine gets a pointer to it, which is good only during the call.
  std::string answer = default_text;
  if (desktop_.panels().run_alert_with_text_field(page_panel(text, {"OK", "Cancel"}), 200, 24, answer) == 0) {
    desktop_.log("Panel has been confirmed with text " + answer);
    done(&answer);
  } else {
    desktop_.log("Panel has been dismissed.");
    done(nullptr);
  }
}

// Shared start of both exports: the page is told to open its print view, then the user picks a
// file, and the given routine writes the pop-up to it. The routine is copied into the callback, as
// the panel may answer after this method has returned.
void AppController::export_pdf_with(const std::function<void(QXSubWindow&, const std::string&)>& write) {
  evaluate(std::string(web_ui::print_screen_call));
  save_panel_options options;
  options.required_extension = "pdf";
  options.starting_folder = locations_.home;
  options.name = "Untitled";
  desktop_.panels().begin_save_panel(nullptr, options, [this, write](const std::optional<std::string>& path) {
    // The pop-up is looked up only now, because it may have been opened, replaced or closed while
    // the panel was up. Without a path or an open pop-up with a web view, nothing is written.
    if (!path || !secondWindow_ || secondWindow_->panelClosed() || !secondWindow_->getWebView()) return;
    write(*secondWindow_, *path);
  });
}

// Goes through the printing system, with a job built from the shared print settings.
void AppController::exportPDF() {
  export_pdf_with([this](QXSubWindow& popup, const std::string& path) {
    desktop_.log("Exported PDF --- " + path);
    desktop_.printing().print_to_pdf(popup.getWebView()->view(), pdf_export_job(desktop_.printing().shared_settings()),
                                     path, nullptr);
  });
}

// Writes the view straight to a PDF image, without a print job or the shared print settings that
// exportPDF uses.
void AppController::exportPDFF() {
  export_pdf_with([this](QXSubWindow& popup, const std::string& path) {
    desktop_.printing().write_pdf_image(popup.getWebView()->view(), path, nullptr);
  });
}

}  // namespace orvane
