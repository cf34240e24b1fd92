// The menu-bar services played by a test: controls keep what the front end
// set and let the test act as the user (click, type, choose, tear the
// popover off), hot keys and event monitors are pressed and clicked by the
// test, and nothing is drawn.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/platform/menu_bar_platform.h"
#include "apps/platform/web_view.h"

namespace orvane {

// Gives a control interface the hidden flag and frame that all controls share. The interface is
// the template argument, so that each headless control derives from its own one and still gets
// these four methods from a single place.
template <class base>
class headless_control : public base {
 public:
  void set_hidden(bool hidden) override { hidden_ = hidden; }
  bool hidden() const override { return hidden_; }
  void set_frame(const rect& frame) override { frame_ = frame; }
  rect frame() const override { return frame_; }

 private:
  bool hidden_ = false;
  rect frame_;
};

// Keeps the title and one action; setting another action replaces the first. click() does nothing
// while no action is set.
class headless_button : public headless_control<button> {
 public:
  void set_title(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }
  // The user presses it.
  void click();

 private:
  std::string title_;
  std::function<void()> action_;
};

class headless_text_field : public headless_control<text_field> {
 public:
  // Text set by the program does not run changed_; only type(), the user's edit, does. A front end
  // can therefore fill the field from its own handler without calling itself again.
  void set_text(const std::string& text) override { text_ = text; }
  std::string text() const override { return text_; }
  void set_text_changed(std::function<void()> changed) override { changed_ = std::move(changed); }
  // Only counts the requests, so a test can tell that the focus was asked for; no focus moves
  // between controls.
  void make_first_responder() override { ++first_responder_requests; }
  // The user's edit leaves the field holding the text.
  void type(const std::string& text);

  int first_responder_requests = 0;

 private:
  std::string text_;
  std::function<void()> changed_;
};

// Keeps selected_ at -1 or at a valid index, as long as the list is changed through set_items.
// Writing to items directly skips the reset of the selection.
class headless_popup_button : public headless_control<popup_button> {
 public:
  void set_items(const std::vector<std::string>& titles) override;
  size_t item_count() const override { return items.size(); }
  int selected_index() const override { return selected_; }
  // The program's choice, which leaves the action alone; choose() selects in the same way and then
  // runs it.
  void select_item(int index) override;
  void set_action(std::function<void()> action) override { action_ = std::move(action); }
  // The user chooses the item.
  void choose(int index);

  std::vector<std::string> items;

 private:
  int selected_ = -1;
  std::function<void()> action_;
};

class headless_date_picker : public headless_control<date_picker> {
 public:
  // Stores the date without running the action, which is left to pick(), the user's way in.
  void set_date(date_value date) override { date_ = date; }
  date_value date() const override { return date_; }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }
  // The user picks the date.
  void pick(date_value date);

 private:
  // The braces value-initialise the date, so that date() can be read before one is set.
  date_value date_{};
  std::function<void()> action_;
};

class headless_label : public headless_control<label> {
 public:
  void set_text(const std::string& text) override { text_ = text; }
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// Stands between the test and the recorder's logic: the user's part is passed on to events_, and
// what the logic sends back is kept in public fields. Since the calls go straight through events_,
// set_events must come before any of them.
class headless_recorder_view : public headless_control<recorder_view> {
 public:
  void set_events(recorder_view_events* events) override { events_ = events; }
  void set_title(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  void set_tool_tip(const std::string& tip) override { tool_tip = tip; }
  // The tip is kept even when the hint is being hidden, so hint_tool_tip has to be read together
  // with hint_shown.
  void set_hint(bool shown, const std::string& tip) override {
    hint_shown = shown;
    hint_tool_tip = tip;
  }
  // Recording and holding the keyboard are one state here. press() does not look at it, so a key
  // reaches events_ either way.
  void set_recording(bool recording) override { has_keyboard = recording; }
  // Kept in order and never merged, so a text announced twice appears twice.
  void announce(const std::string& text) override { announcements.push_back(text); }

  // The user's part.
  void click() { events_->recorder_clicked(); }
  void click_hint() { events_->recorder_hint_clicked(); }
  void hover_hint(bool inside) { events_->recorder_hint_hovered(inside); }
  // False when the key went on past the control.
  bool press(const key_event& event) { return events_->recorder_key_down(event); }
  void hold_modifiers(uint32_t flags) { events_->recorder_modifiers_changed(flags); }

  std::string tool_tip, hint_tool_tip;
  bool hint_shown = false, has_keyboard = false;
  std::vector<std::string> announcements;

 private:
  // Not owned; the receiver has to outlive the last action played on this control.
  recorder_view_events* events_ = nullptr;
  std::string title_;
};

// Content and window point at each other, so one of the two has to be declared before it is
// defined.
class headless_view_window;

// Owns the controls added to it and hands out references to them, which last as long as the view.
// No method removes a single control.
class headless_content_view : public content_view {
 public:
  explicit headless_content_view(view_size size) : size(size) {}
  button& add_button(const rect& frame, const std::string& title) override;
  text_field& add_text_field(const rect& frame) override;
  popup_button& add_popup_button(const rect& frame) override;
  date_picker& add_date_picker(const rect& frame) override;
  label& add_label(const rect& frame, const std::string& text) override;
  recorder_view& add_recorder(const rect& frame) override;
  control& add_web_view(web_view& view, const rect& frame) override;
  // Only remembers the button. To play the Return key, a test clicks default_button itself.
  void set_default_button(button* pressed_by_return) override { default_button = pressed_by_return; }
  view_window* window() const override;

  view_size size;
  button* default_button = nullptr;
  // Kept up by the windows and the popover, never by the view: they set it on attaching and clear
  // it on letting go. Null means the view is in no window.
  headless_view_window* shown_in = nullptr;
  // In the order they were added. The views belong to someone else and are not destroyed with this
  // one.
  std::vector<web_view*> web_views;

 private:
  // The body is in the .cpp file, so only the methods there can instantiate it.
  template <class made>
  made& add(const rect& frame);
  std::vector<std::unique_ptr<control>> controls_;
};

// Keeps a window's frame and visibility without drawing it. It starts hidden, and it borrows both
// its content and its delegate.
class headless_view_window : public view_window {
 public:
  // Leaves content->shown_in as it was; create_view_window and the popover make that link
  // themselves. Null content is allowed, and the popover starts out with it.
  headless_view_window(std::string title, headless_content_view* content) : title(std::move(title)), content(content) {}
  ~headless_view_window() override;
  void set_delegate(view_window_delegate* delegate) override { delegate_ = delegate; }
  rect frame() const override { return frame_; }
  void set_frame(const rect& frame) override { frame_ = frame; }
  void set_close_button_hidden(bool hidden) override { close_button_hidden_ = hidden; }
  bool close_button_hidden() const override { return close_button_hidden_; }
  // The frame stays as it is; a test checks the count instead.
  void center() override { ++centered; }
  // Runs neither the delegate nor closed, unlike click_close_button(). The popover relies on this:
  // its perform_close() is what closed calls, and it hides the window through here without
  // starting over.
  void order_out() override { visible_ = false; }
  bool visible() const override { return visible_; }
  // The user presses the close button.
  void click_close_button();
  void show() { visible_ = true; }

  std::string title;
  headless_content_view* content;
  int centered = 0;
  // Runs when the window closes by its close button (the popover's window
  // closes the popover).
  std::function<void()> closed;

 private:
  view_window_delegate* delegate_ = nullptr;
  rect frame_;
  bool close_button_hidden_ = false;
  bool visible_ = false;
};

// An icon whose button may be absent, as the test decides through status_item_has_button. That
// flag is read on creation, so changing it later affects only the items made afterwards.
class headless_status_item : public status_item {
 public:
  explicit headless_status_item(bool with_button) : with_button_(with_button) {}
  bool has_button() const override { return with_button_; }
  void set_image(const std::string& path) override { image = path; }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }
  // A fixed square at the origin, whatever the image; these are the item's own coordinates, not a
  // place on the screen.
  rect button_bounds() const override { return {0, 0, 22, 22}; }
  // The user clicks the icon.
  void click();

  std::string image;

 private:
  bool with_button_;
  std::function<void()> action_;
};

// Moves between three states: closed, shown at its icon, and shown but torn off. detached_ is true
// only while shown_ is, because perform_close() clears both and show_relative_to() always starts
// attached.
class headless_popover : public popover {
 public:
  headless_popover();
  void set_delegate(popover_delegate* delegate) override { delegate_ = delegate; }
  void set_content(content_view* view) override;
  content_view* content() const override { return content_; }
  void set_content_size(view_size size) override;
  view_size content_size() const override { return size_; }
  void show_relative_to(const rect& bounds, status_item& item, popover_edge edge) override;
  void perform_close() override;
  bool shown() const override { return shown_; }
  bool detached() const override { return detached_; }

  // The user drags the popover away from its icon; whether it came off.
  bool tear_off();
  headless_view_window& window() { return window_; }

  // Means nothing until shows is above 0, and afterwards holds the edge of the latest showing.
  popover_edge shown_edge = popover_edge::max_y;
  rect shown_bounds;
  int shows = 0, closes = 0;

 private:
  void attach_content_window();

  popover_delegate* delegate_ = nullptr;
  content_view* content_ = nullptr;
  view_size size_;
  // Lives inside the popover and goes with it; its destructor then clears the link from the
  // content, which must still exist unless it was replaced by null.
  headless_view_window window_;
  bool shown_ = false, detached_ = false;
};

// The hot key and monitor interfaces are private bases, so callers reach them only through
// hot_keys() and monitors(), as they would on a real platform. The test uses the public part
// below.
class headless_menu_bar : public menu_bar_platform, private hot_keys, private event_monitors {
 public:
  headless_menu_bar() = default;

  std::unique_ptr<status_item> create_status_item() override;
  std::unique_ptr<popover> create_popover() override;
  std::unique_ptr<content_view> create_content_view(view_size size) override;
  std::unique_ptr<view_window> create_view_window(const std::string& title, content_view& content) override;
  void run_modal(view_window& w) override;
  // Only forgets the modal window, which stays visible until it is ordered out or closed.
  void stop_modal() override { modal_window = nullptr; }
  // The word class is needed because the method has the same name as the type and hides it inside
  // this class.
  class hot_keys& hot_keys() override { return *this; }
  event_monitors& monitors() override { return *this; }
  void beep() override { ++beeps; }

  // The user's part.
  // Presses the combination anywhere on the desktop; whether a hot key took it.
  bool press_hot_key(const shortcut& keys);
  // A key goes down in one of the application's windows.
  void press_key(const key_event& event);
  // A button goes down in another application.
  void click_elsewhere(const mouse_event& event = {});

  // Scripted answers.
  bool status_item_has_button = true;
  // False plays a desktop without global monitors. Only adding one is refused; those already
  // installed go on receiving clicks.
  bool global_monitors_available = true;
  std::set<std::pair<uint32_t, uint32_t>> system_shortcuts;  // {key code, modifiers} the system holds

  // What the front end did.
  std::vector<headless_status_item*> status_items;
  std::vector<headless_popover*> popovers;
  // Like the two lists above, this one only grows. An entry may be used only while the owner of
  // that window keeps it.
  std::vector<headless_view_window*> windows;
  // The latest window given to run_modal, or null. Windows are not stacked, so a second one
  // replaces the first.
  view_window* modal_window = nullptr;
  int beeps = 0;
  // The combinations registered now.
  std::vector<shortcut> registered_hot_keys() const;
  size_t global_monitor_count() const { return global_.size(); }
  size_t local_monitor_count() const { return local_.size(); }

 private:
  // hot_keys
  std::optional<hot_key_id> register_hot_key(const shortcut& keys, std::function<void()> pressed) override;
  // An id that is unknown or already removed is ignored.
  void unregister_hot_key(hot_key_id id) override { hot_keys_.erase(id); }
  bool used_by_system(const shortcut& keys) override;
  // event_monitors
  std::optional<monitor_token> add_global_mouse_down(std::function<void(const mouse_event&)> handler) override;
  monitor_token add_local_key_down(std::function<void(const key_event&)> handler) override;
  void remove_monitor(monitor_token token) override;

  std::map<hot_key_id, std::pair<shortcut, std::function<void()>>> hot_keys_;
  std::map<monitor_token, std::function<void(const mouse_event&)>> global_;
  std::map<monitor_token, std::function<void(const key_event&)>> local_;
  // Shared by hot keys and both kinds of monitor, so no two of them get the same number. It starts
  // at 1, so 0 is free to mean none.
  uint64_t next_id_ = 1;
};

}  // namespace orvane
