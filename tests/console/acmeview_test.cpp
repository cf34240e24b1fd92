#include "console/acmeview.h"

#include <gtest/gtest.h>

#include <memory>

#include "acme/acme_bot.h"
#include "console/state_fixture.h"

namespace {

std::string text(const char* id) { return vorna_html_escape(vorna_dico_translate(id, nullptr)); }

class acmeview_test : public vorna_test::state_page_test {
 protected:
  void SetUp() override {
    state_page_test::SetUp();
    ASSERT_EQ(vorna_acme_bot_init(&bot_, nullptr), 1);
    configure("<root/>");
  }
  void TearDown() override {
    root_widget_.reset();
    vorna_acme_current_bot = nullptr;
    vorna_acme_bot_free(&bot_);
    {
      std::lock_guard<std::mutex> seen(vorna_console_acme_seen.lock);
      vorna_console_acme_seen.text.clear();
    }
    state_page_test::TearDown();
  }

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

  vorna_acme_bot bot_;
};

TEST_F(acmeview_test, orders_ready_for_a_challenge_come_first_then_errors_then_the_others) {
  vorna_acme_account* main = account("main", "https://ca.test/acct/1", "https://ca.test/terms?a=1&b=2");
  account("unused", "https://ca.test/acct/2", "https://ca.test/t");
  vorna_acme_order* queued = order("q.test", VORNA_ACME_ORDER_QUEUED, main);
  vorna_acme_order* failed = order("e.test", VORNA_ACME_ORDER_NETWORK_ERROR, main);
  failed->errors.acme = 8;
  vorna_acme_order* ready = order("r.test", VORNA_ACME_ORDER_CHALLENGES_READY, main);
  vorna_acme_order_add_name(ready, "www.r.test");
  ready->identifier = "r.test";
  ready->dns01.index = 0;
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
  if (size_t at = error_text.find("@0"); at != std::string::npos) error_text.replace(at, 2, "8");
  EXPECT_NE(out.find("<DIV CLASS=\"wacmeitemerror\"><P></P><P>" + error_text + "</P>"), std::string::npos) << out;
  EXPECT_NE(out.find("<A HREF=\"https://ca.test/terms?a=1&amp;b=2\">"), std::string::npos);
  EXPECT_EQ(out.find("acct/2"), std::string::npos) << "an account no order uses is not listed";
}

TEST_F(acmeview_test, texts_of_the_authority_are_escaped_and_only_web_terms_are_links) {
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
      {"test2.0", ready, VORNA_ACME_ORDER_CHALLENGE_TEST},
      {"test1.1", failed, VORNA_ACME_ORDER_NEWORDER},
      {"test1.2", broken, VORNA_ACME_ORDER_QUEUED},
      {"test1.3", waiting, VORNA_ACME_ORDER_USER_ABORT},
  };
  for (const row& r : rows) {
    acme_pages("/certificates/acmebot/edit");
    vorna_widget* view = at("/certificates/acmebot/edit/view");
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->serve()) << "nothing pressed: the form goes on";
    for (auto& child : view->children)
      if (child->name == r.button) static_cast<vorna_wbutton*>(child.get())->pressed = true;
    EXPECT_TRUE(view->serve()) << r.button;
    EXPECT_EQ(r.order->state, r.state) << r.button;
  }
  EXPECT_EQ(ready->selected_challenge, 1) << "the HTTP-01 button chooses the HTTP-01 challenge";
}

TEST_F(acmeview_test, the_banner_shows_until_the_acme_page_was_seen_and_errors_always) {
  vorna_acme_account* main = account("main", "", "");
  vorna_acme_order* ready = order("r.test", VORNA_ACME_ORDER_CHALLENGES_READY, main);
  vorna_acme_current_bot = &bot_;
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
  rendered(at("/certificates/acmebot/edit"));
  EXPECT_TRUE(banner("/other")) << "an order in error keeps its banner";
}

}  // namespace
