// A web view without a web engine: it records what the front end asks of
// it (loads, evaluated scripts) and lets a test play the page's part
// (navigations, script messages, finished loads, answers to scripts).
#pragma once

#include <string>
#include <vector>

#include "apps/platform/web_view.h"

namespace orvane {

class headless_web_view : public web_view {
 public:
  struct evaluation {
    std::string script;
    javascript_completion done;
    bool answered = false;
  };

  headless_web_view(const web_view_configuration& configuration, const rect& frame)
      : configuration_(configuration), frame_(frame) {}

  void set_delegate(web_view_delegate* delegate) override { delegate_ = delegate; }
  void load_url(const std::string& url) override;
  void load_file_url(const std::string& file_url, const std::string& read_access_folder) override;
  void load_html(const std::string& html, const std::string& base_url) override;
  void stop_loading() override { ++stops; }
  void evaluate_javascript(const std::string& script, javascript_completion done) override;
  std::string title() const override { return title_; }
  std::string url() const override { return url_; }
  void register_for_dragged_types(const std::vector<std::string>& kinds) override { dragged_types = kinds; }
  void set_drop_target(drop_target* target) override { drop_target_ = target; }
  void remove_script_message_handlers() override { configuration_.handler_names.clear(); }
  void set_draws_background(bool draws) override { draws_background = draws; }
  void set_frame(const rect& frame) override { frame_ = frame; }
  rect frame() const override { return frame_; }
  void set_key_equivalent_observer(std::function<void(const std::string&)> observer) override {
    key_observer_ = std::move(observer);
  }

  // The page's part.
  // The page at the URL has loaded with the title: the delegate hears of it.
  void finish_loading(const std::string& url, const std::string& title);
  // The page asks to go to the URL; the delegate decides.
  navigation_policy navigate(const std::string& url);
  // The page posts the body to the named handler; false when the view has
  // no handler of that name (the page would find none).
  bool post_message(const std::string& name, const script_value& body);
  // The page answers the script evaluated as number `index`.
  void answer(size_t index, const javascript_result& result);
  void answer_last(const javascript_result& result) { answer(evaluations.size() - 1, result); }
  // A drag over the view, as the desktop delivers it: nothing reaches the
  // drop target unless the view was registered for dragged types.
  drag_operation drag_entered(const dragging_info& drag);
  drag_operation drag_updated(const dragging_info& drag);
  // Prepare, then perform when prepared; whether the drop was taken.
  bool drop(const dragging_info& drag);
  // A key pressed with the shortcut modifier while the view has the focus.
  void press_key_equivalent(const std::string& characters) {
    if (key_observer_) key_observer_(characters);
  }
  // The scripts evaluated so far, in order.
  std::vector<std::string> scripts() const;

  const web_view_configuration& configuration() const { return configuration_; }
  web_view_delegate* delegate() const { return delegate_; }

  std::vector<std::string> loads;  // "url", or "file-url | read-access-folder", or "html | base-url"
  std::vector<evaluation> evaluations;
  std::vector<std::string> dragged_types;
  int stops = 0;
  bool draws_background = true;

 private:
  web_view_configuration configuration_;
  rect frame_;
  web_view_delegate* delegate_ = nullptr;
  drop_target* drop_target_ = nullptr;
  std::string url_, title_;
  std::function<void(const std::string&)> key_observer_;
};

}  // namespace orvane
