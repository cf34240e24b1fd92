// What every part of the quick-entry helper reaches: the desktop and its
// menu-bar services, the programs it runs, where its diagnostic lines and
// resources are, how the shell application is found, the notification
// centre, the clock, the storyboard and the application delegate.
#pragma once

#include <functional>
#include <string>

#include "apps/helper/diagnostics.h"
#include "apps/helper/notification_center.h"
#include "apps/helper/orvane_location.h"
#include "apps/platform/menu_bar_platform.h"
#include "apps/platform/platform.h"
#include "apps/platform/program_output.h"

namespace orvane {

class AppDelegate;
class main_storyboard;

struct helper_context {
  helper_context(platform& desktop, menu_bar_platform& menu_bar, program_output& programs, diagnostics say,
                 std::string resources, orvane_lookup lookup)
      : desktop(desktop), menu_bar(menu_bar), programs(programs), say(std::move(say)), resources(std::move(resources)),
        lookup(std::move(lookup)) {}
  helper_context(const helper_context&) = delete;
  helper_context& operator=(const helper_context&) = delete;

  platform& desktop;
  menu_bar_platform& menu_bar;
  program_output& programs;
  diagnostics say;
  std::string resources;  // the helper's resources folder, ending in "/"
  orvane_lookup lookup;
  std::function<date_value()> now = [] { return std::chrono::system_clock::now(); };
  notification_center notifications;
  main_storyboard* storyboard = nullptr;
  AppDelegate* delegate = nullptr;  // the application's delegate

  std::string resource(const std::string& name) const { return resources + name; }
};

}  // namespace orvane
