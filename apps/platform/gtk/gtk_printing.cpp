/*
 * Prints web views in two ways: through a WebKitPrintOperation, with a dialog or straight to a PDF
 * file, and by drawing a snapshot of the visible region on one PDF page. Both users of the print
 * operation share operation_for(), which applies the page setup and ties a print_call to the
 * operation's signals. Results come back through the completion, at once for a cancelled dialog
 * and otherwise from a signal or callback. The heap objects that carry the completion are freed
 * after it has been called.
 */
#include "apps/platform/gtk/gtk_printing.h"

#include <cairo-pdf.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "apps/platform/file_url.h"
#include "apps/platform/gtk/gtk_web_view.h"
#include "apps/platform/gtk/gtk_window.h"

namespace orvane {

namespace {

// The cast is unchecked: the view has to be one made by this platform's create_web_view().
WebKitWebView* native_view(web_view& view) { return WEBKIT_WEB_VIEW(static_cast<gtk_web_view&>(view).widget()); }

GtkPageSetup* page_setup(const print_settings& settings) {
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* paper = gtk_paper_size_new_custom("orvane", "Paper", settings.paper_width, settings.paper_height, GTK_UNIT_POINTS);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_page_setup_set_orientation(setup, settings.paper_orientation == print_settings::orientation::landscape
                                            ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                            : GTK_PAGE_ORIENTATION_PORTRAIT);
  // The printable area is taken from the default margins of GTK's default paper, whatever size the
  // job's own paper has.
  if (settings.margins_of_printable_area) {
    GtkPaperSize* standard = gtk_paper_size_new(nullptr);
    gtk_page_setup_set_top_margin(setup, gtk_paper_size_get_default_top_margin(standard, GTK_UNIT_POINTS), GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, gtk_paper_size_get_default_bottom_margin(standard, GTK_UNIT_POINTS), GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, gtk_paper_size_get_default_left_margin(standard, GTK_UNIT_POINTS), GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, gtk_paper_size_get_default_right_margin(standard, GTK_UNIT_POINTS), GTK_UNIT_POINTS);
    gtk_paper_size_free(standard);
  } else {
    gtk_page_setup_set_top_margin(setup, settings.top_margin, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, settings.bottom_margin, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, settings.left_margin, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, settings.right_margin, GTK_UNIT_POINTS);
  }
  // The setup keeps a copy of the paper size, so ours can go.
  gtk_paper_size_free(paper);
  return setup;
}

// One print in flight: it ends once, whichever signal comes.
struct print_call {
  print_completion done;
  bool ended = false;
  void end(bool printed) {
    // WebKit emits finished after failed as well; the first end(false) then stands and the
    // end(true) from on_finished() does nothing.
    if (ended) return;
    ended = true;
    if (done) done(printed);
  }
};

void on_finished(WebKitPrintOperation* operation, gpointer data) {
  static_cast<print_call*>(data)->end(true);
  // Drops the reference from webkit_print_operation_new(); when the operation goes, its closures
  // go and the call is deleted with them, so data must not be used after this.
  g_object_unref(operation);
}

void on_failed(WebKitPrintOperation*, GError*, gpointer data) { static_cast<print_call*>(data)->end(false); }

// The operation is released when it finished; the call goes with it.
WebKitPrintOperation* operation_for(web_view& view, const print_job& job, GtkPrintSettings* settings, print_call* call) {
  WebKitWebView* native = native_view(view);
  // This writes to the view's own settings, so the choice of printed backgrounds stays with the
  // view after the job.
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(native), job.settings.print_backgrounds);
  WebKitPrintOperation* operation = webkit_print_operation_new(native);
  GtkPageSetup* setup = page_setup(job.settings);
  webkit_print_operation_set_page_setup(operation, setup);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(setup);
  g_signal_connect(operation, "failed", G_CALLBACK(on_failed), call);
  // Only this connection carries the destroy notify; a second one on failed would delete the call
  // twice.
  g_signal_connect_data(operation, "finished", G_CALLBACK(on_finished), call,
                        [](gpointer data, GClosure*) { delete static_cast<print_call*>(data); }, GConnectFlags(0));
  return operation;
}

struct snapshot_call {
  std::string path;
  print_completion done;
};

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<snapshot_call> call(static_cast<snapshot_call*>(data));
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  bool written = false;
  if (image) {
    double width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
    // cairo measures PDF pages in points, so an image of 800 by 600 pixels gives a page of 800 by
    // 600 points.
    cairo_surface_t* pdf = cairo_pdf_surface_create(call->path.c_str(), width, height);
    cairo_t* cr = cairo_create(pdf);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Finishing writes out the rest of the file, so the status read after it covers write errors
    // too.
    cairo_surface_finish(pdf);
    written = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(pdf);
    cairo_surface_destroy(image);
  }
  if (call->done) call->done(written);
}

}  // namespace

print_settings gtk_printing::shared_settings() {
  print_settings settings;
  // Null asks GTK for its default paper; the remaining settings keep their initial values.
  GtkPaperSize* paper = gtk_paper_size_new(nullptr);
  settings.paper_width = gtk_paper_size_get_width(paper, GTK_UNIT_POINTS);
  settings.paper_height = gtk_paper_size_get_height(paper, GTK_UNIT_POINTS);
  gtk_paper_size_free(paper);
  return settings;
}

// WebKit's print dialog offers its own set of controls; a cancelled dialog
// ends the print at once.
void gtk_printing::run_print_panel(web_view& view, const print_job& job, window* sheet_parent, print_completion done) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  auto* call = new print_call{std::move(done)};
  WebKitPrintOperation* operation = operation_for(view, job, settings, call);
  g_object_unref(settings);
  GtkWindow* parent = sheet_parent ? static_cast<gtk_window*>(sheet_parent)->native() : nullptr;
  if (webkit_print_operation_run_dialog(operation, parent) != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // No print runs, so "finished" will not come to release the operation.
    call->end(false);
    // Comes last, because it also deletes the call that end() has just used.
    g_object_unref(operation);
  }
}

void gtk_printing::print_to_pdf(web_view& view, const print_job& job, const std::string& path, print_completion done) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  // GTK's file printer takes its target as a URI, not a path.
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, file_url_for_path(path).c_str());
  WebKitPrintOperation* operation = operation_for(view, job, settings, new print_call{std::move(done)});
  g_object_unref(settings);
  webkit_print_operation_print(operation);
}

void gtk_printing::write_pdf_image(web_view& view, const std::string& path, print_completion done) {
  webkit_web_view_get_snapshot(native_view(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_taken, new snapshot_call{path, std::move(done)});
}

}  // namespace orvane
