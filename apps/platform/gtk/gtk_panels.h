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
  int run_alert_with_text_field(const alert& a, double width, double height, std::string& text) override;
  std::unique_ptr<progress_sheet> begin_progress_sheet(window* sheet_parent, std::function<void()> cancelled) override;
};

}  // namespace orvane
