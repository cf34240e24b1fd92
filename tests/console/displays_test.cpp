// Full-width rows of fixed content: static text, markup of the
// description, the product line.
#include "console/displays.h"

#include "console_page.h"
#include "runtime/version.h"

namespace {

using vorna_test::console_page;

class displays : public console_page {};

// Only the exact value "yes" ties a block to errors; "YES" is taken as not set, so that block is
// shown at once.
TEST_F(displays, markup_of_the_description_and_static_text) {
  describe(
      "<obj class='wautoform' name='f'><children>"
      "<obj class='wnumber' name='n' max='10'/>"
      "<obj class='whtml' name='always'><![CDATA[<B>@yes;</B>]]> and more</obj>"
      "<obj class='whtml' name='onerror' displayonerror='yes'><![CDATA[<P>Check</P>]]></obj>"
      "<obj class='whtml' name='casesensitive' displayonerror='YES'>x</obj>"
      "<obj class='wstatic' name='s' fname='A &lt;note&gt;'/>"
      "</children></obj>");
  set("root/f/n", "5");
  vorna_widget* page = find("/f");
  ASSERT_NE(page, nullptr);
  // CDATA and the plain text after it are joined into one content, and its markup is written
  // unescaped, with placeholders translated.
  EXPECT_EQ(rendered(find("/f/always")),
            "<SPAN DIR='LTR'><DIV CLASS=\"whtml\"><B>" + english("@yes") + "</B> and more</DIV></SPAN>");
  EXPECT_EQ(rendered(find("/f/onerror")), "") << "nothing while no field of the form reports an error";
  EXPECT_EQ(rendered(find("/f/casesensitive")), "<SPAN DIR='LTR'><DIV CLASS=\"whtml\">x</DIV></SPAN>");
  // Later find calls return widgets of the same tree, so the error set on the number field is
  // still there when its sibling in the form is rendered.
  find("/f/n")->set_error("@number_out_of_range");
  EXPECT_EQ(rendered(find("/f/onerror")), "<SPAN DIR='LTR'><DIV CLASS=\"whtml\"><P>Check</P></DIV></SPAN>");
  // The XML reader turns the entities into "<note>", so the entities in the output show that
  // static text is escaped again.
  EXPECT_EQ(rendered(find("/f/s")), "<SPAN DIR='LTR'><DIV CLASS=\"wstatic\" >A &lt;note&gt;</DIV></SPAN>");
}

TEST_F(displays, product_line) {
  describe("<obj class='wautoform' name='f'><children><obj class='wversion' name='v'/></children></obj>");
  std::string line = rendered(find("/f/v"));
  // rfind with position 0 tests only the beginning of the line; what follows the break is left
  // open.
  EXPECT_EQ(line.rfind("<SPAN DIR='LTR'><DIV CLASS=\"wversion\">Vorna Web Server (v " VORNA_VERSION_TEXT ")<BR/>", 0),
            0u)
      << line;
  EXPECT_FALSE(find("/f/v")->has_render_content()) << "a full-width row";
}

}  // namespace
