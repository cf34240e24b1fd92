// Printing a web view's page: the print panel as a sheet on its window,
// printing to a PDF file without panels, and a PDF image of what the view
// shows.
#pragma once

#include <functional>
#include <string>

#include "apps/platform/geometry.h"

namespace orvane {

class web_view;
class window;

struct print_settings {
  enum class orientation { portrait, landscape };
  double paper_width = 612, paper_height = 792;  // points; the shared settings' paper
  orientation paper_orientation = orientation::portrait;
  bool automatic_pagination_horizontal = true;
  bool automatic_pagination_vertical = true;
  bool centred_horizontally = true;
  bool centred_vertically = true;
  double top_margin = 72, bottom_margin = 72, left_margin = 72, right_margin = 72;  // points
  // Margins equal to the paper's non-printable borders; the four above
  // are then not used.
  bool margins_of_printable_area = false;
  bool print_backgrounds = false;
};

// Controls the print panel shows.
struct print_panel_controls {
  bool paper_size = true;
  bool orientation = true;
  bool preview = true;
  bool copies = true;
  bool page_range = true;
};

struct print_job {
  print_settings settings;
  rect view_frame;  // the frame the printed view is given
  print_panel_controls controls;
};

// Whether the job was printed (false: cancelled or failed).
using print_completion = std::function<void(bool printed)>;

class printing {
 public:
  virtual ~printing() = default;
  // A copy of the settings every print starts from.
  virtual print_settings shared_settings() = 0;
  // The print panel as a sheet on the window; done once it ended.
  virtual void run_print_panel(web_view& view, const print_job& job, window* sheet_parent, print_completion done) = 0;
  // The page to a PDF file at the path, without any panel.
  virtual void print_to_pdf(web_view& view, const print_job& job, const std::string& path, print_completion done) = 0;
  // A one-page PDF of the part of the page the view shows.
  virtual void write_pdf_image(web_view& view, const std::string& path, print_completion done) = 0;
};

}  // namespace orvane
