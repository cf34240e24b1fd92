/*
 * Puts computed, read-only rows in front of a list's configured ones. Each table_rows gathers its
 * cells as plain text and hands them to vorna_wlist_write_fixed_rows, which escapes and writes
 * them and then lets the general list code go on. One further list decides on loading whether it
 * gives out its parts at all.
 */
#include "console/listkinds.h"

#include "console/console.h"
#include "console/panes.h"
#include "console/widget_host.h"
#include "control/conf_cursor.h"
#include "control/mimetable.h"

namespace {

bool exists(const std::string& path) { return vorna_conf_exists(&vorna_console_conf, path.c_str()) == 1; }

}  // namespace

void vorna_wlist_write_fixed_rows(vorna_wlist* list, const std::vector<std::vector<std::string>>& rows) {
  list->load(nullptr);
  vorna_wlistitem* model = list->new_item;
  if (model) {
    std::vector<vorna_widget*> no_buttons(model->action_count(), nullptr);
    uint32_t row_index = 0;
    for (const std::vector<std::string>& cells : rows) {
      std::vector<std::string> escaped;
      for (const std::string& cell : cells) escaped.push_back(vorna_html_escape(cell));
      vorna_wlistitem_write_row(model, escaped, no_buttons, row_index++);
    }
  }
  // The number of rows already written goes along, so that the odd and even classes continue and
  // the empty-list message stays away: after three fixed rows the first configured one has index
  // 3.
  vorna_wlist_write_rows(list, uint32_t(model ? rows.size() : 0));
}

// ---- wscriptpathslist ----

void vorna_wscriptpathslist::table_rows() {
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> host = vorna_widget_host_conf_path(this);
  for (uint32_t i = 0; host; ++i) {
    std::string interpreter = *host + "/scripting/interpreters/interpreter@" + std::to_string(i);
    // Both loops end at the first missing index, so elements behind a gap are not seen.
    if (!exists(interpreter)) break;
    if (vorna_widget_conf_text(interpreter + "/updatepaths") != "yes") continue;
    for (uint32_t j = 0;; ++j) {
      std::string extension = interpreter + "/ext@" + std::to_string(j);
      if (!exists(extension)) break;
      rows.push_back({"/*." + vorna_widget_conf_text(extension)});
    }
  }
  vorna_wlist_write_fixed_rows(this, rows);
}

// ---- wlocalhostinlist ----

void vorna_wlocalhostinlist::table_rows() { vorna_wlist_write_fixed_rows(this, {{"localhost ( 127.0.0.1 / ::1 )"}}); }

// ---- winternalmimetypeslist ----

void vorna_winternalmimetypeslist::table_rows() {
  std::vector<std::vector<std::string>> rows;
  vorna_mimetable_each_line(
      [](void* argument, const char* media_type, const char* extensions) {
        static_cast<std::vector<std::vector<std::string>>*>(argument)->push_back({media_type, extensions});
        return 1;
      },
      &rows);
  vorna_wlist_write_fixed_rows(this, rows);
}

// ---- wtristatelist ----

void vorna_wtristatelist::load(const vorna_widget_arguments* arguments) {
  // Decided once, before the list itself is loaded; later loads leave it alone.
  if (!loaded) shown = vorna_widget_three_state(this) == 2;
  vorna_wlist::load(arguments);
}
