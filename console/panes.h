// Panes: a chooser whose options each own a group of fields, of which only
// the chosen one is shown, checked and saved. The fields of a pane are
// stored beside the chooser, as if the pane were not there. Two variants
// take their first choice from other settings: by whether one is filled
// (HTTP or HTTPS by a certificate) or by two of them (HTTP, HTTPS or both
// by the two ports).
//
// In the browser the page script shows the rows of the chosen panes only:
// every row inside panes is listed with the choosers and keys it needs.
#pragma once

#include "console/choosers.h"

struct vorna_wpane : vorna_widget {
  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  std::string conf_path() const override;
  void render() override;
  bool handle_post(vorna_nvlist* parameters) override;
  bool serve() override;
  void load(const vorna_widget_arguments* arguments) override;
  void save() override { save_children(); }
  void remove_conf() override;
  void collect_values(std::vector<std::string>& values) override;
  void collect_captions(std::vector<std::string>& captions) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wpane" || vorna_widget::is_a(class_name);
  }
  // The option key the pane belongs to.
  const std::string& key() const { return caption; }
};

struct vorna_wmultipane : vorna_wdropdown {
  // Set while the chooser draws its own row inside its frame.
  bool drawing_own_row = false;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool has_render_content() const override { return drawing_own_row; }
  void render_content() override;
  bool validate() override;
  void save() override;
  bool handle_post(vorna_nvlist* parameters) override;
  bool serve() override;
  // A list row shows the choice, then the chosen pane's fields.
  void collect_values(std::vector<std::string>& values) override;
  void collect_captions(std::vector<std::string>& captions) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wmultipane" || vorna_wdropdown::is_a(class_name);
  }
  // The pane of the current choice; null when no pane has its key.
  vorna_wpane* selected_pane();
};

// "yes" when the setting "testdpath" (beside the chooser) is filled, else
// "no".
struct vorna_wboolpane : vorna_wmultipane {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wboolpane" || vorna_wmultipane::is_a(class_name);
  }
};

// 0, 1 or 2 by the settings "testdpath" and "testdpath2" (see
// vorna_widget_three_state).
struct vorna_wtripane : vorna_wmultipane {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wtripane" || vorna_wmultipane::is_a(class_name);
  }
};

// The text of the setting at the sub-path of the widget's parent: what the
// form holds for it (its pending value), else what is stored.
std::string vorna_widget_sibling_setting(vorna_widget* widget, const std::string& sub_path);
// The three-state of the settings named by the widget's "testdpath" and
// "testdpath2" beside it: 0 when the second is empty, 1 when only the
// second is filled, 2 when both are.
uint32_t vorna_widget_three_state(vorna_widget* widget);
// The page script's table of rows inside panes, from the widget down (not
// into lists): "'id_Pane', [ 'chooser id', 'key', ... ]" entries joined by
// ", ", the innermost pane first.
std::string vorna_wpane_visibility_list(vorna_widget* widget);
