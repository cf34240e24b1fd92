/*
 * Signs download links with vorna_resdnld_token and checks the status a running site gives them,
 * then which area configurations are accepted. start brings up a site with one area and fills its
 * directory; link signs a path with that area's secret, and status sends it and returns the code.
 * The configuration test runs no site and counts hooks on lone hosts.
 */
#include "modules/resdnld/resdnld.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "modules/module_test.h"

namespace {

// Lowercase hexadecimal without a prefix, so 255 gives "ff"; link puts the same text into the
// token and the path.
std::string hex(int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(seconds));
  return text;
}

class resdnld : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    install({&vorna_resdnld_module});
  }

  void start(const std::string& by_address) {
    std::string real = root_ + "/hidden";
    // The prefix and the secret are repeated in link and must stay equal there; the ages of 301
    // and 200 seconds tested below rest on the timeout of 300.
    ASSERT_TRUE(start_site("<resdnld><areas><area><virtual>/dl/</virtual><real>" + real +
                           "/</real><secret>s3cr3t</secret><timeout>300</timeout><byiplimit>" + by_address +
                           "</byiplimit></area></areas></resdnld>"));
    std::filesystem::create_directories(path("hidden/docs/sub"));
    put("hidden/docs/report.txt", "the report");
  }

  // A link to the file made at the time, for the address when given.
  static std::string link(const std::string& file, int64_t made, const char* address = nullptr) {
    std::string time_text = hex(made);
    vorna_ipaddr_value value{};
    if (address) vorna_ipaddr_value_parse(&value, address);
    std::string token = vorna_resdnld_token("s3cr3t", file.c_str(), time_text.c_str(), address ? &value : nullptr);
    return "/dl/" + token + "/" + time_text + "/" + file;
  }

  int status(const std::string& path) {
    return status_of(site_->first_response("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
};

TEST_F(resdnld, links_are_served_while_they_last_and_only_as_made) {
  start("no");
  int64_t now = int64_t(std::time(nullptr));
  std::string response =
      site_->first_response("GET " + link("docs/report.txt", now) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(response), 200);
  EXPECT_NE(response.find("\r\n\r\nthe report"), std::string::npos) << response;
  std::string good = link("docs/report.txt", now);
  // An age of 301 seconds is one past the timeout and gets 410. Cutting the good link at its last
  // slash and adding other.txt keeps a token made for report.txt, hence 403. A matching token is
  // not enough: a directory or a path with ".." still gets 403.
  struct row {
    std::string path;
    int want;
  } rows[] = {
      {link("docs/report.txt", now - 301), 410},
      {link("docs/report.txt", now - 200), 200},
      {good.substr(0, good.rfind('/')) + "/other.txt", 403},
      {"/dl/" + std::string(32, '0') + "/" + hex(now) + "/docs/report.txt", 403},
      {"/dl/justone", 404},
      {"/dl/token/time", 404},
      {link("docs/sub", now), 403},
      {link("docs/missing.txt", now), 404},
      {link("../hidden/docs/report.txt", now), 403},
      {"/DL/x/y/z", 404},  // not below the area: an ordinary missing file
  };
  for (const row& r : rows) EXPECT_EQ(status(r.path), r.want) << r.path;
}

TEST_F(resdnld, links_limited_by_address_serve_that_address_only) {
  start("yes");
  int64_t now = int64_t(std::time(nullptr));
  EXPECT_EQ(status(link("docs/report.txt", now, "127.0.0.1")), 200);
  EXPECT_EQ(status(link("docs/report.txt", now, "127.0.0.2")), 403);
  // A link signed without an address is refused too, since this area expects one in the token.
  EXPECT_EQ(status(link("docs/report.txt", now)), 403);
}

TEST_F(resdnld, areas_need_their_three_texts_and_sound_numbers) {
  // An area without its secret adds no check hook but the result stays 1; a malformed value makes
  // the result 0.
  struct row {
    const char* area;
    int configured;
    uint32_t checks;
  } rows[] = {
      {"<virtual>/dl</virtual><real>/tmp</real>", 1, 0},
      {"<virtual>/dl</virtual><real>/tmp</real><secret>s</secret>", 1, 1},
      {"<virtual>/dl</virtual><real>/tmp</real><secret>s</secret><timeout>soon</timeout>", 0, 0},
      {"<virtual>/dl</virtual><real>/tmp</real><secret>s</secret><byiplimit>maybe</byiplimit>", 0, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(host_configured(std::string("<resdnld><areas><area>") + r.area + "</area></areas></resdnld>",
                              VORNA_HOST_HOOK_CHECK),
              std::make_pair(r.configured, r.checks))
        << r.area;
}

}  // namespace
