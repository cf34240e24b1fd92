/*
 * Wraps one GTK top-level window behind the window interface and ties its signals to C++
 * callbacks. The constructor makes the window and connects two signals with the object as their
 * data, so the destructor has to disconnect them before the window goes. A close request passes
 * through the delegate and ends in hiding, never in destruction. The last frame given is
 * remembered, and centring uses its size.
 */
#include "apps/platform/gtk/gtk_window.h"

#include "apps/platform/gtk/gtk_web_view.h"

namespace orvane {

gtk_window::gtk_window(GtkApplication* application, const window_options& options, std::function<void()> activated)
    : window_(GTK_WINDOW(gtk_application_window_new(application))), activated_(std::move(activated)),
      frame_(options.frame) {
  // Takes a reference of its own besides the one GTK keeps on a top-level window, so the pointer
  // stays valid until the destructor's unref, even after the destroy call.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, options.title.c_str());
  if (options.frame.width > 0 && options.frame.height > 0)
    gtk_window_set_default_size(window_, int(options.frame.width), int(options.frame.height));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
}

gtk_window::~gtk_window() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void gtk_window::set_title(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }

std::string gtk_window::title() const {
  const gchar* title = gtk_window_get_title(window_);
  return title ? title : "";
}

void gtk_window::set_content(web_view& view) {
  // The cast is unchecked: the view passed in must be a gtk_web_view.
  GtkWidget* content = static_cast<gtk_web_view&>(view).widget();
  // The view grows with the window both ways rather than keeping the size
  // it was made with.
  gtk_widget_set_size_request(content, -1, -1);
  gtk_widget_set_hexpand(content, TRUE);
  gtk_widget_set_vexpand(content, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), content);
  gtk_widget_show(content);
}

rect gtk_window::content_frame() const {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {0, 0, double(width), double(height)};
}

void gtk_window::set_frame(const rect& frame) {
  frame_ = frame;
  gtk_window_move(window_, int(frame.x), int(frame.y));
  // A frame without a positive width and height only moves the window and leaves its size alone.
  if (frame.width > 0 && frame.height > 0) gtk_window_resize(window_, int(frame.width), int(frame.height));
}

// GTK centres a window by itself only when it is first shown; one already
// on the screen is moved to the middle of its monitor's work area, at the
// size it was last given (the window may not have taken it yet).
void gtk_window::center() {
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, so the first one stands in.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (frame_.width > 0 && frame_.height > 0) width = int(frame_.width), height = int(frame_.height);
  // A work area of 1920x1053 at (0, 27) puts an 800x600 window at (560, 253).
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void gtk_window::make_key_and_order_front() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void gtk_window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

bool gtk_window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

gboolean gtk_window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  // TRUE stops GTK's default handling, which would destroy the window. A refusal returns before
  // the delegate is told of closing.
  if (self->delegate_ && !self->delegate_->window_should_close(*self)) return TRUE;
  if (self->delegate_) self->delegate_->window_will_close(*self);
  self->hide();
  return TRUE;
}

void gtk_window::on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (self->activated_) self->activated_();
}

}  // namespace orvane
