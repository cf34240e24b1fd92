/*
 * Edits which users and groups belong to a list, and keeps such lists in step when a name changes
 * or goes. A posted form becomes one pending text per kind; rendering prefers that text to the
 * stored entries, and save writes it out as numbered entries. Groups that would close a membership
 * circle are filtered from the offered and the ticked names. The rename and delete pages run the
 * base page first and then correct the host's reference lists, so they must read the old name
 * beforehand.
 */
#include "console/users.h"

#include <algorithm>
#include <set>

#include "console/console.h"
#include "console/widget_host.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "runtime/nvlist.h"

namespace {

constexpr const char* kinds[] = {"user", "group"};
constexpr char pending_separator = '\n';

bool exists(const std::string& path) { return vorna_conf_exists(&vorna_console_conf, path.c_str()) == 1; }

// The texts of the entries kind@0, kind@1 ... under the path, up to the
// first missing one.
std::vector<std::string> entries(const std::string& path, const char* kind) {
  std::vector<std::string> found;
  for (uint32_t i = 0;; ++i) {
    bool present = false;
    std::string text = vorna_widget_conf_text(path + "/" + kind + "@" + std::to_string(i), &present);
    // Only a missing entry ends the list. An empty one is kept, so that a position in the result
    // is also the entry's index, which renaming relies on.
    if (!present) return found;
    found.push_back(text);
  }
}

// name of every user or group of the host, in order.
std::vector<std::string> names_of(const std::string& host, const char* kind) {
  // The list element is the kind in the plural: "user" reads users/user@0/name, then
  // users/user@1/name. Positions equal element indexes, and makes_cycle builds its paths from
  // them.
  std::string list = host + "/" + kind + "s";
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    bool present = false;
    std::string name = vorna_widget_conf_text(list + "/" + kind + "@" + std::to_string(i) + "/name", &present);
    if (!present) return names;
    names.push_back(name);
  }
}

// Whether making the candidate a member of the own group closes a circle:
// it is the own group, or the own group is among its members, directly or
// through member groups. Each group is looked at once, so circles already
// in the configuration end the walk.
bool makes_cycle(const std::string& host, const std::string& own, const std::string& candidate) {
  if (candidate == own) return true;
  std::vector<std::string> groups = names_of(host, "group");
  // With own group A, where C lists B and B lists A, candidate C is refused: the walk takes C,
  // queues B, and finds A among B's members.
  std::set<std::string> seen{candidate};
  std::vector<std::string> waiting{candidate};
  while (!waiting.empty()) {
    std::string group = waiting.back();
    waiting.pop_back();
    auto at = std::find(groups.begin(), groups.end(), group);
    // A member group that the host does not define has no members to follow.
    if (at == groups.end()) continue;
    std::string path = host + "/groups/group@" + std::to_string(at - groups.begin()) + "/members";
    for (const std::string& member : entries(path, "group")) {
      if (member == own) return true;
      if (seen.insert(member).second) waiting.push_back(member);
    }
  }
  return false;
}

// Undoes join_pending. An empty text gives no names, which is how a selection with nothing ticked
// is kept.
std::vector<std::string> split_pending(const std::string& text) {
  std::vector<std::string> names;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(pending_separator, start);
    if (end == std::string::npos) end = text.size();
    names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string join_pending(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : std::string(1, pending_separator)) + name;
  return text;
}

// render puts this name on each checkbox and handle_post looks for it again, so both must build it
// here or ticks would be lost.
std::string box_name(vorna_widget* widget, const char* kind, const std::string& name) {
  return widget->url_path() + "_" + kind + "_" + vorna::console::escape_name(name);
}

// The lists of the host where references to users and groups stand.
std::vector<std::string> reference_lists(const std::string& host) {
  // Group 0 adds its members list, rule 0 both its allow and its deny list. A list without entries
  // does no harm, since reading it ends at the first index.
  std::vector<std::string> lists;
  for (uint32_t i = 0; exists(host + "/groups/group@" + std::to_string(i)); ++i)
    lists.push_back(host + "/groups/group@" + std::to_string(i) + "/members");
  for (const char* side : {"allow", "deny"})
    for (uint32_t i = 0; exists(host + "/ac/rules/rule@" + std::to_string(i)); ++i)
      lists.push_back(host + "/ac/rules/rule@" + std::to_string(i) + "/" + side);
  return lists;
}

}  // namespace

// ---- wusergroup ----

void vorna_wusergroup::load(const vorna_widget_arguments* arguments) {
  // Done once, before the base load marks the widget as loaded. The attribute names a field below
  // the parent's configuration path, and that field holds the group's name. Without the attribute
  // own_group stays unset and no group is filtered.
  if (!loaded && parent) {
    bool named = false;
    std::string field = vorna::console::attribute(element, "groupname", &named);
    if (named) own_group = vorna_widget_conf_text(parent->conf_path() + "/" + field);
  }
  vorna_widget::load(arguments);
}

std::vector<std::string> vorna_wusergroup::candidates(const char* kind) {
  std::optional<std::string> host = vorna_widget_host_conf_path(this);
  if (!host) return {};
  std::vector<std::string> names = names_of(*host, kind);
  if (std::string_view(kind) == "group" && own_group)
    std::erase_if(names, [&](const std::string& name) { return makes_cycle(*host, *own_group, name); });
  return names;
}

std::vector<std::string> vorna_wusergroup::members(const char* kind) {
  std::string pending;
  // A pending selection wins even when it is empty, for then all boxes were cleared; falling back
  // to the stored entries would bring the old ticks back.
  std::vector<std::string> names = vorna_console_pending_get(url_path() + "/" + kind, &pending)
                                       ? split_pending(pending)
                                       : entries(conf_path(), kind);
  std::optional<std::string> host = vorna_widget_host_conf_path(this);
  if (std::string_view(kind) == "group" && own_group && host)
    std::erase_if(names, [&](const std::string& name) { return makes_cycle(*host, *own_group, name); });
  return names;
}

void vorna_wusergroup::render() {
  load(nullptr);
  open_dir();
  // Browsers send nothing for a box that is not ticked. The hidden field tells handle_post that
  // the form was posted even when all boxes are clear.
  vorna_widget_write(this,
                     "<INPUT TYPE=\"HIDDEN\" NAME=\".submitted\" VALUE=\"yes\"/><DIV CLASS=\"wusergroup_frame\">");
  bool any = false;
  for (const char* kind : kinds) {
    std::vector<std::string> ticked = members(kind);
    for (const std::string& name : candidates(kind)) {
      any = true;
      std::string suffix = vorna::console::escape_name(name);
      bool checked = std::find(ticked.begin(), ticked.end(), name) != ticked.end();
      vorna_widget_write(this, std::string("<DIV CLASS=\"wusergroup_item_") + kind +
                                   "\"><INPUT CLASS=\"wcheckbox\" TYPE=\"CHECKBOX\" NAME=\"" +
                                   vorna_html_escape(box_name(this, kind, name)) + "\" " +
                                   (checked ? " CHECKED " : ""));
      // The box's ID and the label's FOR take the same suffix, which ties the label to its box.
      vorna_widget_write_id(this, nullptr, suffix.c_str());
      vorna_widget_write(this, "/><LABEL ");
      vorna_widget_write_id(this, "FOR", suffix.c_str());
      vorna_widget_write(this, std::string("/><IMG SRC=\"/rsrc/s") + kind + ".gif\"/>");
      vorna_widget_write_escaped(this, name);
      vorna_widget_write(this, "</LABEL></DIV>");
    }
  }
  if (!any) {
    vorna_widget_write(this, "<DIV CLASS=\"wusergroup_item_empty\">");
    vorna_widget_write_translated(this, "@no_users_or_groups");
    vorna_widget_write(this, "</DIV>");
  }
  vorna_widget_write(this, "</DIV>");
  close_dir();
}

bool vorna_wusergroup::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  if (!parameters || !vorna_nvlist_peek(parameters, ".submitted")) return false;
  for (const char* kind : kinds) {
    // Only names offered now are looked up, so the selection follows the host's order and leaves
    // out a group that would close a circle.
    std::vector<std::string> selected;
    for (const std::string& name : candidates(kind))
      if (vorna_nvlist_peek(parameters, box_name(this, kind, name).c_str())) selected.push_back(name);
    vorna_console_pending_set(url_path() + "/" + kind, join_pending(selected));
  }
  return true;
}

void vorna_wusergroup::save() {
  load(nullptr);
  int notify = vorna_widget_needs_apply(this) ? 1 : 0;
  std::string own = conf_path();
  for (const char* kind : kinds) {
    std::string pending;
    // Without a pending text the stored entries of this kind stay untouched; an empty pending text
    // removes them all.
    if (!vorna_console_pending_get(url_path() + "/" + kind, &pending)) continue;
    std::vector<std::string> selected = split_pending(pending);
    for (size_t k = 0; k < selected.size(); ++k)
      vorna_conf_set(&vorna_console_conf, (own + "/" + kind + "@" + std::to_string(k)).c_str(), selected[k].c_str(), 0,
                     notify);
    // The selection has overwritten the entries from 0 on, and the surplus goes now. With a, b, c
    // stored and a, c selected, entries 0 and 1 become a and c, and the old c at 2 is removed. The
    // path stays the same because later entries move up into it.
    std::string behind = own + "/" + kind + "@" + std::to_string(selected.size());
    while (exists(behind)) vorna_conf_remove(&vorna_console_conf, behind.c_str(), notify);
  }
  forget_pending();
}

// Built from members, so a pending selection shows here before it is stored; users come first,
// then groups.
std::optional<std::string> vorna_wusergroup::stored_value() {
  std::string text;
  for (const char* kind : kinds)
    for (const std::string& name : members(kind))
      if (!name.empty()) text += (text.empty() ? "" : " ") + name;
  return text;
}

// ---- references ----

void vorna_users_rename_references(const std::string& host_path, const char* kind, const std::string& old_name,
                                   const std::string& new_name) {
  for (const std::string& list : reference_lists(host_path)) {
    std::vector<std::string> names = entries(list, kind);
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == old_name)
        vorna_conf_set(&vorna_console_conf, (list + "/" + kind + "@" + std::to_string(k)).c_str(), new_name.c_str(), 0,
                       1);
  }
  // A selection a page still holds would store the old name back.
  vorna_console_pending_forget_name(kind, old_name);
}

void vorna_users_remove_references(const std::string& host_path, const char* kind, const std::string& name) {
  for (const std::string& list : reference_lists(host_path)) {
    // Removing x from x, x, y: index 0 is removed twice, then holds y and is kept; index 1 is
    // missing and ends the loop.
    for (uint32_t k = 0;;) {
      std::string entry = list + "/" + kind + "@" + std::to_string(k);
      bool present = false;
      std::string text = vorna_widget_conf_text(entry, &present);
      if (!present) break;
      // The entry that moves up into this place is looked at next.
      if (text == name)
        vorna_conf_remove(&vorna_console_conf, entry.c_str(), 1);
      else
        ++k;
    }
  }
}

// ---- user and group pages ----

namespace {

// The edit page's serve, then, after a confirmed change of the element's
// name, the references of the kind follow it.
bool serve_renaming(vorna_wautoform* form, const char* kind) {
  // Read before the base page runs, because that may store the new name at this same path.
  std::string old_name = vorna_widget_conf_text(form->conf_path() + "/name");
  bool confirmed = form->ok_button && form->ok_button->pressed;
  // The qualified call goes straight to the base version; a virtual call would return to the
  // override that called this function.
  bool handled = form->vorna_wautoform::serve();
  std::optional<std::string> host = vorna_widget_host_conf_path(form);
  if (!handled || !confirmed || old_name.empty() || !host) return handled;
  std::string new_name = vorna_widget_conf_text(form->conf_path() + "/name");
  if (new_name != old_name) vorna_users_rename_references(*host, kind, old_name, new_name);
  return handled;
}

bool serve_removing(vorna_wdellistitemform* form, const char* kind) {
  // Name and host are read first: once the base page has removed the element, its name can no
  // longer be looked up.
  std::string name = vorna_widget_conf_text(form->conf_path() + "/name");
  bool confirmed = form->ok_button && form->ok_button->pressed;
  std::optional<std::string> host = vorna_widget_host_conf_path(form);
  bool handled = form->vorna_wdellistitemform::serve();
  if (handled && confirmed && !name.empty() && host) vorna_users_remove_references(*host, kind, name);
  return handled;
}

}  // namespace

bool vorna_wuserlistitemautoform::serve() { return serve_renaming(this, "user"); }
bool vorna_wgrouplistitemautoform::serve() { return serve_renaming(this, "group"); }
bool vorna_wuserdellistitemform::serve() { return serve_removing(this, "user"); }
bool vorna_wgroupdellistitemform::serve() { return serve_removing(this, "group"); }
