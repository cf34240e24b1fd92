// Printing on the GTK desktop, in a real window under Xvfb: a page printed
// to a PDF file without panels (GTK's "Print to File" printer), and a PDF
// image of what the view shows, both read back with pdftoppm.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/platform/gtk/gtk_platform.h"
#include "runtime/scratch_folder.h"

namespace {

using orvane::print_job;

// The page: a red block above a blue one on white.
constexpr const char* page =
    "<!DOCTYPE html><html><head><title>Printed</title><style>body{margin:0}"
    "div{width:400px;height:200px}</style></head><body>"
    "<div style='background:#ff0000'></div><div style='background:#0000ff'></div><p>Printed by the shell</p></body></html>";

struct image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  bool has(unsigned char r, unsigned char g, unsigned char b) const {
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
      if (rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b) return true;
    return false;
  }
};

// The first page of the PDF as pdftoppm renders it (a binary PPM).
image first_page(const std::string& pdf, const std::string& folder) {
  std::string out = folder + "/page";
  std::string command = "timeout 30 pdftoppm -r 36 -f 1 -l 1 -singlefile '" + pdf + "' '" + out + "' 2>&1";
  image shot;
  if (std::system(command.c_str()) != 0) return shot;
  FILE* file = std::fopen((out + ".ppm").c_str(), "rb");
  if (!file) return shot;
  int maximum = 0;
  if (std::fscanf(file, "P6 %d %d %d", &shot.width, &shot.height, &maximum) == 3 && maximum == 255) {
    std::fgetc(file);
    shot.rgb.resize(size_t(shot.width) * size_t(shot.height) * 3);
    shot.rgb.resize(std::fread(shot.rgb.data(), 1, shot.rgb.size(), file));
  }
  std::fclose(file);
  return shot;
}

int pages(const std::string& pdf) {
  std::string command = "timeout 30 pdfinfo '" + pdf + "' 2>/dev/null";
  int count = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
      if (std::sscanf(line, "Pages: %d", &count) == 1) break;
    pclose(pipe);
  }
  return count;
}

// Loads the page in a window, prints it to a PDF file, writes a PDF image
// of it, then ends.
struct printing_run : orvane::application_delegate, orvane::web_view_delegate {
  orvane::gtk_platform& desktop;
  std::string printed_path, image_path;
  std::unique_ptr<orvane::window> window;
  std::unique_ptr<orvane::web_view> view;
  bool printed = false, imaged = false, started = false;

  printing_run(orvane::gtk_platform& d, std::string p, std::string i)
      : desktop(d), printed_path(std::move(p)), image_path(std::move(i)) {}

  void launched() {
    window = desktop.create_window({"Printing", {0, 0, 640, 480}});
    view = desktop.create_web_view({}, window->content_frame());
    window->set_content(*view);
    view->set_delegate(this);
    window->make_key_and_order_front();
    view->load_html(page, "http://127.0.0.1/");
    // A run that cannot finish ends the test rather than hanging it.
    desktop.timers().schedule(40000, [this] { desktop.app().end(); });
  }

  void did_finish_navigation(orvane::web_view&) override {
    if (started) return;
    started = true;
    print_job job;
    job.settings = desktop.printing().shared_settings();
    job.settings.paper_orientation = orvane::print_settings::orientation::landscape;
    job.settings.print_backgrounds = true;
    job.settings.top_margin = job.settings.bottom_margin = 10;
    job.settings.left_margin = job.settings.right_margin = 0;
    desktop.printing().print_to_pdf(*view, job, printed_path, [this](bool ok) {
      printed = ok;
      desktop.printing().write_pdf_image(*view, image_path, [this](bool done) {
        imaged = done;
        desktop.app().end();
      });
    });
  }

  void application_will_terminate() override { desktop.app().end(); }
};

class gtk_print_test : public vorna_test::scratch_folder_test {};

TEST_F(gtk_print_test, a_page_printed_to_pdf_shows_what_the_page_shows) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  orvane::gtk_platform desktop({"org.vornaws.PrintTest", "OrvanePrintTest", "orvane-print-test", root_});
  printing_run run(desktop, path("printed.pdf"), path("image.pdf"));
  desktop.app().set_delegate(&run);
  char name[] = "gtk_print_test";
  char* argv[] = {name, nullptr};
  desktop.run(1, argv, [&run] { run.launched(); });

  ASSERT_TRUE(run.printed) << "no PDF was printed";
  EXPECT_EQ(pages(path("printed.pdf")), 1);
  image printed = first_page(path("printed.pdf"), root_);
  EXPECT_GT(printed.width, printed.height) << "landscape";
  EXPECT_TRUE(printed.has(255, 0, 0)) << "the red block, its background printed";
  EXPECT_TRUE(printed.has(0, 0, 255)) << "the blue block";

  ASSERT_TRUE(run.imaged) << "no PDF image was written";
  image shown = first_page(path("image.pdf"), root_);
  EXPECT_GT(shown.width, 0);
  EXPECT_TRUE(shown.has(255, 0, 0));
}

}  // namespace
