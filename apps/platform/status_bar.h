// A menu-bar application's presence: an icon in the system's status area
// and the popover that opens under it. The popover may be torn off into a
// window of its own (detached); it closes only when asked to, or when the
// window of a detached popover is closed.
#pragma once

#include <functional>
#include <string>

#include "apps/platform/controls.h"
#include "apps/platform/geometry.h"

namespace orvane {

class status_item {
 public:
  virtual ~status_item() = default;
  // Whether the icon could be placed; an item without one shows nothing.
  virtual bool has_button() const = 0;
  virtual void set_image(const std::string& image_path) = 0;
  // Runs when the user clicks the icon.
  virtual void set_action(std::function<void()> action) = 0;
  // The icon's bounds in its own coordinates.
  virtual rect button_bounds() const = 0;
};

enum class popover_edge { min_y, max_y, min_x, max_x };

class popover;

class popover_delegate {
 public:
  virtual ~popover_delegate() = default;
  virtual bool popover_should_detach(popover& p) { return false; }
  virtual void popover_did_detach(popover& p) {}
};

class popover {
 public:
  virtual ~popover() = default;
  virtual void set_delegate(popover_delegate* delegate) = 0;
  // The view shown; it stays the caller's and must outlive its showing.
  virtual void set_content(content_view* view) = 0;
  virtual content_view* content() const = 0;
  virtual void set_content_size(view_size size) = 0;
  virtual view_size content_size() const = 0;
  // Shows the popover next to the bounds of the status item's icon, on
  // the preferred edge (min_y: below it).
  virtual void show_relative_to(const rect& bounds, status_item& item, popover_edge edge) = 0;
  virtual void perform_close() = 0;
  virtual bool shown() const = 0;
  virtual bool detached() const = 0;
};

}  // namespace orvane
