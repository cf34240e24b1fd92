/*
 * Connects a GtkApplication to the portable platform interfaces: GLib signals arrive in static
 * callbacks whose data pointer is the platform, and leave as calls on the delegate, the URL
 * handler or a stored routine. run() stores the launch routine and enters the main loop; startup
 * then holds the application, lets the delegate prepare, runs that routine and reports the launch
 * as finished. Timers and posted routines are heap objects handed to GLib sources. Quitting goes
 * through terminate(), which acts once and leaves a delegate to call end(), the step that makes
 * run() return.
 */
#include "apps/platform/gtk/gtk_platform.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "apps/platform/ascii.h"
#include "apps/platform/gtk/gtk_web_view.h"
#include "apps/platform/gtk/gtk_window.h"

namespace orvane {

namespace {

// Without a session bus the application cannot find a running instance of
// itself; it then runs on its own instead of failing to start.
GApplicationFlags application_flags() {
  int flags = G_APPLICATION_HANDLES_OPEN;
  const char* runtime = g_get_user_runtime_dir();
  bool bus = g_getenv("DBUS_SESSION_BUS_ADDRESS") ||
             (runtime && std::filesystem::exists(std::string(runtime) + "/bus"));
  if (!bus) flags |= G_APPLICATION_NON_UNIQUE;
  return GApplicationFlags(flags);
}

struct timer_call {
  timer_id id;
  std::function<void()> routine;
  // Lets the callback take its own entry out of the platform's timers, so the map lists pending
  // timers only.
  std::map<timer_id, guint>* table;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(data));
  (*routine)();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string bundle_of_running_program() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  // Three steps up drop the program, MacOS and Contents: /opt/App/Contents/MacOS/app gives
  // /opt/App.
  return program.parent_path().parent_path().parent_path().string();
}

// options_ is declared before defaults_, so it already holds the moved options when defaults_
// reads the application name from it; the order in the class must stay so.
gtk_platform::gtk_platform(gtk_platform_options options)
    : options_(std::move(options)), defaults_(options_.application_name) {
  application_ = gtk_application_new(options_.application_id.c_str(), application_flags());
  g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(application_, "open", G_CALLBACK(on_open), this);
}

gtk_platform::~gtk_platform() {
  // Removing a source also frees its timer_call through the destroy notify, which leaves timers_
  // alone, so the map can be walked meanwhile.
  for (const auto& [id, source] : timers_) g_source_remove(source);
  for (GtkWindow* w : windows_) g_object_unref(w);
  g_object_unref(application_);
}

int gtk_platform::run(int argc, char** argv, std::function<void()> launched) {
  launched_ = std::move(launched);
  // GLib delivers these from the main loop and not inside the signal handler, so terminate() may
  // do ordinary work such as calling the delegate.
  g_unix_signal_add(SIGTERM, on_stop_signal, this);
  g_unix_signal_add(SIGINT, on_stop_signal, this);
  return g_application_run(G_APPLICATION(application_), argc, argv);
}

void gtk_platform::log(std::string_view line) {
  std::fprintf(stderr, "%s: %.*s\n", options_.application_name.c_str(), int(line.size()), line.data());
  std::fflush(stderr);
}

std::unique_ptr<window> gtk_platform::create_window(const window_options& options) {
  auto made = std::make_unique<gtk_window>(application_, options, [this] { window_activity_changed(); });
  // The extra reference keeps the GtkWindow pointer valid for the activity and visibility checks
  // even after the caller drops its window; the destructor gives it back.
  windows_.push_back(GTK_WINDOW(g_object_ref(made->native())));
  return made;
}

std::unique_ptr<web_view> gtk_platform::create_web_view(const web_view_configuration& configuration, const rect& frame) {
  return std::make_unique<gtk_web_view>(configuration, frame, defaults_.bool_for_key("WebKitWebAudioEnabled"));
}

void gtk_platform::on_startup(GApplication*, gpointer data) {
  auto* self = static_cast<gtk_platform*>(data);
  // The application lives until end(), whatever windows it shows or hides.
  g_application_hold(G_APPLICATION(self->application_));
  // The action takes the item's tag as a 32-bit integer, so one action serves the whole menu bar:
  // app.menu(7) arrives in on_menu() with 7.
  GSimpleAction* action = g_simple_action_new("menu", G_VARIANT_TYPE_INT32);
  g_signal_connect(action, "activate", G_CALLBACK(on_menu), self);
  g_action_map_add_action(G_ACTION_MAP(self->application_), G_ACTION(action));
  g_object_unref(action);
  if (self->delegate_) self->delegate_->application_will_finish_launching();
  if (self->launched_) self->launched_();
  // Set before the delegate is told, since window_activity_changed() stays silent until then. The
  // calls above may have started termination; the finished launch is then not reported.
  self->launched_done_ = true;
  if (self->delegate_ && !self->terminating_) self->delegate_->application_did_finish_launching();
}

// Started again while it runs: the desktop's way of clicking the icon.
void gtk_platform::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<gtk_platform*>(data);
  if (self->delegate_ && !self->terminating_) self->delegate_->application_should_handle_reopen(self->any_window_visible());
}

void gtk_platform::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* self = static_cast<gtk_platform*>(data);
  std::vector<std::string> documents;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    std::string text = uri ? uri : "";
    g_free(uri);
    // The test ignores the URL's case but not the scheme's, so url_scheme has to be in lower case:
    // with app, APP:Open counts as a URL.
    if (ascii_lowercase(text).starts_with(self->options_.url_scheme + ":")) {
      if (self->url_handler_)
        self->url_handler_(text);
      else
        self->early_urls_.push_back(text);
    } else if (gchar* path = g_file_get_path(files[i])) {
      documents.push_back(path);
      g_free(path);
    }
  }
  if (!documents.empty() && self->delegate_) self->delegate_->application_open_files(documents);
}

void gtk_platform::on_menu(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<gtk_platform*>(data);
  int tag = g_variant_get_int32(parameter);
  if (tag == quit_menu_tag)
    self->terminate();
  else if (self->delegate_)
    self->delegate_->menu_item_clicked(tag);
}

gboolean gtk_platform::on_stop_signal(gpointer data) {
  static_cast<gtk_platform*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

void gtk_platform::set_menus(const std::vector<menu>& menus) {
  // GTK accepts a menu bar only once the application is registered, so the first call belongs in
  // application_will_finish_launching() or later.
  menus_ = menus;
  install_menus();
}

// Each run of items between separators becomes a section of its menu.
void gtk_platform::install_menus() {
  GMenu* bar = g_menu_new();
  for (const menu& m : menus_) {
    GMenu* items = g_menu_new();
    GMenu* section = g_menu_new();
    for (const menu_item& item : m.items) {
      // An empty title is the separator: A, B, empty, C gives one section with A and B and another
      // with C. The menu appended to keeps its own reference, so ours is dropped each time.
      if (item.title.empty()) {
        g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      std::string action = "app.menu(" + std::to_string(item.tag) + ")";
      g_menu_append(section, item.title.c_str(), action.c_str());
      if (!item.accelerator.empty()) {
        const gchar* accelerators[] = {item.accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(application_, action.c_str(), accelerators);
      }
    }
    g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, m.title.c_str(), G_MENU_MODEL(items));
    g_object_unref(items);
  }
  gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// The flag lets only the first request through and also silences later launch, reopen and
// activation calls. Without a delegate nothing else would call end(), so it is called here.
void gtk_platform::terminate() {
  if (terminating_) return;
  terminating_ = true;
  if (delegate_)
    delegate_->application_will_terminate();
  else
    end();
}

void gtk_platform::end() {
  g_application_release(G_APPLICATION(application_));
  g_application_quit(G_APPLICATION(application_));
}

namespace {

// The count a badge label shows on a launcher; none for an empty label or
// one that is not a number.
std::optional<int64_t> badge_count(const std::string& label) {
  // Eighteen digits fit in an int64_t, whose largest value has nineteen, so stoll cannot overflow.
  // The digit test also turns away text stoll would accept: 12 gives 12, while 3+ or -1 gives
  // none.
  if (label.empty() || label.size() > 18 || !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(label);
}

}  // namespace

// Linux docks and launchers (Unity, GNOME's dash-to-dock, KDE's task
// manager) show a count for the application whose desktop entry the
// launcher-entry signal names; the label is logged as well so that what
// the front end asked for can be seen without one.
void gtk_platform::set_badge_label(const std::string& label) {
  if (label == badge_) return;
  badge_ = label;
  log("Badge label: " + label);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (!bus) return;
  std::optional<int64_t> count = badge_count(label);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string entry = "application://" + options_.application_id + ".desktop";
  // Object path elements allow only letters, digits and underscores; the hash in decimal fits
  // where the entry with its colon and dots would not.
  std::string object = "/com/canonical/unity/launcherentry/" + std::to_string(std::hash<std::string>{}(entry));
  g_dbus_connection_emit_signal(bus, nullptr, object.c_str(),
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
}

void gtk_platform::register_url_handler(std::function<void(const std::string&)> handler) {
  url_handler_ = std::move(handler);
  // URLs that came before the handler are replayed in the order they arrived; taking them out of
  // the member first means a later registration does not replay them.
  std::vector<std::string> waiting = std::move(early_urls_);
  for (const std::string& url : waiting) url_handler_(url);
}

std::string gtk_platform::home_folder() const { return g_get_home_dir(); }

timer_id gtk_platform::schedule(uint32_t delay_ms, std::function<void()> routine) {
  // Ids come from a counter of our own, starting at 1, and map to the GLib source behind them. The
  // destroy notify frees the call whether the timer fires or is cancelled.
  timer_id id = next_timer_++;
  auto* call = new timer_call{id, std::move(routine), &timers_};
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, on_timer, call,
                                   [](gpointer data) { delete static_cast<timer_call*>(data); });
  return id;
}

gboolean gtk_platform::on_timer(gpointer data) {
  auto* call = static_cast<timer_call*>(data);
  // The entry goes before the routine runs: cancel() on the timer's own id then finds nothing, and
  // the source is removed once, by the return value.
  call->table->erase(call->id);
  std::function<void()> routine = std::move(call->routine);
  routine();
  return G_SOURCE_REMOVE;
}

void gtk_platform::cancel(timer_id id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  g_source_remove(found->second);
  timers_.erase(found);
}

void gtk_platform::post(std::function<void()> routine) {
  g_idle_add(run_posted, new std::function<void()>(std::move(routine)));
}

// No calendar service of the Linux desktops grants access this way.
bool gtk_platform::request_full_access(std::function<void()>, std::function<void()>) { return false; }

// The application is active while one of its windows is; it becomes
// active when the first of them does.
void gtk_platform::window_activity_changed() {
  bool any_active = false;
  for (GtkWindow* w : windows_) any_active = any_active || gtk_window_is_active(w);
  // Only the change from inactive to active is reported. active_ is updated even when the call is
  // held back, so an activation during launch is not reported afterwards.
  bool became_active = any_active && !active_;
  active_ = any_active;
  if (became_active && delegate_ && launched_done_ && !terminating_) delegate_->application_will_become_active();
}

bool gtk_platform::any_window_visible() const {
  for (GtkWindow* w : windows_)
    if (gtk_widget_get_visible(GTK_WIDGET(w))) return true;
  return false;
}

}  // namespace orvane
