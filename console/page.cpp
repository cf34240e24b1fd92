/*
 * Builds the widget tree for one request, finds the widget at the path and lets it take the posted
 * values before it answers; status, content type and buffer are set only once a widget is found.
 */
#include "console/page.h"

#include "console/console.h"
#include "console/forms.h"
#include "console/widget.h"
#include "http/trans.h"

bool vorna_console_serve_page(vorna_trans* trans, const std::vector<vorna::console::path_pair>& pairs,
                              vorna_nvlist* parameters, bool first_run) {
  if (!vorna_console_ui_root) return false;
  vorna_widget_ptr root = vorna_widget_create("wautoform");
  if (!root || !root->init(trans, "", "@vorna_console", "root")) return false;
  vorna_widget_set_element(root.get(), vorna_console_ui_root);
  auto* form = static_cast<vorna_wautoform*>(root.get());
  form->drop_ok();
  form->drop_cancel();
  vorna_widget* found = root->find(pairs, 0);
  if (!found) return false;
  vorna_trans_set_status(trans, 200);
  vorna_trans_set_content_type(trans, "text/html");
  vorna_trans_set_output_buffer(trans, 8192);
  if (first_run) {
    if (auto* page = dynamic_cast<vorna_wform*>(found)) {
      std::string back;
      // Adds one step for the widget and one for each ancestor, so a form two levels below the
      // root gets "/../../..".
      for (vorna_widget* at = found; at; at = at->parent) back += "/..";
      page->retpath = back;
    }
  }
  found->handle_post(parameters);
  found->serve();
  return true;
}
