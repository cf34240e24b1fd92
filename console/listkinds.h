// Lists of particular settings. Three show read-only rows in front of the
// configured ones: the script paths implied by the interpreters'
// extensions, the always-allowed local host, and the server's built-in
// media types. The fourth is shown only when both of two settings are
// filled (the paths a host serves over HTTPS only, when it has both ports).
#pragma once

#include "console/lists.h"

// Writes read-only rows through the template (no buttons), then the
// configured rows after them.
void vorna_wlist_write_fixed_rows(vorna_wlist* list, const std::vector<std::vector<std::string>>& rows);

struct vorna_wscriptpathslist : vorna_wlist {
  void table_rows() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wscriptpathslist" || vorna_wlist::is_a(class_name);
  }
};

struct vorna_wlocalhostinlist : vorna_wlist {
  void table_rows() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wlocalhostinlist" || vorna_wlist::is_a(class_name);
  }
};

struct vorna_winternalmimetypeslist : vorna_wlist {
  void table_rows() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "winternalmimetypeslist" || vorna_wlist::is_a(class_name);
  }
};

struct vorna_wtristatelist : vorna_wlist {
  bool shown = true;

  void load(const vorna_widget_arguments* arguments) override;
  vorna_widget* part(uint32_t index) override { return shown ? vorna_wlist::part(index) : nullptr; }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wtristatelist" || vorna_wlist::is_a(class_name);
  }
};
