// The console's widget framework: every page is a tree of widgets built for
// one request from the UI description. A widget has a name (its part of the
// URL), a translated caption, a configuration path part (dpath) and the
// "obj" element it was made from; its class decides how it loads, takes a
// posted form, stores its value and writes itself.
//
// Classes form single-inheritance chains; each class answers is_a for its
// own name and defers to its parent. The class table is the one place that
// says which class names exist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/conutil.h"

struct vorna_nvlist;
struct vorna_trans;
struct vorna_xml_node;

struct vorna_widget;
using vorna_widget_ptr = std::unique_ptr<vorna_widget>;
using vorna_widget_arguments = std::vector<std::string>;

struct vorna_widget {
  vorna_widget() = default;
  vorna_widget(const vorna_widget&) = delete;
  vorna_widget& operator=(const vorna_widget&) = delete;
  virtual ~vorna_widget() = default;

  // ---- fields ----
  vorna_trans* request = nullptr;
  std::string name;
  std::string caption;
  std::string dpath;
  std::optional<std::string> error_text;
  std::optional<std::string> error_detail;
  vorna_widget* parent = nullptr;
  std::vector<vorna_widget_ptr> children;
  bool loaded = false;
  bool rtl = false;
  bool hidden = false;
  bool needs_apply = true;
  bool inherit_apply = true;
  bool anchor_part = true;
  vorna_xml_node* element = nullptr;
  bool is_input = false;
  bool allows_cancel = true;
  bool store_cdata = false;
  // String comparison flags of value_equals (VORNA_STRING_*); 0 compares
  // exactly.
  uint32_t compare_flags = 0;
  std::optional<std::string> joiner;
  std::string script;
  std::string attributes;
  std::string onload;

  // ---- slots ----
  virtual bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                    const char* widget_dpath);
  virtual std::string url_path() const;
  virtual std::string conf_path() const;
  virtual void open_dir();
  virtual void close_dir();
  virtual void render();
  virtual void render_name();
  virtual bool has_render_content() const { return false; }
  virtual void render_content() {}
  virtual vorna_widget* part(uint32_t index) { return index == 0 ? this : nullptr; }
  virtual std::optional<std::string> value() { return std::nullopt; }
  virtual bool value_equals(const std::string& text);
  virtual std::optional<std::string> stored_value() { return value(); }
  virtual void redirect(std::string_view first, std::string_view second);
  virtual void set_error(std::string_view text);
  virtual void clear_error();
  virtual std::optional<std::string> error();
  virtual bool serve() { return false; }
  virtual void add_child(vorna_widget_ptr child);
  virtual bool remove_child(vorna_widget* child);
  virtual bool validate();
  virtual bool handle_post(vorna_nvlist* parameters) { return false; }
  virtual void save_children();
  virtual void remove_conf();
  virtual bool conf_exists(const char* sub_path);
  virtual std::optional<std::string> conf_value(const char* sub_path, const char* fallback);
  virtual uint32_t store_flags() const { return store_cdata ? 1 : 0; }
  virtual void save();
  virtual std::optional<std::string> pending_value(const char* fallback);
  virtual void keep_pending();
  virtual void forget_pending();
  virtual void load(const vorna_widget_arguments* arguments);
  virtual vorna_widget* find(const std::vector<vorna::console::path_pair>& pairs, size_t index);
  virtual vorna_widget_ptr create_child(const char* class_name, std::string_view child_name, const char* caption_text,
                                        const char* child_dpath, const bool* hidden_flag, vorna_xml_node* description);
  virtual bool is_a(std::string_view class_name) const { return class_name == "wobject"; }
  virtual void restart_page();
  virtual bool listable() const;
  virtual bool notify_moves() const { return true; }
  // Saved by its parent's save_children before the other children.
  virtual bool saved_first() const { return false; }
  // What a list row shows of the widget: its stored value and its caption,
  // when it is listable and has a value.
  virtual void collect_values(std::vector<std::string>& values);
  virtual void collect_captions(std::vector<std::string>& captions);
};

// A widget of the named class, not yet initialised; null for a name the
// class table does not hold.
vorna_widget_ptr vorna_widget_create(std::string_view class_name);
// Whether the class table holds the name.
bool vorna_widget_class_exists(std::string_view class_name);
void vorna_widget_set_element(vorna_widget* widget, vorna_xml_node* element);
void vorna_widget_set_caption(vorna_widget* widget, const char* text);
// Whether a "system" condition holds on this platform.
bool vorna_widget_eval_system(const char* condition);

// ---- writing ----
void vorna_widget_write(vorna_widget* widget, std::string_view text);
void vorna_widget_write_escaped(vorna_widget* widget, std::string_view text);
void vorna_widget_write_translated(vorna_widget* widget, std::string_view text);
void vorna_widget_write_translated_raw(vorna_widget* widget, std::string_view text);
void vorna_widget_write_dir_attribute(vorna_widget* widget);
void vorna_widget_add_attributes(vorna_widget* widget, std::string_view text);
void vorna_widget_write_attributes(vorna_widget* widget);
std::string vorna_widget_element_id(const vorna_widget* widget);
void vorna_widget_write_id(vorna_widget* widget, const char* attribute, const char* suffix);
std::optional<std::string> vorna_widget_help_url(const vorna_widget* widget);
void vorna_widget_write_label(vorna_widget* widget, const char* extra);
void vorna_widget_write_page_head(vorna_widget* widget, const char* refresh_url, uint32_t seconds);
void vorna_widget_write_scripts(vorna_widget* widget, bool* opened);
void vorna_widget_redirect(vorna_widget* widget, const std::string& url);
std::string vorna_html_escape(std::string_view text);

// ---- values ----
// The text at the path of the console's copy of the configuration; empty
// when absent (present tells the two apart).
std::string vorna_widget_conf_text(const std::string& path, bool* present = nullptr);
bool vorna_widget_needs_apply(const vorna_widget* widget);
void vorna_widget_store(vorna_widget* widget, const std::optional<std::string>& text);
bool vorna_widget_form_has_inputs(const vorna_widget* widget);
// Moves the configuration element name@from under the widget's path to the
// place of name@to, the elements between shifting by one; 1 when it moved.
int vorna_widget_move_element(vorna_widget* widget, std::string_view element_name, uint32_t from, uint32_t to);
std::optional<std::string> vorna_widget_pending_lookup(const vorna_widget* widget, const char* sub_name,
                                                       const char* fallback);
vorna_widget* vorna_widget_find_error(vorna_widget* widget);
// Seconds the restart page waits before it reloads.
uint32_t vorna_widget_restart_delay(int32_t startup_seconds);
