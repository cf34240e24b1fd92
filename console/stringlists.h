// Lists whose elements each hold one plain value (the extensions of an
// interpreter, the paths of a bandwidth rule). The list's own value is its
// elements' values joined, so that it can stand as one cell in the row of
// an enclosing list.
#pragma once

#include "console/lists.h"

struct vorna_wstringlistitem : vorna_wlistitem {
  std::optional<std::string> value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wstringlistitem" || vorna_wlistitem::is_a(class_name);
  }
};

struct vorna_wstringlist : vorna_wlist {
  void load(const vorna_widget_arguments* arguments) override;
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wstringlist" || vorna_wlist::is_a(class_name);
  }
};
