// The parser, the directives that need no server and the expression
// evaluator, on a state whose output goes into a string.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modules/ssi/ssi_directives.h"
#include "modules/ssi/ssi_expression.h"
#include "modules/ssi/ssi_parser.h"
#include "modules/ssi/ssi_state.h"
#include "runtime/nvlist.h"

namespace {

// Appends by the length it is given, so the bytes need no terminator, and output that arrives in
// several pieces adds up to one text until render clears the string.
int collect(void* argument, const char* bytes, uint64_t length) {
  static_cast<std::string*>(argument)->append(bytes, length);
  return 1;
}

// Tests get a state of their own, but within a test it lives on from one render to the next:
// variables, formats and open conditions left by one document hold for the following one.
class ssi_document : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vorna_ssi_state_init(&state_, nullptr), 1);
    state_.write = collect;
    state_.write_argument = &out_;
    // "word" already holds an entity, so encoding it must give "&amp;amp;" and shows whether text
    // is escaped once, twice or not at all. "empty" is there for conditions, where an empty string
    // counts as false.
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"a", "abc"}, {"b", "b"}, {"empty", ""}, {"word", "<b>&amp;"}, {"spaced", "a b/c?d"}, {"utf", "été"}})
      vorna_nvlist_set(state_.variables, name, value);
  }
  void TearDown() override { vorna_ssi_end(&state_); }

  // A document on a fresh parser, fed in one piece or byte by byte.
  std::string render(const std::string& document, bool bytewise = false) {
    out_.clear();
    // Puts back just the parser's position and the line count, which error messages quote. A new
    // piece of persistent state that must not leak between documents has to be reset here too.
    state_.parser_state = 0;
    state_.line = 1;
    if (bytewise) {
      // Openers, names and values are split across calls at every byte, so the parser has to carry
      // its place in the state. The pointer is to a loop variable and is good for one call.
      for (char c : document) vorna_ssi_feed(&state_, &c, 1);
    } else {
      vorna_ssi_feed(&state_, document.data(), document.size());
    }
    // The string is read after the flush, so output the state still holds back is in it.
    vorna_ssi_flush(&state_, 1);
    return out_;
  }

  // Holds the address of out_ as its write argument. TearDown ends the state before either member
  // is destroyed.
  vorna_ssi_state state_;
  std::string out_;
};

TEST_F(ssi_document, directives_are_found_only_where_they_open) {
  // Blanks and tabs may stand between "<!--" and "#", a newline may not. When no "#" follows, the
  // held text is given back with its blanks as spaces: "<!--", two spaces, a tab and "X" come out
  // with three spaces. A directive or opener still unfinished when the document ends is dropped,
  // as "ends in <!-" shows.
  struct row {
    const char* document;
    const char* output;
  } rows[] = {
      {"plain <b>text</b> <!-- comment -->", "plain <b>text</b> <!-- comment -->"},
      {"[<!--#echo var=\"a\" -->]", "[abc]"},
      {"[<!-- \t #echo var=\"a\" -->]", "[abc]"},
      {"[<!--x-->]", "[<!--x-->]"},
      {"[<!--\tX]", "[<!-- X]"},
      {"[<!--  \tX]", "[<!--   X]"},
      {"[<!--\n#echo var=a -->]", "[<!--\n#echo var=a -->]"},
      {"<<!-<!<!--#echo var=b-->", "<<!-<!b"},
      {"[<!--#echo var=a --->]", "[abc]"},
      {"[<!--#echo var=a - -->]", "[abc]"},
      {"[<!--#echo var=a-->", "[abc"},
      {"ends in <!-", "ends in "},
      {"ends in <!--#echo var=a", "ends in "},
      {"[<!--##-->]", "[[XSSI Error in directive # in line 1: Unknown directive]]"},
      {"[<!--# -->]", "[]"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(render(r.document), r.output) << r.document;
    // The same output is expected however the input is cut; the suffix tells which of the two runs
    // failed.
    EXPECT_EQ(render(r.document, true), r.output) << r.document << " (byte by byte)";
  }
}

TEST_F(ssi_document, attributes_quotes_and_variables) {
  // Double quotes expand variables, single quotes do not. A "$" without a name and an unset
  // variable both vanish, so "$ end, $unset." leaves " end, .". A backslash goes before "$", a
  // quote or another backslash, but stays before "q". Names match in either case, and of two "var"
  // attributes the last counts. Without an "encoding", echo writes entities; "url" turns "a b/c?d"
  // into "a%20b/c%3Fd" and keeps the slash.
  struct row {
    const char* document;
    const char* output;
  } rows[] = {
      {"<!--#echo var='a' -->", "abc"},
      {"<!--#echo var=`a` -->", "abc"},
      {"<!--#echo var = a -->", "abc"},
      {"<!--#echo text=\"x=$a, ${b}c, $ end, $unset.\" -->", "x=abc, bc,  end, ."},
      {"<!--#echo text='no $a here' -->", "no $a here"},
      {"<!--#echo text=\"\\$a \\\\ \\\" \\q\" -->", "$a \\ &quot; \\q"},
      {"<!--#echo text='it\\'s' -->", "it&#39;s"},
      {"<!--#echo var=\"A\" --><!--#echo var=UNSET -->", "abc"},
      {"<!--#echo var=a var=b -->", "b"},
      {"<!--#echo -->", "[XSSI Error in directive echo in line 1: Missing 'var' attribute]"},
      {"<!--#echo var= -->", ""},
      {"<!--#ECHO var=word -->|<!--#echo var=word encoding=none -->", "&lt;b&gt;&amp;amp;|<b>&amp;"},
      {"<!--#echo var=spaced encoding=url -->", "a%20b/c%3Fd"},
      {"<!--#echo text=\"a%20b%3F\" encoding=\"Reverse-URL\" -->", "a b?"},
      {"<!--#echo var=a encoding=base64 -->",
       "[XSSI Error in directive echo in line 1: 'encoding' attribute can only have 'none', 'url', 'reverse-url', or "
       "'entity' as value]"},
      {"<!--#set var=\"n\" value=\"$a-$b\" --><!--#echo var=N -->", "abc-b"},
      {"<!--#set value=x -->", "[XSSI Error in directive set in line 1: Missing 'var' attribute]"},
      {"<!--#set var='' value=x -->", "[XSSI Error in directive set in line 1: 'var' attribute cannot be empty]"},
      {"<!--#set var=x -->", "[XSSI Error in directive set in line 1: Missing 'value' attribute]"},
  };
  // The rows share one state: "n", set by one of them, is still set for those after it.
  for (const row& r : rows) EXPECT_EQ(render(r.document), r.output) << r.document;
}

TEST_F(ssi_document, errors_are_text_and_count_lines) {
  EXPECT_EQ(render("one\ntwo <!--#nope --> three\n<!--#<script>alert(1)</script> -->"),
            "one\ntwo [XSSI Error in directive nope in line 2: Unknown directive] three\n"
            "[XSSI Error in directive &lt;script&gt;alert(1)&lt;/script&gt; in line 3: Unknown directive]");
  // The expression comes from a variable here, as it might from a query
  // string: its text in the error is escaped too.
  vorna_nvlist_set(state_.variables, "q", "<img src=x onerror=alert(1)> )");
  // The failed condition also turns output off: "x" is missing, while the endif still finds its
  // partner and reports nothing.
  EXPECT_EQ(render("<!--#if expr=\"$q\" -->x<!--#endif -->"),
            "[XSSI Error in directive if in line 1: Error at token '&lt;img src=x onerror=alert(1)&gt; )']");
  // A new message applies from the next directive on, also to an error of config itself, hence two
  // of them.
  EXPECT_EQ(render("<!--#config errmsg=\"[oops]\" --><!--#nope --><!--#config sizefmt=huge -->"), "[oops][oops]");
}

TEST_F(ssi_document, sizes_and_config) {
  EXPECT_EQ(vorna_ssi_size_text(&state_, 2048), "2.00 KB");
  EXPECT_EQ(vorna_ssi_size_text(&state_, 2097152), "2.00 MB");
  // 500 / 1024 is 0.488, rounded to 0.49: sizes under one kilobyte are still given in KB.
  EXPECT_EQ(vorna_ssi_size_text(&state_, 500), "0.49 KB");
  // 2^64 / 2^20 is 2^44, or 17592186044416. MB is the largest unit even here.
  EXPECT_EQ(vorna_ssi_size_text(&state_, uint64_t(-1)), "17592186044416.00 MB");
  // The directive writes nothing; its effect is seen in the state, which the next size is
  // formatted with.
  EXPECT_EQ(render("<!--#config sizefmt=bytes -->"), "");
  EXPECT_EQ(vorna_ssi_size_text(&state_, 2048), "2048");
  EXPECT_EQ(render("<!--#config sizefmt=ABBREV -->"), "");
  EXPECT_EQ(state_.abbreviate_sizes, 1u);
  EXPECT_EQ(render("<!--#config -->"),
            "[XSSI Error in directive config in line 1: Missing 'errmsg', 'timefmt' or 'sizefmt' attribute]");
  // One day after the epoch, so the date has to be the second of January.
  state_.document_time = 86400;
  EXPECT_EQ(render("<!--#config timefmt=\"%Y-%m-%d\" --><!--#echo var=LAST_MODIFIED -->"), "1970-01-02");
  // The format set by the document above is still in force.
  EXPECT_EQ(vorna_ssi_time_text(&state_, 0, 0), "1970-01-01");
}

TEST_F(ssi_document, a_long_directive_is_cut) {
  std::string filler(2000, 'x');
  // The closing quote lies beyond the cut, so this also shows that a value without its end quote
  // is taken as far as it goes.
  std::string document = "<!--#echo text=\"" + filler + "\" -->";
  // 1023 bytes are kept: "echo text=\"" (11) and 1012 of the filler.
  EXPECT_EQ(render(document), std::string(1012, 'x'));
}

TEST_F(ssi_document, conditions_select_parts) {
  // Once a part was chosen, later ones are passed over even if true: with b = "b" the "elif 1"
  // stays silent. Inside a part that is off, nested directives neither run nor report errors, yet
  // if and endif are still paired. An if without "expr" opens no condition, so its text shows and
  // its endif has no partner; an if with a bad pattern opens one in which neither "x" nor the
  // else's "y" shows.
  struct row {
    const char* document;
    const char* output;
  } rows[] = {
      {"<!--#if expr=\"$a = abc\" -->yes<!--#else -->no<!--#endif -->", "yes"},
      {"<!--#if expr=\"$a != abc\" -->yes<!--#else -->no<!--#endif -->", "no"},
      {"<!--#if expr=\"$b = a\" -->1<!--#elif expr=\"$b = b\" -->2<!--#elif expr=\"1\" -->3<!--#else -->4"
       "<!--#endif -->",
       "2"},
      {"<!--#if expr=\"'$empty'\" -->1<!--#elif expr=\"'$empty'\" -->2<!--#else -->3<!--#endif -->", "3"},
      {"<!--#if expr=\"'$empty'\" --><!--#echo var=a --><!--#include virtual=/x --><!--#nope -->"
       "<!--#if expr=\"(\" -->in<!--#else -->in<!--#endif --><!--#endif -->after",
       "after"},
      {"<!--#if expr=\"$a = /^ab(c)/\" -->yes <!--#echo var=1 --> <!--#echo var=0 --><!--#endif -->", "yes c abc"},
      {"<!--#if expr=\"$a != /^x/\" -->none<!--#endif -->", "none"},
      {"<!--#endif -->", "[XSSI Error in directive endif in line 1: No matching conditional directive]"},
      {"<!--#else -->", "[XSSI Error in directive else in line 1: No matching conditional directive]"},
      // The second "else" fails where output is off: nothing shows.
      {"<!--#if expr=1 --><!--#else --><!--#else -->x<!--#endif -->", ""},
      {"<!--#if -->x<!--#endif -->",
       "[XSSI Error in directive if in line 1: Missing 'expr' attribute]x"
       "[XSSI Error in directive endif in line 1: No matching conditional directive]"},
      {"<!--#if expr=\"$a = /(/\" -->x<!--#else -->y<!--#endif -->",
       "[XSSI Error in directive if in line 1: Bad regular expression 'missing )']"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(render(r.document), r.output) << r.document;
    // A row with an endif must leave no condition open; rows without one are exempt.
    EXPECT_TRUE(state_.conditions.empty() || std::string(r.document).find("endif") == std::string::npos)
        << r.document;
    // render does not touch the conditions, so one left open here would silence the next row.
    state_.conditions.clear();
    // The list was emptied directly, so the gate has to be worked out again from it.
    vorna_ssi_update_gate(&state_);
  }
}

// "||" binds tighter than "&&", and no part is skipped.
TEST_F(ssi_document, expressions) {
  // "'' && x || y" is read as '' && (x || y) and is false; with the usual precedence it would be
  // true. Neighbouring words join with one space, so "a b c" equals 'a b c'. A pattern followed by
  // another word no longer matches as one: "x = /x/ y" is false.
  struct row {
    const char* expression;
    int value;
    const char* error;
  } rows[] = {
      {"abc", VORNA_SSI_EXPR_TRUE, ""},
      {"''", VORNA_SSI_EXPR_FALSE, ""},
      {"\"\"", VORNA_SSI_EXPR_FALSE, ""},
      {"!abc", VORNA_SSI_EXPR_FALSE, ""},
      {"'' && x || y", VORNA_SSI_EXPR_FALSE, ""},
      {"x || '' && ''", VORNA_SSI_EXPR_FALSE, ""},
      {"x && '' || y", VORNA_SSI_EXPR_TRUE, ""},
      {"( x && '' ) || y", VORNA_SSI_EXPR_TRUE, ""},
      {"( a = a )", VORNA_SSI_EXPR_TRUE, ""},
      {"(a=b)||(b=b)", VORNA_SSI_EXPR_TRUE, ""},
      {"a b c = 'a b c'", VORNA_SSI_EXPR_TRUE, ""},
      {"a ! b = \"a! b\"", VORNA_SSI_EXPR_TRUE, ""},
      {"abc == abc", VORNA_SSI_EXPR_TRUE, ""},
      {"abc < abd", VORNA_SSI_EXPR_TRUE, ""},
      {"abd <= abc", VORNA_SSI_EXPR_FALSE, ""},
      {"b > a", VORNA_SSI_EXPR_TRUE, ""},
      {"b >= b", VORNA_SSI_EXPR_TRUE, ""},
      {"A = a", VORNA_SSI_EXPR_FALSE, ""},
      {"été = été", VORNA_SSI_EXPR_TRUE, ""},
      {"x = /x/ y", VORNA_SSI_EXPR_FALSE, ""},
      {"/x/ = /x/", VORNA_SSI_EXPR_TRUE, ""},
      {"'it\\'s' = \"it's\"", VORNA_SSI_EXPR_TRUE, ""},
      {"a = b )", VORNA_SSI_EXPR_FAILED, "Extra tokens in expression ')'"},
      {"( a", VORNA_SSI_EXPR_FAILED, "Error at token ''"},
      {"a = ", VORNA_SSI_EXPR_FAILED, "Error at token ''"},
      {"&& a", VORNA_SSI_EXPR_FAILED, "Error at token '&& a'"},
      {"", VORNA_SSI_EXPR_FAILED, "Error at token ''"},
  };
  for (const row& r : rows) {
    // A fresh string for each row, so the text of a failing row cannot pass for that of the next.
    std::string error;
    EXPECT_EQ(vorna_ssi_eval_expression(&state_, r.expression, error), r.value) << r.expression;
    EXPECT_EQ(error, r.error) << r.expression;
  }
  // Both comparisons ran: the second match's captures are the ones kept.
  std::string error;
  EXPECT_EQ(vorna_ssi_eval_expression(&state_, "x = /(x)/ || y = /(y)/", error), VORNA_SSI_EXPR_TRUE);
  // Had evaluation stopped at the first true part, this would be "x".
  EXPECT_EQ(vorna_ssi_variable(&state_, "1"), "y");
  // Deep groups end with an error, not with the stack.
  std::string deep(100000, '(');
  EXPECT_EQ(vorna_ssi_eval_expression(&state_, deep, error), VORNA_SSI_EXPR_FAILED);
  EXPECT_EQ(error.substr(0, 16), "Error at token '");
  // The message quotes the rest of the expression, which can be near 100000 bytes here, and has to
  // stay short regardless.
  EXPECT_LE(error.size(), 127u);
}

TEST_F(ssi_document, command_lines_get_variables_quoted) {
  vorna_nvlist_set(state_.variables, "QUERY_STRING", "x'; rm -rf / #");
  vorna_nvlist_set(state_.variables, "HTTP_USER_AGENT", "$(reboot)");
  ASSERT_TRUE(vorna_ssi_read_directive(&state_, "exec cmd=\"echo $QUERY_STRING ${HTTP_USER_AGENT}\" "));
  // The value goes between single quotes. A quote inside it closes them, adds an escaped quote and
  // opens them again, so x'; becomes 'x'\''; and the rest stays within one word.
  EXPECT_STREQ(vorna_ssi_attribute(&state_, "cmd"), "echo 'x'\\''; rm -rf / #' '$(reboot)'");
  // Only the command line is quoted.
  ASSERT_TRUE(vorna_ssi_read_directive(&state_, "echo text=\"$HTTP_USER_AGENT\""));
  EXPECT_STREQ(vorna_ssi_attribute(&state_, "text"), "$(reboot)");
  // Refused are a text that stops before its value and one without a directive name.
  EXPECT_FALSE(vorna_ssi_read_directive(&state_, "echo var="));
  EXPECT_FALSE(vorna_ssi_read_directive(&state_, " \t "));
}

}  // namespace
