// The desktop of a Linux session: GTK 3 windows and dialogs, WebKitGTK web
// views, GIO for opening things, polkit's pkexec for administrator rights.
// One instance per process; run() owns the main loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/platform/gtk/gtk_network.h"
#include "apps/platform/gtk/gtk_panels.h"
#include "apps/platform/gtk/gtk_preview.h"
#include "apps/platform/gtk/gtk_printing.h"
#include "apps/platform/gtk/gtk_user_defaults.h"
#include "apps/platform/gtk/gtk_workspace.h"
#include "apps/platform/pkexec_runner.h"
#include "apps/platform/platform.h"
#include "apps/platform/posix_processes.h"

namespace orvane {

// The bundle folder of the running program, which lies at
// FOLDER/Contents/MacOS/PROGRAM as on the Mac; "." when it cannot be told.
std::string bundle_of_running_program();

struct gtk_platform_options {
  std::string application_id;   // "org.example.App"
  std::string application_name; // folder of its user defaults
  std::string url_scheme;       // URLs of this scheme go to the URL handler, other arguments are documents
  std::string bundle_path;
};

class gtk_platform : public platform, private application, private timers, private calendar {
 public:
  explicit gtk_platform(gtk_platform_options options);
  ~gtk_platform() override;
  gtk_platform(const gtk_platform&) = delete;
  gtk_platform& operator=(const gtk_platform&) = delete;

  // Runs the main loop until end(); the routine runs once at launch, after
  // will-finish-launching and before the documents and URLs of the command
  // line are handed over. The arguments are GTK's and the documents' only.
  int run(int argc, char** argv, std::function<void()> launched);

  application& app() override { return *this; }
  std::unique_ptr<window> create_window(const window_options& options) override;
  std::unique_ptr<web_view> create_web_view(const web_view_configuration& configuration, const rect& frame) override;
  class panels& panels() override { return panels_; }
  class processes& processes() override { return processes_; }
  privileged_runner& privileged() override { return privileged_; }
  class workspace& workspace() override { return workspace_; }
  user_defaults& defaults() override { return defaults_; }
  class timers& timers() override { return *this; }
  class calendar& calendar() override { return *this; }
  class printing& printing() override { return printing_; }
  preview_panel& preview() override { return preview_; }
  class network& network() override { return network_; }
  background_work& background() override { return background_; }
  void log(std::string_view line) override;

 private:
  // application
  void set_delegate(application_delegate* delegate) override { delegate_ = delegate; }
  void set_menus(const std::vector<menu>& menus) override;
  void terminate() override;
  void end() override;
  void set_badge_label(const std::string& label) override;
  void register_url_handler(std::function<void(const std::string&)> handler) override;
  std::string bundle_path() const override { return options_.bundle_path; }
  std::string home_folder() const override;
  // timers
  timer_id schedule(uint32_t delay_ms, std::function<void()> routine) override;
  void cancel(timer_id id) override;
  void post(std::function<void()> routine) override;
  // calendar
  bool request_full_access(std::function<void()> events_done, std::function<void()> reminders_done) override;

  static void on_startup(GApplication*, gpointer);
  static void on_activate(GApplication*, gpointer);
  static void on_open(GApplication*, GFile**, gint, const gchar*, gpointer);
  static void on_menu(GSimpleAction*, GVariant*, gpointer);
  static gboolean on_stop_signal(gpointer);
  static gboolean on_timer(gpointer);
  void install_menus();
  void window_activity_changed();
  bool any_window_visible() const;

  gtk_platform_options options_;
  GtkApplication* application_ = nullptr;
  application_delegate* delegate_ = nullptr;
  std::function<void()> launched_;
  std::function<void(const std::string&)> url_handler_;
  std::vector<std::string> early_urls_;  // arrived before the handler was registered
  std::vector<menu> menus_;
  std::vector<GtkWindow*> windows_;
  posix_processes processes_;
  pkexec_runner privileged_{processes_};
  gtk_workspace workspace_{processes_};
  gtk_panels panels_;
  gtk_user_defaults defaults_;
  gtk_printing printing_;
  gtk_preview preview_;
  gtk_network network_;
  gtk_background_work background_;
  std::map<timer_id, guint> timers_;
  timer_id next_timer_ = 1;
  std::string badge_;
  bool launched_done_ = false;
  bool terminating_ = false;
  bool active_ = false;
};

}  // namespace orvane
