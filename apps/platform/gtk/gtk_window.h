// A top-level window of the GTK desktop. Closing it only hides it when its
// delegate agrees, so a front end's main window can come back.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "apps/platform/window.h"

namespace orvane {

class gtk_window : public window {
 public:
  // The routine hears whenever the window becomes active or stops being so.
  gtk_window(GtkApplication* application, const window_options& options, std::function<void()> activated);
  ~gtk_window() override;
  gtk_window(const gtk_window&) = delete;
  gtk_window& operator=(const gtk_window&) = delete;

  void set_delegate(window_delegate* delegate) override { delegate_ = delegate; }
  void set_title(const std::string& title) override;
  std::string title() const override;
  void set_content(web_view& view) override;
  rect content_frame() const override;
  void set_frame(const rect& frame) override;
  void center() override;
  void make_key_and_order_front() override;
  void hide() override;
  bool visible() const override;

  GtkWindow* native() const { return window_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_active_changed(GObject*, GParamSpec*, gpointer);

  GtkWindow* window_;
  window_delegate* delegate_ = nullptr;
  std::function<void()> activated_;
  rect frame_;
};

}  // namespace orvane
