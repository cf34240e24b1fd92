// The widget classes on which every console page stands: buttons, text
// fields, page forms and the forms bound to a configuration element; the
// sub-page button, the language page and the password field; and static
// text.
#pragma once

#include "console/widget.h"

// The posted parameter of that name; none when the form does not hold it.
std::optional<std::string> vorna_widget_parameter(vorna_nvlist* parameters, const std::string& name);

// The pressed flag starts false, and image starts as none, so a new button is a submit button
// until an image is set.
struct vorna_wbutton : vorna_widget {
  bool pressed = false;
  std::optional<std::string> image;  // percent-encoded; none for a submit button

  void render() override;
  bool handle_post(vorna_nvlist* parameters) override;
  // Compares the name with its own and then asks the direct base, so a button also answers to the
  // names its ancestors accept. A derived class must pass the question to its immediate parent, or
  // the names in between are lost.
  bool is_a(std::string_view class_name) const override {
    return class_name == "wbutton" || vorna_widget::is_a(class_name);
  }
};
void vorna_wbutton_set_image(vorna_wbutton* button, const char* url);

struct vorna_wtext : vorna_widget {
  // None and an empty string are different states here, so test for a value before reading it.
  std::optional<std::string> text;
  std::optional<std::string> trimchars;
  bool password = false;
  bool trim = true;
  bool may_be_empty = false;
  bool setempty = true;
  bool readonly = false;
  bool posted = false;
  uint32_t textsize = 0;
  uint32_t rows = 1;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  // Returns a copy, so changing the result does not change the field. None is passed on as none.
  std::optional<std::string> value() override { return text; }
  void save() override;
  void render() override;
  bool has_render_content() const override { return true; }
  // The call is virtual, so a subclass that overrides only render() changes this output too. A
  // subclass that wants the two to differ must override both.
  void render_content() override { render(); }
  bool handle_post(vorna_nvlist* parameters) override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wtext" || vorna_widget::is_a(class_name);
  }
  virtual void normalize(const std::optional<std::string>& value);
};
void vorna_wtext_render_input(vorna_wtext* field, const char* type, const char* extra);

struct vorna_wform : vorna_widget {
  std::optional<std::string> retpath;
  // Both pointers are null until a button is assigned, so check them before use on a form that may
  // not have been initialised.
  vorna_wbutton* restart_button = nullptr;  // children
  vorna_wbutton* help_button = nullptr;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool serve() override;
  bool handle_post(vorna_nvlist* parameters) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wform" || vorna_widget::is_a(class_name);
  }
  // These three are virtual, so a derived form can replace one part of the page without replacing
  // render(). The derived forms below override neither them nor render().
  virtual void page_head();
  virtual void buttons();
  virtual void footer();
};
void vorna_wform_update_help_button(vorna_wform* form);
bool vorna_console_help_shown();
void vorna_console_toggle_help();
// Appends to the form's script the pane switching of its page: update()
// shows the rows of the chosen panes only.
void vorna_wform_add_update_script(vorna_wform* form);
void vorna_wform_write_content(vorna_wform* form);
void vorna_wform_render_items(vorna_wform* form, vorna_widget* first,
                              const std::vector<vorna_widget_ptr>& items);

// Rendering and post handling are inherited from vorna_wform; this class replaces only init, load
// and serve.
struct vorna_wautoform : vorna_wform {
  vorna_wbutton* ok_button = nullptr;  // children
  vorna_wbutton* cancel_button = nullptr;
  bool restart = false;
  bool new_element = false;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wautoform" || vorna_wform::is_a(class_name);
  }
  void drop_cancel();
  void drop_ok();
};
void vorna_wautoform_apply_init(vorna_wautoform* form);

struct vorna_wstatic : vorna_widget {
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wstatic" || vorna_widget::is_a(class_name);
  }
};

// As render() is not overridden, the inherited one still draws the button, while render_content()
// supplies separate output. Unlike in vorna_wtext, the two are not the same.
struct vorna_wsingleedit : vorna_wbutton {
  void load(const vorna_widget_arguments* arguments) override;
  bool serve() override;
  bool has_render_content() const override { return true; }
  void render_content() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsingleedit" || vorna_wbutton::is_a(class_name);
  }
};

// Arguments are loaded by the inherited vorna_wform::load, since only init and serve are replaced.
struct vorna_wlangform : vorna_wform {
  std::vector<vorna_wbutton*> language_buttons;  // children

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wlangform" || vorna_wform::is_a(class_name);
  }
};

// This counts as a text field: is_a("wtext") fails against "wpassword", then succeeds in
// vorna_wtext::is_a. Code that picks widgets by that name therefore receives this one as well,
// although its own render() writes nothing.
struct vorna_wpassword : vorna_wtext {
  vorna_wtext* first = nullptr;  // children "$pass1" and "$pass2"
  vorna_wtext* second = nullptr;
  std::optional<std::string> login_path;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  // The empty body replaces the text field's output, so the inherited input is not drawn for this
  // widget itself. Visible inputs have to come from the two child fields.
  void render() override {}
  // Must stay false while render_content() is empty; the inherited answer is true and would
  // announce content that is never written.
  bool has_render_content() const override { return false; }
  void render_content() override {}
  vorna_widget* part(uint32_t index) override;
  // Replaces the inherited version, which returns text directly, so callers should use value() and
  // not read text.
  std::optional<std::string> value() override;
  bool validate() override;
  bool handle_post(vorna_nvlist* parameters) override;
  // The stored value is a digest that is easily reversed: no list row
  // shows it.
  bool listable() const override { return false; }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wpassword" || vorna_wtext::is_a(class_name);
  }
};
