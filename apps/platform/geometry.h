// Points on the screen, as windows, views and pop-up features give them.
#pragma once

namespace orvane {

struct rect {
  double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace orvane
