// The argument vector built from an interpreter's template.
#include "gateways/cgi/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateways/cgi/cgi_log.h"
#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using array_ref = vorna::ref<vorna_array>;

std::vector<std::string> words_of(vorna_array* array) {
  std::vector<std::string> words;
  for (uint32_t i = 0; i < vorna_array_count(array); ++i)
    words.emplace_back(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(array, i))));
  return words;
}

TEST(build_command, templates_give_the_argument_vector) {
  // The flag append_script asks for the script as the last argument, but a template that has
  // already placed it gets no second copy.
  struct command_case {
    const char* name;
    int append_script;
    const char* program;
    const char* arguments;
    const char* script;
    int escaping;
    std::vector<std::string> expected;
  };
  // Backslashes are doubled for C++: "\\%1" is \%1 in the template, an escaped placeholder that
  // stays as the text %1, so the script is still appended. In \\%1 the first backslash escapes the
  // second, and the result is a backslash followed by the script. Words are split at blanks and
  // tabs outside quotes. With escaping on, blanks inside the program or script don't split it;
  // with escaping off, the script "a b" becomes two arguments.
  const std::vector<command_case> cases = {
      {"options, script appended", 1, "/usr/bin/php", "-c /etc/x.ini", "a.php", 1,
       {"/usr/bin/php", "-c", "/etc/x.ini", "a.php"}},
      {"%1 takes the script's place", 1, "/usr/bin/php", "-f %1 -q", "a.php", 1, {"/usr/bin/php", "-f", "a.php", "-q"}},
      {"$1 as %1", 1, "/usr/bin/php", "$1", "a.php", 1, {"/usr/bin/php", "a.php"}},
      {"an escaped %1 stays and the script is appended", 1, "/p", "-x \\%1", "a.php", 1, {"/p", "-x", "%1", "a.php"}},
      {"a doubly escaped %1 counts", 1, "/p", "-x \\\\%1", "a.php", 1, {"/p", "-x", "\\a.php"}},
      {"%* and $* vanish", 1, "/p", "%* -a $*", "s", 1, {"/p", "-a", "s"}},
      {"empty script argument is still appended", 1, "/p", nullptr, "", 1, {"/p", ""}},
      {"no append for a program that is the script", 0, "/srv/tool", nullptr, "tool", 1, {"/srv/tool"}},
      {"blanks in the program are kept", 1, "/opt/my bin/run", nullptr, "x", 1, {"/opt/my bin/run", "x"}},
      {"special bytes in the program are kept", 1, "/opt/a&b(c)", nullptr, "x", 1, {"/opt/a&b(c)", "x"}},
      {"blanks in the script stay one argument", 1, "/p", "%1", "my file.pl", 1, {"/p", "my file.pl"}},
      {"quotes group a word", 1, "/p", "-e \"a b\" c", "s", 1, {"/p", "-e", "a b", "c", "s"}},
      {"an unclosed quote runs to the end", 1, "/p", "\"a b", "s", 1, {"/p", "a b", "s"}},
      {"tabs separate words", 1, "/p", "-a\t-b", "s", 1, {"/p", "-a", "-b", "s"}},
      {"without escaping every placeholder counts", 1, "/p", "-x \\%1", "s", 0, {"/p", "-x", "\\%1"}},
      {"without escaping a blank in the script splits it", 1, "/p", "%1", "a b", 0, {"/p", "a", "b"}},
      {"no program: the template alone", 1, nullptr, "/bin/run -v", "s", 0, {"/bin/run", "-v", "s"}},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    array_ref array = array_ref::adopt(
        vorna_scripting_build_command(nullptr, 0, c.append_script, c.program, c.arguments, c.script, c.escaping));
    // A null array ends the test here, before words_of() reads it.
    ASSERT_TRUE(array);
    EXPECT_EQ(words_of(array.get()), c.expected);
  }
}

TEST(command_line, arguments_with_blanks_are_quoted) {
  array_ref array =
      array_ref::adopt(vorna_scripting_build_command(nullptr, 0, 1, "/opt/my bin/run", "-a", "x y", 1));
  ASSERT_TRUE(array);
  auto text = vorna::ref<vorna_string>::adopt(vorna_cgi_command_line(array.get()));
  ASSERT_TRUE(text);
  // Only words with blanks get quotes, and each word is followed by one blank, including the last.
  // The log lines of the CGI runner show the same blank, so a change here affects them too.
  EXPECT_EQ(vorna_string_view(text.get()), "\"/opt/my bin/run\" -a \"x y\" ");
}

}  // namespace
