// Everything a front end asks of the desktop it runs on. The front ends
// are written against this alone; a headless implementation lets tests
// drive them and a GTK one shows them on a real desktop.
#pragma once

#include <memory>
#include <string_view>

#include "apps/platform/application.h"
#include "apps/platform/background_work.h"
#include "apps/platform/calendar.h"
#include "apps/platform/network.h"
#include "apps/platform/panels.h"
#include "apps/platform/preview.h"
#include "apps/platform/printing.h"
#include "apps/platform/privileged_runner.h"
#include "apps/platform/processes.h"
#include "apps/platform/timers.h"
#include "apps/platform/user_defaults.h"
#include "apps/platform/web_view.h"
#include "apps/platform/window.h"
#include "apps/platform/workspace.h"

namespace orvane {

class platform {
 public:
  virtual ~platform() = default;
  virtual application& app() = 0;
  virtual std::unique_ptr<window> create_window(const window_options& options) = 0;
  virtual std::unique_ptr<web_view> create_web_view(const web_view_configuration& configuration,
                                                    const rect& frame) = 0;
  virtual class panels& panels() = 0;
  virtual class processes& processes() = 0;
  virtual privileged_runner& privileged() = 0;
  virtual class workspace& workspace() = 0;
  virtual user_defaults& defaults() = 0;
  virtual class timers& timers() = 0;
  virtual class calendar& calendar() = 0;
  // The desktop shell's windows: printing, previews, downloads, FTP
  // sockets and work off the main thread.
  virtual class printing& printing() = 0;
  virtual preview_panel& preview() = 0;
  virtual class network& network() = 0;
  virtual background_work& background() = 0;
  // One line to the system log.
  virtual void log(std::string_view line) = 0;
};

}  // namespace orvane
