/*
 * Lets a chooser show a different group of fields for each of its options. The chooser makes one
 * pane per option when it is first loaded, and the pane whose key equals the chooser's text is the
 * selected one. Validating, saving, posting and serving go through that pane, while the others
 * stay in the tree but are passed over. Panes add no level to the configuration path, so their
 * fields are stored beside the chooser. The two derived choosers preselect an option from settings
 * that are already filled.
 */
#include "console/panes.h"

#include "console/dico.h"
#include "console/xmlnode.h"

namespace {

using vorna::console::attribute;

vorna_wform* nearest_form(vorna_widget* widget) {
  for (vorna_widget* at = widget; at; at = at->parent)
    if (at->is_a("wform")) return static_cast<vorna_wform*>(at);
  return nullptr;
}

// Rows are laid out by the nearest enclosing form; without one nothing is written.
void render_rows(vorna_widget* widget, vorna_widget* first) {
  if (vorna_wform* form = nearest_form(widget)) vorna_wform_render_items(form, first, widget->children);
}

// The panes that hold the widget (itself included), innermost first, up to
// the top of the walk.
std::string pane_conditions(vorna_widget* widget, const vorna_widget* top) {
  // Each enclosing pane adds its chooser's id and its own key. A field in pane b of chooser Y,
  // itself in pane a of chooser X, gives Y's id, 'b', X's id, 'a'.
  std::string conditions;
  for (vorna_widget* at = widget; at; at = at->parent) {
    if (at->is_a("wpane") && at->parent) {
      if (!conditions.empty()) conditions += ", ";
      conditions += "'" + vorna_widget_element_id(at->parent) + "', '" + static_cast<vorna_wpane*>(at)->key() + "'";
    }
    // Tested after the pane check, so that the top widget itself still counts when it is a pane.
    if (at == top) break;
  }
  return conditions;
}

void collect_visibility(vorna_widget* widget, const vorna_widget* top, std::string* list) {
  std::string conditions = pane_conditions(widget, top);
  if (!conditions.empty()) {
    if (!list->empty()) *list += ", ";
    *list += "'" + vorna_widget_element_id(widget) + "_Pane', [ " + conditions + "]";
  }
  // A list gets its own entry, but the widgets below it get none.
  if (widget->is_a("wlist")) return;
  for (auto& child : widget->children) collect_visibility(child.get(), top, list);
}

}  // namespace

std::string vorna_widget_sibling_setting(vorna_widget* widget, const std::string& sub_path) {
  if (!widget->parent) return {};
  // A value typed but not yet saved wins over the stored one.
  if (std::optional<std::string> typed = vorna_widget_pending_lookup(widget->parent, sub_path.c_str(), nullptr))
    return *typed;
  return widget->parent->conf_value(sub_path.c_str(), nullptr).value_or("");
}

// The second setting decides first: if it is empty the state is 0 even when the first is filled.
// The second alone gives 1, both together give 2.
uint32_t vorna_widget_three_state(vorna_widget* widget) {
  bool first = !vorna_widget_sibling_setting(widget, attribute(widget->element, "testdpath")).empty();
  bool second = !vorna_widget_sibling_setting(widget, attribute(widget->element, "testdpath2")).empty();
  if (!second) return 0;
  return first ? 2 : 1;
}

std::string vorna_wpane_visibility_list(vorna_widget* widget) {
  std::string list;
  collect_visibility(widget, widget, &list);
  return list;
}

// ---- wpane ----

bool vorna_wpane::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                       const char* widget_dpath) {
  return vorna_widget::init(trans, widget_name, caption_text, widget_dpath ? widget_dpath : "");
}

// The pane's parent is the chooser, so the path is taken from the chooser's parent. With a chooser
// under root/server, the pane stands at root/server and not at the chooser's own setting.
std::string vorna_wpane::conf_path() const {
  if (parent && parent->parent) return parent->parent->conf_path();
  return vorna_widget::conf_path();
}

void vorna_wpane::render() {
  vorna_widget_write(this, "<DIV CLASS=\"wform_pane_header\" ");
  vorna_widget_write_id(this, nullptr, "Pane_QHeader");
  vorna_widget_write(this, ">");
  std::string chooser_caption = parent ? vorna_wdropdown_option_caption(parent, key()) : std::string();
  vorna_widget_write_escaped(this, vorna_dico_format("@parameters_for", nullptr, {chooser_caption}));
  vorna_widget_write(this, "</DIV>");
  render_rows(this, nullptr);
}

void vorna_wpane::load(const vorna_widget_arguments* arguments) {
  vorna_widget::load(arguments);
  for (auto& child : children) child->load(nullptr);
}

bool vorna_wpane::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  bool any = false;
  // The call stands before the "or", so that every child takes its posted value even after an
  // earlier one has returned true.
  for (auto& child : children) any = child->handle_post(parameters) || any;
  return any;
}

bool vorna_wpane::serve() {
  // Stops at the first child that answers, so that one request gets one answer.
  for (auto& child : children)
    if (child->serve()) return true;
  return false;
}

void vorna_wpane::remove_conf() {
  for (auto& child : children) child->remove_conf();
}

void vorna_wpane::collect_values(std::vector<std::string>& values) {
  for (auto& child : children) child->collect_values(values);
}

void vorna_wpane::collect_captions(std::vector<std::string>& captions) {
  for (auto& child : children) child->collect_captions(captions);
}

// ---- wmultipane ----

void vorna_wmultipane::collect_values(std::vector<std::string>& values) {
  // The chooser's own value comes first, then those of the selected pane; the captions below are
  // gathered in the same order, which keeps the two lists in step.
  vorna_widget::collect_values(values);
  if (vorna_wpane* chosen = selected_pane()) chosen->collect_values(values);
}

void vorna_wmultipane::collect_captions(std::vector<std::string>& captions) {
  vorna_widget::collect_captions(captions);
  if (vorna_wpane* chosen = selected_pane()) chosen->collect_captions(captions);
}

void vorna_wmultipane::load(const vorna_widget_arguments* arguments) {
  // Panes are made once, before the dropdown's load runs.
  if (!loaded && element) {
    vorna_xml_node* list = vorna::console::first_child_element(element, "options");
    for (vorna_xml_node* option : vorna::console::child_elements(list, "option")) {
      // An option whose "system" condition does not hold gets no pane.
      if (!vorna_widget_eval_system(attribute(option, "system").c_str())) continue;
      bool has_key = false, has_value = false;
      std::string key = attribute(option, "key", &has_key);
      std::string label = attribute(option, "value", &has_value);
      if (!has_key && !has_value) continue;
      // An option with only a value uses it as its key too: value "x" makes a pane with key "x"
      // named "xPane".
      if (!has_key) key = label;
      vorna_xml_node* fields = vorna::console::first_child_element(option, "pane");
      vorna_widget_ptr pane = create_child("wpane", key + "Pane", key.c_str(), nullptr, nullptr, fields);
      if (pane) add_child(std::move(pane));
    }
    for (auto& child : children) child->load(nullptr);
    vorna_widget_add_attributes(this, "onchange=\"update()\"");
  }
  vorna_wdropdown::load(arguments);
}

// Returns null when no pane has the chosen key, so callers must test the result.
vorna_wpane* vorna_wmultipane::selected_pane() {
  std::string choice = text.value_or("");
  for (auto& child : children)
    if (child->is_a("wpane") && static_cast<vorna_wpane*>(child.get())->key() == choice)
      return static_cast<vorna_wpane*>(child.get());
  return nullptr;
}

void vorna_wmultipane::render() {
  vorna_widget_write(this, "<DIV CLASS=\"wform_multipane\">");
  // The chooser heads its own frame as a two-cell row, label and list.
  drawing_own_row = true;
  // Within a form, the chooser is passed as the first item, ahead of its children; outside one,
  // only the select box is drawn.
  if (nearest_form(this))
    render_rows(this, this);
  else
    render_content();
  drawing_own_row = false;
  vorna_widget_write(this, "</DIV>");
}

void vorna_wmultipane::render_content() { vorna_wdropdown_render_select(this); }

// Panes that are not selected are skipped, so a bad value in a hidden field cannot block the form.
// Children that are not panes are always checked.
bool vorna_wmultipane::validate() {
  load(nullptr);
  vorna_wpane* chosen = selected_pane();
  for (auto& child : children) {
    if (child->is_a("wpane") && child.get() != chosen) continue;
    if (!child->validate()) return false;
  }
  return true;
}

// Saves the choice and the selected pane only; fields of the other panes are not written here.
void vorna_wmultipane::save() {
  vorna_wtext::save();
  if (vorna_wpane* chosen = selected_pane()) chosen->save();
}

bool vorna_wmultipane::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  // The chooser takes its own field before the pane is looked up, because the pane to fill depends
  // on the choice.
  bool any = vorna_wtext::handle_post(parameters);
  vorna_wpane* chosen = selected_pane();
  for (auto& child : children) {
    if (child->is_a("wpane") && child.get() != chosen) continue;
    any = child->handle_post(parameters) || any;
  }
  return any;
}

// Loads nothing itself, so a pane is found only after the chooser has been loaded.
bool vorna_wmultipane::serve() {
  vorna_wpane* chosen = selected_pane();
  return chosen && chosen->serve();
}

// ---- wboolpane, wtripane ----

void vorna_wboolpane::load(const vorna_widget_arguments* arguments) {
  // Both flags are read before the base load, which runs the one-time setup.
  bool first = !loaded;
  bool typed = pending_value(nullptr).has_value();
  vorna_wmultipane::load(arguments);
  if (!first || !element || typed) return;
  bool filled = !vorna_widget_sibling_setting(this, attribute(element, "testdpath")).empty();
  // Preselects "yes" when the tested setting holds anything, otherwise "no"; a choice the user has
  // typed is left alone by the return above.
  normalize(std::string(filled ? "yes" : "no"));
}

void vorna_wtripane::load(const vorna_widget_arguments* arguments) {
  bool first = !loaded;
  bool typed = pending_value(nullptr).has_value();
  vorna_wmultipane::load(arguments);
  if (!first || !element || typed) return;
  // The option keys must be "0", "1" and "2" to match the state.
  normalize(std::to_string(vorna_widget_three_state(this)));
}
