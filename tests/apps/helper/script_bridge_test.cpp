// The helper's bridge to the shell's scripts, run for real: bash, which and
// the scripts of a scratch shell bundle.
#include <gtest/gtest.h>

#include "apps/helper/bash.h"
#include "apps/helper/orvane_host.h"
#include "apps/helper/orvane_shell.h"
#include "apps/platform/posix_processes.h"
#include "helper_scripts.h"

namespace {

using orvane::OrvaneShell;

// The text goes between single quotes on a shell command line, so it must hold none itself; the
// base64 alphabet has none.
std::string decoded(const std::string& base64) {
  // The scripts' side decodes with base64(1); the test does the same.
  std::string command = "printf '%s' '" + base64 + "' | base64 -d";
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  // The count from fread goes to append, so a zero byte in the decoded text doesn't end it early.
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The exit status is dropped: a failed decode shows up only as text that differs from what the
  // caller expects.
  pclose(pipe);
  return text;
}

class script_bridge_test : public orvane_test::helper_scripts_test {
 protected:
  orvane::posix_processes programs_;
};

// Type, Title and target are present in every case, while Desc, DueDate and Path are left out
// whole when they have no value. An empty target still appears, as target="", and each value is
// encoded on its own: "T" becomes VA==.
TEST_F(script_bridge_test, input_arguments_are_key_equals_quoted_base64_in_a_fixed_order) {
  struct entry {
    const char* name;
    std::optional<std::string> description, due, path;
    std::string target;
    std::vector<std::string> arguments;
  } cases[] = {
      {"nothing optional", {}, {}, {}, "", {"Type=\"VGFzaw==\"", "Title=\"VA==\"", "target=\"\""}},
      {"everything", "D", "01/06/25", "/p", "u1",
       {"Type=\"VGFzaw==\"", "Title=\"VA==\"", "Desc=\"RA==\"", "DueDate=\"MDEvMDYvMjU=\"", "Path=\"L3A=\"",
        "target=\"dTE=\""}},
      {"due date only", {}, "12/31/24", {}, "x",
       {"Type=\"VGFzaw==\"", "Title=\"VA==\"", "DueDate=\"MTIvMzEvMjQ=\"", "target=\"eA==\""}},
      {"path only", {}, {}, "/a b", "", {"Type=\"VGFzaw==\"", "Title=\"VA==\"", "Path=\"L2EgYg==\"", "target=\"\""}},
  };
  for (const entry& c : cases)
    EXPECT_EQ(OrvaneShell::input_arguments("T", c.description, c.due, c.path, c.target), c.arguments) << c.name;
}

TEST_F(script_bridge_test, a_title_of_any_text_comes_back_whole_from_its_base64) {
  for (std::string title : {"Z\xc3\xbc"
                            "rich caf\xc3\xa9 \xe2\x82\xac",
                            "say \"hi\"\nand 'bye'\r\n", "$(rm -rf ~) `x` \\"}) {
    // Index 1 is the title because Type comes first in the fixed order.
    std::string argument = OrvaneShell::input_arguments(title, {}, {}, {}, "")[1];
    // Fatal on failure, because the cut below counts on exactly this prefix and this closing
    // quote.
    ASSERT_TRUE(argument.starts_with("Title=\"") && argument.ends_with("\""));
    // None of the characters that would split the argument or start a substitution may survive the
    // encoding.
    EXPECT_EQ(argument.find_first_of("\n\r'$` "), std::string::npos) << argument;
    // Title=" is 7 characters and the closing quote 1, hence size - 8: Title="VA==" has 12
    // characters, and the 4 from position 7 are VA==.
    EXPECT_EQ(decoded(argument.substr(7, argument.size() - 8)), title);
  }
}

TEST_F(script_bridge_test, execute_gives_the_output_exactly_or_nothing) {
  orvane::Bash bash(programs_);
  std::string printer = script("printer", "printf 'line 1\\n\\nline 3 %s\\r\\n' \"$1\"\n");
  // The octal escape makes printf write the byte 0xFF, which UTF-8 never uses, so the readable
  // "ok" before it is given up too.
  std::string binary = script("binary", "printf 'ok \\377\\n'\n");
  // Blank lines, the carriage return and the final line end all stay: execute doesn't trim.
  EXPECT_EQ(bash.execute(printer, {"arg with 'quote'"}), "line 1\n\nline 3 arg with 'quote'\r\n");
  EXPECT_EQ(bash.execute(binary, {}), std::nullopt);
  EXPECT_EQ(bash.execute(path("missing"), {}), std::nullopt);
  EXPECT_EQ(bash.execute("", {}), std::nullopt);
  // The root folder exists but can't be run as a script, so a path that merely exists isn't
  // enough.
  EXPECT_EQ(bash.execute("/", {}), std::nullopt);
}

// The lookup gets the path as an argument: quotes, spaces and command
// substitutions in it stay part of the path and are never run.
TEST_F(script_bridge_test, a_script_path_with_shell_characters_resolves_as_one_path) {
  orvane::Bash bash(programs_);
  std::filesystem::create_directories(path("odd dir"));
  // The name mixes spaces, a single quote, both forms of command substitution and a semicolon, so
  // no one way of quoting it by hand would hide a mistake in the others.
  std::string odd = script("odd dir/it's $(touch INJECTED) `touch INJECTED2`;x.sh", "printf 'ran %s' \"$1\"\n");
  EXPECT_EQ(bash.executeCommand(odd, {"a b"}), "ran a b");
  // A touch that did run would leave its file in the working directory of its shell, so both the
  // scratch folder and the home below it are looked at.
  EXPECT_FALSE(exists("INJECTED"));
  EXPECT_FALSE(exists("INJECTED2"));
  EXPECT_FALSE(exists("home/INJECTED"));
  std::vector<std::string> lookup = orvane::Bash::lookup_arguments(odd);
  EXPECT_EQ(lookup.back(), odd);
  // Only the last word may carry the path; finding it in an earlier one would mean it had been
  // pasted into command text. The bound i + 1 leaves that last word out.
  for (size_t i = 0; i + 1 < lookup.size(); ++i) EXPECT_EQ(lookup[i].find(odd), std::string::npos) << lookup[i];
}

TEST_F(script_bridge_test, a_script_that_is_missing_or_not_executable_is_not_run) {
  orvane::Bash bash(programs_);
  // The test relies on put leaving the execute permission off; the #! line alone doesn't make a
  // file runnable.
  put("plain.sh", "#!/bin/sh\necho ran\n");
  EXPECT_EQ(bash.executeCommand(path("missing.sh"), {}), std::nullopt);
  EXPECT_EQ(bash.executeCommand(path("plain.sh"), {}), std::nullopt);
}

TEST_F(script_bridge_test, a_submission_runs_the_input_script_of_the_shell_found_by_identifier) {
  make_scripts();
  find_shell_by_identifier();
  OrvaneShell shell(programs_, apps_, lookup_, say_);
  shell.executeOrvaneInput("Buy milk", std::nullopt, std::string("01/06/25"), std::string("/home/u/a file.pdf"),
                           "p-42");
  // The recorded file has one argument per line. The path with a space arrives as a single
  // argument, and the missing description leaves no Desc line.
  EXPECT_EQ(content("input-arguments"), "Type=\"VGFzaw==\"\nTitle=\"QnV5IG1pbGs=\"\nDueDate=\"MDEvMDYvMjU=\"\n"
                                        "Path=\"L2hvbWUvdS9hIGZpbGUucGRm\"\ntarget=\"cC00Mg==\"\n");
  ASSERT_FALSE(said_.empty());
  // The script's output is logged untrimmed, which is why a line end stands before the closing
  // bracket.
  EXPECT_EQ(said_.back(), "OrvaneShell executeOrvaneInput [stored\n], arguments: (Type=\"VGFzaw==\", "
                          "Title=\"QnV5IG1pbGs=\", DueDate=\"MDEvMDYvMjU=\", Path=\"L2hvbWUvdS9hIGZpbGUucGRm\", "
                          "target=\"cC00Mg==\")");
  // The first identifier was found, so the storefront one was never asked for.
  EXPECT_EQ(apps_.asked, std::vector<std::string>{orvane::default_shell_identifier});
}

// Without a shell known by either identifier the entry still goes to the
// shell at the fixed location rather than being dropped.
TEST_F(script_bridge_test, a_submission_without_an_identifier_takes_the_fixed_location) {
  // No application is registered here, so both identifier lookups fail and only this path leads to
  // the scripts.
  lookup_.fixed_location = shell_bundle_;
  make_scripts();
  OrvaneShell shell(programs_, apps_, lookup_, say_);
  shell.executeOrvaneInput("T", std::nullopt, std::nullopt, std::nullopt, "");
  EXPECT_EQ(content("input-arguments"), "Type=\"VGFzaw==\"\nTitle=\"VA==\"\ntarget=\"\"\n");
  EXPECT_TRUE(said(std::string(orvane::default_shell_identifier) + " didn't exist. Checking for quillet..."));
}

TEST_F(script_bridge_test, a_submission_to_a_missing_script_runs_nothing_and_logs_no_output) {
  // The shell is found but make_scripts isn't called, so the failure comes from the script and not
  // from the lookup. The absent output is logged as (null).
  find_shell_by_identifier();
  OrvaneShell shell(programs_, apps_, lookup_, say_);
  shell.executeOrvaneInput("T", std::nullopt, std::nullopt, std::nullopt, "");
  ASSERT_FALSE(said_.empty());
  EXPECT_TRUE(said_.back().starts_with("OrvaneShell executeOrvaneInput [(null)], arguments: (")) << said_.back();
}

TEST_F(script_bridge_test, the_project_list_comes_from_the_output_script_with_its_two_arguments) {
  make_scripts();
  find_shell_by_identifier();
  // Modified is text in the first record and a number in the second. The second is dropped by
  // itself, and the rest of the list still loads.
  put("projects.json",
      R"([{"UID":"u1","Hash":"","Type":"","IconClass":"","Color":"","Title":"Home","Desc":"","Modified":""},
                           {"UID":"u2","Hash":"","Type":"","IconClass":"","Color":"","Title":"Work","Desc":"","Modified":1}])");
  orvane::OrvaneHost host(programs_, apps_, lookup_, say_);
  std::vector<orvane::OrvaneProject> projects = host.loadProjects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].title, "Home");
  // The script records its arguments with a bar after each, so this also shows their order and
  // that there were two.
  EXPECT_EQ(content("output-arguments"), "plaintext=1|Type=Containers|");
  EXPECT_EQ(said_, (std::vector<std::string>{"Orvane.app found: " + shell_bundle_,
                                             "orvaneLocation determined as " + shell_bundle_}));
}

TEST_F(script_bridge_test, the_lookup_tries_both_identifiers_then_the_fixed_location) {
  std::string id = orvane::default_shell_identifier, store = orvane::default_storefront_identifier;
  struct lookup_case {
    const char* name;
    std::map<std::string, std::string> installed;
    std::string location;
    std::vector<std::string> lines;
  } cases[] = {
      {"shell",
       {{id, "/apps/A"}, {store, "/apps/B"}},
       "/apps/A",
       {"Orvane.app found: /apps/A", "orvaneLocation determined as /apps/A"}},
      {"storefront edition",
       {{store, "/apps/B"}},
       "/apps/B",
       {id + " didn't exist. Checking for quillet...", "Orvane.app found: /apps/B",
        "orvaneLocation determined as /apps/B"}},
      {"neither",
       {},
       "/fixed/Orvane.app",
       {id + " didn't exist. Checking for quillet...",
        id + " and " + store + " both not found. using default path instead.",
        "orvaneLocation determined as /fixed/Orvane.app"}},
  };
  // It is set for all the cases, so the first two also show that a known identifier wins over the
  // fixed location.
  lookup_.fixed_location = "/fixed/Orvane.app";
  for (const lookup_case& c : cases) {
    // The applications and the log belong to the fixture and would otherwise carry over from the
    // case before.
    apps_.applications = c.installed;
    said_.clear();
    EXPECT_EQ(orvane::locate_orvane(apps_, lookup_, say_, true), c.location) << c.name;
    EXPECT_EQ(said_, c.lines) << c.name;
  }
}

TEST_F(script_bridge_test, no_output_script_gives_no_projects) {
  find_shell_by_identifier();
  orvane::OrvaneHost host(programs_, apps_, lookup_, say_);
  EXPECT_TRUE(host.loadProjects().empty());
  // loadProjects turns a missing script into an empty list; only readProjectsOutput tells "no
  // output" apart from "no projects".
  EXPECT_EQ(host.readProjectsOutput(), std::nullopt);
}

}  // namespace
