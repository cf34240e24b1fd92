// The access-log format chooser: the two standard formats, then the custom
// formats the server's log page defines, by name.
#pragma once

#include "console/choosers.h"

struct vorna_wcustomlogformats : vorna_wdropdown {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wcustomlogformats" || vorna_wdropdown::is_a(class_name);
  }
};
