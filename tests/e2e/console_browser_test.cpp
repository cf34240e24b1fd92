// The console in a real browser: headless Chromium driven through
// WebDriver by console_browser.py, against the vornaws program.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;

class console_browser : public vorna_e2e::server_test {
 protected:
  void configure(const std::string& console_part) {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    write_configuration(vorna_e2e::console_configuration(port_, console_part));
  }

  // The scenario's output; it ends with "PASS" when every check held.
  std::string drive(const std::string& scenario) {
    return vorna_e2e::shell("timeout 280 /usr/bin/python3 '" VORNA_BROWSER_SCRIPT "' " + scenario + " http://127.0.0.1:" +
                            std::to_string(port_) + " '" + root_ + "'");
  }

  // The configuration file without the white space its writer indents with.
  std::string saved_configuration() const {
    std::string out;
    for (char c : content("vorna.conf"))
      if (c != '\n' && c != '\t' && c != '\r') out += c;
    return out;
  }

  uint16_t port_ = 0;
};

TEST_F(console_browser, first_run_sets_language_and_credentials) {
  configure("");
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("first_run");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_NE(saved_configuration().find("<login>admin</login>"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

TEST_F(console_browser, a_setting_is_saved_and_applied_by_a_restart) {
  configure("<language>en</language><login>admin</login><password>1fff56b31eff8b09d98ed471f0bf7908</password>");
  launch({"--allow-root"});
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  std::string output = drive("settings");
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_NE(saved_configuration().find("<timeout>42</timeout>"), std::string::npos) << saved_configuration();
  EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
