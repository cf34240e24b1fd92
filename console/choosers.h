// Console choosers: a drop-down list of options (from the UI description
// or added by a class), a list with a free-entry field for any other value,
// and the choosers of bind addresses, status codes, hosts to copy,
// operating-system accounts and country codes. The value of a chooser is
// the key of the selected option.
#pragma once

#include <utility>
#include <vector>

#include "console/forms.h"

struct vorna_wdropdown : vorna_wtext {
  // Key and caption pairs in display order; keys compare exactly.
  std::vector<std::pair<std::string, std::string>> options;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  void normalize(const std::optional<std::string>& value) override;
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wdropdown" || vorna_wtext::is_a(class_name);
  }
  // A missing caption is the key.
  virtual void add_option(const std::string& key, const std::optional<std::string>& caption);
  virtual void insert_option(const std::string& key, const std::optional<std::string>& caption);
  // The caption of the first option of that key; null when none has it.
  const std::string* option_caption(const std::string& key) const;
};
// The caption of the option of that key; empty when there is none.
std::string vorna_wdropdown_option_caption(vorna_widget* widget, const std::string& key);
// Appends the options of the description's "options" element whose
// condition holds, captions translated.
void vorna_wdropdown_add_described_options(vorna_wdropdown* chooser);
// The SELECT of a chooser, whatever its class draws around it.
void vorna_wdropdown_render_select(vorna_wdropdown* chooser);

// A drop-down list whose option of empty key reveals the free-entry field
// "$other" (class and bounds from the "other" element). The value is the
// free-entry field's, which receives the chosen key as well.
struct vorna_wtextselect : vorna_wdropdown {
  vorna_wtext* other = nullptr;  // child "$other"

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  std::optional<std::string> value() override;
  std::optional<std::string> stored_value() override;
  bool serve() override;
  bool validate() override;
  bool handle_post(vorna_nvlist* parameters) override;
  void normalize(const std::optional<std::string>& value) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wtextselect" || vorna_wdropdown::is_a(class_name);
  }
};

// Bind addresses: the wildcards, then every address of the running
// interfaces, then the description's options.
struct vorna_wbindip : vorna_wtextselect {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wbindip" || vorna_wtextselect::is_a(class_name);
  }
};

// HTTP status codes of the free-entry number's range (300 to 999 without
// one) that the server has a reason phrase for, never above 599.
struct vorna_wstatuscode : vorna_wtextselect {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wstatuscode" || vorna_wtextselect::is_a(class_name);
  }
};

// The host whose settings a new host copies: "0" for the defaults, else
// the configured host at the index key minus 1. Saved before the other
// fields of its form, so that they store over the copy.
struct vorna_whosts : vorna_wdropdown {
  void load(const vorna_widget_arguments* arguments) override;
  void save() override;
  bool saved_first() const override { return true; }
  bool is_a(std::string_view class_name) const override {
    return class_name == "whosts" || vorna_wdropdown::is_a(class_name);
  }
};

// Accounts of the user database other than the superuser, then the
// description's options.
struct vorna_wsysusers : vorna_wdropdown {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsysusers" || vorna_wdropdown::is_a(class_name);
  }
};

// The description's options, then every group of the group database.
struct vorna_wsysgroups : vorna_wdropdown {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsysgroups" || vorna_wdropdown::is_a(class_name);
  }
};

// Two-letter country codes.
struct vorna_wcountrycode : vorna_wdropdown {
  void load(const vorna_widget_arguments* arguments) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wcountrycode" || vorna_wdropdown::is_a(class_name);
  }
};

namespace vorna::console {

// Login and caption of every account of the user database whose user id is
// not 0, in database order.
std::vector<std::pair<std::string, std::string>> system_users();
// Name and caption of every group of the group database, in database order.
std::vector<std::pair<std::string, std::string>> system_groups();

}  // namespace vorna::console
