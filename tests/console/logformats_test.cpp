// The access-log format chooser offers the standard formats, then the
// custom ones by name.
#include "console/logformats.h"

#include <gtest/gtest.h>

#include "console/page_fixture.h"

namespace {

// The form's dpath and the field's name together give server/host/log/format, the host's chosen
// format. The custom formats on offer are defined elsewhere, under server/log/formats.
constexpr const char* log_ui = R"(<root><children>
<obj class="wautoform" name="log" dpath="server/host/log" fname="Log">
 <children><obj class="wcustomlogformats" name="format" fname="Format"/></children>
</obj>
</children></root>)";

class log_formats : public vorna_test::console_page_test {
 protected:
  void SetUp() override {
    console_page_test::SetUp();
    describe(log_ui);
  }
};

TEST_F(log_formats, standard_formats_then_the_custom_ones) {
  // The name a&b is escaped in the configuration and must be escaped again in the page. The host
  // has chosen it, so it is the option marked as selected.
  configure("<root><server><log><formats><format><name>short</name></format><format><name>a&amp;b</name></format>"
            "</formats></log><host><log><format>a&amp;b</format></log></host></server></root>");
  vorna_test::served_page page = request_page("/log");
  ASSERT_TRUE(page.found);
  EXPECT_NE(page.body.find("<OPTION VALUE=\".common\">Common log format </OPTION>"
                           "<OPTION VALUE=\".combined\">Combined log format </OPTION>"
                           "<OPTION VALUE=\"short\">short </OPTION>"
                           "<OPTION VALUE=\"a&amp;b\" SELECTED>a&amp;b </OPTION></SELECT>"),
            std::string::npos)
      << page.body;
}

TEST_F(log_formats, a_format_no_longer_defined_falls_back_to_the_first) {
  configure("<root><server><host><log><format>gone</format></log></host></server></root>");
  vorna_test::served_page page = request_page("/log");
  // The configuration defines no custom format, so the stored name matches no option and the first
  // standard one is selected.
  EXPECT_NE(page.body.find("<OPTION VALUE=\".common\" SELECTED>"), std::string::npos) << page.body;
  // The stale name must not be offered as a choice either.
  EXPECT_EQ(page.body.find("gone"), std::string::npos);
}

}  // namespace
