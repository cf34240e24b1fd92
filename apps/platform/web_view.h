// The web view the front ends show their pages in: a page's script
// messages (window.webkit.messageHandlers.NAME.postMessage), the decision
// on every navigation, JavaScript evaluated in the page and the page's
// requests for windows and panels.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apps/platform/drag_and_drop.h"
#include "apps/platform/geometry.h"
#include "apps/platform/script_value.h"

namespace orvane {

class web_view;

struct script_message {
  std::string name;     // the handler the page posted to
  script_value body;    // what it posted
  std::string page_url; // the page shown in the view when it posted
};

class script_message_handler {
 public:
  virtual ~script_message_handler() = default;
  virtual void did_receive_script_message(web_view& view, const script_message& message) = 0;
};

struct web_view_configuration {
  // Handlers the page sees under window.webkit.messageHandlers, all served
  // by one handler object.
  std::vector<std::string> handler_names;
  script_message_handler* handler = nullptr;
  bool developer_extras = false;  // the web inspector
  bool javascript_enabled = true;
};

struct navigation_action {
  std::string url;         // absolute text of the requested URL
  std::string source_url;  // the page shown in the view when it was asked for; empty for none
};

enum class navigation_policy { allow, cancel };

// Position and size a page asked for in window.open; 0 where not given.
struct window_features {
  double x = 0, y = 0, width = 0, height = 0;
};

struct javascript_result {
  bool ok = false;
  std::string error;  // when not ok
  script_value value;
};

using javascript_completion = std::function<void(const javascript_result&)>;

// Navigation and UI delegate of a view. Every routine has a harmless
// default so that a delegate answers only what it cares about.
class web_view_delegate {
 public:
  virtual ~web_view_delegate() = default;
  virtual navigation_policy decide_policy(web_view& view, const navigation_action& action) {
    return navigation_policy::allow;
  }
  virtual void did_finish_navigation(web_view& view) {}
  // The page closed its own window (window.close()).
  virtual void did_close(web_view& view) {}
  // window.open: the delegate makes what it wants; the page gets no view back.
  virtual void create_web_view(web_view& view, const navigation_action& action, const window_features& features) {}
  virtual void run_alert_panel(web_view& view, const std::string& text, std::function<void()> done) { done(); }
  virtual void run_confirm_panel(web_view& view, const std::string& text, std::function<void(bool)> done) {
    done(false);
  }
  // An answer of null (Cancel) is told apart from the empty text.
  virtual void run_prompt_panel(web_view& view, const std::string& text, const std::string& default_text,
                                std::function<void(const std::string* answer)> done) {
    done(nullptr);
  }
};

class web_view {
 public:
  virtual ~web_view() = default;
  virtual void set_delegate(web_view_delegate* delegate) = 0;
  virtual void load_url(const std::string& url) = 0;
  // A file URL, with the page allowed to read every file of the folder.
  virtual void load_file_url(const std::string& file_url, const std::string& read_access_folder) = 0;
  virtual void load_html(const std::string& html, const std::string& base_url) = 0;
  virtual void stop_loading() = 0;
  // The completion runs on the main thread once the page answered.
  virtual void evaluate_javascript(const std::string& script, javascript_completion done) = 0;
  virtual std::string title() const = 0;
  virtual std::string url() const = 0;
  // Kinds of dragged data the view takes, in order of preference.
  virtual void register_for_dragged_types(const std::vector<std::string>& kinds) = 0;
  // Who answers drags over the view once it is registered for dragged
  // types; the view's own handling when none.
  virtual void set_drop_target(drop_target* target) = 0;
  // The page no longer finds any of its script-message handlers.
  virtual void remove_script_message_handlers() = 0;
  virtual void set_draws_background(bool draws) = 0;
  virtual void set_frame(const rect& frame) = 0;
  virtual rect frame() const = 0;
  // Hears the characters of every key pressed with the menu shortcut
  // modifier (Command on the Mac, Control elsewhere) while the view has
  // the focus; the key then goes on to the view as before.
  virtual void set_key_equivalent_observer(std::function<void(const std::string& characters)> observer) {}
};

}  // namespace orvane
