// The users and groups of a host's access control, as the console edits
// them: the membership editor (a checkbox per user and group of the host),
// and the keeping of references consistent when a user or group is renamed
// or deleted.
//
// Below the host element (root/server/host@N) that holds the widget:
// users/user@i/name, groups/group@i/name and groups/group@i/members (entries
// user@k and group@k holding names), ac/rules/rule@i/allow and .../deny
// (entries of the same kinds). Names compare byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console/lists.h"
#include "console/widget.h"

// The membership editor. With the attribute groupname it edits the members
// of that group, and offers no group that would make a membership cycle.
// The selection becomes a pending value when the form is posted and is
// stored with the form's OK, like the value of any other field.
struct vorna_wusergroup : vorna_widget {
  std::optional<std::string> own_group;

  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool has_render_content() const override { return true; }
  void render_content() override { render(); }
  bool handle_post(vorna_nvlist* parameters) override;
  void save() override;
  std::optional<std::string> stored_value() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wusergroup" || vorna_widget::is_a(class_name);
  }

  // The names of the kind ("user" or "group") offered, in the host's order.
  std::vector<std::string> candidates(const char* kind);
  // The ticked names of the kind: the pending selection, else the stored.
  std::vector<std::string> members(const char* kind);
};

// Every reference of the kind ("user" or "group") to the old name, in the
// groups' members and the rules' allow and deny lists of the host, becomes
// the new name.
void vorna_users_rename_references(const std::string& host_path, const char* kind, const std::string& old_name,
                                   const std::string& new_name);
// Every reference of the kind to the name goes.
void vorna_users_remove_references(const std::string& host_path, const char* kind, const std::string& name);

// The edit pages of one user and one group: a changed name is carried into
// every reference to the old one.
struct vorna_wuserlistitemautoform : vorna_wlistitemautoform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wuserlistitemautoform" || vorna_wlistitemautoform::is_a(class_name);
  }
};

struct vorna_wgrouplistitemautoform : vorna_wlistitemautoform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wgrouplistitemautoform" || vorna_wlistitemautoform::is_a(class_name);
  }
};

// The delete pages of one user and one group: every reference to the
// deleted name goes with it.
struct vorna_wuserdellistitemform : vorna_wdellistitemform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wuserdellistitemform" || vorna_wdellistitemform::is_a(class_name);
  }
};

struct vorna_wgroupdellistitemform : vorna_wdellistitemform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wgroupdellistitemform" || vorna_wdellistitemform::is_a(class_name);
  }
};
