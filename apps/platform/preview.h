// The shared preview panel: a window showing a preview of local files.
// Whoever controls it answers which files it shows; the panel asks its
// controller again when told to look one up.
#pragma once

#include <string>

namespace orvane {

class preview_panel_controller {
 public:
  virtual ~preview_panel_controller() = default;
  virtual bool accepts_preview_panel_control() = 0;
  virtual void begin_preview_panel_control() = 0;
  virtual void end_preview_panel_control() = 0;
  virtual long number_of_preview_items() = 0;
  // The file path of the item.
  virtual std::string preview_item_at_index(long index) = 0;
  // True when the controller handled a key or mouse event of the panel.
  virtual bool preview_panel_handle_event() { return false; }
};

class preview_panel {
 public:
  virtual ~preview_panel() = default;
  // The panel is made the first time it is shown.
  virtual bool exists() const = 0;
  virtual bool visible() const = 0;
  virtual void order_out() = 0;
  // The controller the panel finds when it looks one up (the application's
  // own, in the Mac's responder chain).
  virtual void set_candidate_controller(preview_panel_controller* controller) = 0;
  // Drops the current controller and looks one up again.
  virtual void update_controller() = 0;
  // Shows the items of the controller, in front, as key window.
  virtual void make_key_and_order_front() = 0;
};

}  // namespace orvane
