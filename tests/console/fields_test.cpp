// The simple and number fields: what each accepts, how posted values are
// converted, how values compare and what list rows show.
#include "console/fields.h"

#include "console_page.h"

namespace {

using vorna_test::console_page;

// Fixture for testing single fields directly: a case describes a form, seeds the configuration,
// looks the widget up and calls it. The form's name f occurs in both paths, so the widget at /f/x
// has its value at root/f/x.
class fields : public console_page {
 protected:
  // One case for expect_checks(). The null pointers carry meaning: a null value leaves the field
  // without a stored one, and a null error demands that validation passes.
  struct check {
    const char* obj;
    const char* value;  // stored; null: none
    const char* error;  // null: valid
  };
  // Each field "x" of class and attributes in a form "f", with its stored
  // value, validated.
  void expect_checks(const std::vector<check>& cases) {
    for (const check& c : cases) {
      describe(std::string("<obj class='wautoform' name='f'><children>") + c.obj + "</children></obj>");
      // Clears what the case before stored. Without it a case whose value is null would validate
      // that leftover.
      reset("root/f/x");
      if (c.value) set("root/f/x", c.value);
      vorna_widget* field = find("/f/x");
      ASSERT_NE(field, nullptr) << c.obj;
      std::string label = std::string(c.obj) + " = " + (c.value ? c.value : "(none)");
      EXPECT_EQ(field->validate(), c.error == nullptr) << label;
      // Read after validate(), as it holds that call's result. A valid field must carry no text;
      // an expected key is translated first because the field holds the English message, not the
      // key.
      EXPECT_EQ(field->error_text.value_or(""), c.error ? english(c.error) : "") << label;
    }
  }
};

// Without max the largest number accepted is 1073741824 (2^30). A max of 18446744073709551615
// (2^64 - 1) is still exact, so one more is refused instead of wrapping to 0. The error differs
// too: abc against min 1 is out of range, whereas 12abc and -5 under max 100 are invalid numbers.
TEST_F(fields, numbers_are_checked_against_their_bounds) {
  // A missing value passes if notempty is no or a default fills in. For wdouble the bounds are 0
  // and 1e50 unless given, so -0.5 fails but -1 passes with min -1. The nan row matters because
  // comparisons with NaN are false: a check that merely asks for too small or too large would let
  // it through.
  expect_checks({
      {"<obj class='wnumber' name='x' min='1'/>", "abc", "@number_out_of_range"},
      {"<obj class='wnumber' name='x' max='100'/>", "12abc", "@invalid_number"},
      {"<obj class='wnumber' name='x' max='100'/>", "100", nullptr},
      {"<obj class='wnumber' name='x' max='100'/>", "101", "@number_out_of_range"},
      {"<obj class='wnumber' name='x' max='100'/>", "-5", "@invalid_number"},
      {"<obj class='wnumber' name='x'/>", "1073741824", nullptr},
      {"<obj class='wnumber' name='x'/>", "1073741825", "@number_out_of_range"},
      // Far beyond 64 bits: read as the largest value, never wrapped round.
      {"<obj class='wnumber' name='x'/>", "184467440737095516160000", "@number_out_of_range"},
      {"<obj class='wnumber' name='x' max='18446744073709551615'/>", "18446744073709551615", nullptr},
      {"<obj class='wnumber' name='x' max='18446744073709551615'/>", "18446744073709551616", "@number_out_of_range"},
      {"<obj class='wnumber' name='x' notempty='no'/>", nullptr, nullptr},
      {"<obj class='wnumber' name='x'/>", nullptr, "@invalid_number"},
      {"<obj class='wnumber' name='x' default='30'/>", nullptr, nullptr},
      {"<obj class='wport' name='x'/>", "0", "@number_out_of_range"},
      {"<obj class='wport' name='x'/>", "65535", nullptr},
      {"<obj class='wport' name='x'/>", "65536", "@number_out_of_range"},
      {"<obj class='wdouble' name='x'/>", "1.5", nullptr},
      {"<obj class='wdouble' name='x'/>", "1e51", "@number_out_of_range"},
      {"<obj class='wdouble' name='x'/>", "-0.5", "@number_out_of_range"},
      {"<obj class='wdouble' name='x'/>", "nan", "@number_out_of_range"},
      {"<obj class='wdouble' name='x'/>", "1.5MB", "@invalid_number"},
      {"<obj class='wdouble' name='x' min='-1' max='2.5'/>", "-1", nullptr},
      {"<obj class='wdouble' name='x' min='-1' max='2.5'/>", "2.6", "@number_out_of_range"},
  });
}

TEST_F(fields, text_checks_of_the_plain_classes) {
  // The host name with the umlaut is split into two literals because a hex escape in C++ takes in
  // the hex digits that follow: joined, the c of cher would become part of the escape.
  expect_checks({
      {"<obj class='wemailaddr' name='x'/>", "a@b", nullptr},
      {"<obj class='wemailaddr' name='x'/>", "@b", "@invalid_email_addr"},
      {"<obj class='wemailaddr' name='x'/>", "a@", "@invalid_email_addr"},
      {"<obj class='wemailaddr' name='x'/>", "plain", "@invalid_email_addr"},
      {"<obj class='wemailaddr' name='x' notempty='no'/>", nullptr, nullptr},
      {"<obj class='wheadername' name='x'/>", "X-Forwarded-For", nullptr},
      {"<obj class='wheadername' name='x'/>", "Bad Name", "@invalid_name"},
      {"<obj class='wheadername' name='x'/>", "a:b", "@invalid_name"},
      {"<obj class='wheadervalue' name='x'/>", "text; q=0.5", nullptr},
      {"<obj class='wheadervalue' name='x'/>", "line\x01", "@invalid_value"},
      {"<obj class='wiprange' name='x'/>", "10.0.0.0/8", nullptr},
      {"<obj class='wiprange' name='x'/>", "192.168.1.1", nullptr},
      {"<obj class='wiprange' name='x'/>", "10.0.0.300", "@invalid_ip_address_or_range"},
      {"<obj class='wiprange' name='x' notempty='no'/>", nullptr, "@invalid_ip_address_or_range"},
      {"<obj class='wip' name='x'/>", "::1", nullptr},
      {"<obj class='wip' name='x'/>", "127.0.0.1", nullptr},
      {"<obj class='wip' name='x'/>", "localhost", "@invalid_ip_address"},
      {"<obj class='whostname' name='x'/>", "www.example.com", nullptr},
      {"<obj class='whostname' name='x'/>", "b\xC3\xBC" "cher.example", nullptr},
      {"<obj class='whostname' name='x'/>", "a b.example", "@invalid_host_name"},
      {"<obj class='whostname' name='x' notempty='no'/>", nullptr, nullptr},
  });
}

// Both fields keep the default for notempty, so an empty post is an error, and two blanks count as
// empty too. The message is @empty_parameter, not the @invalid_number or @invalid_email_addr of a
// malformed value.
TEST_F(fields, posted_empty_values_need_notempty_no) {
  describe("<obj class='wautoform' name='f'><children><obj class='wnumber' name='x'/>"
           "<obj class='wemailaddr' name='y'/></children></obj>");
  vorna_widget* form_widget = find("/f");
  ASSERT_NE(form_widget, nullptr);
  auto posted = form({{"/f/x", "  "}, {"/f/y", ""}});
  // Posting to the form reaches the fields inside it. This test stores nothing, so validate()
  // judges the posted text held by the widgets.
  form_widget->handle_post(posted.get());
  for (const char* path : {"/f/x", "/f/y"}) {
    vorna_widget* field = find(path);
    EXPECT_FALSE(field->validate()) << path;
    EXPECT_EQ(field->error_text.value_or(""), english("@empty_parameter")) << path;
  }
}

// Number fields compare after conversion: 4294967297 is 2^32 + 1 and would equal 1 if cut to 32
// bits, and a number too large for 64 bits becomes 9223372036854775807, hence equal to that value.
// A text field with rows or protected='yes' ignores the kind of line break; a plain wtext tells LF
// from CRLF.
TEST_F(fields, values_compare_by_what_they_mean) {
  struct row {
    const char* obj;
    const char* value;
    const char* other;
    bool equal;
  } rows[] = {
      {"<obj class='wnumber' name='x'/>", "007", "7", true},
      {"<obj class='wnumber' name='x'/>", "7", "8", false},
      {"<obj class='wnumber' name='x'/>", "7", " +7", true},
      // Read in 64 bits: no wrap of the high digits onto small numbers.
      {"<obj class='wnumber' name='x'/>", "4294967297", "1", false},
      {"<obj class='wnumber' name='x'/>", "99999999999999999999999", "9223372036854775807", true},
      {"<obj class='wport' name='x'/>", "080", "80", true},
      {"<obj class='wdouble' name='x'/>", "1.50", "1.5", true},
      {"<obj class='wdouble' name='x'/>", "1.5", "1.25", false},
      {"<obj class='wtext' name='x' rows='8'/>", "one\ntwo", "one\r\ntwo", true},
      {"<obj class='wtext' name='x' protected='yes'/>", "one\rtwo", "one\ntwo", true},
      {"<obj class='wtext' name='x' rows='8'/>", "one\ntwo", "one two", false},
      {"<obj class='wtext' name='x'/>", "one\ntwo", "one\r\ntwo", false},
      {"<obj class='wtext' name='x'/>", "same", "same", true},
  };
  for (const row& r : rows) {
    describe(std::string("<obj class='wautoform' name='f'><children>") + r.obj + "</children></obj>");
    reset("root/f/x");
    set("root/f/x", r.value);
    vorna_widget* field = find("/f/x");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value_equals(r.other), r.equal) << r.obj << " " << r.value << " against " << r.other;
  }
}

// leading_integer() is a free function and needs no page. It skips blanks, takes an optional sign
// and stops at the first non-digit. Text without leading digits gives 0, which a caller cannot
// tell from a real 0. Past either end of the 64-bit range the result stays at the limit.
TEST(fields_text, leading_integers_saturate) {
  struct row {
    const char* text;
    int64_t number;
  } rows[] = {
      {"42", 42},
      {"  -17abc", -17},
      {"+8", 8},
      {"abc", 0},
      {"", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const row& r : rows) EXPECT_EQ(vorna::console::leading_integer(r.text), r.number) << r.text;
}

// Browsers send nothing for a box left unchecked. The hidden x.submitted field tells that case
// from a form that did not contain the box: with it and without x the stored yes turns to no;
// without it the stored value stands, even if x itself was posted.
TEST_F(fields, check_boxes_take_the_companion_field) {
  struct row {
    std::vector<std::pair<std::string, std::string>> posted;
    const char* stored;
    const char* value;
    bool posted_flag;
  } rows[] = {
      {{{"/f/x.submitted", "yes"}}, "yes", "no", true},
      {{{"/f/x.submitted", "yes"}, {"/f/x", "On"}}, "no", "yes", true},
      {{{"/f/x.submitted", "yes"}, {"/f/x", "YES"}}, "no", "yes", true},
      {{{"/f/x.submitted", "yes"}, {"/f/x", "true"}}, "yes", "no", true},
      {{{"/f/x", "on"}}, "no", "no", false},
      {{}, "yes", "yes", false},
  };
  // on and yes switch the box on whatever their case (On, YES). The text true counts as unchecked,
  // so the fourth row goes from yes to no.
  for (const row& r : rows) {
    describe("<obj class='wautoform' name='f'><children><obj class='wbool' name='x'/></children></obj>");
    reset("root/f/x");
    set("root/f/x", r.stored);
    auto* box = find_as<vorna_wbool>("/f/x");
    ASSERT_NE(box, nullptr);
    auto posted = form({});
    for (const auto& [name, value] : r.posted) vorna_nvlist_add(posted.get(), name.c_str(), value.c_str());
    EXPECT_EQ(box->handle_post(posted.get()), r.posted_flag) << r.stored;
    EXPECT_EQ(box->value().value_or("-"), r.value) << r.stored;
    // stored_value() gives the translated yes or no for a list row and follows the posted state:
    // in the first row the configuration holds yes, yet after the post it reads as @no.
    EXPECT_EQ(box->stored_value().value_or("-"), english(std::string(r.value) == "yes" ? "@yes" : "@no"));
  }
}

// The stored Yes with a capital must still show as CHECKED. The ID is the name with its slashes
// turned into underscores, and the LABEL refers to it, so both have to change together.
TEST_F(fields, check_box_markup) {
  describe("<obj class='wautoform' name='f'><children><obj class='wbool' name='x' fname='Enabled'/>"
           "</children></obj>");
  set("root/f/x", "Yes");
  vorna_widget* box = find("/f/x");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(rendered(box),
            "<SPAN DIR='LTR'><INPUT TYPE=\"HIDDEN\" NAME=\"/f/x.submitted\" VALUE=\"yes\">"
            "<INPUT CLASS=\"wcheckbox\" TYPE=\"CHECKBOX\" NAME=\"/f/x\" ID=\"_f_x\"   CHECKED />&nbsp;"
            "<LABEL FOR=\"_f_x\" >Enabled</LABEL></SPAN>");
}

// SIZE is 5 for both integer fields, the number of digits in 65535. Their bounds are not written
// as MIN and MAX, though the first row has them; wdouble does write its own. The address with the
// ampersand shows that values are escaped, and whidden and wphantom render nothing even with a
// value stored.
TEST_F(fields, number_markup) {
  struct row {
    const char* obj;
    const char* value;
    // A std::string, as the row with a unit joins in the translated word at run time.
    std::string markup;
  } rows[] = {
      {"<obj class='wnumber' name='x' min='1' max='65535' unit='@seconds'/>", "30",
       "<SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=NUMBER ID=\"_f_x\"   NAME=\"/f/x\" "
       "SIZE=\"5\" STEP=\"1\" VALUE=\"30\"> </SPAN><span class=\"wunit\">" + english("@seconds") + "</span>"},
      {"<obj class='wport' name='x'/>", "80",
       "<SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=NUMBER ID=\"_f_x\"   NAME=\"/f/x\" "
       "SIZE=\"5\" STEP=\"1\" VALUE=\"80\"> </SPAN>"},
      {"<obj class='wdouble' name='x'/>", "1.5",
       "<SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=NUMBER ID=\"_f_x\"   NAME=\"/f/x\" "
       "SIZE=\"8\" MIN=\"0\" MAX=\"1e+50\" STEP=\"any\" VALUE=\"1.5\"> </SPAN>"},
      {"<obj class='wemailaddr' name='x'/>", "a@b&c",
       "<SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=EMAIL ID=\"_f_x\"   NAME=\"/f/x\" "
       "VALUE=\"a@b&amp;c\"> </SPAN>"},
      {"<obj class='whostname' name='x'/>", "h",
       "<SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=TEXT ID=\"_f_x\"   NAME=\"/f/x\" "
       "SIZE=\"40\" VALUE=\"h\"> </SPAN>"},
      {"<obj class='wip' name='x' textsize='20'/>", "::1",
       "<SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=TEXT ID=\"_f_x\"   NAME=\"/f/x\" "
       "SIZE=\"20\" VALUE=\"::1\"> </SPAN>"},
      {"<obj class='whidden' name='x'/>", "1", ""},
      {"<obj class='wphantom' name='x'/>", "1", ""},
  };
  for (const row& r : rows) {
    describe(std::string("<obj class='wautoform' name='f'><children>") + r.obj + "</children></obj>");
    reset("root/f/x");
    set("root/f/x", r.value);
    vorna_widget* field = find("/f/x");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(rendered(field), r.markup) << r.obj;
  }
}

// A list row can show more than the value: a number gets its unit, a host name with non-ASCII
// letters also its xn-- form in brackets, and a wphantom joins the values at dpath and dpath2 with
// sep between them. In _none the path nosuch has no value, so 8080 remains alone.
TEST_F(fields, list_row_summaries) {
  describe(
      "<obj class='wautoform' name='f'><children>"
      "<obj class='wnumber' name='t' unit='@seconds'/>"
      "<obj class='wnumber' name='bare'/>"
      "<obj class='whostname' name='h'/>"
      "<obj class='whostname' name='plain'/>"
      "<obj class='wtext' name='addr'/><obj class='wnumber' name='port'/>"
      "<obj class='wphantom' name='_value' dpath='addr' sep=':' dpath2='port'/>"
      "<obj class='wphantom' name='_one' dpath='addr'/>"
      "<obj class='wphantom' name='_none' dpath='nosuch' dpath2='port'/>"
      "</children></obj>");
  set("root/f/t", "30");
  set("root/f/bare", "5");
  set("root/f/h", "b\xC3\xBC" "cher.example");
  set("root/f/plain", "example.org");
  set("root/f/addr", "10.0.0.1");
  set("root/f/port", "8080");
  struct row {
    const char* path;
    std::string summary;
  } rows[] = {
      {"/f/t", "30 " + english("@seconds")},
      {"/f/bare", "5"},
      {"/f/h", "b\xC3\xBC" "cher.example [xn--bcher-kva.example]"},
      {"/f/plain", "example.org"},
      {"/f/_value", "10.0.0.1:8080"},
      {"/f/_one", "10.0.0.1"},
      {"/f/_none", "8080"},
  };
  vorna_widget* page = find("/f");
  ASSERT_NE(page, nullptr);
  for (const row& r : rows) {
    // Names with "_" are no URL parts: take the fields from the form.
    vorna_widget* field = nullptr;
    for (auto& child : page->children)
      if ("/f/" + child->name == r.path) field = child.get();
    ASSERT_NE(field, nullptr) << r.path;
    EXPECT_EQ(field->stored_value().value_or("-"), r.summary) << r.path;
  }
}

// A whidden field saves an empty value: the stored 443 goes. It does so where the element exists,
// and must not bring y into being.
TEST_F(fields, hidden_fields_empty_existing_elements_and_make_none) {
  describe("<obj class='wautoform' name='f'><children><obj class='whidden' name='x'/>"
           "<obj class='whidden' name='y'/><obj class='wphantom' name='z'/></children></obj>");
  set("root/f/x", "443");
  set("root/f/z", "keep");
  vorna_widget* form_widget = find("/f");
  ASSERT_NE(form_widget, nullptr);
  form_widget->save_children();
  bool present = false;
  EXPECT_EQ(stored("root/f/x", &present), "");
  // y has to be absent, not just empty, hence the question for the element rather than its value.
  EXPECT_FALSE(exists("root/f/y"));
  EXPECT_EQ(stored("root/f/z"), "keep") << "a summary saves nothing";
}

// The companion field alone would switch a writable box from yes to no, as the first row of
// check_boxes_take_the_companion_field shows. With readonly='yes' the same post must leave the
// value alone.
TEST_F(fields, readonly_fields_ignore_posted_values) {
  describe("<obj class='wautoform' name='f'><children><obj class='wbool' name='x' readonly='yes'/>"
           "</children></obj>");
  set("root/f/x", "yes");
  vorna_widget* box = find("/f/x");
  auto posted = form({{"/f/x.submitted", "yes"}});
  box->handle_post(posted.get());
  EXPECT_EQ(box->value().value_or("-"), "yes");
}

}  // namespace
