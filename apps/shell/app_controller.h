// AppController: the desktop shell's application delegate and the owner of
// its main window. It checks and installs the backend component, shows the
// start-up page, launches the start script, bridges the web UI's script
// messages, command URLs and menu commands to native actions, and on quit
// lets the web UI save before it launches the stop script.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/platform/platform.h"
#include "apps/shell/bridge_companions.h"
#include "apps/shell/navigation_rules.h"
#include "apps/shell/orvena_web_view.h"
#include "apps/shell/qx_path_tools.h"
#include "apps/shell/qx_sub_window.h"
#include "apps/shell/shell_locations.h"

namespace orvane {

// User-default keys of the product's addresses.
constexpr const char* download_page_key = "DownloadPageURL";
constexpr const char* help_site_key = "HelpSiteURL";
constexpr const char* getting_started_key = "GettingStartedURL";
constexpr const char* whats_new_key = "WhatsNewURL";
// The FTP upload's folder ("ftp://host/folder/") and user name; the
// password is kept in a file of its own (shell_locations).
constexpr const char* ftp_upload_url_key = "FTPUploadURL";
constexpr const char* ftp_user_name_key = "FTPUserName";

// How long quitting waits for the web UI's save call before it stops the
// backend anyway: a page that never answers must not keep the shell alive.
constexpr uint32_t save_call_patience_ms = 10000;

class AppController : public application_delegate,
                      public web_view_delegate,
                      public script_message_handler,
                      public window_delegate {
 public:
  // Without companions of its own choosing the shell makes its own.
  AppController(platform& desktop, shell_locations locations, bridge_companions* companions = nullptr);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Start-up: the main window and its web view, the backend check, the
  // installation prompt, the start-up page and the start script.
  void awakeFromNib();
  // Runs the script with administrator rights; on failure the error text.
  bool runProcessAsAdministrator(const std::string& script_path, std::string& output, std::string& errorDescription);

  void clickMenuItem(int tag);
  void loadPageWithURL(const std::string& url);
  void makeJavascriptRequest(const std::string& script);
  void loadDBFiles();
  void saveDBFiles();
  void open_helper();
  void refuse_existing_database(const std::string& path);
  void requestUserFile();
  void handleGetURLEvent(const std::string& url);
  bool validateMenuItem(int tag) const { return true; }
  // PDF export of the print-view pop-up that "printScreen();" opens: its
  // page printed to a file, or a PDF image of what it shows.
  void exportPDF();
  void exportPDFF();

  // application_delegate
  void application_will_finish_launching() override;
  void application_will_become_active() override;
  bool application_should_handle_reopen(bool has_visible_windows) override;
  void application_open_files(const std::vector<std::string>& paths) override;
  void menu_item_clicked(int tag) override { clickMenuItem(tag); }
  void application_will_terminate() override;

  // web_view_delegate
  navigation_policy decide_policy(web_view& view, const navigation_action& action) override;
  void did_finish_navigation(web_view& view) override;
  void did_close(web_view& view) override;
  void create_web_view(web_view& view, const navigation_action& action, const window_features& features) override;
  void run_alert_panel(web_view& view, const std::string& text, std::function<void()> done) override;
  void run_confirm_panel(web_view& view, const std::string& text, std::function<void(bool)> done) override;
  void run_prompt_panel(web_view& view, const std::string& text, const std::string& default_text,
                        std::function<void(const std::string* answer)> done) override;

  // script_message_handler
  void did_receive_script_message(web_view& view, const script_message& message) override;

  // window_delegate: the main window may close; the application keeps running.
  bool window_should_close(window& w) override { return true; }

  window* mainWindow() const { return mainWindow_.get(); }
  OrvenaWebView* mainWebView() const { return mainWebView_.get(); }
  QXPathTools& pathTool() { return *mPathTool_; }
  const std::string& urlToPreview() const { return urlToPreview_; }
  const shell_locations& locations() const { return locations_; }
  QXSubWindow* secondWindow() const { return secondWindow_; }
  bridge_companions& companions() { return *companions_; }

 private:
  void load_main_interface();
  void make_main_web_view();
  bool backend_check_passes();
  bool install_from_prompt();
  bool run_installer();
  void show_installation_failure();
  void load_startup_page();
  void reload_startup_page();
  void launch_script(const std::string& path);
  void reinstall();
  void proceed_with_shutdown();

  void evaluate(const std::string& script);
  void carry_out(const navigation_decision& decision);
  void download(const std::string& url);
  void update_badge(const std::string& label);
  void open_setting_address(const char* key);
  void request_calendar_access();
  void start_printing(web_view& view);
  void load_loader_page();
  command_links links() const;
  void export_pdf_with(const std::function<void(QXSubWindow& popup, const std::string& path)>& write);

  platform& desktop_;
  shell_locations locations_;
  std::unique_ptr<bridge_companions> own_companions_;
  bridge_companions* companions_;
  sub_windows popups_;
  QXSubWindow* secondWindow_ = nullptr;
  std::unique_ptr<window> mainWindow_;
  std::unique_ptr<OrvenaWebView> mainWebView_;
  std::unique_ptr<QXPathTools> mPathTool_;
  std::string urlToPreview_;
  timer_id save_call_timer_ = 0;
  bool shutting_down_ = false;
};

}  // namespace orvane
