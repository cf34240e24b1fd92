/*
 * Checks the refusal of requests for protected paths whose Referer names a foreign host. One test
 * calls the host parser directly; the others configure a module from an inline section, and those
 * that start a site compare real responses. answer() folds a response into one string, so a table
 * row can hold the whole expectation.
 */
#include "modules/antileech/antileech.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/module_test.h"
#include "runtime/string.h"

namespace {

// The scheme is matched ignoring case, the port is dropped and the host keeps its spelling. An
// http address with nothing before the path gives an empty host, which is not the same as no host
// (null).
TEST(antileech_referer, only_web_addresses_name_a_host) {
  struct row {
    const char* referer;
    const char* host;  // null: none
  } rows[] = {
      {"HTTPS://Example.COM:8443/a/b?c", "Example.COM"},
      {"http://friend.org/x", "friend.org"},
      {"http://friend.org", "friend.org"},
      {"http:///x", ""},
      {"ftp://friend.org/x", nullptr},
      {"friend.org/x", nullptr},
      {nullptr, nullptr},
  };
  for (const row& r : rows) {
    auto host = vorna::ref<vorna_string>::adopt(vorna_antileech_referer_host(r.referer));
    if (!r.host) {
      EXPECT_FALSE(host) << (r.referer ? r.referer : "(null)");
    } else {
      // ASSERT, because the next line reads the string and must not run on a null result.
      ASSERT_TRUE(host) << r.referer;
      EXPECT_EQ(vorna_string_view(host.get()), r.host) << r.referer;
    }
  }
}

class antileech : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    install({&vorna_antileech_module});
  }

  // The answer to a GET of the path with these Host and Referer headers
  // (none when empty): its status, and its Location when it has one.
  std::string answer(const std::string& path, const std::string& host, const std::string& referer) {
    // The blank line that ends the head is left off here and added when sending, so that a Referer
    // can still be appended.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!referer.empty()) request += "Referer: " + referer + "\r\n";
    std::string response = site_->exchange(request + "\r\n", 5000);
    std::string location = header_of(response, "Location");
    // header_of() says "(none)" for a missing header, so a plain answer is "200" and a redirect is
    // "302 " followed by its address.
    return std::to_string(status_of(response)) + (location == "(none)" ? "" : " " + location);
  }

  void write_pages() {
    site_->write_file("p/x.png", "image");
    site_->write_file("free.html", "free");
    site_->write_file("stolen.html", "stolen");
  }
};

TEST_F(antileech, foreign_referers_of_protected_paths_are_refused) {
  ASSERT_TRUE(start_site(
      "<antileech><paths><path>/p/</path></paths><allowed><name>*.friend.org</name></allowed></antileech>"));
  write_pages();
  struct row {
    const char* path;
    const char* host;
    const char* referer;
    const char* want;
  } rows[] = {
      {"/p/x.png", "site.test", "", "200"},
      {"/p/x.png", "site.test", "http://thief.example/page", "403"},
      {"/p/x.png", "site.test", "ftp://thief.example/page", "200"},
      {"/p/x.png", "site.test", "HTTPS://SITE.test:8443/home", "200"},
      {"/p/x.png", "site.test", "http://www.friend.org/", "200"},
      {"/p/x.png", "site.test", "http://friend.org/", "403"},
      {"/free.html", "site.test", "http://thief.example/", "200"},
      // Other spellings of a protected path are the same path.
      {"//p/x.png", "site.test", "http://thief.example/", "403"},
      {"/./p/x.png", "site.test", "http://thief.example/", "403"},
      {"/p./x.png", "site.test", "http://thief.example/", "403"},
      {"/p%5cx.png", "site.test", "http://thief.example/", "403"},
      {"/P/x.png", "site.test", "http://thief.example/", "403"},
  };
  for (const row& r : rows) EXPECT_EQ(answer(r.path, r.host, r.referer), r.want) << r.path << " " << r.referer;
}

// The ftp Referer that passes without strict is refused here, even though it carries the site's
// own name: it yields no host and so counts as missing.
TEST_F(antileech, strict_refuses_requests_without_a_referer) {
  ASSERT_TRUE(start_site("<antileech><strict>yes</strict><paths><path>/p</path></paths></antileech>"));
  write_pages();
  EXPECT_EQ(answer("/p/x.png", "site.test", ""), "403");
  EXPECT_EQ(answer("/p/x.png", "site.test", "ftp://site.test/"), "403");
  EXPECT_EQ(answer("/p/x.png", "site.test", "http://site.test/"), "200");
}

// The redirect target lies under the protected /p, so the thief's Referer would block it too if
// the check ran again for the target page.
TEST_F(antileech, a_local_redirect_serves_its_page_and_is_never_refused_itself) {
  ASSERT_TRUE(start_site(
      "<antileech><redirect>/p/stolen.html</redirect><paths><path>/p</path></paths></antileech>"));
  write_pages();
  site_->write_file("p/stolen.html", "stolen");
  // Sent by hand because answer() drops the body, which is what this test needs.
  std::string response = site_->exchange(
      "GET /p/x.png HTTP/1.1\r\nHost: a\r\nReferer: http://thief.example/\r\nConnection: close\r\n\r\n", 5000);
  EXPECT_EQ(status_of(response), 200);
  EXPECT_NE(response.find("\r\n\r\nstolen"), std::string::npos) << response;
}

TEST_F(antileech, an_address_redirect_sends_the_client_there) {
  ASSERT_TRUE(start_site(
      "<antileech><redirect>https://elsewhere.example/</redirect><paths><path>/p</path></paths></antileech>"));
  write_pages();
  EXPECT_EQ(answer("/p/x.png", "site.test", "http://thief.example/"), "302 https://elsewhere.example/");
}

// Empty elements configure well but register no check, and one path or one name is enough for a
// check. An unknown strict value is no error, while a name that is not accepted fails the
// configuration. The literal with \xBC is split because the "c" after it is a hex digit and would
// be read as part of the escape.
TEST_F(antileech, configuration_needs_a_path_or_a_name_and_sound_names) {
  struct row {
    const char* section;
    int configured;
    uint32_t checks;
  } rows[] = {
      {"<antileech><paths></paths><redirect></redirect><strict>no</strict><allowed></allowed></antileech>", 1, 0},
      {"<antileech><strict>maybe</strict><paths><path>/p</path></paths></antileech>", 1, 1},
      {"<antileech><allowed><name>b\xC3\xBC" "cher.example</name></allowed></antileech>", 1, 1},
      {"<antileech><allowed><name>\xee\x80\x80.test</name></allowed></antileech>", 0, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(host_configured(r.section, VORNA_HOST_HOOK_ACCESS), std::make_pair(r.configured, r.checks)) << r.section;
}

}  // namespace
