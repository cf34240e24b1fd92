/*
 * Builds each print job on a copy of the shared settings, so what is set here stays with that job,
 * and hands the page job to the print panel.
 */
#include "apps/shell/page_printing.h"

#include "apps/platform/platform.h"

namespace orvane {

print_job page_print_job(const print_settings& shared) {
  print_job job;
  job.settings = shared;
  job.settings.automatic_pagination_horizontal = true;
  job.settings.automatic_pagination_vertical = true;
  job.settings.paper_orientation = print_settings::orientation::landscape;
  // Horizontal centring is not set here and stays as the shared settings have it, whereas the PDF
  // export turns both off.
  job.settings.centred_vertically = false;
  job.settings.top_margin = 10;
  job.settings.bottom_margin = 10;
  job.settings.left_margin = 0;
  job.settings.right_margin = 0;
  job.settings.margins_of_printable_area = false;
  // The frame is the whole sheet from 0,0; the margins are not subtracted.
  job.view_frame = {0, 0, job.settings.paper_width, job.settings.paper_height};
  job.controls = {true, true, true, false, false};
  return job;
}

print_job pdf_export_job(const print_settings& shared) {
  print_job job;
  job.settings = shared;
  job.settings.automatic_pagination_horizontal = true;
  job.settings.automatic_pagination_vertical = true;
  job.settings.centred_horizontally = false;
  job.settings.centred_vertically = false;
  // The four margin values and the orientation stay as copied from the shared settings.
  job.settings.margins_of_printable_area = true;
  job.settings.print_backgrounds = true;
  job.view_frame = {0, 0, job.settings.paper_width, job.settings.paper_height};
  job.controls = {false, false, false, false, false};
  return job;
}

void print_page(platform& desktop, web_view& view, window* sheet_parent, print_completion ended) {
  // The job is built anew for each print, so a change of the shared paper is picked up.
  desktop.log("Starting the print");
  desktop.printing().run_print_panel(view, page_print_job(desktop.printing().shared_settings()), sheet_parent,
                                     std::move(ended));
}

}  // namespace orvane
