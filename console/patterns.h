// Text fields that check what the user typed before the form saves it: a
// file-name wildcard pattern, a regular expression, and a file extension
// (stored without leading dots and blanks).
#pragma once

#include <string>

#include "console/forms.h"

// The wildcard pattern rule of pattern and virtual path fields: a value
// holding a wildcard character must be a well-formed pattern. false after
// setting the field's error.
bool vorna_widget_check_pattern(vorna_widget* field, const std::string& value);

struct vorna_wpattern : vorna_wtext {
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wpattern" || vorna_wtext::is_a(class_name);
  }
};

struct vorna_wregex : vorna_wtext {
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wregex" || vorna_wtext::is_a(class_name);
  }
};

struct vorna_wextension : vorna_wpattern {
  void normalize(const std::optional<std::string>& value) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wextension" || vorna_wpattern::is_a(class_name);
  }
};
