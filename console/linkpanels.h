// Pages of links: the grid of picture links that forms the console's home
// page and every host's page, and the lists of text links of the help page.
#pragma once

#include "console/widget.h"

struct vorna_wiconpanel : vorna_widget {
  std::vector<std::string> pictures;  // one entry per shown icon, in order
  std::vector<std::string> links;
  std::vector<std::string> captions;
  // Kept for the description's sake; the style sheet lays out the grid.
  uint32_t width = 150;
  uint32_t row_size = 3;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wiconpanel" || vorna_widget::is_a(class_name);
  }

  // Where an icon's link leads: an absolute path as it stands, any other
  // below the panel's parent page.
  std::string link_target(const std::string& href) const;
};

struct vorna_wurllist : vorna_widget {
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wurllist" || vorna_widget::is_a(class_name);
  }
};
