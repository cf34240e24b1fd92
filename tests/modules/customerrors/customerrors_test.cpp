/*
 * Checks how configured pages and addresses replace the built-in answer to an error. The site
 * tests provoke errors with plain requests: a missing file for 404, a folder without an index for
 * 403 and a protected file for 401. The last test only compares what configuring returns and how
 * many error hooks it leaves.
 */
#include "modules/customerrors/customerrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "modules/ac/ac.h"
#include "modules/module_test.h"

namespace {

class customerrors : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    // The ac module is there so that a rule can refuse a login.
    install({&vorna_ac_module, &vorna_customerrors_module});
  }

  int before_configure(vorna_vhost* host) override { return vorna_ac_read_users(host, &cursor); }

  // The extra text goes in front of the section, as a sibling of it, which lets a test configure
  // the ac module as well. A failed ASSERT_TRUE leaves only this helper, not the calling test.
  void start(const std::string& section, const std::string& more = "") {
    ASSERT_TRUE(start_site(more + "<customerrors>" + section + "</customerrors>"));
    site_->write_file("errors/404.html", "<p>not here</p>");
    site_->write_file("dir/keep.txt", "a folder without an index");
    site_->write_file("private/a.txt", "private");
  }

  std::string get(const std::string& path) {
    return site_->first_response("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
};

// The page is found and served, yet the response keeps 404 instead of the page's own 200.
TEST_F(customerrors, a_local_page_answers_with_the_error_status) {
  start("<errors><error><status>404</status><url>/errors/404.html</url></error></errors>");
  std::string response = get("/missing.html");
  EXPECT_EQ(status_of(response), 404);
  EXPECT_EQ(header_of(response, "Content-Type"), "text/html") << response;
  EXPECT_NE(response.find("\r\n\r\n<p>not here</p>"), std::string::npos) << response;
  // Other errors keep the built-in page.
  response = get("/dir/");
  EXPECT_EQ(status_of(response), 403);
  EXPECT_EQ(response.find("not here"), std::string::npos);
}

// Three entries, three outcomes: an absolute address turns the 403 into a 302, a page that is
// itself missing falls back to the built-in 404, and the entry for 302 is ignored, so it does not
// replace the redirect that the first entry causes.
TEST_F(customerrors, an_address_redirects_and_a_failing_page_leaves_the_built_in_one) {
  start("<errors><error><status>403</status><url>https://help.example/forbidden</url></error>"
        "<error><status>404</status><url>/errors/gone.html</url></error>"
        "<error><status>302</status><url>/errors/404.html</url></error></errors>");
  std::string response = get("/dir/");
  EXPECT_EQ(status_of(response), 302);
  EXPECT_EQ(header_of(response, "Location"), "https://help.example/forbidden");
  response = get("/missing.html");
  EXPECT_EQ(status_of(response), 404);
  EXPECT_EQ(response.find("not here"), std::string::npos) << "an entry below 400 has no effect";
}

TEST_F(customerrors, a_default_page_serves_every_error) {
  start("<default>/errors/404.html</default>");
  for (const char* path : {"/missing", "/dir/"}) {
    std::string response = get(path);
    EXPECT_NE(response.find("not here"), std::string::npos) << path;
    EXPECT_GE(status_of(response), 400) << path;
  }
}

// A refused login costs its client a second, even when only a default
// page is configured.
TEST_F(customerrors, a_refused_login_is_answered_after_a_second) {
  start("<default>/errors/404.html</default>",
        "<ac><rules><rule><path>/private</path><realm>R</realm></rule></rules></ac>");
  // A steady clock is not moved by changes of the system time. Only a lower bound is checked, so a
  // slow machine cannot fail the test.
  auto began = std::chrono::steady_clock::now();
  std::string response = get("/private/a.txt");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
  EXPECT_EQ(status_of(response), 401);
  // The challenge has to survive the replaced page, or a browser would not ask for a login.
  EXPECT_EQ(header_of(response, "WWW-Authenticate"), "Basic Realm=\"R\"");
}

// Configuring succeeds in each row: an entry with a status that is no number, or without a url, is
// skipped rather than refused. An empty default element still registers a hook.
TEST_F(customerrors, configuration_registers_only_what_it_read) {
  struct row {
    const char* section;
    uint32_t pages;
  } rows[] = {
      {"<customerrors/>", 0},
      {"<customerrors><default></default></customerrors>", 1},
      {"<customerrors><errors><error><status>soon</status><url>/x</url></error></errors></customerrors>", 0},
      {"<customerrors><errors><error><status>500</status></error></errors></customerrors>", 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(host_configured(r.section, VORNA_HOST_HOOK_ERROR), std::make_pair(1, r.pages)) << r.section;
}

}  // namespace
