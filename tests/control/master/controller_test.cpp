#include "control/master/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ---- restart policy ----

TEST(RestartPolicy, WhatAnEndedChildCallsFor) {
  struct row {
    int32_t status, console_port;
    uint32_t auto_restart;
    vorna_restart_kind kind;
  } rows[] = {
      {1, 0, 1, VORNA_RESTART_REQUESTED},
      {1, 9999, 1, VORNA_RESTART_REQUESTED},
      {0, 9999, 1, VORNA_RESTART_NONE},
      {0, 0, 1, VORNA_RESTART_NONE},
      {-1, 9999, 1, VORNA_RESTART_CRASHED},  // ended by a signal
      {2, 9999, 1, VORNA_RESTART_CRASHED},
      {134, 443, 1, VORNA_RESTART_CRASHED},
      // A server that never reported a listening console is not taken for
      // one that crashed while serving.
      {-1, 0, 1, VORNA_RESTART_NONE},
      {2, 0, 1, VORNA_RESTART_NONE},
      {1, 9999, 0, VORNA_RESTART_NONE},
      {-1, 9999, 0, VORNA_RESTART_NONE},
  };
  for (const row& r : rows)
    EXPECT_EQ(vorna_control_restart_kind(r.status, r.console_port, r.auto_restart), r.kind)
        << r.status << " " << r.console_port << " " << r.auto_restart;
}

TEST(RestartPolicy, QuickEndsInARowWaitLongerAndLonger) {
  // Each row: how long the child ran, the delay before the next start.
  struct step {
    int64_t ran_ms;
    uint32_t delay_ms;
  };
  std::vector<step> steps = {
      {60000, 0},  // a long run never waits
      {100, 0},    // one quick end is an ordinary restart request
      {100, 1000}, {100, 2000}, {9999, 4000}, {0, 8000}, {0, 16000}, {0, 30000}, {0, 30000},
      {10000, 0},  // a run of ten seconds starts the count again
      {100, 0},    {100, 1000},
  };
  vorna_restart_pacing pacing{};
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(vorna_restart_delay(&pacing, steps[i].ran_ms), steps[i].delay_ms) << "step " << i;
  // The doubling never overflows however long the run of failures.
  for (int i = 0; i < 100; ++i) vorna_restart_delay(&pacing, 0);
  EXPECT_EQ(vorna_restart_delay(&pacing, 0), VORNA_RESTART_MAX_DELAY_MS);
}

// ---- exchanges with a stand-in server process ----

struct message {
  uint32_t level;
  std::string text;
};

void collect(uint32_t level, void* argument, const char* text) {
  static_cast<std::vector<message>*>(argument)->push_back({level, text});
}

// The master ignores SIGPIPE, so a write to a child that has ended fails
// instead of ending the writer.
void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

// A controller on the stand-in script of the test data, with its arguments.
class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    ignore_sigpipe();
    vorna_control_init(&c_, nullptr);
  }
  void start(std::vector<std::string> arguments) {
    argv_.clear();
    words_ = {std::string(getenv("VORNA_TEST_DATA")) + "/fake_server.sh"};
    words_.insert(words_.end(), arguments.begin(), arguments.end());
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    vorna_control_init(&c_, argv_.data());
    c_.message = collect;
    c_.message_argument = &messages_;
    ASSERT_TRUE(vorna_control_spawn(&c_));
  }
  void TearDown() override {
    if (c_.child_pid > 0) {
      kill(c_.child_pid, SIGKILL);
      c_.auto_restart = 0;
      vorna_control_reap(&c_);
    }
    vorna_control_free(&c_);
  }

  vorna_controller c_{};
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  std::vector<message> messages_;
};

TEST_F(ControllerTest, TheChildGetsTheInsertedOptionsAndOnlyItsOwnPipes) {
  start({"9999", "answer"});
  ASSERT_TRUE(vorna_control_send(&c_, "ARGS"));
  EXPECT_STREQ(c_.reply, "--slave --interactive 9999 answer");
  for (int32_t fd : {c_.write_fd, c_.read_fd}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(vorna_control_send(&c_, ("FD " + std::to_string(fd)).c_str()));
    EXPECT_STREQ(c_.reply, "closed") << "the master's end " << fd << " reached the child";
  }
}

TEST_F(ControllerTest, StatusRepliesFillTheControllerAndANewTextIsReportedOnce) {
  setenv("MESSAGE", "Disk full", 1);
  start({"9443", "answer"});
  unsetenv("MESSAGE");
  ASSERT_TRUE(vorna_control_command(&c_, "STATUS"));
  EXPECT_EQ(c_.instance, 6);
  EXPECT_EQ(c_.conf_created, 1);
  EXPECT_EQ(c_.console_tls, 1);
  EXPECT_EQ(c_.console_port, 9443);
  EXPECT_EQ(c_.idle_time, 1);
  ASSERT_TRUE(vorna_control_command(&c_, "STATUS"));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].level, uint32_t(VORNA_MESSAGE_ERROR));
  EXPECT_EQ(messages_[0].text, "Disk full");
}

TEST_F(ControllerTest, QueriesOfVersionHostsAndErrors) {
  start({"9999", "answer"});
  char version[VORNA_CONTROL_REPLY_SIZE];
  int32_t year = 0;
  ASSERT_TRUE(vorna_control_query_version(&c_, version, sizeof version, &year));
  EXPECT_STREQ(version, "Vorna Web Server R4 (v 2.16.4)");
  EXPECT_EQ(year, 2022);

  vorna_control_host_reply host{};
  ASSERT_TRUE(vorna_control_query_host(&c_, 0, &host));
  EXPECT_EQ(host.port, 8080);
  EXPECT_STREQ(host.text, "www.example.com");
  ASSERT_TRUE(vorna_control_query_host(&c_, 1, &host));
  EXPECT_EQ(host.port, -1);

  vorna_control_error_answer answer;
  ASSERT_TRUE(vorna_control_query_error(&c_, 0, &answer));
  EXPECT_EQ(answer.record.subject, 17);
  EXPECT_EQ(answer.record.severity, 8);
  EXPECT_STREQ(answer.record.message, "Bad port");
  EXPECT_STREQ(answer.record.key, "root/server/host@0/port");
  EXPECT_STREQ(answer.record.file, "/etc/vorna.conf");
  // No record: all four lines are read, so the next exchange stays in step.
  EXPECT_FALSE(vorna_control_query_error(&c_, 1, &answer));
  ASSERT_TRUE(vorna_control_send(&c_, "YEAR"));
  EXPECT_STREQ(c_.reply, "2022");
}

TEST_F(ControllerTest, HowAnEndedChildIsAnswered) {
  struct row {
    std::vector<std::string> arguments;
    const char* command;
    bool restart;
    const char* message;
  } rows[] = {
      {{"9999", "exit", "1"}, "STATUS", true, nullptr},
      {{"9999", "exit", "0"}, "STATUS", false, nullptr},
      {{"0", "exit", "3"}, "STATUS", false, nullptr},
      {{"0", "answer"}, "DIE", false, nullptr},
      {{"9999", "answer"}, "DIE", true,
       "The server died unexpectedly (code=0xFFFFFFFF), it is being restarted automatically."},
      {{"9999", "exit", "2"}, "STATUS", true,
       "The server died unexpectedly (code=0x2), it is being restarted automatically."},
  };
  for (const row& r : rows) {
    TearDown();
    messages_.clear();
    start(r.arguments);
    // The console port comes from the last STATUS line before the end.
    c_.console_port = atoi(r.arguments[0].c_str());
    EXPECT_FALSE(vorna_control_send(&c_, r.command)) << r.command;
    EXPECT_EQ(c_.child_pid, -1);
    EXPECT_EQ(c_.restart_pending, r.restart ? 1u : 0u) << r.arguments[0] << " " << r.command;
    EXPECT_EQ(c_.previous_instance, -1);
    if (r.message) {
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_EQ(messages_[0].level, uint32_t(VORNA_MESSAGE_CRITICAL));
      EXPECT_EQ(messages_[0].text, r.message);
    } else {
      EXPECT_TRUE(messages_.empty());
    }
    if (!r.restart) {
      EXPECT_EQ(c_.console_port, 0);
    }
  }
}

TEST_F(ControllerTest, AScheduledRestartStartsANewChild) {
  start({"9999", "answer"});
  ASSERT_TRUE(vorna_control_command(&c_, "STATUS"));
  int32_t first = c_.child_pid;
  kill(first, SIGKILL);
  EXPECT_FALSE(vorna_control_send(&c_, "STATUS"));
  ASSERT_TRUE(c_.restart_pending);
  EXPECT_EQ(vorna_control_restart_wait_ms(&c_), 0u);
  ASSERT_TRUE(vorna_control_restart_due(&c_));
  EXPECT_GT(c_.child_pid, 0);
  EXPECT_NE(c_.child_pid, first);
  EXPECT_FALSE(c_.restart_pending);
  // "START" was answered with a STATUS line.
  EXPECT_EQ(c_.instance, 6);
  EXPECT_EQ(c_.console_port, 9999);
}

TEST(ControllerPacing, AProgramThatCannotRunIsRetriedLaterAndLater) {
  ignore_sigpipe();
  char program[] = "/nonexistent/vornaws";
  char* argv[] = {program, nullptr};
  vorna_controller c{};
  vorna_control_init(&c, argv);
  std::vector<uint32_t> waits;
  ASSERT_TRUE(vorna_control_spawn(&c));
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The exec fails in the child, which ends with status 1: a restart
    // request, as far as the master can tell.
    EXPECT_FALSE(vorna_control_command(&c, "START"));
    ASSERT_TRUE(c.restart_pending);
    waits.push_back(vorna_control_restart_wait_ms(&c));
    c.restart_due_ms = 0;  // no test waits out the delay
    vorna_control_restart_due(&c);
  }
  EXPECT_EQ(waits[0], 0u);
  EXPECT_GT(waits[1], 0u);
  EXPECT_GT(waits[2], waits[1]);
  EXPECT_GT(waits[3], waits[2]);
  if (c.child_pid > 0) {
    c.auto_restart = 0;
    kill(c.child_pid, SIGKILL);
    vorna_control_reap(&c);
  }
  vorna_control_free(&c);
}

TEST(ControllerSpawn, WithoutPipesAndWaitStatuses) {
  struct row {
    const char* script;
    int32_t status;
  } rows[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", -1}};
  for (const row& r : rows) {
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string script = r.script;
    char* argv[] = {sh, dash_c, script.data(), nullptr};
    int32_t pid = vorna_master_spawn(argv, 1, nullptr, nullptr, -1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(vorna_master_wait(pid), r.status) << r.script;
  }
}

}  // namespace
