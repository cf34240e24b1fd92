// Drag and drop onto the main web view: the feedback while a drag enters
// and moves, and the import of files, links, texts, contact cards and
// promised files into the open database's import folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/shell/drop_import.h"
#include "apps/shell/settings_files.h"
#include "apps/shell/text_encoding.h"
#include "apps/shell/vcard_person.h"
#include "shell_fixture.h"

namespace orvane_test {
namespace {

using orvane::drag_operation;
using orvane::dragging_info;

// Exercises drops onto the main web view in a headless desktop. Each test fills a dragging_info by
// hand, gives it to the view and judges the outcome by the files under the database's temp folder,
// the scripts sent to the page and the log. SetUp writes the CurrentDB setting before it starts
// the application, and the database folder then stays the one place where imports are looked for.
// A drop goes through two stages: the view answers at once, and the copy runs later as background
// work that ends on the main thread.
class drop_test : public shell_test {
 protected:
  void SetUp() override {
    shell_test::SetUp();
    database_ = path("Mine.ovdb");
    // The database is a folder. Only dragged_text is made here, so the tests that import files or
    // cards also show that a missing dragged folder gets created.
    std::filesystem::create_directories(database_ + "/temp/dragged_text");
    make_settings_folder();
    ASSERT_TRUE(orvane::write_settings_file(settings() + "CurrentDB", database_));
    running();
  }

  // Drops and lets the copy task and its end on the main thread run.
  bool drop(const dragging_info& drag) {
    // The answer is taken before any copying is done, so it says whether the view took the drag
    // and nothing about whether the copy succeeded.
    bool taken = view().drop(drag);
    desktop_->run_background_work();
    // The copy task posts its end to the main thread, so this has to follow the background work.
    // Without it the GetImported() call would not be seen yet.
    desktop_->advance(0);
    return taken;
  }

  // Counts over the whole test, not just the last drop: the view keeps its scripts, and each exact
  // match adds 1. Two drops followed by one call therefore expect the sum of both.
  size_t imported_calls() const {
    size_t calls = 0;
    for (const std::string& script : desktop_->web_views.at(0)->scripts()) calls += script == "GetImported();";
    return calls;
  }

  std::string text_folder() const { return database_ + "/temp/dragged_text/"; }
  std::string file_folder() const { return database_ + "/temp/dragged/"; }

  std::string database_;
};

dragging_info with_text(std::string text) {
  dragging_info drag;
  drag.types = {"text/plain"};
  drag.text = std::move(text);
  // The first two flags permit copy and link, in the order the feedback test fills them. Tests
  // that need another mix change the result afterwards.
  drag.allowed = {true, true, false};
  return drag;
}

// The names are full paths, since the copy reads the sources from where they lie.
dragging_info with_files(std::vector<std::string> files) {
  dragging_info drag;
  drag.types = {"text/uri-list"};
  drag.file_names = std::move(files);
  drag.allowed = {true, true, false};
  return drag;
}

struct feedback_case {
  const char* name;
  // The table fills these by position, so a new flag must be added to each row at the same place,
  // or the later values shift without a compile error.
  bool option, text, files, vcard, url, promises, copy, link;
  // Entering and moving are answered separately and may differ for the same drag. Files with copy
  // only, for example, expect copy on entering and link on moving.
  drag_operation entered, updated;
};

// Each row pins both answers for one kind of content. Text with copy only gives none and then
// copy, while text with link only gives copy and then none. The last row has both permissions but
// no content, and shows that permissions alone yield no operation.
const feedback_case feedback_cases[] = {
    {"option key asks for a link", true, true, false, false, false, false, true, true, drag_operation::link,
     drag_operation::copy},
    {"text with link allowed", false, true, false, false, false, false, false, true, drag_operation::copy,
     drag_operation::none},
    {"text with copy only", false, true, false, false, false, false, true, false, drag_operation::none,
     drag_operation::copy},
    {"files with link allowed", false, false, true, false, false, false, true, true, drag_operation::link,
     drag_operation::copy},
    {"files with copy only", false, false, true, false, false, false, true, false, drag_operation::copy,
     drag_operation::link},
    {"files with nothing allowed", false, false, true, false, false, false, false, false, drag_operation::none,
     drag_operation::none},
    {"contact card with copy", false, false, false, true, false, false, true, false, drag_operation::copy,
     drag_operation::copy},
    {"contact card with link only", false, false, false, true, false, false, false, true, drag_operation::none,
     drag_operation::none},
    {"a link", false, false, false, false, true, false, false, false, drag_operation::link, drag_operation::link},
    {"file promises", false, false, false, false, false, true, false, false, drag_operation::copy,
     drag_operation::copy},
    {"nothing usable", false, false, false, false, false, false, true, true, drag_operation::none,
     drag_operation::none},
};

TEST_F(drop_test, feedback_follows_the_first_matching_row) {
  for (const feedback_case& c : feedback_cases) {
    // Names the row in a failure message, as the two expectations below look the same for each of
    // them.
    SCOPED_TRACE(c.name);
    dragging_info drag;
    drag.option_key = c.option;
    // A field is set only when its flag is on, so the others keep the state of a drag that does
    // not carry that content.
    if (c.text) drag.text = "some text";
    if (c.files) drag.file_names = {"/tmp/a.txt"};
    if (c.vcard) drag.vcard = "BEGIN:VCARD\r\nEND:VCARD\r\n";
    if (c.url) drag.url = "https://example.org/";
    drag.file_promises = c.promises;
    drag.allowed = {c.copy, c.link, false};
    EXPECT_EQ(view().drag_entered(drag), c.entered);
    EXPECT_EQ(view().drag_updated(drag), c.updated);
  }
  // The log gathers lines from the whole loop, so these are checked once at the end. The URL and
  // the promise lines come from the single rows that carry such content.
  EXPECT_TRUE(desktop_->logged("Start -_> Dragging"));
  EXPECT_TRUE(desktop_->logged("URL: 'https://example.org/'"));
  EXPECT_TRUE(desktop_->logged("File promise received."));
}

TEST_F(drop_test, texts_are_numbered_from_the_smallest_free_number) {
  for (const char* text : {"first", "second", "third"}) EXPECT_TRUE(drop(with_text(text)));
  EXPECT_EQ(content("Mine.ovdb/temp/dragged_text/Text 0.txt"), "first");
  EXPECT_EQ(content("Mine.ovdb/temp/dragged_text/Text 2.txt"), "third");
  // Frees number 1 while 0 and 2 stay taken. The next text must fill that gap, so a count of the
  // files (2) or the highest number plus one (3) would both be wrong.
  ASSERT_EQ(unlink((text_folder() + "Text 1.txt").c_str()), 0);
  EXPECT_TRUE(drop(with_text("fourth")));
  EXPECT_EQ(content("Mine.ovdb/temp/dragged_text/Text 1.txt"), "fourth");
  EXPECT_FALSE(exists("Mine.ovdb/temp/dragged_text/Text 3.txt"));
  EXPECT_EQ(imported_calls(), 4u);
}

TEST_F(drop_test, a_dropped_link_is_saved_as_a_text_file) {
  dragging_info drag;
  drag.url = "https://example.org/page?a=1";
  drag.allowed = {true, true, false};
  EXPECT_TRUE(drop(drag));
  EXPECT_EQ(content("Mine.ovdb/temp/dragged_text/Text 0.txt"), "https://example.org/page?a=1");
  EXPECT_TRUE(desktop_->logged("Accepting URL: 'https://example.org/page?a=1'"));
  EXPECT_EQ(imported_calls(), 1u);
}

TEST_F(drop_test, text_the_mac_encoding_cannot_hold_is_stored_as_utf16) {
  EXPECT_TRUE(drop(with_text("caf\xC3\xA9 \xE2\x80\x94 ok")));  // é and an em dash: both in Mac OS Roman
  // In Mac OS Roman é is the byte 8E and the em dash is D1, so five UTF-8 bytes shrink to two.
  EXPECT_EQ(content("Mine.ovdb/temp/dragged_text/Text 0.txt"), "caf\x8E \xD1 ok");
  EXPECT_TRUE(drop(with_text("\xE6\x97\xA5")));  // a CJK character
  // The bytes E6 97 A5 are U+65E5 in UTF-8. The file starts with the byte order mark FF FE and
  // then holds the character low byte first, E5 65.
  EXPECT_EQ(content("Mine.ovdb/temp/dragged_text/Text 1.txt"), std::string("\xFF\xFE\xE5\x65", 4));
}

TEST_F(drop_test, files_are_copied_and_an_existing_name_keeps_the_older_file) {
  put("a.txt", "new a");
  put("b.txt", "b");
  std::filesystem::create_directories(path("folder/inner"));
  put("folder/inner/c.txt", "c");
  std::filesystem::create_directories(file_folder());
  // Puts a file of the same name in the way before the drop. The clash must leave it untouched and
  // must not stop the other two entries from being copied.
  put("Mine.ovdb/temp/dragged/a.txt", "older a");
  EXPECT_TRUE(drop(with_files({path("a.txt"), path("b.txt"), path("folder")})));
  EXPECT_EQ(content("Mine.ovdb/temp/dragged/a.txt"), "older a");
  EXPECT_EQ(content("Mine.ovdb/temp/dragged/b.txt"), "b");
  EXPECT_EQ(content("Mine.ovdb/temp/dragged/folder/inner/c.txt"), "c");
  // Three entries dropped together lead to one import call, not one for each.
  EXPECT_EQ(imported_calls(), 1u);
  EXPECT_TRUE(desktop_->logged("Copy File Destination --- " + file_folder()));
}

TEST_F(drop_test, option_drops_link_files_and_import_no_text_or_card) {
  put("a.txt", "a");
  dragging_info files = with_files({path("a.txt")});
  files.option_key = true;
  EXPECT_TRUE(drop(files));
  struct stat status;
  // lstat looks at the link itself. stat would follow it and report the regular file behind it, so
  // the check below would fail.
  ASSERT_EQ(lstat((file_folder() + "a.txt").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(file_folder() + "a.txt").string(), path("a.txt"));
  EXPECT_EQ(imported_calls(), 1u);

  dragging_info text = with_text("ignored");
  text.option_key = true;
  dragging_info card;
  card.vcard = "BEGIN:VCARD\r\nN:Doe;Jane\r\nEND:VCARD\r\n";
  card.allowed.copy = true;
  card.option_key = true;
  // The view still answers true for both, although nothing is written. The answer alone cannot
  // tell an import from an ignored drop, hence the checks on files and calls.
  EXPECT_TRUE(drop(text));
  EXPECT_TRUE(drop(card));
  EXPECT_FALSE(exists("Mine.ovdb/temp/dragged_text/Text 0.txt"));
  EXPECT_FALSE(exists("Mine.ovdb/temp/dragged/vcard.vcf"));
  // The 1 is left over from the file drop above, so the text and the card added no call.
  EXPECT_EQ(imported_calls(), 1u);
}

TEST_F(drop_test, a_contact_card_is_stored_even_in_a_fresh_database) {
  dragging_info card;
  // The input has bare line feeds, a folded FN line and a second card, all of which the stored
  // form must deal with.
  card.vcard = "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Jane;;;\nFN:Jane\n  Doe\nEND:VCARD\nBEGIN:VCARD\nN:Other;Al\nEND:VCARD\n";
  card.allowed.copy = true;
  EXPECT_TRUE(drop(card));
  // Lines now end in CR LF and only the first card is kept. Unfolding removes the line break and
  // one of the two leading spaces, so "Jane" and "  Doe" join as "Jane Doe".
  EXPECT_EQ(content("Mine.ovdb/temp/dragged/vcard.vcf"),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nEND:VCARD\r\n");
  // The N field lists the last name first, so "Doe;Jane" gives Jane as the first name.
  EXPECT_TRUE(desktop_->logged("First name --- Jane"));
  EXPECT_TRUE(desktop_->logged("Last name --- Doe"));
  EXPECT_EQ(imported_calls(), 1u);
}

TEST_F(drop_test, promised_files_are_asked_into_the_import_folder) {
  std::filesystem::create_directories(database_ + "/temp");
  dragging_info drag;
  drag.file_promises = true;
  std::string asked;
  // Plays the part of the drag's source: it is told the folder and returns names without writing a
  // file. The test can therefore check the request, the folder and the log, but no content.
  drag.receive_promised_files = [&](const std::string& folder) {
    asked = folder;
    return std::vector<std::string>{"report.pdf"};
  };
  EXPECT_TRUE(drop(drag));
  EXPECT_EQ(asked, file_folder());
  EXPECT_TRUE(orvane::is_folder(file_folder()));
  EXPECT_TRUE(desktop_->logged("Filename generated as: report.pdf"));
  EXPECT_EQ(imported_calls(), 1u);
}

// A drag inside the application's own page was once imported on GTK,
// whose web view is a WebKitWebView.
TEST_F(drop_test, a_drag_out_of_a_web_page_of_the_application_is_refused) {
  for (const char* page_view : {"WebHTMLView", "WebKitWebView"}) {
    dragging_info drag = with_text("from a page");
    // The same kind of text is accepted in the other tests, so the source class alone causes the
    // refusal.
    drag.source_class = page_view;
    EXPECT_FALSE(drop(drag)) << page_view;
  }
  EXPECT_FALSE(exists("Mine.ovdb/temp/dragged_text/Text 0.txt"));
  EXPECT_EQ(imported_calls(), 0u);
  dragging_info nothing;
  // An empty drag is answered with true even though it is ignored, unlike a drag from one of the
  // pages above.
  EXPECT_TRUE(drop(nothing));
  EXPECT_TRUE(desktop_->logged("All checks failed. Ignoring this drop action"));
}

TEST_F(drop_test, without_a_current_database_the_import_call_still_happens) {
  // Removes the setting after the application has started, so the drop finds no database to import
  // into.
  ASSERT_EQ(unlink((settings() + "CurrentDB").c_str()), 0);
  EXPECT_TRUE(drop(with_text("nowhere to go")));
  EXPECT_EQ(imported_calls(), 1u);
}

// The copy task must not reach back into a view that is gone.
TEST_F(drop_test, a_copy_that_outlives_its_view_still_copies) {
  put("a.txt", "a");
  // Calls the view directly because the drop() helper would run the copy at once. Here the copy
  // must still be waiting when the controller is destroyed.
  EXPECT_TRUE(view().drop(with_files({path("a.txt")})));
  controller_.reset();
  desktop_->run_background_work();
  desktop_->advance(0);
  EXPECT_EQ(content("Mine.ovdb/temp/dragged/a.txt"), "a");
}

TEST_F(drop_test, a_shortcut_key_on_the_view_is_logged) {
  view().press_key_equivalent("p");
  EXPECT_TRUE(desktop_->logged("Keypress event captured B -_> p"));
}

TEST(drop_names, names_from_drags_are_reduced_to_a_base_name) {
  // Only the last path component survives, so "../../etc/passwd" becomes "passwd" and a trailing
  // slash is dropped. A path that ends in no real name, such as "/" or "..", gives nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/me/a.txt", "a.txt"}, {"a.txt", "a.txt"}, {"/Users/me/folder/", "folder"},
      {"../../etc/passwd", "passwd"}, {"/", ""}, {"..", ""}, {"/tmp/.", ""}, {"", ""},
  };
  for (const auto& [name, base] : cases)
    EXPECT_EQ(orvane::safe_base_name(name).value_or(""), base) << name;
}

}  // namespace
}  // namespace orvane_test
