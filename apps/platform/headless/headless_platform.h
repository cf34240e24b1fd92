// The desktop played by a test: every service records what the front end
// asked of it, answers from a script the test wrote (alert buttons, panel
// choices, installer outcomes) and keeps time on a virtual clock that only
// the test moves.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/platform/headless/headless_web_view.h"
#include "apps/platform/platform.h"

namespace orvane {

class headless_window : public window {
 public:
  explicit headless_window(const window_options& options) : title_(options.title), frame_(options.frame) {}
  void set_delegate(window_delegate* delegate) override { delegate_ = delegate; }
  void set_title(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  void set_content(web_view& view) override;
  rect content_frame() const override { return {0, 0, frame_.width, frame_.height}; }
  void set_frame(const rect& frame) override { frame_ = frame; }
  void center() override { centered = true; }
  void make_key_and_order_front() override;
  void hide() override { visible_ = false; }
  bool visible() const override { return visible_; }
  // The user presses the close button.
  void click_close_button();

  web_view* content = nullptr;
  bool centered = false;
  int fronted = 0;  // how often it was made key and brought to the front

 private:
  window_delegate* delegate_ = nullptr;
  std::string title_;
  rect frame_;
  bool visible_ = false;
};

class headless_platform : public platform {
 public:
  struct shown_alert {
    alert asked;
    int answer;
  };
  struct panel_request {
    bool save = false;
    window* sheet_parent = nullptr;
    open_panel_options open;
    save_panel_options save_options;
    panel_completion done;
  };
  struct launch_record {
    std::string path;
    std::vector<std::string> arguments;
    child_output output;
    bool started;
  };
  struct opening {
    std::string how;  // "url", "file", "file-with-identifier", "file-with-name", "application"
    std::string target;
    std::string application;
  };

  headless_platform(std::string bundle_path, std::string home_folder);
  ~headless_platform() override;

  application& app() override;
  std::unique_ptr<window> create_window(const window_options& options) override;
  std::unique_ptr<web_view> create_web_view(const web_view_configuration& configuration, const rect& frame) override;
  class panels& panels() override;
  class processes& processes() override;
  privileged_runner& privileged() override;
  class workspace& workspace() override;
  user_defaults& defaults() override;
  class timers& timers() override;
  class calendar& calendar() override;
  class printing& printing() override;
  preview_panel& preview() override;
  class network& network() override;
  background_work& background() override;
  void log(std::string_view line) override { log_lines.emplace_back(line); }

  // What the test does.
  // Moves the virtual clock on, running every routine that falls due, in
  // order of their times.
  void advance(uint32_t ms);
  // The system delivers a URL of the application's scheme; false when no
  // handler was registered.
  bool deliver_url(const std::string& url);
  // The user answers the oldest open panel.
  void answer_panel(const std::optional<std::string>& path);
  bool logged(std::string_view line) const;

  // Scripted answers, used up in order.
  std::deque<int> alert_answers;  // empty: the first button
  std::deque<privileged_result> installer_results;  // empty: succeeded
  std::map<std::string, bool> launch_outcomes;  // by path; unlisted: started when executable

  // What the front end did.
  std::vector<std::string> log_lines;
  std::vector<shown_alert> alerts;
  std::deque<panel_request> open_panels;
  std::vector<launch_record> launches;
  std::vector<std::string> privileged_scripts;
  std::vector<opening> openings;
  std::vector<headless_web_view*> web_views;  // every view made, in order (owned by the front end)
  std::vector<headless_window*> windows;
  std::vector<menu> menus;
  std::string badge_label;
  int terminate_requests = 0;
  bool terminating = false;
  bool ended = false;
  bool calendar_available = true;
  int calendar_requests = 0;
  uint64_t now_ms = 0;

  // The shell's windows: panels with a text field, progress sheets,
  // printing, the preview panel, downloads and fetches, sockets and work
  // off the main thread.
  struct progress_record {
    window* sheet_parent = nullptr;
    std::string status, detail;
    bool indeterminate = false, animating = false, hidden = false;
    double value = 0;
    std::function<void()> cancelled;  // the user presses Cancel
  };
  struct print_record {
    std::string kind;  // "panel", "pdf" or "pdf image"
    web_view* view = nullptr;
    print_job job;
    window* sheet_parent = nullptr;
    std::string path;
    print_completion done;
  };
  struct download_record {
    std::string url;
    download_delegate* delegate = nullptr;
    bool cancelled = false;
  };
  // The oldest print that has not ended ends.
  void finish_print(bool printed);
  // Polls the watched descriptors once, up to the time-out, and runs the
  // routines of those ready; false when nothing is watched.
  bool run_io(int timeout_ms);
  // Runs the queued background routines, each on a thread of its own that
  // is joined before the next starts; how many ran.
  size_t run_background_work();
  // The download the shell started last, and the transfer's part of it.
  download_record& last_download() { return *downloads.back(); }
  void download_begins(download_record& d) { d.delegate->download_did_begin(); }
  void download_proposes(download_record& d, const std::string& name);
  void download_finishes(download_record& d) { d.delegate->download_did_finish(); }
  void download_fails(download_record& d, const std::string& error) { d.delegate->download_did_fail(error); }

  std::deque<std::string> text_field_answers;  // empty: the field keeps its text
  std::vector<std::string> text_field_defaults;  // what each field held when shown
  std::vector<std::shared_ptr<progress_record>> progress_sheets;
  print_settings shared_print_settings;
  std::deque<print_record> prints;
  int print_panels_run = 0;
  bool preview_exists = false, preview_visible = false;
  preview_panel_controller* preview_candidate = nullptr;
  preview_panel_controller* preview_controller = nullptr;
  std::vector<std::string> previewed;  // the items shown at the last showing
  std::vector<std::shared_ptr<download_record>> downloads;
  std::map<std::string, fetch_result> fetch_results;  // by URL; unlisted: an error
  std::vector<std::string> fetches;
  std::optional<proxy_address> ftp_proxy_setting;
  std::deque<std::pair<std::function<void()>, bool>> background_queue;  // routine, low priority

 private:
  struct services;
  struct window_services;
  static window_services* make_window_services(headless_platform& desktop);
  static void drop_window_services(window_services* made);
  std::unique_ptr<services> services_;
  std::unique_ptr<window_services, void (*)(window_services*)> window_services_;
};

}  // namespace orvane
