// Console fields that each edit one configuration value: hidden and
// summary fields, check boxes, numbers, ports, addresses, host names and
// HTTP header names and values. All keep the text field's value handling
// and change only how they are drawn, checked, converted, compared and
// summarised in list rows.
#pragma once

#include "console/forms.h"

// Writes nothing; its value is always empty, so saving its form empties an
// existing element at its path (and makes none).
struct vorna_whidden : vorna_wtext {
  void render() override {}
  bool has_render_content() const override { return false; }
  void render_content() override {}
  std::optional<std::string> value() override { return std::string(); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "whidden" || vorna_wtext::is_a(class_name);
  }
};

// A list-row summary of two sibling fields: "dpath", "sep", "dpath2".
struct vorna_wphantom : vorna_wtext {
  void render() override {}
  bool has_render_content() const override { return false; }
  void render_content() override {}
  void save() override {}
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wphantom" || vorna_wtext::is_a(class_name);
  }
};

struct vorna_wemailaddr : vorna_wtext {
  void render() override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wemailaddr" || vorna_wtext::is_a(class_name);
  }
};

struct vorna_wheadername : vorna_wtext {
  vorna_wheadername() { textsize = 40; }  // a preset the description may change
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wheadername" || vorna_wtext::is_a(class_name);
  }
};

struct vorna_wheadervalue : vorna_wtext {
  vorna_wheadervalue() { textsize = 40; }  // a preset the description may change
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wheadervalue" || vorna_wtext::is_a(class_name);
  }
};

// A check box storing "yes" or "no"; its label stands after the box.
struct vorna_wbool : vorna_wtext {
  void render() override;
  void render_name() override {}
  void normalize(const std::optional<std::string>& value) override;
  bool handle_post(vorna_nvlist* parameters) override;
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wbool" || vorna_wtext::is_a(class_name);
  }
};

// An unsigned decimal number within "min" and "max" (0 and 2^30 unless the
// description says otherwise), with an optional translated "unit".
struct vorna_wnumber : vorna_wtext {
  uint64_t lower = 0;
  uint64_t upper = 1073741824;
  std::string unit;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool validate() override;
  bool value_equals(const std::string& text) override;
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wnumber" || vorna_wtext::is_a(class_name);
  }
};

// A decimal floating-point number within its own bounds (0 and 1e50).
struct vorna_wdouble : vorna_wnumber {
  double lower_double = 0.0;
  double upper_double = 1e50;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool validate() override;
  bool value_equals(const std::string& text) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wdouble" || vorna_wnumber::is_a(class_name);
  }
};

// A TCP port, 1 to 65535.
struct vorna_wport : vorna_wnumber {
  vorna_wport() {
    lower = 1;
    upper = 65535;
  }
  bool handle_post(vorna_nvlist* parameters) override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wport" || vorna_wnumber::is_a(class_name);
  }
};

// An address or range in the IP rule syntax.
struct vorna_wiprange : vorna_wtext {
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wiprange" || vorna_wtext::is_a(class_name);
  }
};

// One IP address.
struct vorna_wip : vorna_wtext {
  vorna_wip() { textsize = 40; }  // a preset the description may change
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wip" || vorna_wtext::is_a(class_name);
  }
};

// A host name kept as typed; list rows add its ASCII form when it differs.
struct vorna_whostname : vorna_wtext {
  vorna_whostname() { textsize = 40; }  // a preset the description may change
  bool validate() override;
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "whostname" || vorna_wtext::is_a(class_name);
  }
};

namespace vorna::console {

// Whether a host bound to the address text ("*" or empty for every
// interface) on the port would take the listening socket of a console
// bound to console_bind on console_port (0: no console).
bool takes_console_socket(uint32_t port, std::string_view bind, uint32_t console_port, std::string_view console_bind);


// The leading decimal number of a text (blanks and one sign may precede
// it; none gives 0), saturated at the limits of 64 bits.
int64_t leading_integer(std::string_view text);
// The ASCII form of a host name when every byte of it is printable; none
// when the name does not convert.
std::optional<std::string> host_name_ascii(const std::string& name);

}  // namespace vorna::console
