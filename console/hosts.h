// The console's hosts list: one row per configured host with its addresses,
// its live state and Start or Stop and Configure; and the page that deletes
// a host.
#pragma once

#include "console/lists.h"

// The rows are the elements root/server/host@N. Moving a host reorders the
// elements without marking any host as changed.
struct vorna_whostslist : vorna_wlist {
  bool notify_moves() const override { return false; }
  bool is_a(std::string_view class_name) const override {
    return class_name == "whostslist" || vorna_wlist::is_a(class_name);
  }
};

// One host's row. Start and Stop write the host's "running" setting and
// restart the server process.
struct vorna_whostitem : vorna_wlistitem {
  vorna_wbutton* start_button = nullptr;  // children
  vorna_wbutton* stop_button = nullptr;
  vorna_wtext* running_field = nullptr;
  bool running = false;  // either variant runs; known once the row's values are made

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  bool serve() override;
  std::vector<std::string> summary_captions() override;
  std::vector<std::string> summary_values() override;
  std::vector<vorna_widget*> buttons() override;
  uint32_t action_count() override { return 2; }
  bool is_a(std::string_view class_name) const override {
    return class_name == "whostitem" || vorna_wlistitem::is_a(class_name);
  }
};

// Deleting a host renumbers the hosts behind it: none of them is marked as
// changed by that.
struct vorna_wdelhostitemform : vorna_wdellistitemform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wdelhostitemform" || vorna_wdellistitemform::is_a(class_name);
  }
};
