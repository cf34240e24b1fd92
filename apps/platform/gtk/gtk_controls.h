// Forms of native controls on GTK 3: a GtkFixed holding buttons, entries,
// combo boxes, calendars, labels, shortcut recorders and web views at the
// frames the front end gives, top-left origin as GtkFixed has it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "apps/platform/controls.h"

namespace orvane {

// A key event as the front ends read it: the key is the unshifted keysym
// of the key pressed, whatever Shift or the layout's level made of it.
key_event key_event_from_gdk(const GdkEventKey* event);
uint32_t modifier_flags_from_gdk(guint state);

class gtk_content_view : public content_view {
 public:
  explicit gtk_content_view(view_size size);
  ~gtk_content_view() override;
  gtk_content_view(const gtk_content_view&) = delete;
  gtk_content_view& operator=(const gtk_content_view&) = delete;

  button& add_button(const rect& frame, const std::string& title) override;
  text_field& add_text_field(const rect& frame) override;
  popup_button& add_popup_button(const rect& frame) override;
  date_picker& add_date_picker(const rect& frame) override;
  label& add_label(const rect& frame, const std::string& text) override;
  recorder_view& add_recorder(const rect& frame) override;
  control& add_web_view(web_view& view, const rect& frame) override;
  void set_default_button(button* pressed_by_return) override;
  view_window* window() const override { return window_; }

  GtkWidget* widget() const { return fixed_; }
  // The window showing the view, or null; it makes the default button its own.
  void shown_in(view_window* w, GtkWindow* native);

 private:
  template <class made>
  made& add(made* control, const rect& frame);

  GtkWidget* fixed_;
  std::vector<std::unique_ptr<control>> controls_;
  GtkWidget* default_button_ = nullptr;
  view_window* window_ = nullptr;
};

}  // namespace orvane
