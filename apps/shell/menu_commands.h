// The shell's menu commands by the tags of their menu items: most call a
// function of the web UI, a few are native.
#pragma once

#include <string_view>
#include <vector>

#include "apps/platform/application.h"

namespace orvane {

enum class menu_action {
  evaluate,             // call the script in the main web view
  open_help,            // the product's pages in the default browser
  open_getting_started,
  open_whats_new,
  load_start_page,
  open_database_panel,
  new_database_panel,
  open_helper,
  open_logs_folder,
  reinstall,
  export_pdf,        // the print view's page to a PDF file
  export_pdf_image,  // a PDF image of the print view
  unknown,
};

// The PDF export actions, which the Mac's interface file connects
// directly; here they are menu items of their own.
constexpr int export_pdf_menu_tag = 1001;
constexpr int export_pdf_image_menu_tag = 1002;

struct menu_command {
  int tag;
  menu_action action;
  std::string_view script;     // evaluate: the call
  std::string_view log_first;  // a line logged before the action, or empty
};

// The command of the tag; unknown for a tag outside the table.
menu_command menu_command_for_tag(int tag);

// The menus of the shell's window, the items carrying the tags above.
std::vector<menu> shell_menus();

}  // namespace orvane
