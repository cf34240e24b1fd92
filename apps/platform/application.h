// The running application: its life from launch to quit, the events the
// system sends it (activation, reopening, documents and URLs of its own
// scheme), its menu and the badge of its icon.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane {

class application_delegate {
 public:
  virtual ~application_delegate() = default;
  virtual void application_will_finish_launching() {}
  virtual void application_did_finish_launching() {}
  virtual void application_will_become_active() {}
  // The user asked for the application again (its icon clicked, or it was
  // started once more) while it runs.
  virtual bool application_should_handle_reopen(bool has_visible_windows) { return true; }
  virtual void application_open_files(const std::vector<std::string>& paths) {}
  virtual void menu_item_clicked(int tag) {}
  // Termination has begun: the delegate calls application::end once it has
  // done what must happen before the process ends.
  virtual void application_will_terminate() = 0;
};

struct menu_item {
  std::string title;  // empty: a separator
  int tag = 0;
  std::string accelerator;  // "<Primary>q" style; empty for none
};

struct menu {
  std::string title;
  std::vector<menu_item> items;
};

// The tag of the menu item that quits; the platform answers it itself.
constexpr int quit_menu_tag = -1;

class application {
 public:
  virtual ~application() = default;
  virtual void set_delegate(application_delegate* delegate) = 0;
  virtual void set_menus(const std::vector<menu>& menus) = 0;
  // Starts termination once; a second request while it runs is ignored.
  virtual void terminate() = 0;
  // Leaves the main loop: the process ends.
  virtual void end() = 0;
  // Empty clears the badge.
  virtual void set_badge_label(const std::string& label) = 0;
  // URLs of the application's own scheme are handed to the handler from
  // the moment it is registered.
  virtual void register_url_handler(std::function<void(const std::string& url)> handler) = 0;
  // Folder of the application's bundle (its resources lie below it).
  virtual std::string bundle_path() const = 0;
  virtual std::string home_folder() const = 0;
};

}  // namespace orvane
