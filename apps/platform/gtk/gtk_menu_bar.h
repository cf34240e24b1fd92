// The menu-bar services on a GTK 3 desktop: the status item is a
// GtkStatusIcon in the notification area, the popover an undecorated
// window under it (at the top-right corner of the screen where there is no
// notification area) that becomes a titled window when the user drags it
// away, and hot keys and clicks elsewhere come from the X server. Create it
// once GTK has started (in the platform's launch routine).
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <set>

#include "apps/platform/gtk/x11_input.h"
#include "apps/platform/menu_bar_platform.h"

namespace orvane {

class gtk_view_window;

class gtk_menu_bar : public menu_bar_platform, private hot_keys, private event_monitors {
 public:
  gtk_menu_bar();
  ~gtk_menu_bar() override;
  gtk_menu_bar(const gtk_menu_bar&) = delete;
  gtk_menu_bar& operator=(const gtk_menu_bar&) = delete;

  std::unique_ptr<status_item> create_status_item() override;
  std::unique_ptr<popover> create_popover() override;
  std::unique_ptr<content_view> create_content_view(view_size size) override;
  std::unique_ptr<view_window> create_view_window(const std::string& title, content_view& content) override;
  void run_modal(view_window& w) override;
  void stop_modal() override;
  class hot_keys& hot_keys() override { return *this; }
  event_monitors& monitors() override { return *this; }
  void beep() override;

  // The windows of the application, for key monitors and for telling its
  // own clicks from those of other applications.
  void window_made(gtk_view_window* w);
  void window_gone(gtk_view_window* w);
  // A key went down in one of them.
  void key_pressed(const key_event& event);

 private:
  // hot_keys
  std::optional<hot_key_id> register_hot_key(const shortcut& keys, std::function<void()> pressed) override;
  void unregister_hot_key(hot_key_id id) override { input_.unregister_hot_key(id); }
  bool used_by_system(const shortcut& keys) override { return input_.used_by_system(keys); }
  // event_monitors
  std::optional<monitor_token> add_global_mouse_down(std::function<void(const mouse_event&)> handler) override;
  monitor_token add_local_key_down(std::function<void(const key_event&)> handler) override;
  void remove_monitor(monitor_token token) override;

  bool own_window_at(double x, double y) const;

  x11_input input_;
  std::set<gtk_view_window*> windows_;
  std::map<monitor_token, std::function<void(const key_event&)>> local_;
  monitor_token next_token_ = 1;
  gtk_view_window* modal_ = nullptr;
};

}  // namespace orvane
