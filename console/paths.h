// Fields that hold a file-system path (wrpath) or a virtual path of a host
// (wvpath), each with a Browse button that opens a browser page (its
// "browse" child) listing folders and files, from which a folder or file is
// picked into the field through the field's "set" child.
//
// Console URLs, relative to the field's: "browse_" and an escaped folder
// opens the browser there; "set_", an escaped path, "_" and the console's
// form token makes the path the field's pending value and returns to the
// form. The token keeps pages of other sites, which the browser would send
// the console's credentials along with, from choosing a path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/forms.h"

namespace vorna::console {

// Whether a file could be written at the path: an existing entry opens for
// appending; for a missing one its folder takes a new file. Nothing but a
// probe of its own, made and removed here, is created or deleted.
bool file_can_be_written(const std::string& path);

}  // namespace vorna::console

// A field holding a path; the base of wrpath and wvpath, created under
// neither name.
struct vorna_wpath : vorna_wtext {
  vorna_wbutton* browse_button = nullptr;  // child; null with browse="no"
  const char* browser_class = "wpathform";
  bool folders = true;  // attribute directory="no" clears it
  bool files = true;    // attribute file="no" clears it

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  bool handle_post(vorna_nvlist* parameters) override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wpath" || vorna_wtext::is_a(class_name);
  }
  // The path as the browser shows it, from it back to the field's form,
  // and the folder that holds a path.
  virtual std::string to_browser_path(const std::string& path);
  virtual std::string from_browser_path(const std::string& path);
  virtual std::string parent_path(const std::string& path);
};

// A path on the server's file system. With file="write" the value must
// name a file the server can create or append to.
struct vorna_wrpath : vorna_wpath {
  bool write_check = false;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wrpath" || vorna_wpath::is_a(class_name);
  }
  std::string to_browser_path(const std::string& path) override;
  std::string from_browser_path(const std::string& path) override;
  std::string parent_path(const std::string& path) override;
};

// A virtual path of a host, a wildcard pattern (unless pattern="no") or,
// with url="yes", a URL.
struct vorna_wvpath : vorna_wpath {
  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  bool validate() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wvpath" || vorna_wpath::is_a(class_name);
  }
};

// The invisible child through which a browser page hands the chosen path
// back to its field.
struct vorna_wpathset : vorna_wtext {
  void load(const vorna_widget_arguments* arguments) override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wpathset" || vorna_wtext::is_a(class_name);
  }
};

// Flags of a browser entry.
enum : uint32_t {
  VORNA_PATH_ENTRY_FILE = 1,
  VORNA_PATH_ENTRY_FOLDER = 2,
  VORNA_PATH_ENTRY_ROOT = 4,  // listed among the other paths
  VORNA_PATH_ENTRY_PARENT = 8,
  VORNA_PATH_ENTRY_ALIAS = 16,  // shown in italics
};

struct vorna_path_entry {
  std::string caption;  // as shown (already translated)
  std::string path;
  uint32_t flags;
};

// The browser page: the current folder's entries as links that browse
// into folders and pick paths into the field.
struct vorna_wpathform : vorna_wform {
  std::string current_path = "./";

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  void buttons() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wpathform" || vorna_wform::is_a(class_name);
  }
  virtual std::vector<vorna_path_entry> list_entries();
  virtual void set_current_path(const std::string& path);
  vorna_wpath* field() const;
};

// Folders and files of the server's file system.
struct vorna_wrpathform : vorna_wpathform {
  std::vector<vorna_path_entry> list_entries() override;
  void set_current_path(const std::string& path) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wrpathform" || vorna_wpathform::is_a(class_name);
  }
};

// The host's virtual tree: its aliases over its document root.
struct vorna_wvpathform : vorna_wpathform {
  std::vector<vorna_path_entry> list_entries() override;
  void set_current_path(const std::string& path) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wvpathform" || vorna_wpathform::is_a(class_name);
  }
};

// Orders the entries for showing (parent, roots, folders, files; by name
// ignoring case) and keeps one entry per name, an alias folder winning over
// a real folder of the same name.
void vorna_path_entries_arrange(std::vector<vorna_path_entry>* entries);
