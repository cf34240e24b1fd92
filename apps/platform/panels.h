// Alerts and the open and save panels.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/platform/progress_sheet.h"

namespace orvane {

class window;

struct alert {
  enum class style { warning, informational, critical };
  style kind = style::warning;
  std::string message;
  std::string informative_text;
  std::vector<std::string> buttons;  // the first is the default
};

struct open_panel_options {
  std::string title;
  std::vector<std::string> allowed_extensions;  // empty: any type
  bool choose_files = true;
  bool choose_directories = false;
  bool show_hidden_files = false;
  bool create_directories = false;
  std::string starting_folder;
};

struct save_panel_options {
  std::string required_extension;  // empty: any
  std::string starting_folder;
  std::string name;
};

// The chosen path; nothing when the user cancelled.
using panel_completion = std::function<void(const std::optional<std::string>& path)>;

class panels {
 public:
  virtual ~panels() = default;
  // Modal: the index of the button pressed.
  virtual int run_alert(const alert& a) = 0;
  // As a sheet on the window (or free-standing without one); the answer
  // comes later on the main thread.
  virtual void begin_open_panel(window* sheet_parent, const open_panel_options& options, panel_completion done) = 0;
  virtual void begin_save_panel(window* sheet_parent, const save_panel_options& options, panel_completion done) = 0;
  // Modal, with an editable text field (width by height points) holding
  // the text, focused; the index of the button pressed, and the field's
  // text in `text`.
  virtual int run_alert_with_text_field(const alert& a, double width, double height, std::string& text) = 0;
  // A progress sheet on the window; the routine runs when its Cancel
  // button is pressed.
  virtual std::unique_ptr<progress_sheet> begin_progress_sheet(window* sheet_parent, std::function<void()> cancelled) = 0;
};

}  // namespace orvane
