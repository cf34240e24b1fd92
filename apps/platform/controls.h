// Native controls laid out in a content view, for front ends whose windows
// are forms rather than one web page: the quick-entry helper's popover
// views and preferences window. Frames are in points with the origin at
// the top-left corner of the content view, y growing downwards.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apps/platform/geometry.h"
#include "apps/platform/keys.h"

namespace orvane {

class web_view;
class view_window;

using date_value = std::chrono::system_clock::time_point;

struct view_size {
  double width = 0, height = 0;
};

class control {
 public:
  virtual ~control() = default;
  virtual void set_hidden(bool hidden) = 0;
  virtual bool hidden() const = 0;
  virtual void set_frame(const rect& frame) = 0;
  virtual rect frame() const = 0;
};

class button : public control {
 public:
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  // Runs when the user presses the button.
  virtual void set_action(std::function<void()> action) = 0;
  // A number the front end keeps with the button, such as a state.
  void set_tag(int tag) { tag_ = tag; }
  int tag() const { return tag_; }

 private:
  int tag_ = 0;
};

class text_field : public control {
 public:
  virtual void set_text(const std::string& text) = 0;
  virtual std::string text() const = 0;
  // Runs after each change the user makes to the text.
  virtual void set_text_changed(std::function<void()> changed) = 0;
  virtual void make_first_responder() = 0;
};

// A button that pops up a menu of items and shows the one selected.
class popup_button : public control {
 public:
  // A new menu; nothing is selected until select_item.
  virtual void set_items(const std::vector<std::string>& titles) = 0;
  virtual size_t item_count() const = 0;
  // -1 when nothing is selected.
  virtual int selected_index() const = 0;
  virtual void select_item(int index) = 0;
  // Runs when the user chooses an item.
  virtual void set_action(std::function<void()> action) = 0;
};

// A calendar the user picks a day in; the time of day stays as it was.
class date_picker : public control {
 public:
  virtual void set_date(date_value date) = 0;
  virtual date_value date() const = 0;
  // Runs after each change the user makes.
  virtual void set_action(std::function<void()> action) = 0;
};

class label : public control {
 public:
  virtual void set_text(const std::string& text) = 0;
  virtual std::string text() const = 0;
};

// What the user does to a shortcut recorder.
class recorder_view_events {
 public:
  virtual ~recorder_view_events() = default;
  virtual void recorder_clicked() = 0;
  virtual void recorder_hint_clicked() = 0;
  virtual void recorder_hint_hovered(bool inside) = 0;
  // A key went down while the control had the keyboard; false passes the
  // key on as if the control had not seen it.
  virtual bool recorder_key_down(const key_event& event) = 0;
  // Modifier keys went down or up; the flags now held.
  virtual void recorder_modifiers_changed(uint32_t modifier_flags) = 0;
};

// The face of a shortcut recorder: a title, a hint area at its right end
// (which clears or cancels) and tool tips; the recorder's behaviour drives it.
class recorder_view : public control {
 public:
  virtual void set_events(recorder_view_events* events) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void set_tool_tip(const std::string& tip) = 0;
  virtual void set_hint(bool shown, const std::string& tool_tip) = 0;
  // Takes the keyboard while recording, gives it back after.
  virtual void set_recording(bool recording) = 0;
  // Tells assistive technologies.
  virtual void announce(const std::string& text) = 0;
};

// The root view of a form. It owns its controls; the references it hands
// out live as long as it does.
class content_view {
 public:
  virtual ~content_view() = default;
  virtual button& add_button(const rect& frame, const std::string& title) = 0;
  virtual text_field& add_text_field(const rect& frame) = 0;
  virtual popup_button& add_popup_button(const rect& frame) = 0;
  virtual date_picker& add_date_picker(const rect& frame) = 0;
  virtual label& add_label(const rect& frame, const std::string& text) = 0;
  virtual recorder_view& add_recorder(const rect& frame) = 0;
  // The web view becomes a control of the view at its frame; it stays the
  // caller's, who keeps it no longer than the view.
  virtual control& add_web_view(web_view& view, const rect& frame) = 0;
  // The button Return presses while it is shown.
  virtual void set_default_button(button* pressed_by_return) = 0;
  // The window showing the view; null while it is shown in none.
  virtual view_window* window() const = 0;
};

class view_window_delegate {
 public:
  virtual ~view_window_delegate() = default;
  // The user closed the window with its close button; it hides after this.
  virtual void view_window_will_close(view_window& w) {}
};

// A window showing a content view. Its frame is on the screen, origin at
// the top-left, and the window keeps its top-left corner when it resizes.
class view_window {
 public:
  virtual ~view_window() = default;
  virtual void set_delegate(view_window_delegate* delegate) = 0;
  virtual rect frame() const = 0;
  virtual void set_frame(const rect& frame) = 0;
  virtual void set_close_button_hidden(bool hidden) = 0;
  virtual bool close_button_hidden() const = 0;
  virtual void center() = 0;
  virtual void order_out() = 0;
  virtual bool visible() const = 0;
};

}  // namespace orvane
