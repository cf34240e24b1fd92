// Data dragged onto a web view and the view's answers while it moves and
// when it is dropped. The desktop reads what the drag offers into a
// dragging_info each time it asks the view's drop target.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

enum class drag_operation { none, copy, link };

// What the drag's source allows done with its data.
struct drag_operations {
  bool copy = false;
  bool link = false;
  bool move = false;
};

struct dragging_info {
  std::vector<std::string> types;  // what the drag offers, as the desktop names it
  bool file_promises = false;      // files the source writes only when asked
  std::vector<std::string> file_names;  // absolute paths; empty when none are offered
  std::optional<std::string> url;
  std::optional<std::string> vcard;  // contact card data
  std::optional<std::string> text;
  drag_operations allowed;
  bool option_key = false;    // the Option (Alt) key is held at this moment
  std::string source_class;   // class of the view the drag comes from; empty for another program
  // Asks the source to write the promised files into the folder; the
  // names it gave them.
  std::function<std::vector<std::string>(const std::string& folder)> receive_promised_files;
};

class drop_target {
 public:
  virtual ~drop_target() = default;
  virtual drag_operation dragging_entered(const dragging_info& drag) = 0;
  virtual drag_operation dragging_updated(const dragging_info& drag) = 0;
  virtual void dragging_exited(const dragging_info& drag) {}
  // False refuses the drop before it happens.
  virtual bool prepare_for_drag_operation(const dragging_info& drag) = 0;
  // Whether the drop was taken.
  virtual bool perform_drag_operation(const dragging_info& drag) = 0;
};

}  // namespace orvane
