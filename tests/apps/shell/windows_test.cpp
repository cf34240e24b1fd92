// The shell's own windows for the web UI: pop-ups from window.open,
// printing, the JavaScript panels, the Quick Look preview, downloads with
// a save sheet and the PDF export of the print view.
#include <gtest/gtest.h>

#include "apps/shell/download_file.h"
#include "apps/shell/menu_commands.h"
#include "shell_fixture.h"

namespace orvane_test {
namespace {

using orvane::headless_web_view;
using orvane::headless_window;
using orvane::script_value;

// The other addresses in these tests share its host and port, except the remote page whose
// messages must have no effect.
constexpr const char* web_ui_page = "http://127.0.0.1:1200/start/";

// Builds the body of a script message as a dictionary with the single key "message". The
// frontendHandler and windowTitleUpdate handlers are both driven with this shape.
script_value message(const std::string& text) {
  return script_value::of_dictionary({{"message", script_value::of_text(text)}});
}

// The base SetUp must come first, because running() and the helpers below work on the desktop and
// controller the base class provides.
class windows_test : public shell_test {
 protected:
  void SetUp() override {
    shell_test::SetUp();
    running(web_ui_page);
  }

  // The page asks for a window; the pop-up's view and window are the
  // newest ones made.
  headless_web_view& open_popup(headless_web_view& opener, const std::string& url,
                                orvane::window_features features = {10, 20, 400, 300}) {
    // The features are x, y, width and height. The call's own result is not used: the new view is
    // taken from the end of the desktop's list, so it has to be picked up before anything else
    // makes a view.
    opener.delegate()->create_web_view(opener, {url, opener.url()}, features);
    return *desktop_->web_views.back();
  }
  // Take this right after open_popup; once a further pop-up is made it names that one instead. The
  // list must not be empty.
  headless_window& newest_window() { return *desktop_->windows.back(); }

  // Joins both fields of an alert with a bar, so one comparison checks them together. An alert
  // with no message and the text "Saved." reads "|Saved.".
  std::vector<std::string> alert_texts() const {
    std::vector<std::string> texts;
    for (const auto& a : desktop_->alerts) texts.push_back(a.asked.message + "|" + a.asked.informative_text);
    return texts;
  }
};

// The features ask for 400 by 300 at 10, 20. The size is taken over, while the window is marked as
// centred.
TEST_F(windows_test, a_popup_is_centred_at_the_asked_size_and_keeps_its_page_when_closed) {
  headless_web_view& popup = open_popup(view(), "http://127.0.0.1:1200/print/view.php");
  headless_window& window = newest_window();
  EXPECT_EQ(popup.loads, std::vector<std::string>{"http://127.0.0.1:1200/print/view.php"});
  EXPECT_TRUE(window.visible());
  EXPECT_TRUE(window.centered);
  EXPECT_EQ(window.content_frame().width, 400);
  EXPECT_EQ(window.content_frame().height, 300);
  EXPECT_EQ(window.content, &popup);
  EXPECT_EQ(controller_->secondWindow()->panel(), &window);
  EXPECT_TRUE(desktop_->logged("Create NEW window request is http://127.0.0.1:1200/print/view.php"));

  // The pop-up has no navigation policy: command URLs load there.
  EXPECT_EQ(popup.navigate("orvane://updateBadgeNumber/5"), orvane::navigation_policy::allow);

  // The title first follows the loaded document, and a later windowTitleUpdate message replaces
  // it.
  popup.finish_loading("http://127.0.0.1:1200/print/view.php", "Print view");
  EXPECT_EQ(window.title(), "Print view");
  EXPECT_TRUE(popup.post_message("windowTitleUpdate", message("Titled by the page")));
  EXPECT_EQ(window.title(), "Titled by the page");

  // The close button only hides the window. panelClosed stays false and the load count stays at 1,
  // so no other page was put in place of the first. Printing, tested below, does set panelClosed.
  window.click_close_button();
  EXPECT_FALSE(window.visible());
  EXPECT_FALSE(controller_->secondWindow()->panelClosed());
  EXPECT_EQ(popup.loads.size(), 1u);

  // window.open inside a pop-up opens a further pop-up.
  headless_web_view& further = open_popup(popup, "http://127.0.0.1:1200/more.php");
  // Both views are still on the desktop's list, so different addresses mean that the first pop-up
  // was not reused.
  EXPECT_NE(&further, &popup);
  EXPECT_TRUE(newest_window().visible());
  EXPECT_TRUE(desktop_->logged("popupWindow: Create NEW window request is http://127.0.0.1:1200/more.php"));
}

TEST_F(windows_test, printing_from_a_popup_closes_it_and_from_the_main_window_does_not) {
  ASSERT_TRUE(view().post_message("frontendHandler", message("startPrinting")));
  // The reference below points into the list of pending prints, so it is good only while this job
  // is pending.
  ASSERT_EQ(desktop_->prints.size(), 1u);
  const auto& main_print = desktop_->prints.front();
  EXPECT_EQ(main_print.kind, "panel");
  EXPECT_EQ(main_print.sheet_parent, &main_window());
  // The page is landscape with margins of 10 above and below and none at the sides.
  EXPECT_EQ(main_print.job.settings.paper_orientation, orvane::print_settings::orientation::landscape);
  EXPECT_EQ(main_print.job.settings.top_margin, 10);
  EXPECT_EQ(main_print.job.settings.bottom_margin, 10);
  EXPECT_EQ(main_print.job.settings.left_margin, 0);
  EXPECT_EQ(main_print.job.settings.right_margin, 0);
  EXPECT_FALSE(main_print.job.settings.centred_vertically);
  EXPECT_TRUE(main_print.job.settings.automatic_pagination_horizontal && main_print.job.settings.automatic_pagination_vertical);
  // Width is compared with width and height with height: the frame follows the shared paper size
  // without swapping the two for landscape.
  EXPECT_EQ(main_print.job.view_frame.width, desktop_->shared_print_settings.paper_width);
  EXPECT_EQ(main_print.job.view_frame.height, desktop_->shared_print_settings.paper_height);
  EXPECT_TRUE(main_print.job.controls.paper_size && main_print.job.controls.orientation && main_print.job.controls.preview);
  EXPECT_FALSE(main_print.job.controls.copies || main_print.job.controls.page_range);
  // Finishing takes the job off the list, which is why the loop below finds exactly one print in
  // each round. main_print must not be read after this call.
  desktop_->finish_print(true);
  EXPECT_TRUE(main_window().visible());
  EXPECT_TRUE(desktop_->logged("Starting the print"));

  // Both outcomes are run because the pop-up has to close whether the user prints or cancels.
  for (bool printed : {true, false}) {
    SCOPED_TRACE(printed ? "printed" : "cancelled");
    headless_web_view& popup = open_popup(view(), "http://127.0.0.1:1200/print/view.php");
    headless_window& window = newest_window();
    popup.finish_loading("http://127.0.0.1:1200/print/view.php", "Print view");
    ASSERT_TRUE(popup.post_message("frontendHandler", message("startPrinting")));
    // post_message returns false when no handler takes the message. The first startPrinting
    // removes the handlers, so a second one cannot queue another print, and the count below stays
    // at 1.
    EXPECT_FALSE(popup.post_message("frontendHandler", message("startPrinting"))) << "handlers removed";
    ASSERT_EQ(desktop_->prints.size(), 1u);
    EXPECT_EQ(desktop_->prints.front().sheet_parent, &window);
    desktop_->finish_print(printed);
    EXPECT_FALSE(window.visible());
    // Unlike a click on the close button, the end of printing marks the panel as closed.
    EXPECT_TRUE(controller_->secondWindow()->panelClosed());
  }
  EXPECT_TRUE(desktop_->logged("Closing the subWindow"));
}

// True from post_message only says that a handler received the message. The handlers are present
// here too, but for a page outside the web UI they neither print nor change the title.
TEST_F(windows_test, a_popup_showing_a_remote_page_gets_nothing_from_its_messages) {
  headless_web_view& popup = open_popup(view(), "https://example.org/");
  popup.finish_loading("https://example.org/", "Elsewhere");
  EXPECT_TRUE(popup.post_message("frontendHandler", message("startPrinting")));
  EXPECT_TRUE(popup.post_message("windowTitleUpdate", message("Taken over")));
  EXPECT_TRUE(desktop_->prints.empty());
  EXPECT_EQ(newest_window().title(), "Elsewhere");
}

TEST_F(windows_test, javascript_panels_answer_the_page) {
  // The panels report through callbacks, which on the headless desktop have run by the time each
  // call returns. The results can therefore be checked directly.
  auto* delegate = view().delegate();
  bool continued = false;
  delegate->run_alert_panel(view(), "Saved.", [&] { continued = true; });
  EXPECT_TRUE(continued);

  std::vector<bool> confirmed;
  // Answers are button positions, used up in order: 0 is OK and gives true, 1 is Cancel and gives
  // false.
  desktop_->alert_answers = {0, 1};
  for (int i = 0; i < 2; ++i) delegate->run_confirm_panel(view(), "Delete it?", [&](bool yes) { confirmed.push_back(yes); });
  EXPECT_EQ(confirmed, (std::vector<bool>{true, false}));

  std::vector<std::string> answers;
  // A dismissed prompt passes a null pointer and an empty entry passes an empty string. The quotes
  // keep them apart, as null and ''.
  auto note = [&](const std::string* answer) { answers.push_back(answer ? "'" + *answer + "'" : "null"); };
  // The third prompt has text typed but is cancelled, so the page gets null and "thrown away" is
  // lost.
  desktop_->alert_answers = {0, 0, 1};
  desktop_->text_field_answers = {"typed", "", "thrown away"};
  for (int i = 0; i < 3; ++i) delegate->run_prompt_panel(view(), "Name?", "default", note);
  EXPECT_EQ(answers, (std::vector<std::string>{"'typed'", "''", "null"}));
  EXPECT_EQ(desktop_->text_field_defaults, (std::vector<std::string>{"default", "default", "default"}));
  EXPECT_TRUE(desktop_->logged("Panel has been confirmed with text typed"));
  EXPECT_TRUE(desktop_->logged("Panel has been dismissed."));

  // Alerts are kept in the order shown: one alert, two confirms, three prompts. Index 1 is thus
  // the first confirm. The page's text goes in the informative field and the message stays empty.
  std::vector<std::string> texts = alert_texts();
  EXPECT_EQ(texts.front(), "|Saved.");
  EXPECT_EQ(desktop_->alerts.at(1).asked.buttons, (std::vector<std::string>{"OK", "Cancel"}));
}

TEST_F(windows_test, two_quick_look_commands_show_the_file_then_hide_it) {
  // The first slash after the host ends it and the second begins an absolute path, with %20
  // decoded to a space. The navigation is cancelled, so the web UI stays in the view.
  EXPECT_EQ(view().navigate("http://orvane-quick-look//tmp/My%20File.png"), orvane::navigation_policy::cancel);
  EXPECT_TRUE(desktop_->preview_visible);
  EXPECT_EQ(desktop_->previewed, std::vector<std::string>{"/tmp/My File.png"});
  EXPECT_TRUE(desktop_->logged("Choice B"));
  // The same command again hides the preview that the first one opened.
  view().navigate("http://orvane-quick-look//tmp/My%20File.png");
  EXPECT_FALSE(desktop_->preview_visible);
  EXPECT_TRUE(desktop_->logged("Choice A"));
  view().navigate("http://orvane-quick-look//tmp/other.txt");
  EXPECT_TRUE(desktop_->preview_visible);
  // The list holds only the new file: a further preview replaces the earlier entry and does not
  // add to it.
  EXPECT_EQ(desktop_->previewed, std::vector<std::string>{"/tmp/other.txt"});
}

// An empty name and exactly "Unknown" fall back to Untitled.tsv. The comparison minds case, so
// "unknown" is kept as a real name.
TEST(download_names, the_save_sheet_proposes_the_transfers_name_or_untitled) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.csv", "report.csv"}, {"", "Untitled.tsv"}, {"Unknown", "Untitled.tsv"}, {"unknown", "unknown"},
  };
  for (const auto& [proposed, shown] : cases) EXPECT_EQ(orvane::proposed_file_name(proposed), shown) << proposed;
}

TEST_F(windows_test, a_confirmed_download_fetches_the_url_again_and_writes_it) {
  std::string url = "http://127.0.0.1:1200/export.php?save=1";
  // The entry gives success, an error text and the body, and is found by the full URL, query
  // included. The file's content comes from this fetch, not from the transfer.
  desktop_->fetch_results[url] = {true, "", "a\tb\n1\t2\n"};
  EXPECT_EQ(view().navigate(url), orvane::navigation_policy::cancel);
  ASSERT_EQ(desktop_->downloads.size(), 1u);
  auto& transfer = desktop_->last_download();
  EXPECT_EQ(transfer.url, url);
  // The desktop plays the transfer step by step: it begins, then proposes a name, which opens the
  // save sheet, and the answer to the sheet gives the destination.
  desktop_->download_begins(transfer);
  desktop_->download_proposes(transfer, "");
  ASSERT_EQ(desktop_->open_panels.size(), 1u);
  EXPECT_TRUE(desktop_->open_panels.front().save);
  EXPECT_EQ(desktop_->open_panels.front().save_options.name, "Untitled.tsv");
  EXPECT_EQ(desktop_->open_panels.front().save_options.starting_folder, home_);
  EXPECT_EQ(desktop_->open_panels.front().sheet_parent, &main_window());
  desktop_->answer_panel(path("export.tsv"));
  desktop_->download_finishes(transfer);
  desktop_->advance(0);
  // The one background job is the write. When the fetch fails, as in the next test, this returns 0
  // and no file appears.
  EXPECT_EQ(desktop_->run_background_work(), 1u);
  EXPECT_EQ(desktop_->fetches, std::vector<std::string>{url});
  EXPECT_EQ(content("export.tsv"), "a\tb\n1\t2\n");
  EXPECT_TRUE(desktop_->logged("Download setDestination, " + path("export.tsv") + ", from " + url));
  EXPECT_TRUE(desktop_->logged("Writing data to file " + path("export.tsv")));
}

TEST_F(windows_test, downloads_that_end_without_a_file) {
  // The sheet cancelled: the transfer is cancelled.
  view().navigate("http://127.0.0.1:1200/a.zip");
  // last_download() moves on with each new transfer, so it is asked for again after every
  // navigation that starts one.
  desktop_->download_begins(desktop_->last_download());
  desktop_->download_proposes(desktop_->last_download(), "a.zip");
  EXPECT_EQ(desktop_->open_panels.front().save_options.name, "a.zip");
  desktop_->answer_panel(std::nullopt);
  EXPECT_TRUE(desktop_->last_download().cancelled);

  // A second click while one runs only cancels the first.
  view().navigate("http://127.0.0.1:1200/b.zip");
  desktop_->download_begins(desktop_->last_download());
  // The count stays at 2, for a.zip and b.zip: c.zip starts nothing, and the download then
  // cancelled is b.zip. The next click is free to start the third.
  view().navigate("http://127.0.0.1:1200/c.zip");
  EXPECT_EQ(desktop_->downloads.size(), 2u);
  EXPECT_TRUE(desktop_->last_download().cancelled);
  view().navigate("http://127.0.0.1:1200/d.zip");
  EXPECT_EQ(desktop_->downloads.size(), 3u) << "the cancel ended the running download";

  // A failed transfer shows its error, or a text of its own without one.
  desktop_->download_begins(desktop_->last_download());
  desktop_->download_fails(desktop_->last_download(), "Could not connect to server");
  view().navigate("http://127.0.0.1:1200/e.zip");
  // This transfer fails before it has begun, and the user is still told.
  desktop_->download_fails(desktop_->last_download(), "");
  EXPECT_EQ(alert_texts(), (std::vector<std::string>{"Download Failed|Could not connect to server",
                                                     "Download Failed|An error occured during download..."}));

  // The second fetch fails: nothing is written and the user is not told.
  view().navigate("http://127.0.0.1:1200/f.zip");
  // No download_finishes here: choosing the file is enough to start the second fetch. f.zip has no
  // entry in fetch_results, which gives the "Not found" below.
  desktop_->download_proposes(desktop_->last_download(), "f.zip");
  desktop_->answer_panel(path("f.zip"));
  desktop_->advance(0);
  EXPECT_EQ(desktop_->run_background_work(), 0u);
  EXPECT_FALSE(exists("f.zip"));
  EXPECT_TRUE(desktop_->logged("SessionDataTask error: Not found"));
  // The two alerts are those of the failed transfers above; the failed fetch added none.
  EXPECT_EQ(desktop_->alerts.size(), 2u);
}

TEST_F(windows_test, pdf_export_prints_the_print_view_popup_to_the_chosen_file) {
  // Before any print view is shown the export stops after the panel.
  controller_->clickMenuItem(orvane::export_pdf_menu_tag);
  ASSERT_EQ(desktop_->open_panels.size(), 1u);
  // The panel stands alone, not as a sheet on the main window.
  EXPECT_EQ(desktop_->open_panels.front().sheet_parent, nullptr);
  EXPECT_EQ(desktop_->open_panels.front().save_options.required_extension, "pdf");
  EXPECT_EQ(desktop_->open_panels.front().save_options.name, "Untitled");
  desktop_->answer_panel(path("none.pdf"));
  EXPECT_TRUE(desktop_->prints.empty());

  controller_->clickMenuItem(orvane::export_pdf_menu_tag);
  // The menu item asks the page to open its print view. No page script runs here, so the test
  // opens the pop-up itself, and does so before answering the panel because the export needs it by
  // then.
  EXPECT_EQ(view().scripts().back(), "printScreen();");
  headless_web_view& popup = open_popup(view(), "http://127.0.0.1:1200/print/view.php");
  desktop_->answer_panel(path("out.pdf"));
  ASSERT_EQ(desktop_->prints.size(), 1u);
  EXPECT_EQ(desktop_->prints.front().kind, "pdf");
  EXPECT_EQ(desktop_->prints.front().view, &popup);
  EXPECT_EQ(desktop_->prints.front().path, path("out.pdf"));
  EXPECT_TRUE(desktop_->prints.front().job.settings.margins_of_printable_area);
  EXPECT_TRUE(desktop_->prints.front().job.settings.print_backgrounds);
  EXPECT_FALSE(desktop_->prints.front().job.settings.centred_horizontally);
  EXPECT_TRUE(desktop_->logged("Exported PDF --- " + path("out.pdf")));

  // No new pop-up is opened: the image export takes the print view still at hand. The first PDF
  // job is still on the list, hence back() and not front().
  controller_->clickMenuItem(orvane::export_pdf_image_menu_tag);
  desktop_->answer_panel(path("image.pdf"));
  EXPECT_EQ(desktop_->prints.back().kind, "pdf image");
  EXPECT_EQ(desktop_->prints.back().view, &popup);
}

}  // namespace
}  // namespace orvane_test
