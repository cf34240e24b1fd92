// The desktop played by a test: every service records what the front end
// asked of it, answers from a script the test wrote (alert buttons, panel
// choices, installer outcomes) and keeps time on a virtual clock that only
// the test moves.
#pragma once

#include <deque>
#include <map>
#include <memory>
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

 private:
  struct services;
  std::unique_ptr<services> services_;
};

}  // namespace orvane
