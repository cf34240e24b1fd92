// Real children: small shell scripts written into a scratch folder.
#include "apps/platform/posix_processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "apps/platform/pkexec_runner.h"
#include "runtime/scratch_folder.h"

namespace {

using namespace std::chrono_literals;

class posix_processes_test : public vorna_test::scratch_folder_test {
 protected:
  // An executable script of the folder.
  std::string script(const std::string& name, const std::string& body) {
    put(name, "#!/bin/sh\n" + body);
    chmod(path(name).c_str(), 0755);
    return path(name);
  }

  // The file appears within a bounded wait.
  bool appears(const std::string& name) {
    for (int i = 0; i < 200 && !exists(name); ++i) std::this_thread::sleep_for(25ms);
    return exists(name);
  }

  orvane::posix_processes children_;
};

TEST_F(posix_processes_test, launch_starts_the_program_with_its_arguments_apart) {
  std::string program = script("program", "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                                          "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
  ASSERT_TRUE(children_.launch(program, {"-f", "/a path/with 'quotes' and $HOME", ""}, orvane::child_output::inherit));
  ASSERT_TRUE(appears("args"));
  EXPECT_EQ(content("args"), "-f|/a path/with 'quotes' and $HOME||");
}

TEST_F(posix_processes_test, launch_tells_whether_the_program_could_be_started) {
  put("not-executable", "#!/bin/sh\n");
  struct launch_case {
    std::string path;
    bool started;
  } cases[] = {
      {script("fails-at-once", "exit 3\n"), true},
      {path("missing"), false},
      {path("not-executable"), false},
      {root_, false},
  };
  for (const launch_case& c : cases)
    EXPECT_EQ(children_.launch(c.path, {}, orvane::child_output::pipe_discarded), c.started) << c.path;
}

// A child writing to the discarded pipe is not ended by SIGPIPE, nor
// blocked once it wrote more than the pipe holds (64 KiB): the pipe was
// once never read, and such a child waited until the application ended.
TEST_F(posix_processes_test, a_discarded_pipe_takes_all_the_child_writes) {
  struct writer_case {
    std::string name, writes;
  } cases[] = {{"short", "echo first"}, {"long", "head -c 300000 /dev/zero"}};
  for (const writer_case& c : cases) {
    std::string program = script(c.name, c.writes + " || exit 1\ntouch \"$(dirname \"$0\")/" + c.name + "-wrote\"\n");
    ASSERT_TRUE(children_.launch(program, {}, orvane::child_output::pipe_discarded));
    EXPECT_TRUE(appears(c.name + "-wrote")) << c.name;
  }
}

TEST_F(posix_processes_test, run_gives_output_error_output_and_status) {
  std::string program = script("talker", "echo \"out $1\"\necho \"err $2\" >&2\nexit 4\n");
  std::optional<orvane::finished_process> finished = children_.run(program, {"one", "two words"});
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->output, "out one\n");
  EXPECT_EQ(finished->error_output, "err two words\n");
  EXPECT_EQ(finished->status, 4);
  EXPECT_FALSE(children_.run(path("missing"), {}));
}

// The output is read to its end; the program is never waited for, and
// never left a zombie: no child of the test process remains.
TEST_F(posix_processes_test, read_output_reads_to_the_end_and_leaves_no_child) {
  std::string program = script("printer", "printf 'out %s\\n' \"$1\"\necho to-error >&2\nprintf '\\377'\n");
  EXPECT_EQ(children_.read_output(program, {"a b"}), "out a b\n\xff");
  EXPECT_EQ(children_.read_output(path("missing"), {}), std::nullopt);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A program that closes its output and runs on does not hold the reader up:
// it waits for a file the test makes only after the read returned.
TEST_F(posix_processes_test, read_output_returns_at_the_end_of_output_not_of_the_program) {
  std::string program = script("lingers",
                               "echo before\nexec >/dev/null\ni=0\n"
                               "while [ ! -e \"$1/go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "[ -e \"$1/go\" ] && touch \"$1/done\"\n");
  EXPECT_EQ(children_.read_output(program, {root_}), "before\n");
  put("go", "");
  EXPECT_TRUE(appears("done"));
}

// A stand-in for pkexec that behaves as pkexec does once the user
// answered: runs the program it is given, or reports a dismissed dialog.
class pkexec_runner_test : public posix_processes_test {
 protected:
  std::string installer(const std::string& folder, const std::string& body) {
    mkdir(path(folder).c_str(), 0755);
    return script(folder + "/autoInstall.sh", body);
  }
};

TEST_F(pkexec_runner_test, the_script_path_travels_as_one_argument) {
  std::string stand_in = script("pkexec", "[ $# -eq 1 ] || exit 127\nexec \"$1\"\n");
  orvane::pkexec_runner runner(children_, stand_in);
  for (const char* folder : {"plain", "Orvane 2.app", "Bob's \"Orvane\".app", "a;b $(touch x)"}) {
    std::string script_path = installer(folder, "echo installed\necho\n");
    orvane::privileged_result result = runner.run_as_administrator(script_path);
    EXPECT_EQ(result.result, orvane::privileged_result::outcome::succeeded) << folder;
    EXPECT_EQ(result.output, "installed") << folder;
  }
  EXPECT_FALSE(exists("x"));
}

TEST_F(pkexec_runner_test, outcomes_follow_pkexec_status) {
  std::string script_path = installer("bundle", "echo partial\necho 'disk full' >&2\nexit 2\n");
  struct outcome_case {
    std::string body;
    orvane::privileged_result::outcome outcome;
    std::string error;
  } cases[] = {
      {"exec \"$1\"\n", orvane::privileged_result::outcome::failed, "disk full"},
      {"exit 126\n", orvane::privileged_result::outcome::dismissed, ""},
      {"echo 'Not authorized' >&2\nexit 127\n", orvane::privileged_result::outcome::failed, "Not authorized"},
      {"exit 1\n", orvane::privileged_result::outcome::failed, ""},
  };
  for (const outcome_case& c : cases) {
    orvane::pkexec_runner runner(children_, script("pkexec", c.body));
    orvane::privileged_result result = runner.run_as_administrator(script_path);
    EXPECT_EQ(result.result, c.outcome) << c.body;
    EXPECT_EQ(result.error, c.error) << c.body;
  }
  orvane::pkexec_runner missing(children_, path("no-pkexec"));
  EXPECT_EQ(missing.run_as_administrator(script_path).result, orvane::privileged_result::outcome::failed);
}

}  // namespace
