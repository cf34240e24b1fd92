// Lists of configuration elements. A list shows the elements named by its
// element name, "@" and an index from 0 under its configuration path as a
// table, one row per element, and offers Add; each row is an element widget
// with Edit and Delete (and, in ordered lists, Up and Down) and two
// sub-pages, "edit" and "del", through which the element is changed or
// removed. The list also makes one element widget for the first free
// index, the template, through which a new element is added.
#pragma once

#include "console/forms.h"

struct vorna_wlist;

struct vorna_wlistitem : vorna_widget {
  vorna_wbutton* up_button = nullptr;  // children, or null
  vorna_wbutton* down_button = nullptr;
  vorna_wbutton* delete_button = nullptr;
  vorna_wbutton* edit_button = nullptr;
  vorna_widget* edit_page = nullptr;
  vorna_widget* delete_page = nullptr;
  bool is_new = false;  // the list's template: the element does not exist yet
  uint32_t index = 0;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  void render() override { row(0); }
  bool serve() override;
  bool handle_post(vorna_nvlist* parameters) override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wlistitem" || vorna_widget::is_a(class_name);
  }

  virtual void row(uint32_t row_index);
  // Captions and values of the row's value cells, HTML-escaped.
  virtual std::vector<std::string> summary_captions();
  virtual std::vector<std::string> summary_values();
  virtual std::vector<vorna_widget*> buttons();
  virtual uint32_t action_count();
  virtual void head();
  // The plain text that names the element (delete question, page caption).
  virtual std::string human_id();

  // The list holding the element; null outside a list.
  vorna_wlist* list() const;
  // The stored values of the edit page's listable fields, unescaped.
  std::vector<std::string> plain_values();

 private:
  bool pages_made_ = false;
  void make_pages();
};

// Writes one table row with the item's captions as cell labels; a null
// button gives an empty action cell.
void vorna_wlistitem_write_row(vorna_wlistitem* item, const std::vector<std::string>& values,
                               const std::vector<vorna_widget*>& buttons, uint32_t row_index);

struct vorna_wlist : vorna_widget {
  bool readonly = false;
  vorna_wbutton* add_button = nullptr;  // child
  vorna_wlistitem* new_item = nullptr;  // the template
  std::optional<std::string> itemclass;
  std::optional<std::string> single;
  bool topname = false;
  bool ordered = false;
  uint32_t last_index = 0;  // existing elements minus 1; all bits set when empty
  uint32_t humanidindex = 0;
  vorna_widget_ptr kept_template;  // the template when it is not a child

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool has_render_content() const override { return !topname; }
  void render_content() override { render(); }
  bool serve() override;
  bool handle_post(vorna_nvlist* parameters) override;
  vorna_widget* find(const std::vector<vorna::console::path_pair>& pairs, size_t index) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wlist" || vorna_widget::is_a(class_name);
  }

  virtual void table_head();
  virtual void table_rows();
  virtual void table_foot();
  virtual bool add();

  // The element name of index i: single, "@" and i.
  std::string element_name(uint32_t i) const;
  bool element_exists(uint32_t i);
  // The first element widget other than the add button and the template,
  // else the template.
  vorna_wlistitem* first_item();
};

void vorna_wlist_set_topname(vorna_wlist* list, bool flag);
// Makes the element widgets, at most `limit` of them children (no limit
// with UINT32_MAX), then the list's own children.
void vorna_wlist_load_items(vorna_wlist* list, const vorna_widget_arguments* arguments, uint32_t limit);
// Writes the element rows numbered from first_row; the empty-list row only
// when nothing at all was written.
void vorna_wlist_write_rows(vorna_wlist* list, uint32_t first_row);

// The edit page of a list element: refuses a value of a "listkey" field
// that another element of the list already holds.
struct vorna_wlistitemautoform : vorna_wautoform {
  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wlistitemautoform" || vorna_wautoform::is_a(class_name);
  }
};
bool vorna_wlistitemautoform_check_keys(vorna_wlistitemautoform* form);

// The page that asks before it deletes a list element.
struct vorna_wdellistitemform : vorna_wautoform {
  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void buttons() override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wdellistitemform" || vorna_wautoform::is_a(class_name);
  }
};
