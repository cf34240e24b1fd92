// The CGI runner against real shell scripts: heads, bodies in and out at
// once, time-outs, programs that cannot start, children that will not stop.
#include "gateways/cgi/cgi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gateways/cgi/cgi_log.h"
#include "gateways/output_capture.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/process.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;
using array_ref = vorna::ref<vorna_array>;

using gateway_test::capture;
using gateway_test::captured;

std::string response_header(vorna_trans* trans, const char* name) {
  auto value = vorna::ref<vorna_string>::adopt(vorna_trans_response_header(trans, name));
  return value ? std::string(vorna_string_view(value.get())) : "<none>";
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not waited for still exists, so ESRCH shows that it was collected as well.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Each test writes a shell script into the scratch folder, makes a transaction with request(), and
// lets run() execute the script to its end. What went to the client is then in out_, what was
// logged in cgi.log, and the status and headers in the transaction.
class cgi_runner : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    // As in the server: a vanished reader is an error, not a signal.
    saved_pipe_ = signal(SIGPIPE, SIG_IGN);
    // The capture pointer is shared by the whole test program and refers to a member of this
    // fixture, so TearDown must clear it before the fixture is destroyed.
    capture = &out_;
    host_ = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    signal(SIGPIPE, saved_pipe_);
    capture = nullptr;
    host_.reset();
    scratch_folder_test::TearDown();
  }

  // A shell script of the folder, executable.
  std::string script(const std::string& name, const std::string& body) {
    // The file has to exist before its mode can change, and without the execute bit the runner
    // could not start it.
    put(name, "#!/bin/sh\n" + body);
    chmod(path(name).c_str(), 0755);
    return path(name);
  }

  // The address "/cgi-bin/x?q" shows up again in the log lines that the table of heads looks for,
  // so the two must change together. An empty body is passed as a null pointer with size 0.
  trans_ref request(const std::string& body = "", const char* method = "GET") {
    trans_ref trans = trans_ref::adopt(vorna_trans_create_internal(
        nullptr, 0, method, "/cgi-bin/x?q", body.empty() ? nullptr : body.data(), body.size(), host_.get(), nullptr));
    if (trans) gateway_test::capture_output(trans.get());
    return trans;
  }

  // Runs the program with the error file of the folder.
  void run(vorna_trans* trans, const std::vector<std::string>& words, int raw = 0, int32_t timeout_ms = 10000) {
    // The array is created with a release function for its elements, so the strings pushed below
    // are released along with it and need no owner here.
    array_ref arguments = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
    for (const std::string& word : words) vorna_array_push(arguments.get(), vorna_string_new(word.c_str()));
    auto environment = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    vorna_nvlist_add(environment.get(), "GREETING", "hello");
    // The file is opened for writing at its end, so several runs within one test add to the same
    // log unless the test empties it.
    auto error_file = vorna::ref<vorna_file>::adopt(
        vorna_file_open(path("cgi.log").c_str(), VORNA_FILE_CREATE | VORNA_FILE_AT_END, VORNA_OBJECT_LOCKED));
    ASSERT_TRUE(error_file);
    // The result is 1 even for scripts that fail or cannot start. Such failures show in the status
    // and the log, not in the return value.
    EXPECT_EQ(vorna_cgi_run(trans, arguments.get(), environment.get(), root_.c_str(), error_file.get(), raw,
                            timeout_ms),
              1);
  }

  std::string log() const { return content("cgi.log"); }

  captured out_;
  vorna::ref<vorna_vhost> host_;
  sighandler_t saved_pipe_ = SIG_DFL;
};

TEST_F(cgi_runner, heads_become_status_headers_and_body) {
  // The backslashes in output are doubled so that the script receives "\r" and "\n" as text, which
  // its own printf turns into bytes. A null logged means that the log must stay empty.
  struct head_case {
    const char* name;
    const char* output;  // printf format text of the script
    int32_t status;
    const char* header;
    const char* value;
    const char* body;
    const char* logged;
  };
  const std::vector<head_case> cases = {
      {"plain page", "Content-Type: text/plain\\r\\n\\r\\nhi", 200, "Content-Type", "text/plain", "hi", nullptr},
      {"status with reason", "Status: 404 Not here\\n\\npage", 404, nullptr, nullptr, "page", nullptr},
      {"location is 302", "Location: http://elsewhere/\\n\\n", 302, "Location", "http://elsewhere/", "", nullptr},
      {"location with status 200 is 302", "Status: 200\\nLocation: http://e/\\n\\n", 302, nullptr, nullptr, "",
       nullptr},
      {"empty value ignored", "X-Empty:\\nX-A: b\\n\\n", 200, "X-Empty", "<none>", "", nullptr},
      {"one printable byte is a bad line", "x\\n\\nbody", 500, nullptr, nullptr, "", "Bad CGI header line [x]"},
      {"status out of range", "Status: 1200\\n\\n", 500, nullptr, nullptr, "", "Bad HTTP status value [1200]"},
      {"status line without number", "HTTP/1.1\\n\\n", 500, nullptr, nullptr, "", "Bad HTTP status line [HTTP/1.1]"},
      {"no head at all", "", 500, nullptr, nullptr, "", "Broken pipe"},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output and log would otherwise pile up from case to case, and the checks for an empty log or
    // an exact body would see what an earlier script left.
    out_ = captured{};
    put("cgi.log", "");
    std::string program = script("head.sh", std::string("printf '") + c.output + "'\n");
    trans_ref trans = request();
    ASSERT_TRUE(trans);
    run(trans.get(), {program});
    EXPECT_EQ(vorna_trans_status(trans.get()), c.status);
    if (c.header) {
      EXPECT_EQ(response_header(trans.get(), c.header), c.value);
    }
    EXPECT_EQ(out_.body, c.body);
    if (c.logged) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
      // The command line is logged with a blank after its last word, which is why one stands
      // before the closing bracket.
      EXPECT_NE(log().find("\tCGI: [" + program + " ]\tURI: /cgi-bin/x?q\t"), std::string::npos) << log();
    } else {
      EXPECT_EQ(log(), "");
    }
  }
}

TEST_F(cgi_runner, a_long_header_line_keeps_its_first_1023_bytes) {
  std::string program = script("long.sh", "printf 'X-Long: '; head -c 1990 /dev/zero | tr '\\0' a; printf '\\n\\nok'\n");
  trans_ref trans = request();
  run(trans.get(), {program});
  EXPECT_EQ(vorna_trans_status(trans.get()), 200);
  // The name, colon and blank of "X-Long: " take 8 of the 1023 bytes kept, which leaves 1015 for
  // the value. The line has 1998 bytes in all, and the 975 cut off must turn up neither as another
  // header nor in the body.
  EXPECT_EQ(response_header(trans.get(), "X-Long"), std::string(1023 - 8, 'a'));
  EXPECT_EQ(out_.body, "ok");
}

TEST_F(cgi_runner, environment_and_working_directory_are_exactly_the_given_ones) {
  std::string program = script("env.sh", "printf 'Status: 200\\n\\n'; env | sort; pwd\n");
  trans_ref trans = request();
  run(trans.get(), {program});
  // Only GREETING was handed over; PWD is set by the shell itself. Anything inherited from the
  // test's own environment would appear as an additional line.
  EXPECT_EQ(out_.body, "GREETING=hello\nPWD=" + root_ + "\n" + root_ + "\n");
}

TEST_F(cgi_runner, a_large_body_in_and_a_large_response_out_do_not_wait_on_each_other) {
  // cat answers while it reads: more output than a pipe holds comes back
  // before the body has gone in.
  std::string body(1 << 20, 'b');
  // A changing letter every 997 bytes makes lost or swapped slices visible, which a body of one
  // repeated byte would hide.
  for (size_t i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
  std::string program = script("echo.sh", "printf 'Content-Type: application/octet-stream\\n\\n'; exec cat\n");
  trans_ref trans = request(body, "POST");
  run(trans.get(), {program});
  EXPECT_EQ(vorna_trans_status(trans.get()), 200);
  EXPECT_EQ(out_.body.size(), body.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of a megabyte each.
  EXPECT_TRUE(out_.body == body);
}

TEST_F(cgi_runner, a_body_reaches_the_program_in_slices_then_its_end) {
  // wc prints its count only after its input has ended, so the script answers only if the runner
  // closes the pipe after the last slice.
  std::string program =
      script("count.sh", "n=$(wc -c); printf 'Status: 200\\n\\n%s' \"$n\"\n");
  trans_ref trans = request(std::string(10000, 'x'), "POST");
  run(trans.get(), {program});
  EXPECT_EQ(out_.body, "10000");
}

TEST_F(cgi_runner, silence_before_the_head_is_a_broken_pipe_and_the_child_goes) {
  // exec keeps the process id, so the number written by the shell is also that of the sleep. The
  // file lands in the scratch folder because that is the script's working directory.
  std::string program = script("slow.sh", "echo $$ > slow.pid; exec sleep 30\n");
  trans_ref trans = request();
  // The 300 ms run out long before the sleep of 30 seconds, so the run must end by the time-out
  // and then remove the child.
  run(trans.get(), {program}, 0, 300);
  EXPECT_EQ(vorna_trans_status(trans.get()), 500);
  EXPECT_NE(log().find("Broken pipe"), std::string::npos);
  pid_t pid = pid_t(std::stoi(content("slow.pid")));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(cgi_runner, a_child_that_ignores_sigterm_is_killed) {
  // An ignored signal stays ignored across exec, so SIGTERM cannot end the sleep. Closing standard
  // output first lets the runner see the end of the response while the child still lives.
  std::string program =
      script("stubborn.sh", "trap '' TERM; echo $$ > stubborn.pid; printf 'Status: 200\\n\\nok'; exec 1>&-; exec sleep 60\n");
  trans_ref trans = request();
  run(trans.get(), {program});
  EXPECT_EQ(out_.body, "ok");
  pid_t pid = pid_t(std::stoi(content("stubborn.pid")));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(cgi_runner, a_program_that_cannot_start_gives_503_and_the_reason) {
  trans_ref trans = request();
  run(trans.get(), {path("missing-program")});
  // A program that never started gives 503, while one that ran and gave no usable head gives 500.
  EXPECT_EQ(vorna_trans_status(trans.get()), 503);
  EXPECT_EQ(out_.body, "");
  EXPECT_NE(log().find("Execve error - No such file or directory"), std::string::npos) << log();
}

TEST_F(cgi_runner, standard_error_goes_to_the_error_file) {
  std::string program = script("warn.sh", "echo 'something odd' >&2; printf 'Status: 200\\n\\n'\n");
  trans_ref trans = request();
  run(trans.get(), {program});
  EXPECT_EQ(vorna_trans_status(trans.get()), 200);
  // The comparison is exact: a run that succeeds adds nothing of its own to the script's messages.
  EXPECT_EQ(log(), "something odd\n");
}

TEST_F(cgi_runner, a_script_writing_its_own_head_passes_unchanged) {
  std::string program = script("nph.sh", "printf 'HTTP/1.0 201 Made\\r\\nX-A: b\\r\\n\\r\\nraw body'\n");
  trans_ref trans = request();
  // The leading status line makes the runner send the script's head as part of the body bytes,
  // with no head from the server. The status is still recorded. The head names no length, so under
  // HTTP/1.x the end of the connection has to mark the end of the body, and keep-alive must be
  // off.
  run(trans.get(), {program});
  EXPECT_EQ(vorna_trans_status(trans.get()), 201);
  EXPECT_EQ(out_.body, "HTTP/1.0 201 Made\r\nX-A: b\r\n\r\nraw body");
  EXPECT_FALSE(out_.head);
  EXPECT_EQ(vorna_trans_keepalive(trans.get()), 0);
}

TEST_F(cgi_runner, raw_mode_passes_the_whole_output) {
  std::string program = script("raw.sh", "printf 'Status: 404\\n\\nnot a head'\n");
  trans_ref trans = request();
  // With raw set, even a Status line that would otherwise be parsed goes out as plain output.
  run(trans.get(), {program}, 1);
  EXPECT_EQ(out_.body, "Status: 404\n\nnot a head");
  EXPECT_FALSE(out_.head);
}

// A stream of an HTTP/2 session cannot carry an HTTP/1.x head: the client
// is told to use HTTP/1.1 and nothing of the script's head goes out.
TEST_F(cgi_runner, a_script_head_on_an_http2_stream_asks_for_http11) {
  std::string program = script("nph2.sh", "printf 'HTTP/1.1 200 OK\\r\\n\\r\\nraw'\n");
  trans_ref trans = request();
  int stand_in = 0;
  // The pointer only has to be non-null to mark the transaction as an HTTP/2 stream. It is cleared
  // again right after the run, before the transaction is released, since it doesn't refer to a
  // real stream.
  trans->h2_stream = reinterpret_cast<vorna_h2_stream*>(&stand_in);
  run(trans.get(), {program});
  trans->h2_stream = nullptr;
  EXPECT_EQ(vorna_trans_status(trans.get()), 505);
  EXPECT_EQ(trans->stream_reset, 1u);
  EXPECT_EQ(out_.body, "");
}

// The server's SIGCHLD handler collects every ended child; the runner still
// learns that its own has ended and does not wait for it.
TEST_F(cgi_runner, a_child_collected_by_the_signal_handler_ends_the_run) {
  struct sigaction reaper {}, saved{};
  reaper.sa_handler = [](int) { vorna_process_reap_children(); };
  // SA_RESTART lets interrupted system calls resume where the system allows it, and SA_NOCLDSTOP
  // limits the signal to children that have ended.
  reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&reaper.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &reaper, &saved), 0);
  std::string program = script("quick.sh", "printf 'Status: 200\\n\\ndone'\n");
  // Whether the handler or the runner notices the child's end first depends on timing, so a single
  // round could miss one of the two orders.
  for (int round = 0; round < 20; ++round) {
    out_ = captured{};
    trans_ref trans = request();
    run(trans.get(), {program});
    EXPECT_EQ(out_.body, "done");
  }
  // Signal handlers belong to the whole process, so the earlier one must come back before other
  // tests start children.
  sigaction(SIGCHLD, &saved, nullptr);
}

TEST_F(cgi_runner, read_waits_then_reads_what_is_there) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vorna_file_record record{fds[0]};
  char buffer[16];
  // An open but silent pipe gives 0 after 50 ms, the same result as the closed pipe below, so 0
  // alone doesn't tell a time-out from the end. The read in between returns the 3 bytes present
  // without waiting to fill all 16.
  EXPECT_EQ(vorna_cgi_read(&record, buffer, sizeof buffer, 50), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_EQ(vorna_cgi_read(&record, buffer, sizeof buffer, 1000), 3);
  close(fds[1]);
  EXPECT_EQ(vorna_cgi_read(&record, buffer, sizeof buffer, 1000), 0);
  close(fds[0]);
}

}  // namespace
