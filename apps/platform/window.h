// A top-level window of a front end, holding one web view.
#pragma once

#include <string>

#include "apps/platform/geometry.h"

namespace orvane {

class web_view;
class window;

class window_delegate {
 public:
  virtual ~window_delegate() = default;
  // Yes hides the window (it keeps its content); no leaves it open.
  virtual bool window_should_close(window& w) { return true; }
  virtual void window_will_close(window& w) {}
};

struct window_options {
  std::string title;
  rect frame;
};

class window {
 public:
  virtual ~window() = default;
  virtual void set_delegate(window_delegate* delegate) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  // The view fills the content area and grows with the window both ways.
  virtual void set_content(web_view& view) = 0;
  virtual rect content_frame() const = 0;
  virtual void set_frame(const rect& frame) = 0;
  virtual void center() = 0;
  virtual void make_key_and_order_front() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
};

}  // namespace orvane
