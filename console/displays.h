// Console widgets that show fixed content in a full-width row: markup
// taken from the UI description and the product line.
#pragma once

#include "console/widget.h"

// The text and CDATA of its "obj" element, translated and written as
// markup (the description is part of the program); with
// displayonerror="yes" only while a sibling field reports an error.
struct vorna_whtml : vorna_widget {
  bool only_on_error = false;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "whtml" || vorna_widget::is_a(class_name);
  }
};

struct vorna_wversion : vorna_widget {
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wversion" || vorna_widget::is_a(class_name);
  }
};
