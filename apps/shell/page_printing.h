// Printing a page on the web UI's request ("startPrinting"): landscape,
// automatic pagination both ways, top and bottom margins of 10 points and
// none at the sides, in a print panel with only paper size, orientation and
// preview, as a sheet on the window of the view that asked.
#pragma once

#include <string>

#include "apps/platform/printing.h"

namespace orvane {

class platform;
class web_view;
class window;

// The job the print panel starts from.
print_job page_print_job(const print_settings& shared);

// The job of a PDF export: the shared paper, automatic pagination, no
// centring, margins of the paper's printable area, backgrounds printed.
print_job pdf_export_job(const print_settings& shared);

// Runs the print panel for the view's page on the window; the routine
// runs when the panel's operation ended.
void print_page(platform& desktop, web_view& view, window* sheet_parent, print_completion ended);

}  // namespace orvane
