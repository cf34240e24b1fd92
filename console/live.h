// Live server state on console pages: the configuration errors the server
// process recorded while it read its configuration, each linked to the
// page where the faulty setting is edited, and the list of open
// connections with the request each one serves.
#pragma once

#include <string>

#include "console/forms.h"

struct vorna_server;

struct vorna_errordump_entry {
  std::string message;
  std::string key;
};

struct vorna_werrordump : vorna_wstatic {
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "werrordump" || vorna_wstatic::is_a(class_name);
  }
};

// The page of the widget that edits the key, searched from the top of the
// page tree, and its caption (the captions of the forms down to it, joined
// by " :: "); both empty when no widget edits it or the page is the one
// the dump stands on.
void vorna_werrordump_link(vorna_werrordump* dump, const std::string& key, std::string* link, std::string* caption);

struct vorna_wliveview : vorna_widget {
  void render() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wliveview" || vorna_widget::is_a(class_name);
  }
};

// The rows of the live view: every open connection of the server, with the
// server and each listed connection locked only while its text is built.
std::string vorna_wliveview_rows(vorna_server* server);
