// The toolbar popover on the headless platform, with a Safari whose
// answers the test gives.
#include <gtest/gtest.h>

#include "apps/platform/headless/headless_platform.h"
#include "apps/safari-extension/safari_extension_handler.h"

namespace {

using namespace orvane;

// A Safari showing one page, or no window at all.
struct scripted_safari : safari_application, safari_window, safari_tab, safari_page,
                         std::enable_shared_from_this<scripted_safari> {
  bool has_window = true;
  std::optional<safari_page_properties> properties;
  // Answers wait here until the test lets them through, as the browser's
  // threads would deliver them later.
  std::vector<std::function<void()>> pending;

  void get_active_window(std::function<void(std::shared_ptr<safari_window>)> answer) override {
    pending.push_back([this, answer] { answer(has_window ? shared_from_this() : nullptr); });
  }
  void get_active_tab(std::function<void(std::shared_ptr<safari_tab>)> answer) override {
    pending.push_back([this, answer] { answer(shared_from_this()); });
  }
  void get_active_page(std::function<void(std::shared_ptr<safari_page>)> answer) override {
    pending.push_back([this, answer] { answer(shared_from_this()); });
  }
  void get_properties(std::function<void(const safari_page_properties*)> answer) override {
    pending.push_back([this, answer] { answer(properties ? &*properties : nullptr); });
  }
  void answer_all() {
    while (!pending.empty()) {
      std::function<void()> next = std::move(pending.front());
      pending.erase(pending.begin());
      next();
    }
  }
};

class safari_extension_test : public testing::Test {
 protected:
  safari_extension_test() : safari_(std::make_shared<scripted_safari>()), context_{desktop_, *safari_, nullptr} {}

  // Safari shows the popover: it asks a new handler for the shared
  // controller, loads its view once, announces the showing and shows it.
  SafariExtensionViewController& show_popover() {
    SafariExtensionHandler handler(context_);
    SafariExtensionViewController& controller = handler.popoverViewController();
    if (!controller.viewLoaded()) controller.loadView();
    handler.popoverWillShowInWindow(*safari_);
    controller.viewWillAppear();
    controller.viewDidAppear();
    return controller;
  }

  headless_web_view& view() { return *desktop_.web_views.at(0); }

  headless_platform desktop_{"/Library/Safari Extensions/Orvane Extension.appex", "/home/me"};
  std::shared_ptr<scripted_safari> safari_;
  safari_extension_context context_;
};

struct page_case {
  const char* name;
  std::optional<safari_page_properties> properties;
  const char* call;
};

// Whatever the title and address hold, they reach the capture page as two
// string arguments.
const page_case page_cases[] = {
    {"plain", safari_page_properties{"Example", "https://example.org/"},
     "application.setCurrentPageInfo('Example', 'https://example.org/');"},
    {"quotes and backslashes", safari_page_properties{"Bob's \"best\" C:\\dir", "https://example.org/?q='x'"},
     "application.setCurrentPageInfo('Bob\\'s \\\"best\\\" C:\\\\dir', 'https://example.org/?q=\\'x\\'');"},
    {"line breaks", safari_page_properties{"one\ntwo\rthree\u2028four\u2029", "https://example.org/"},
     "application.setCurrentPageInfo('one\\ntwo\\rthree\\u2028four\\u2029', 'https://example.org/');"},
    {"plain file without a title", safari_page_properties{std::nullopt, "file:///Users/me/notes.txt"},
     "application.setCurrentPageInfo('', 'file:///Users/me/notes.txt');"},
    {"page without properties", std::nullopt, "application.setCurrentPageInfo('', '');"},
};

TEST_F(safari_extension_test, the_capture_page_gets_the_viewed_pages_title_and_address) {
  for (const page_case& c : page_cases) {
    SCOPED_TRACE(c.name);
    safari_->properties = c.properties;
    show_popover();
    safari_->answer_all();
    desktop_.advance(0);
    view().finish_loading("http://localhost:1200/extension/popover/", "Capture");
    EXPECT_EQ(view().scripts().back(), c.call);
  }
}

TEST_F(safari_extension_test, the_popover_starts_on_the_waiting_page_every_time) {
  SafariExtensionViewController& controller = show_popover();
  EXPECT_EQ(controller.preferredContentSize().width, 500);
  EXPECT_EQ(controller.preferredContentSize().height, 400);
  EXPECT_FALSE(view().draws_background);
  EXPECT_EQ(view().frame().width, 500);
  ASSERT_EQ(view().loads.size(), 1u);
  EXPECT_EQ(view().loads[0], safari_extension_waiting_page() + " | file:///Library/Safari%20Extensions/Orvane%20Extension.appex/");
  show_popover();
  EXPECT_EQ(desktop_.web_views.size(), 1u);
  EXPECT_EQ(view().loads.size(), 2u);

  std::string page = safari_extension_waiting_page();
  for (const char* part : {"<title>Loading...</title>", "content=\"0; url=http://localhost:1200/extension/popover/\"",
                           "<h1>Looking for Orvane...</h1>", "<a href=\"orvane:///launch\">Launch Orvane</a>",
                           "setCurrentPageInfo: function(title, url) {}"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
}

// Before the answers arrive the page gets what the last showing stored.
TEST_F(safari_extension_test, values_of_the_previous_showing_carry_over_until_new_ones_arrive) {
  safari_->properties = safari_page_properties{"First", "https://one.example/"};
  show_popover();
  view().finish_loading("http://localhost:1200/extension/popover/", "Capture");
  EXPECT_EQ(view().scripts().back(), "application.setCurrentPageInfo('', '');");
  safari_->answer_all();
  desktop_.advance(0);
  EXPECT_TRUE(desktop_.logged("Page info obtained: First, https://one.example/"));

  safari_->properties = safari_page_properties{"Second", "https://two.example/"};
  show_popover();
  view().finish_loading("http://localhost:1200/extension/popover/", "Capture");
  EXPECT_EQ(view().scripts().back(), "application.setCurrentPageInfo('First', 'https://one.example/');");

  // Without an active window the stored values stay.
  safari_->answer_all();
  desktop_.advance(0);
  safari_->has_window = false;
  show_popover();
  safari_->answer_all();
  desktop_.advance(0);
  view().finish_loading("http://localhost:1200/extension/popover/", "Capture");
  EXPECT_EQ(view().scripts().back(), "application.setCurrentPageInfo('Second', 'https://two.example/');");
}

TEST_F(safari_extension_test, toolbar_item_and_messages) {
  SafariExtensionHandler handler(context_);
  EXPECT_EQ(handler.popoverViewController().preferredContentSize().width, 320);
  toolbar_item_state state = handler.validateToolbarItemInWindow(*safari_);
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.badge_text, "");
  handler.toolbarItemClickedInWindow(*safari_);
  EXPECT_TRUE(desktop_.logged("The extension's toolbar item was clicked"));
  safari_->properties = safari_page_properties{"T", "https://example.org/"};
  handler.messageReceivedWithName("capture", *safari_, {{"a", "1"}});
  safari_->answer_all();
  EXPECT_TRUE(desktop_.logged(
      "The extension received a message (capture) from a script injected into (https://example.org/) with userInfo ({a = 1})"));
}

}  // namespace
