// Printing on WebKitGTK: WebKit's own print operation with a GTK page
// setup, the GTK print dialog as the print panel, GTK's "Print to File"
// printer for PDF files, and a view snapshot drawn on a cairo PDF page.
#pragma once

#include "apps/platform/printing.h"

namespace orvane {

class gtk_printing : public printing {
 public:
  print_settings shared_settings() override;
  void run_print_panel(web_view& view, const print_job& job, window* sheet_parent, print_completion done) override;
  void print_to_pdf(web_view& view, const print_job& job, const std::string& path, print_completion done) override;
  void write_pdf_image(web_view& view, const std::string& path, print_completion done) override;
};

}  // namespace orvane
