// Alerts as GTK message dialogs, open and save panels as file choosers
// kept above their window.
#pragma once

#include "apps/platform/panels.h"

namespace orvane {

class gtk_panels : public panels {
 public:
  int run_alert(const alert& a) override;
  void begin_open_panel(window* sheet_parent, const open_panel_options& options, panel_completion done) override;
  void begin_save_panel(window* sheet_parent, const save_panel_options& options, panel_completion done) override;
};

}  // namespace orvane
