// The extension's host on the headless platform: the browser's framing and
// page info, the way to the popover process, and a popover showing played
// from a message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <poll.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "apps/platform/headless/headless_platform.h"
#include "apps/safari-extension/native_messaging.h"
#include "apps/safari-extension/popover_channel.h"
#include "apps/safari-extension/popover_session.h"
#include "runtime/scratch_folder.h"

namespace {

using namespace orvane;

// The four length bytes in the machine's own byte order, as the framing puts them before a
// message.
std::string length_of(uint32_t length) {
  std::string header(sizeof length, '\0');
  std::memcpy(header.data(), &length, sizeof length);
  return header;
}

// What a stream holding exactly these bytes reads as.
native_message read_from(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  // Everything is written before anything is read, which works because the cases are far smaller
  // than a pipe holds.
  EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  // Closing the writing end gives the reader an end of stream; with it open, a message cut short
  // would leave the read waiting.
  close(ends[1]);
  native_message message = read_native_message(ends[0]);
  close(ends[0]);
  return message;
}

TEST(native_messaging, a_written_message_reads_back) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_TRUE(write_native_message(ends[1], R"({"title":"x"})"));
  close(ends[1]);
  native_message message = read_native_message(ends[0]);
  EXPECT_EQ(message.state, native_read::message);
  EXPECT_EQ(message.body, R"({"title":"x"})");
  // A stream that ends between messages is a normal end, not a broken one.
  EXPECT_EQ(read_native_message(ends[0]).state, native_read::end);
  close(ends[0]);
}

struct framing_case {
  const char* name;
  std::string bytes;
  // A piece the reason must contain, so a case need not repeat the bound's number.
  const char* error;
};

TEST(native_messaging, broken_framing_is_refused_with_its_reason) {
  // The first case gives its length, 2, because the bytes hold a zero that would end a plain
  // string. The last one announces 10 bytes and sends 5.
  const framing_case cases[] = {
      {"length cut short", std::string("\x05\x00", 2), "the stream ended inside a message's length"},
      {"empty message", length_of(0), "a message of length 0"},
      {"length above the bound", length_of(uint32_t(max_native_message + 1)) + "{}", "above the"},
      {"largest length", length_of(UINT32_MAX), "above the"},
      {"body cut short", length_of(10) + "{\"a\":", "the stream ended inside a message"},
  };
  for (const framing_case& c : cases) {
    SCOPED_TRACE(c.name);
    native_message message = read_from(c.bytes);
    EXPECT_EQ(message.state, native_read::bad);
    EXPECT_NE(message.error.find(c.error), std::string::npos) << message.error;
  }
  EXPECT_EQ(read_from("").state, native_read::end);
}

struct page_case {
  const char* name;
  std::string json;
  std::optional<page_info> page;
};

// A missing or null title reads as empty, while a title or address of another type refuses the
// whole page info. The raw strings hand their backslashes to the reader, which must join the
// surrogate pair into the one character U+1F600.
TEST(native_messaging, page_info_is_read_exactly_or_refused) {
  const page_case cases[] = {
      {"escapes", R"({"title":"Bob's \\ \"x\"\n\u2028\ud83d\ude00","url":"https://example.org/?q='a'"})",
       page_info{"Bob's \\ \"x\"\n\u2028\U0001F600", "https://example.org/?q='a'"}},
      {"no title", R"({"url":"file:///home/me/notes.txt"})", page_info{"", "file:///home/me/notes.txt"}},
      {"null title", R"({"title":null,"url":"u"})", page_info{"", "u"}},
      {"not JSON", "{\"title\":", std::nullopt},
      {"an array", R"(["title","url"])", std::nullopt},
      {"a number for the title", R"({"title":12,"url":"u"})", std::nullopt},
      {"an object for the address", R"({"title":"t","url":{}})", std::nullopt},
      {"not UTF-8", "{\"title\":\"\xff\"}", std::nullopt},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<page_info> page = read_page_info(c.json, error);
    // Stops here on a mismatch, since the lines below read c.page whenever page has a value.
    ASSERT_EQ(page.has_value(), c.page.has_value()) << error;
    if (page) {
      EXPECT_EQ(page->title, c.page->title);
      EXPECT_EQ(page->url, c.page->url);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(native_messaging, page_info_survives_its_own_json) {
  // The values hold what JSON must escape, a line break, a backslash and double quotes, and also
  // U+2029, which may travel escaped or not: what counts is that it reads back the same.
  page_info sent{"line\none \\ 'two' \"three\"", "https://example.org/\u2029"};
  std::string error;
  std::optional<page_info> read = read_page_info(page_info_json(sent), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->title, sent.title);
  EXPECT_EQ(read->url, sent.url);
  EXPECT_EQ(native_error_reply("a \"quoted\" reason"), R"({"error":"a \"quoted\" reason"})");
}

class popover_channel_test : public vorna_test::scratch_folder_test {};

// One popover process per session: a second one finds the lock taken, and
// a host's page info reaches the one that listens.
TEST_F(popover_channel_test, the_page_reaches_the_one_listening_popover) {
  popover_address address = popover_address_in(root_);
  std::string error;
  // With nobody listening the handing over fails, so the host can tell.
  EXPECT_FALSE(hand_to_popover(address, {"t", "u"}, error));
  popover_listener listener;
  ASSERT_TRUE(listener.open(address, error)) << error;
  EXPECT_EQ(content("orvane-extension.lock"), std::to_string(getpid()) + "\n");
  popover_listener second;
  // Even a second listener in this same process is refused while the first one holds the lock.
  EXPECT_FALSE(second.open(address, error));
  EXPECT_NE(error.find("another popover process"), std::string::npos) << error;

  std::optional<page_info> received;
  // The host runs on its own thread so that the handing over and the answering below can go on at
  // the same time.
  std::thread host([&] {
    std::string host_error;
    EXPECT_TRUE(hand_to_popover(address, {"Title 'one'", "https://example.org/"}, host_error)) << host_error;
  });
  pollfd waiting{listener.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 30000), 1);
  listener.answer_one([&](const page_info& page) { received = page; }, [](const std::string&) {});
  // The thread borrows address, so it must end before the test does.
  host.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->title, "Title 'one'");
  EXPECT_EQ(received->url, "https://example.org/");
}

// A stale socket left by a popover process that died is replaced.
TEST_F(popover_channel_test, a_stale_socket_is_replaced) {
  popover_address address = popover_address_in(root_);
  // A plain file takes the socket's place here; is_socket below then shows that open put a real
  // socket there.
  put("orvane-extension.socket", "");
  popover_listener listener;
  std::string error;
  ASSERT_TRUE(listener.open(address, error)) << error;
  EXPECT_TRUE(std::filesystem::is_socket(address.socket_path));
}

class popover_session_test : public testing::Test {
 protected:
  popover_session_test()
      : session_(desktop_, [this](window& popover, const rect& size) { placements_.push_back(size); }) {}

  headless_platform desktop_{"/opt/orvane-extension", "/home/me"};
  // Declared before session_, whose callback writes to it, so it outlives the session. It records
  // the size of each placing.
  std::vector<rect> placements_;
  popover_session session_;
};

TEST_F(popover_session_test, a_message_shows_the_popover_on_the_waiting_page) {
  session_.show({"First", "https://one.example/"});
  ASSERT_EQ(desktop_.windows.size(), 1u);
  EXPECT_TRUE(desktop_.windows[0]->visible());
  // The handler's size first, then the view controller's once its view is
  // loaded.
  ASSERT_EQ(placements_.size(), 2u);
  EXPECT_EQ(placements_[0].width, 320);
  EXPECT_EQ(placements_[0].height, 240);
  EXPECT_EQ(placements_[1].width, 500);
  EXPECT_EQ(placements_[1].height, 400);
  headless_web_view& view = *desktop_.web_views.at(0);
  ASSERT_EQ(view.loads.size(), 1u);
  EXPECT_NE(view.loads[0].find("<h1>Looking for Orvane...</h1>"), std::string::npos);

  // Runs what is due at once, which moves the view from the waiting page on to the capture page.
  desktop_.advance(0);
  view.finish_loading("http://localhost:1200/extension/popover/", "Capture");
  EXPECT_EQ(view.scripts().back(), "application.setCurrentPageInfo('First', 'https://one.example/');");
  EXPECT_EQ(desktop_.windows[0]->title(), "Capture");

  // A second capture reuses the window and the view and starts over on
  // the waiting page, which moves on to the capture page again.
  session_.show({"Second", "https://two.example/"});
  desktop_.advance(0);
  EXPECT_EQ(desktop_.windows.size(), 1u);
  EXPECT_EQ(desktop_.web_views.size(), 1u);
  // One load of the waiting page for each capture; moving on to the capture page is not counted
  // here.
  EXPECT_EQ(view.loads.size(), 2u);
  view.finish_loading("http://localhost:1200/extension/popover/", "Capture");
  EXPECT_EQ(view.scripts().back(), "application.setCurrentPageInfo('Second', 'https://two.example/');");
  // No new placing while the window is still visible, so it stays where it is.
  EXPECT_EQ(placements_.size(), 2u);

  // Once closed, the next capture brings it back near the pointer.
  desktop_.windows[0]->hide();
  session_.show({"Third", "https://three.example/"});
  EXPECT_TRUE(desktop_.windows[0]->visible());
  ASSERT_EQ(placements_.size(), 3u);
  // One placing this time, straight to a width of 500: the view is already loaded, so the 320 by
  // 240 step is skipped.
  EXPECT_EQ(placements_[2].width, 500);
}

TEST_F(popover_session_test, the_launch_link_opens_the_shells_scheme_outside_the_popover) {
  session_.show({"Page", "https://example.org/"});
  headless_web_view& view = *desktop_.web_views.at(0);
  // The link is handed to the desktop, and the cancelled navigation leaves the popover on its
  // page.
  EXPECT_EQ(view.navigate("orvane:///launch"), navigation_policy::cancel);
  ASSERT_EQ(desktop_.openings.size(), 1u);
  EXPECT_EQ(desktop_.openings[0].how, "url");
  EXPECT_EQ(desktop_.openings[0].target, "orvane:///launch");
  EXPECT_EQ(view.navigate("http://localhost:1200/extension/popover/"), navigation_policy::allow);
}

}  // namespace
