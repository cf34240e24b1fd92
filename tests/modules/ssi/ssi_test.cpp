// Documents served by a whole site whose host runs the ssi module: the
// directives that make requests of their own run through the real pipeline.
#include "modules/ssi/ssi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <string>

#include "modules/configured_site.h"
#include "modules/ssi/ssi_state.h"

namespace {

// "S?M" is a wildcard that also matches lower case, so "b.stm" is parsed. There is no execcmd
// here, which leaves #exec cmd disabled.
const std::string enabled_section =
    "<ssi><enabled>yes</enabled><abbreviatesize>yes</abbreviatesize><extensions><ext>shtml</ext><ext>S?M</ext>"
    "</extensions><execgipaths><path>/cgi/</path></execgipaths></ssi>";

// Files go in through site_ before start is called; tests write their documents first and then
// bring the site up.
class ssi_site : public vorna_test::configured_site_test {
 protected:
  // A failed ASSERT in a helper returns from the helper alone: the test goes on and its requests
  // then fail as well.
  void start(const std::string& section = enabled_section) {
    ASSERT_TRUE(start_with({&vorna_ssi_module}, section));
  }
  void write(const std::string& name, const std::string& content) { site_->write_file(name, content); }
  // Sets access and modification time alike. It has to come after write, which would set the time
  // anew.
  void touch(const std::string& name, int64_t seconds) {
    utimbuf times{time_t(seconds), time_t(seconds)};
    ASSERT_EQ(utime((site_->root() + "/" + name).c_str(), &times), 0);
  }
};

TEST_F(ssi_site, a_page_with_every_kind_of_directive) {
  write("docs/page.shtml",
        "<html><!--#config timefmt=\"%Y-%m-%d %H:%M\" -->\n"
        "name=<!--#echo var=\"DOCUMENT_NAME\" --> uri=<!--#echo var=DOCUMENT_URI -->\n"
        "[<!--#include virtual=\"/parts/head.txt\" -->][<!--#include file=\"local.txt\" -->]\n"
        "size=<!--#fsize file=\"local.txt\" --> big=<!--#fsize virtual=\"/parts/big.bin\" -->\n"
        "<!--#config sizefmt=\"bytes\" -->bytes=<!--#fsize virtual=\"/parts/big.bin\" -->\n"
        "modified=<!--#flastmod virtual=\"/parts/head.txt\" -->\n"
        "<!--#set var=\"who\" value=\"<you>\" --><!--#if expr=\"'$who' = /<(y)o/\" -->hello <!--#echo var=who -->"
        "<!--#echo var=1 --><!--#else -->no<!--#endif -->\n"
        "q=<!--#echo var=\"QUERY_STRING\" encoding=\"url\" -->\n"
        "[<!--#include virtual=\"/parts/missing.txt\" -->]\n"
        "[<!--#include virtual=\"/parts\" -->]\n"
        "[<!--#include file=\"../escape.txt\" -->]\n"
        "[<!--#fsize virtual=\"/docs/\" -->]\n"
        "</html>\n");
  write("docs/local.txt", "local text");
  write("parts/head.txt", "head text");
  write("parts/big.bin", std::string(2097152, 'x'));
  write("parts/index.html", "index");
  // This is 2023-11-14 22:13:20 UTC; the page's format leaves out the seconds.
  touch("parts/head.txt", 1700000000);
  start();
  // The query is encoded as it was sent, without decoding first, so "%3C" becomes "%253C". "local
  // text" has 10 bytes, and 10 / 1024 rounds to 0.01 KB. Including "/parts" without its slash
  // gives a link to the folder, not its index.
  EXPECT_EQ(get("/docs/page.shtml?a=%3Cb%3E&c"),
            "<html>\n"
            "name=page.shtml uri=/docs/page.shtml\n"
            "[head text][local text]\n"
            "size=0.01 KB big=2.00 MB\n"
            "bytes=2097152\n"
            "modified=2023-11-14 22:13\n"
            "hello &lt;you&gt;y\n"
            "q=a%3D%253Cb%253E%26c\n"
            "[[XSSI Error in directive include in line 9: Not Found]]\n"
            "[<A HREF=\"/parts/\">/parts/</A>]\n"
            "[[XSSI Error in directive include in line 11: Bad file path]]\n"
            "[[XSSI Error in directive fsize in line 12: Forbidden]]\n"
            "</html>\n");
}

TEST_F(ssi_site, answers_carry_no_cache_and_head_gets_no_body) {
  write("a.shtml", "body <!--#echo var=DOCUMENT_NAME -->");
  write("b.stm", "stm");
  write("c.txt", "<!--#echo var=DOCUMENT_NAME -->");
  start();
  std::string head = get("/a.shtml", "-I");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
  EXPECT_EQ(get("/a.shtml"), "body a.shtml");
  EXPECT_EQ(get("/b.stm"), "stm");
  // "txt" is not among the extensions, so the directive is sent as plain text.
  EXPECT_EQ(get("/c.txt"), "<!--#echo var=DOCUMENT_NAME -->");
  EXPECT_NE(get("/missing.shtml", "-i").find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(ssi_site, documents_are_plain_files_when_the_module_is_off) {
  write("a.shtml", "<!--#echo var=DOCUMENT_NAME -->");
  // The extension stays listed, so the switch alone makes the difference.
  start("<ssi><enabled>no</enabled><extensions><ext>shtml</ext></extensions></ssi>");
  EXPECT_EQ(get("/a.shtml"), "<!--#echo var=DOCUMENT_NAME -->");
}

// Every level runs on the connection's thread: the chain must end with the
// nesting limit well before the thread's stack does.
TEST_F(ssi_site, deep_inclusion_ends_at_the_limit) {
  // Far more files than the limit lets through, so the chain cannot end because a file is missing.
  for (int level = 1; level <= 40; ++level)
    write("n/" + std::to_string(level) + ".shtml",
          "<" + std::to_string(level) + "><!--#include virtual=\"/n/" + std::to_string(level + 1) + ".shtml\" -->");
  write("self.shtml", "x<!--#include virtual=\"/self.shtml\" -->");
  start();
  std::string expected;
  // The 18 include the requested document itself: 17 inclusions succeed, and the one in the 18th
  // document is refused.
  for (int level = 1; level <= 18; ++level) expected += "<" + std::to_string(level) + ">";
  expected += "[XSSI Error in directive include in line 1: Too many nested inclusions]";
  EXPECT_EQ(get("/n/1.shtml"), expected);
  // A document that includes itself ends at the same depth, so the limit does not depend on the
  // files being different ones.
  EXPECT_EQ(get("/self.shtml"),
            std::string(18, 'x') + "[XSSI Error in directive include in line 1: Too many nested inclusions]");
}

// A document that includes itself twice would make 2^18 includes within
// the nesting limit; the request's includes end at their own limit.
TEST_F(ssi_site, includes_of_one_request_end_at_their_limit) {
  write("twice.shtml", "x<!--#include virtual=\"/twice.shtml\" --><!--#include virtual=\"/twice.shtml\" -->");
  start();
  // A thousand and more passes through the pipeline: a generous bound.
  std::string body = get("/twice.shtml", "--max-time 240");
  // A document writes one "x" before its includes, so the letters count the documents rendered:
  // the requested one plus the inclusions allowed. Those refused for their depth leave no "x" and
  // do not use up the allowance.
  EXPECT_EQ(std::count(body.begin(), body.end(), 'x'), std::ptrdiff_t(VORNA_SSI_INCLUDE_LIMIT + 1));
  EXPECT_NE(body.find("[XSSI Error in directive include in line 1: Too many inclusions]"), std::string::npos);
}

TEST_F(ssi_site, exec_cgi_looks_in_the_folder_then_the_paths) {
  write("docs/page.shtml",
        "[<!--#exec cgi=\"here.txt\" -->][<!--#exec cgi=\"tool.txt\" -->][<!--#exec cgi=\"/cgi/tool.txt\" -->]"
        "[<!--#exec cgi=\"none.txt\" -->][<!--#exec -->][<!--#exec cmd=\"echo hi\" -->]");
  write("docs/here.txt", "here");
  write("cgi/tool.txt", "tool");
  start();
  // "tool.txt" is not in the document's folder and is found through the configured "/cgi/";
  // "none.txt" is in neither place. Errors do not stop the page, so the later directives still
  // run.
  EXPECT_EQ(get("/docs/page.shtml"),
            "[here][tool][tool][[XSSI Error in directive exec in line 1: Not Found]]"
            "[[XSSI Error in directive exec in line 1: Missing 'cgi' or 'cmd' attribute]]"
            "[[XSSI Error in directive exec in line 1: #exec cmd is disabled]]");
}

// What a client sends reaches the command line only as quoted words: the
// shell prints it and runs nothing of it.
TEST_F(ssi_site, exec_cmd_runs_in_the_documents_folder_with_its_variables) {
  // The second command is in single quotes, so the module leaves its variables alone and the shell
  // expands them from its environment; "docs" shows the working directory. Command output is sent
  // raw unless an encoding is named.
  write("docs/cmd.shtml",
        "[<!--#exec cmd=\"echo $QUERY_STRING\" -->]"
        "[<!--#exec cmd='echo \"$DOCUMENT_NAME\" $(basename \"$PWD\")' -->]"
        "[<!--#exec cmd=\"printf '<b>'\" encoding=\"entity\" -->]"
        "[<!--#exec cmd=\"printf ${HTTP_X_NAME}\" -->]");
  start("<ssi><enabled>yes</enabled><execcmd>yes</execcmd><extensions><ext>shtml</ext></extensions></ssi>");
  // ${IFS} stands where a command would need a blank, since a request line cannot carry one. Were
  // the value not quoted, the shell would expand it and run the touch commands.
  std::string query = "a;touch${IFS}one`touch${IFS}two`$(touch${IFS}three)|touch${IFS}four";
  // "-g" keeps the client from reading the braces as a pattern, and the backslashes keep its own
  // shell from expanding the header. The header reaches printf as its format: "%s" has no argument
  // and prints nothing, so "it's%s$(" comes out as "it's$(".
  EXPECT_EQ(get("/docs/cmd.shtml?" + query, "-g -H \"X-Name: it's%s\\$(touch\\${IFS}five)\""),
            "[" + query + "\n][cmd.shtml docs\n][&lt;b&gt;][it's$(touch${IFS}five)]");
  // Commands run in the document's folder, so this is where a touch that ran would have left its
  // file.
  for (const char* name : {"one", "two", "three", "four", "five"}) {
    struct stat status;
    EXPECT_NE(stat((site_->root() + "/docs/" + name).c_str(), &status), 0) << name;
  }
}

TEST_F(ssi_site, configured_messages_and_formats) {
  write("a.shtml", "<!--#nope --> <!--#echo var=DATE_GMT -->");
  start("<ssi><enabled>yes</enabled><extensions><ext>shtml</ext></extensions><errormessage>(error)</errormessage>"
        "<timeformat>%Y</timeformat></ssi>");
  std::string body = get("/a.shtml");
  // Eight characters of "(error) " and a four-digit year. The check has to stop the test, as
  // substr throws when the body is too short.
  ASSERT_EQ(body.size(), 12u) << body;
  EXPECT_EQ(body.substr(0, 8), "(error) ");
  EXPECT_EQ(body.substr(8, 2), "20");
}

TEST_F(ssi_site, a_bad_boolean_is_a_warning_that_fails_the_module) {
  EXPECT_FALSE(start_with({&vorna_ssi_module}, "<ssi><enabled>perhaps</enabled></ssi>"));
  std::vector<std::string> errors = vorna_test::recorded_errors();
  // Stops the test before errors[0] is read from an empty list.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].substr(0, 14), "4 Bad Boolean ");
}

}  // namespace
