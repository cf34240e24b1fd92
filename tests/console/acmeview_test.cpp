/*
 * Checks the console's ACME page and its banner by setting orders to chosen states, rendering the
 * page and pressing its buttons. A page tree is built from XML for a request path, the view is
 * rendered to HTML, and a post is put together from that HTML and given to a freshly built tree,
 * whose serve() moves the order on. The widgets reach the bot through the global
 * vorna_acme_current_bot, so each test points it at the fixture's bot before building pages. That
 * pointer and the record of activity already seen outlive a test, so the teardown resets both.
 */
#include "console/acmeview.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "acme/acme_bot.h"
#include "console/state_fixture.h"
#include "runtime/nvlist.h"

namespace {

// The expected wording goes through the same translation and escaping as the page's, so the tests
// hold when the texts change.
std::string text(const char* id) { return vorna_html_escape(vorna_dico_translate(id, nullptr)); }

class acmeview_test : public vorna_test::state_page_test {
 protected:
  void SetUp() override {
    state_page_test::SetUp();
    // A fatal failure here keeps the test body from running on a bot that was not set up.
    ASSERT_EQ(vorna_acme_bot_init(&bot_, nullptr), 1);
    configure("<root/>");
  }
  void TearDown() override {
    // The widgets go first, then the global pointer, and the bot last, so that nothing is left
    // pointing at a freed bot.
    root_widget_.reset();
    vorna_acme_current_bot = nullptr;
    vorna_acme_bot_free(&bot_);
    {
      // This record is shared by the whole process. Left in place, it could make the banner test
      // start with its activity already seen. The inner block releases the lock before the base
      // teardown runs.
      std::lock_guard<std::mutex> seen(vorna_console_acme_seen.lock);
      vorna_console_acme_seen.text.clear();
    }
    state_page_test::TearDown();
  }

  // Makes an account that is ready without any contact with an authority. The bot takes ownership,
  // so the raw pointer is read before the move and stays good only as long as the bot keeps the
  // account.
  vorna_acme_account* account(const char* name, const char* kid, const char* terms) {
    auto made = std::make_unique<vorna_acme_account>();
    EXPECT_EQ(vorna_acme_account_init(made.get(), nullptr, name, "https://ca.test/dir", "a@b.test", "k"), 1);
    made->kid = kid;
    made->terms_url = terms;
    made->state = VORNA_ACME_ACCOUNT_READY;
    vorna_acme_account* raw = made.get();
    EXPECT_EQ(vorna_acme_bot_add_account(&bot_, std::move(made)), 1);
    return raw;
  }

  // Adds an order already in the given state; the bot owns it. The order of these calls matters,
  // because the digit at the end of a button's name is the order's position in the bot, starting
  // at 0.
  vorna_acme_order* order(const char* name, uint32_t state, vorna_acme_account* owner) {
    auto made = std::make_unique<vorna_acme_order>();
    EXPECT_EQ(vorna_acme_order_init(made.get(), nullptr), 1);
    vorna_acme_order_add_name(made.get(), name);
    vorna_acme_order_set_account(made.get(), owner);
    made->state = state;
    vorna_acme_order* raw = made.get();
    EXPECT_EQ(vorna_acme_bot_add_order(&bot_, std::move(made), "", ""), 1);
    return raw;
  }

  // The ACME page (a statistics form holding the view) and another page.
  void acme_pages(const char* request_path) {
    // The nested names make up the path /certificates/acmebot/edit/view, which at() looks up and
    // the button names begin with.
    page_tree(
        "<root><children>"
        "<obj class='wautoform' name='certificates' fname='Certificates' dpath='certificates'><children>"
        "<obj class='wautoform' name='acmebot' fname='ACME' dpath='acme'><children>"
        "<obj class='wstatsform' name='edit' fname='ACME-Bot' dpath='' b_reset='no'><children>"
        "<obj class='wacmeview' name='view'/></children></obj>"
        "</children></obj></children></obj>"
        "<obj class='wautoform' name='other' fname='Other'/>"
        "</children></root>",
        request_path);
  }

  // What a browser posts when the button of that name is pressed on the
  // view as it was rendered: the button and every hidden field.
  static vorna::ref<vorna_nvlist> posted(std::initializer_list<std::pair<std::string, std::string>> fields) {
    // adopt() takes over the reference that vorna_nvlist_new returns, so the list is released with
    // the last ref.
    auto post = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    for (const auto& [name, value] : fields) vorna_nvlist_add(post.get(), name.c_str(), value.c_str());
    return post;
  }
  vorna::ref<vorna_nvlist> press(const std::string& rendered_view, const std::string& button) {
    // A browser would send the caption as the value. With "x" in its place, the view has to
    // recognise the button by its name alone.
    vorna::ref<vorna_nvlist> post = posted({{"/certificates/acmebot/edit/view/" + button, "x"}});
    const std::string hidden = "<INPUT TYPE=\"HIDDEN\" NAME=\"";
    for (size_t at = rendered_view.find(hidden); at != std::string::npos; at = rendered_view.find(hidden, at + 1)) {
      size_t name = at + hidden.size(), name_end = rendered_view.find('"', name);
      // The 7 skips the characters of VALUE=" to reach the value itself. Names and values are
      // copied as they stand in the HTML, with no escapes undone.
      size_t value = rendered_view.find("VALUE=\"", name_end) + 7, value_end = rendered_view.find('"', value);
      vorna_nvlist_add(post.get(), rendered_view.substr(name, name_end - name).c_str(),
                       rendered_view.substr(value, value_end - value).c_str());
    }
    return post;
  }

  // Renders the ACME page, lets the order move on, then presses the button
  // of the page as it was shown; whether the view took the press.
  bool press_after(const std::string& button, const std::function<void()>& meanwhile) {
    // The tree is built twice because showing the page and pressing its button are two requests.
    // The post carries the hidden fields of the first, while the order may have changed by the
    // second.
    acme_pages("/certificates/acmebot/edit");
    std::string shown = rendered(at("/certificates/acmebot/edit/view"));
    if (meanwhile) meanwhile();
    acme_pages("/certificates/acmebot/edit");
    vorna_widget* view = at("/certificates/acmebot/edit/view");
    EXPECT_NE(view, nullptr);
    // EXPECT_NE does not stop the function, so this return keeps a missing view from being used.
    if (!view) return false;
    vorna::ref<vorna_nvlist> post = press(shown, button);
    // handle_post only takes in the fields; serve() acts on them and returns true when the view
    // has answered the request itself.
    view->handle_post(post.get());
    return view->serve();
  }

  vorna_acme_bot bot_;
};

TEST_F(acmeview_test, orders_ready_for_a_challenge_come_first_then_errors_then_the_others) {
  vorna_acme_account* main = account("main", "https://ca.test/acct/1", "https://ca.test/terms?a=1&b=2");
  account("unused", "https://ca.test/acct/2", "https://ca.test/t");
  // The orders are added as queued, failed, ready, with positions 0, 1 and 2, and the page must
  // show them in reverse. The button names keep the positions in the bot: test1$2e2 belongs to the
  // ready order although it is shown first.
  vorna_acme_order* queued = order("q.test", VORNA_ACME_ORDER_QUEUED, main);
  vorna_acme_order* failed = order("e.test", VORNA_ACME_ORDER_NETWORK_ERROR, main);
  failed->errors.acme = 8;
  vorna_acme_order* ready = order("r.test", VORNA_ACME_ORDER_CHALLENGES_READY, main);
  vorna_acme_order_add_name(ready, "www.r.test");
  ready->identifier = "r.test";
  ready->dns01.index = 0;
  // The angle brackets show that the value is escaped inside the DNS record line.
  ready->dns01.value = "dns<value>";
  ready->http01.index = 1;
  ready->http01.token = "tok";
  ready->http01.value = "tok.thumb";
  (void)queued;
  vorna_acme_current_bot = &bot_;
  acme_pages("/certificates/acmebot/edit");
  std::string out = rendered(at("/certificates/acmebot/edit/view"));
  size_t r = out.find("id=\"r.test/www.r.test\""), e = out.find("id=\"e.test\""), q = out.find("id=\"q.test\"");
  ASSERT_NE(r, std::string::npos) << out;
  EXPECT_LT(r, e);
  EXPECT_LT(e, q);
  EXPECT_NE(out.find("<PRE>_acme-challenge.r.test. 300 IN TXT &quot;dns&lt;value&gt;&quot;</PRE>"), std::string::npos)
      << out;
  EXPECT_NE(out.find("/.well-known/acme-challenge/tok</TT></DD>"), std::string::npos);
  EXPECT_NE(out.find("<TT>tok.thumb</TT>"), std::string::npos);
  // The ready order's two test buttons; the failed order's single one, now
  // captioned Retry; the queued order none.
  EXPECT_NE(out.find("NAME=\"/certificates/acmebot/edit/view/test1$2e2\" VALUE=\"" + text("@test_dns")), std::string::npos);
  EXPECT_NE(out.find("NAME=\"/certificates/acmebot/edit/view/test2$2e2\" VALUE=\"" + text("@test_http")), std::string::npos);
  EXPECT_NE(out.find("NAME=\"/certificates/acmebot/edit/view/test1$2e1\" VALUE=\"" + text("@retry")), std::string::npos);
  EXPECT_EQ(out.find("test2$2e1"), std::string::npos);
  EXPECT_EQ(out.find("test1$2e0"), std::string::npos);
  // The error text carries the authority's code as its argument.
  std::string error_text = text("@ACME_ERROR_OTHER;");
  // The code 8 set in errors.acme takes the place of @0. A translation without that mark is
  // compared unchanged.
  if (size_t at = error_text.find("@0"); at != std::string::npos) error_text.replace(at, 2, "8");
  EXPECT_NE(out.find("<DIV CLASS=\"wacmeitemerror\"><P></P><P>" + error_text + "</P>"), std::string::npos) << out;
  EXPECT_NE(out.find("<A HREF=\"https://ca.test/terms?a=1&amp;b=2\">"), std::string::npos);
  EXPECT_EQ(out.find("acct/2"), std::string::npos) << "an account no order uses is not listed";
}

TEST_F(acmeview_test, texts_of_the_authority_are_escaped_and_only_web_terms_are_links) {
  // Each of the three texts holds something a page must not pass on as it is: a tag in the name, a
  // quote and a tag in the key id, and a script address as the terms. The last is still shown, but
  // as plain text.
  vorna_acme_account* odd = account("odd<b>", "kid\"<x>", "javascript:alert(1)");
  order("a.test", VORNA_ACME_ORDER_QUEUED, odd);
  vorna_acme_current_bot = &bot_;
  acme_pages("/certificates/acmebot/edit");
  std::string out = rendered(at("/certificates/acmebot/edit/view"));
  EXPECT_EQ(out.find("<b>"), std::string::npos);
  EXPECT_NE(out.find("<TT>kid&quot;&lt;x&gt;</TT>"), std::string::npos) << out;
  EXPECT_EQ(out.find("HREF=\"javascript"), std::string::npos);
  EXPECT_NE(out.find("<DD>javascript:alert(1)</DD>"), std::string::npos);
}

TEST_F(acmeview_test, a_bot_without_orders_is_not_active) {
  vorna_acme_current_bot = &bot_;
  acme_pages("/certificates/acmebot/edit");
  std::string out = rendered(at("/certificates/acmebot/edit/view"));
  // The whole output is compared, so the view must add no form fields or account list when there
  // are no orders.
  EXPECT_EQ(out, "<SPAN DIR='LTR'><DIV CLASS=\"wliveview\"><DIV class=\"wliveview_no_activity\">" +
                     text("@acme_bot_no_activity") + "</DIV></DIV></SPAN>");
}

TEST_F(acmeview_test, buttons_steer_the_orders) {
  vorna_acme_account* main = account("main", "", "");
  vorna_acme_order* ready = order("r.test", VORNA_ACME_ORDER_CHALLENGES_READY, main);
  ready->dns01.index = 0;
  ready->http01.index = 1;
  vorna_acme_order* failed = order("f.test", VORNA_ACME_ORDER_CHALLENGE_FAILED, main);
  vorna_acme_order* broken = order("e.test", VORNA_ACME_ORDER_PROTOCOL_ERROR, main);
  vorna_acme_order* waiting = order("w.test", VORNA_ACME_ORDER_CHALLENGE_WAITING, main);
  vorna_acme_current_bot = &bot_;
  struct row {
    const char* button;
    vorna_acme_order* order;
    uint32_t state;
  } rows[] = {
      {"test2$2e0", ready, VORNA_ACME_ORDER_CHALLENGE_TEST},
      {"test1$2e1", failed, VORNA_ACME_ORDER_CHALLENGES_REQUEST},
      {"test1$2e2", broken, VORNA_ACME_ORDER_QUEUED},
      {"test1$2e3", waiting, VORNA_ACME_ORDER_USER_ABORT},
  };
  for (const row& r : rows) {
    acme_pages("/certificates/acmebot/edit");
    // Without a press serve() returns false, which leaves the request to the form around the view.
    EXPECT_FALSE(at("/certificates/acmebot/edit/view")->serve()) << "nothing pressed: the form goes on";
    EXPECT_TRUE(press_after(r.button, nullptr)) << r.button;
    EXPECT_EQ(r.order->state, r.state) << r.button;
  }
  // The value 1 is the http01.index set above, not the button's number.
  EXPECT_EQ(ready->selected_challenge, 1) << "the HTTP-01 button chooses the HTTP-01 challenge";
}

TEST_F(acmeview_test, a_press_for_a_state_the_order_has_left_only_shows_the_page_again) {
  vorna_acme_account* main = account("main", "", "");
  struct row {
    uint32_t shown, meanwhile;
  } rows[] = {
      {VORNA_ACME_ORDER_CHALLENGE_WAITING, VORNA_ACME_ORDER_CERT_READY},  // Stop must not restart the server
      {VORNA_ACME_ORDER_PROTOCOL_ERROR, VORNA_ACME_ORDER_CERT_READY},
      {VORNA_ACME_ORDER_CHALLENGE_FAILED, VORNA_ACME_ORDER_NETWORK_ERROR},
  };
  // One order serves all the rows, and each row sets its state anew before the page is shown.
  vorna_acme_order* item = order("a.test", VORNA_ACME_ORDER_QUEUED, main);
  vorna_acme_current_bot = &bot_;
  for (const row& r : rows) {
    item->state = r.shown;
    // The press counts as taken even though it changes nothing. The state shown on the page no
    // longer matches the order's, so the action is dropped.
    EXPECT_TRUE(press_after("test1$2e0", [&] { item->state = r.meanwhile; })) << r.shown;
    EXPECT_EQ(item->state, r.meanwhile) << r.shown;
    // press_after leaves its second tree in place, so this looks at the request that received the
    // press.
    EXPECT_TRUE(vorna_trans_has_response_header(at("/certificates/acmebot/edit/view")->request, "Location"))
        << r.shown << ": the page again, not the restart page";
  }
}

TEST_F(acmeview_test, a_language_chosen_in_the_console_reaches_the_acme_client_at_once) {
  // The language form has no order or account to go by; it reaches the client through this
  // pointer, and the test reads the result from bot_.
  vorna_acme_current_bot = &bot_;
  page_tree("<root><children><obj class='wlangform' name='language' fname='Language' dpath='console/language'/>"
            "</children></root>",
            "/language");
  vorna_widget* page = at("/language");
  ASSERT_NE(page, nullptr);
  vorna::ref<vorna_nvlist> post = posted({{"/language/en", "English"}});
  page->handle_post(post.get());
  EXPECT_TRUE(page->serve());
  EXPECT_EQ(bot_.accept_language, "en");
}

TEST_F(acmeview_test, the_banner_shows_until_the_acme_page_was_seen_and_errors_always) {
  vorna_acme_account* main = account("main", "", "");
  vorna_acme_order* ready = order("r.test", VORNA_ACME_ORDER_CHALLENGES_READY, main);
  vorna_acme_current_bot = &bot_;
  // The banner is recognised by its link to the ACME page. Calling this has a side effect:
  // rendering the ACME page records its activity as seen, so the order of the checks below
  // matters.
  auto banner = [&](const char* path) {
    acme_pages(path);
    std::string out = rendered(at(path));
    return out.find("<A HREF=\"/certificates/acmebot/edit\">") != std::string::npos;
  };
  EXPECT_TRUE(banner("/other"));
  EXPECT_FALSE(banner("/certificates/acmebot/edit")) << "never on the ACME page itself";
  EXPECT_FALSE(banner("/other")) << "the ACME page was shown with this activity";
  ready->state = VORNA_ACME_ORDER_NETWORK_ERROR;
  EXPECT_TRUE(banner("/other"));
  acme_pages("/certificates/acmebot/edit");
  // The output is not needed. The page is rendered only so that the error counts as seen, and the
  // banner must show all the same.
  rendered(at("/certificates/acmebot/edit"));
  EXPECT_TRUE(banner("/other")) << "an order in error keeps its banner";
}

}  // namespace
