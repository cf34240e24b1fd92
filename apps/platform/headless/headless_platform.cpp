/*
 * Plays the desktop's services for a test, without showing a panel, starting a program or waiting
 * for a clock. Each service except the defaults holds a reference to the platform, where it
 * records what the application asked for and looks up the answers a test has scripted, falling
 * back to a fixed one. Alerts, launches and calendar requests are answered within the call, while
 * open and save panels wait for answer_panel. Timers wait in a queue until advance moves the clock
 * over them.
 */
#include "apps/platform/headless/headless_platform.h"

#include "apps/platform/headless/headless_windows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace orvane {

// The window only borrows the view, and sizes it to the content area at once.
void headless_window::set_content(web_view& view) {
  content = &view;
  view.set_frame(content_frame());
}

void headless_window::make_key_and_order_front() {
  visible_ = true;
  // Counts each request, so asking again for a window already visible still shows.
  ++fronted;
}

// The delegate may refuse, and then nothing changes. Otherwise it is told before visible_ drops,
// so it still finds the window open. Without a delegate the window simply closes.
void headless_window::click_close_button() {
  if (delegate_ && !delegate_->window_should_close(*this)) return;
  if (delegate_) delegate_->window_will_close(*this);
  visible_ = false;
}

namespace {

// Looks at the real file system. The test for a regular file matters because a directory usually
// has the execute permission too and would pass access() alone. stat follows symbolic links, so a
// link to a program counts.
bool executable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

struct headless_application : application {
  headless_platform& desktop;
  std::string bundle, home;
  application_delegate* delegate = nullptr;
  std::function<void(const std::string&)> url_handler;

  headless_application(headless_platform& p, std::string b, std::string h)
      : desktop(p), bundle(std::move(b)), home(std::move(h)) {}
  void set_delegate(application_delegate* d) override { delegate = d; }
  void set_menus(const std::vector<menu>& menus) override { desktop.menus = menus; }
  // Ending takes two steps when there is a delegate: it is told, and ended stays false until end()
  // is called, which leaves it time to finish its work. Without a delegate the application ends at
  // once.
  void terminate() override {
    // Counted before the early return, so requests made while already terminating are seen as
    // well.
    ++desktop.terminate_requests;
    // Keeps the delegate from being told twice, for instance when it calls terminate() again from
    // its own callback.
    if (desktop.terminating || desktop.ended) return;
    desktop.terminating = true;
    if (delegate)
      delegate->application_will_terminate();
    else
      end();
  }
  void end() override { desktop.ended = true; }
  void set_badge_label(const std::string& label) override { desktop.badge_label = label; }
  void register_url_handler(std::function<void(const std::string&)> handler) override {
    url_handler = std::move(handler);
  }
  std::string bundle_path() const override { return bundle; }
  std::string home_folder() const override { return home; }
};

struct headless_panels : panels {
  headless_platform& desktop;
  explicit headless_panels(headless_platform& p) : desktop(p) {}
  // Takes the scripted answers from the front, one an alert, and answers 0 once they run out. With
  // answers 1 and 2 scripted, three alerts return 1, 2 and 0. The alert is recorded together with
  // the answer it got.
  int run_alert(const alert& a) override {
    int answer = 0;
    if (!desktop.alert_answers.empty()) {
      answer = desktop.alert_answers.front();
      desktop.alert_answers.pop_front();
    }
    desktop.alerts.push_back({a, answer});
    return answer;
  }
  // Does not call done: the request waits in open_panels until the test answers it, so the caller
  // goes on first, as with a real sheet.
  void begin_open_panel(window* parent, const open_panel_options& options, panel_completion done) override {
    headless_platform::panel_request request;
    request.sheet_parent = parent;
    request.open = options;
    request.done = std::move(done);
    desktop.open_panels.push_back(std::move(request));
  }
  void begin_save_panel(window* parent, const save_panel_options& options, panel_completion done) override {
    headless_platform::panel_request request;
    request.save = true;
    request.sheet_parent = parent;
    request.save_options = options;
    request.done = std::move(done);
    desktop.open_panels.push_back(std::move(request));
  }
  int run_alert_with_text_field(const alert& a, double, double, std::string& text) override {
    // The namespace is spelled out because the plain name would find this method instead of the
    // free function.
    return orvane::run_alert_with_text_field(desktop, a, text);
  }
  std::unique_ptr<progress_sheet> begin_progress_sheet(window* parent, std::function<void()> cancelled) override {
    return orvane::begin_progress_sheet(desktop, parent, std::move(cancelled));
  }
};

struct headless_processes : processes {
  headless_platform& desktop;
  explicit headless_processes(headless_platform& p) : desktop(p) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, child_output output) override {
    auto scripted = desktop.launch_outcomes.find(path);
    // A scripted outcome wins over the file system, so a test can let a missing program start or
    // an existing one fail. Nothing is run in either case.
    bool started = scripted != desktop.launch_outcomes.end() ? scripted->second : executable_file(path);
    desktop.launches.push_back({path, arguments, output, started});
    return started;
  }
  // Unlike launch, does not consult launch_outcomes: a path that is no executable file gives
  // nothing, and any other gives a zero result with empty strings. The attempt is recorded either
  // way.
  std::optional<finished_process> run(const std::string& path, const std::vector<std::string>& arguments) override {
    desktop.launches.push_back({path, arguments, child_output::pipe_discarded, executable_file(path)});
    if (!executable_file(path)) return std::nullopt;
    return finished_process{0, "", ""};
  }
};

struct headless_privileged : privileged_runner {
  headless_platform& desktop;
  explicit headless_privileged(headless_platform& p) : desktop(p) {}
  // Succeeds unless a result is scripted, and never runs the script. Scripted results are used up
  // in order, one a call.
  privileged_result run_as_administrator(const std::string& script_path) override {
    desktop.privileged_scripts.push_back(script_path);
    privileged_result result{privileged_result::outcome::succeeded, "", ""};
    if (!desktop.installer_results.empty()) {
      result = desktop.installer_results.front();
      desktop.installer_results.pop_front();
    }
    return result;
  }
};

struct headless_workspace : workspace {
  headless_platform& desktop;
  explicit headless_workspace(headless_platform& p) : desktop(p) {}
  // Notes how the opening was asked for and returns true, so the URL and file methods always
  // succeed.
  bool record(std::string how, std::string target, std::string application = "") {
    desktop.openings.push_back({std::move(how), std::move(target), std::move(application)});
    return true;
  }
  bool open_url(const std::string& url) override { return record("url", url); }
  bool open_file(const std::string& path) override { return record("file", path); }
  bool open_file_with_application_identifier(const std::string& path, const std::string& identifier) override {
    return record("file-with-identifier", path, identifier);
  }
  bool open_file_with_application_name(const std::string& path, const std::string& name) override {
    return record("file-with-name", path, name);
  }
  // Opened unless launch_outcomes says otherwise.
  bool open_application(const std::string& path) override {
    // Recorded before the outcome is looked up, so a refused opening is in the list too.
    record("application", path);
    auto outcome = desktop.launch_outcomes.find(path);
    // A path without a scripted outcome opens even if no such file exists; launch would check the
    // file.
    return outcome == desktop.launch_outcomes.end() || outcome->second;
  }
  std::optional<std::string> application_path_for_identifier(const std::string& identifier) override {
    return std::nullopt;
  }
};

// Two layers held in memory: set values lie over registered defaults, and registering a default
// later never disturbs a value already set.
struct headless_defaults : user_defaults {
  std::map<std::string, std::string> registered, values;
  void register_defaults(const std::map<std::string, std::string>& defaults) override {
    for (const auto& [key, value] : defaults) registered[key] = value;
  }
  std::string string_for_key(const std::string& key) const override {
    // Presence decides, not content: a key registered as "on" and then set to an empty string
    // reads as empty. A key in neither layer reads as empty too.
    if (auto set = values.find(key); set != values.end()) return set->second;
    auto fallback = registered.find(key);
    return fallback == registered.end() ? "" : fallback->second;
  }
  void set_string(const std::string& key, const std::string& value) override { values[key] = value; }
};

// A queue on the platform's own clock, now_ms. Routines run only from run_next, so scheduling one
// never calls it on the spot.
struct headless_timers : timers {
  struct pending {
    uint64_t due;
    timer_id id;
    std::function<void()> routine;
  };
  headless_platform& desktop;
  std::vector<pending> queue;
  timer_id next_id = 1;
  explicit headless_timers(headless_platform& p) : desktop(p) {}
  timer_id schedule(uint32_t delay_ms, std::function<void()> routine) override {
    // Stores an absolute time: 50 ms asked for at 1000 is due at 1050, however the clock gets
    // there.
    queue.push_back({desktop.now_ms + delay_ms, next_id, std::move(routine)});
    return next_id++;
  }
  // Due at the present moment but still queued, so it runs at the next advance, even advance(0).
  void post(std::function<void()> routine) override { schedule(0, std::move(routine)); }
  // An unknown id is ignored, and so is that of the routine now running, which has already left
  // the queue.
  void cancel(timer_id id) override {
    std::erase_if(queue, [id](const pending& p) { return p.id == id; });
  }
  // The earliest routine due by the time; ties in the order they were made.
  bool run_next(uint64_t until) {
    // Ids grow with each schedule call, so comparing them breaks a tie in favour of the routine
    // made first.
    auto next = std::min_element(queue.begin(), queue.end(), [](const pending& a, const pending& b) {
      return a.due != b.due ? a.due < b.due : a.id < b.id;
    });
    if (next == queue.end() || next->due > until) return false;
    // The routine sees the time it was due, not the end of the whole advance; max keeps the clock
    // from stepping back.
    desktop.now_ms = std::max(desktop.now_ms, next->due);
    // Taken out of the queue before it runs, because the routine may schedule or cancel others and
    // so move the vector's elements, its own entry included.
    std::function<void()> routine = std::move(next->routine);
    queue.erase(next);
    routine();
    return true;
  }
};

struct headless_calendar : calendar {
  headless_platform& desktop;
  explicit headless_calendar(headless_platform& p) : desktop(p) {}
  // Both callbacks run before this returns true, events first. When the calendar is unavailable it
  // returns false, calls neither and counts no request.
  bool request_full_access(std::function<void()> events_done, std::function<void()> reminders_done) override {
    if (!desktop.calendar_available) return false;
    ++desktop.calendar_requests;
    events_done();
    reminders_done();
    return true;
  }
};

}  // namespace

struct headless_platform::services {
  headless_application application;
  headless_panels panels;
  headless_processes processes;
  headless_privileged privileged;
  headless_workspace workspace;
  headless_defaults defaults;
  headless_timers timers;
  headless_calendar calendar;

  // The platform is still under construction when this runs, so the services may only store the
  // reference here and must not use its fields yet.
  services(headless_platform& p, std::string bundle, std::string home)
      : application(p, std::move(bundle), std::move(home)),
        panels(p), processes(p), privileged(p), workspace(p), timers(p), calendar(p) {}
};

headless_platform::headless_platform(std::string bundle_path, std::string home_folder)
    : services_(std::make_unique<services>(*this, std::move(bundle_path), std::move(home_folder))),
      window_services_(make_window_services(*this), drop_window_services) {}

// Defined here, where services is a complete type, as destroying services_ requires.
headless_platform::~headless_platform() = default;

application& headless_platform::app() { return services_->application; }
panels& headless_platform::panels() { return services_->panels; }
processes& headless_platform::processes() { return services_->processes; }
privileged_runner& headless_platform::privileged() { return services_->privileged; }
workspace& headless_platform::workspace() { return services_->workspace; }
user_defaults& headless_platform::defaults() { return services_->defaults; }
timers& headless_platform::timers() { return services_->timers; }
calendar& headless_platform::calendar() { return services_->calendar; }

std::unique_ptr<window> headless_platform::create_window(const window_options& options) {
  auto made = std::make_unique<headless_window>(options);
  // The caller owns the window; the pointer kept for the test is good only while that owner keeps
  // it. create_web_view works in the same way.
  windows.push_back(made.get());
  return made;
}

std::unique_ptr<web_view> headless_platform::create_web_view(const web_view_configuration& configuration,
                                                             const rect& frame) {
  auto made = std::make_unique<headless_web_view>(configuration, frame);
  web_views.push_back(made.get());
  return made;
}

// Runs what falls due on the way, including routines added meanwhile. From 0, advance(100) with a
// timer at 30 that schedules another 50 ms runs that one too, at 80. A routine that posts itself
// again each time would keep this loop from ending.
void headless_platform::advance(uint32_t ms) {
  uint64_t until = now_ms + ms;
  while (services_->timers.run_next(until)) {
  }
  // The last routine may have been due earlier, so the clock still has to be moved to the end of
  // the span.
  now_ms = until;
}

// False means that no handler is registered yet; the URL is dropped, not kept for later.
bool headless_platform::deliver_url(const std::string& url) {
  if (!services_->application.url_handler) return false;
  services_->application.url_handler(url);
  return true;
}

void headless_platform::answer_panel(const std::optional<std::string>& path) {
  if (open_panels.empty()) return;
  // The oldest panel is answered first. It leaves the list before its completion runs, since that
  // may open another panel or answer the next one. With no panel open, the call does nothing.
  panel_completion done = std::move(open_panels.front().done);
  open_panels.pop_front();
  done(path);
}

// Compares whole lines, so a part of a logged line is not found.
bool headless_platform::logged(std::string_view line) const {
  return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
}

}  // namespace orvane
