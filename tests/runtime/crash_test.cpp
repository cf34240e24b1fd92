/*
 * Checks crash reporting first in process and then from outside. The early tests call the signal
 * text, date, write, report and backtrace functions directly with hand-made signal data and
 * compare exact output. The later ones spawn a separate program that faults, since its process
 * ends with status 127 and would take the test runner with it. Tests that produce a report share a
 * fixture giving them a new directory and a report path; reports are appended there, so the file
 * is removed before each table case and then read back as text.
 */
#include "runtime/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A file that can't be opened gives an empty string, so a report that was not written shows up as
// a count of 0 in the checks below.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// getline drops the newline, so a final one adds no extra line: "a\n\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Builds the address text by hand in the form the reports use, lower-case hex without padding;
// 0x4000 stays "0x4000".
std::string hex_address(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

std::string platform_line() {
  utsname names{};
  uname(&names);
  return std::string("Architecture: ") + names.machine + "\t" + names.sysname;
}

// Gives a test its own empty directory. The report path lies inside it but is not created, so a
// test can also check that no file appeared.
class crash_files : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why it gets a writable string that
    // holds the final name afterwards.
    std::string pattern = testing::TempDir() + "crash_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    report_ = directory_ + "/crashrep.txt";
  }
  void TearDown() override {
    // The file must go first because rmdir removes only empty directories. unlink simply fails
    // where a test left no report.
    unlink(report_.c_str());
    rmdir(directory_.c_str());
  }
  std::string directory_;
  std::string report_;
};

TEST(crash, signal_texts_follow_the_signal_and_its_code) {
  struct text_case {
    int signal_number;
    int code;
    const char* text;
  };
  // The code refines the text for SIGILL and SIGFPE alone; a code that names no specific cause,
  // such as SI_USER, falls back to the bare signal name. SIGBUS and SIGHUP have no text of their
  // own.
  const text_case cases[] = {
      {SIGILL, ILL_ILLOPC, "SIGILL: illegal opcode"},
      {SIGILL, ILL_PRVREG, "SIGILL: privileged register"},
      {SIGILL, ILL_BADSTK, "SIGILL: internal stack error"},
      {SIGILL, SI_USER, "SIGILL"},
      {SIGFPE, FPE_INTDIV, "SIGFPE: integer divide by zero"},
      {SIGFPE, FPE_INTOVF, "SIGFPE: integer overflow"},
      {SIGFPE, FPE_FLTDIV, "SIGFPE: floating-point divide by zero"},
      {SIGFPE, FPE_FLTRES, "SIGFPE: floating-point inexact result"},
      {SIGFPE, FPE_FLTSUB, "SIGFPE: subscript out of range"},
      {SIGFPE, SI_TKILL, "SIGFPE"},
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV"},
      {SIGINT, SI_USER, "SIGINT"},
      {SIGABRT, SI_TKILL, "SIGABRT"},
      {SIGTERM, SI_USER, "SIGTERM"},
      {SIGBUS, BUS_ADRERR, "Unknown signal"},
      {SIGHUP, SI_USER, "Unknown signal"},
  };
  for (const auto& c : cases) {
    siginfo_t information{};
    information.si_signo = c.signal_number;
    information.si_code = c.code;
    EXPECT_STREQ(vorna_crash_signal_text(&information), c.text) << c.signal_number << "/" << c.code;
  }
  EXPECT_STREQ(vorna_crash_signal_text(nullptr), "Unknown signal");
}

TEST(crash, dates_are_rfc1123_in_gmt) {
  // Expected values from `date -u -d @N`.
  struct date_case {
    int64_t seconds;
    const char* text;
  };
  // Covers both sides of the epoch, the leap days of 2000 and 2024, and years up to the last with
  // four digits.
  const date_case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    char text[40];
    vorna_crash_format_date(c.seconds, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.seconds;
  }
  // Eight bytes hold seven characters and the NUL, so the date is cut to "Thu, 01" instead of
  // running past the buffer.
  char small[8];
  vorna_crash_format_date(0, small, sizeof small);
  EXPECT_STREQ(small, "Thu, 01");
}

TEST_F(crash_files, write_formats_without_the_c_library_and_cuts_long_results) {
  static char buffer[VORNA_CRASH_REPORT_BUFFER];
  int descriptor = open(report_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(descriptor, 0);
  // 4000000000 is above the signed 32-bit range and would print as -294967296 if %u were read as
  // signed. A null pointer must print as 0x0, not as the "(nil)" of glibc's printf.
  EXPECT_EQ(vorna_crash_write(descriptor, buffer, "%s|%d|%d|%u|%x|%p|%p|%%|", "text", -42, 0,
                              4000000000u, 0xbeefu, reinterpret_cast<void*>(0x1234), nullptr),
            1);
  EXPECT_EQ(vorna_crash_write(descriptor, buffer, "%s", ""), 1);  // nothing to write
  // The length must stay above VORNA_CRASH_REPORT_BUFFER, or nothing would be cut and the expected
  // text below would no longer match.
  std::string long_text(20000, 'x');
  EXPECT_EQ(vorna_crash_write(descriptor, buffer, "%s", long_text.c_str()), 1);
  close(descriptor);
  // The three writes follow each other without a gap: the empty one adds nothing, and the long one
  // is cut to one byte less than the buffer.
  EXPECT_EQ(read_file(report_),
            "text|-42|0|4000000000|beef|0x1234|0x0|%|" + std::string(VORNA_CRASH_REPORT_BUFFER - 1, 'x'));
}

TEST_F(crash_files, fault_handler_appends_one_report_per_call) {
  struct report_case {
    int signal_number;
    int code;
    uintptr_t address;
    const char* banner;
    std::vector<std::string> expected_head;
  };
  // The first case passes its own banner, which becomes the first line. The second passes null and
  // must get the built-in banner, starting with 60 asterisks.
  const report_case cases[] = {
      {SIGFPE, FPE_INTDIV, 0x4000, "BANNER",
       {"BANNER", platform_line(), "", "Fault no: " + std::to_string(SIGFPE) + "\tcode: " +
                                           std::to_string(FPE_INTDIV) + "\tSIGFPE: integer divide by zero",
        "Fault address: 0x4000"}},
      {SIGBUS, BUS_ADRALN, 0xdead, nullptr,
       {std::string(60, '*'), "This is a crash report. It only contains information about"}},
  };
  // Addresses of functions in this program serve as a made-up stack of three frames.
  void* frames[3] = {reinterpret_cast<void*>(&read_file), reinterpret_cast<void*>(&lines_of),
                     reinterpret_cast<void*>(&count_of)};
  for (const auto& c : cases) {
    siginfo_t information{};
    information.si_signo = c.signal_number;
    information.si_code = c.code;
    information.si_addr = reinterpret_cast<void*>(c.address);
    // Without this the second case would also count the two reports of the first.
    unlink(report_.c_str());
    vorna_thread_fault_handler(&information, frames, 3, report_.c_str(), c.banner);
    vorna_thread_fault_handler(&information, frames, 3, report_.c_str(), c.banner);

    std::string report = read_file(report_);
    std::vector<std::string> lines = lines_of(report);
    ASSERT_GE(lines.size(), c.expected_head.size());
    for (size_t i = 0; i < c.expected_head.size(); ++i) {
      // An empty entry stands for a line that is not compared here; the Date line, which changes
      // with the clock, is matched by pattern further down.
      if (!c.expected_head[i].empty()) {
        EXPECT_EQ(lines[i], c.expected_head[i]) << i;
      }
    }
    // The handler's address is taken at run time because it can differ from one load of the
    // program to the next.
    std::string reference = "Reference (vorna_thread_fault_handler): " +
                            hex_address(reinterpret_cast<void*>(&vorna_thread_fault_handler)) + "\n";
    EXPECT_EQ(count_of(report, reference), 2u);
    // The newline in the searched text ties the match to the end of the line, so 0x4000 does not
    // match inside 0x40001.
    EXPECT_EQ(count_of(report, "Fault address: " + hex_address(information.si_addr) + "\n"), 2u);
    EXPECT_TRUE(std::regex_search(report, std::regex("\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} "
                                                     "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\tExtra info: ")));
    // Each report ends with one line per frame and then "\n\n".
    size_t frames_at = report.find(reference) + reference.size();
    // Three newlines in a row are the end of the last frame line plus the two that close the
    // report. The substring below keeps the first of them, so lines_of sees three complete lines.
    size_t frames_end = report.find("\n\n\n", frames_at);
    ASSERT_NE(frames_end, std::string::npos);
    EXPECT_EQ(lines_of(report.substr(frames_at, frames_end + 1 - frames_at)).size(), 3u);
    EXPECT_EQ(report.substr(report.size() - 3), "\n\n\n");
    struct stat status {};
    ASSERT_EQ(stat(report_.c_str(), &status), 0);
    // The mask strips the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

TEST_F(crash_files, fault_handler_writes_nothing_when_something_is_missing) {
  siginfo_t information{};
  information.si_signo = SIGSEGV;
  void* frames[1] = {reinterpret_cast<void*>(&read_file)};
  // The first four calls each lack one thing: signal information, frames, a frame count above
  // zero, or a path. The file must not even be created.
  vorna_thread_fault_handler(nullptr, frames, 1, report_.c_str(), nullptr);
  vorna_thread_fault_handler(&information, nullptr, 1, report_.c_str(), nullptr);
  vorna_thread_fault_handler(&information, frames, 0, report_.c_str(), nullptr);
  vorna_thread_fault_handler(&information, frames, 1, nullptr, nullptr);
  EXPECT_NE(access(report_.c_str(), F_OK), 0);
  // The parent directory does not exist, so opening the report fails; the handler must return and
  // not create the directory.
  std::string unreachable = directory_ + "/missing/crashrep.txt";
  vorna_thread_fault_handler(&information, frames, 1, unreachable.c_str(), nullptr);
  EXPECT_NE(access(unreachable.c_str(), F_OK), 0);
}

TEST(crash, backtrace_puts_the_interrupted_instruction_behind_the_handler_frames) {
  ucontext_t context{};
  // Fills the context with this thread's current registers, standing in for the one a signal
  // handler receives.
  ASSERT_EQ(getcontext(&context), 0);
  void* frames[VORNA_CRASH_FRAME_CAPACITY];
  int count = vorna_crash_backtrace(frames, VORNA_CRASH_FRAME_CAPACITY, &context, 0);
#if defined(__linux__) && defined(__x86_64__)
  // Must be an assertion: the next line reads frames at this index, which is filled only if the
  // count is larger.
  ASSERT_GT(count, VORNA_CRASH_HANDLER_FRAMES);
  EXPECT_EQ(frames[VORNA_CRASH_HANDLER_FRAMES], reinterpret_cast<void*>(context.uc_mcontext.gregs[REG_RIP]));
#endif
  // A slot beyond the capacity leaves the collected stack alone.
  void* few[3];
  EXPECT_LE(vorna_crash_backtrace(few, 3, &context, 0), 3);
  EXPECT_EQ(vorna_crash_backtrace(nullptr, 3, &context, 0), 0);
}

// Runs the faulting program and answers its wait status.
int run_crash_program(const std::string& report, const char* kind) {
  std::string program = VORNA_CRASH_PROGRAM;
  // The spawned program receives the report path and the kind of fault; the null pointer ends the
  // list.
  std::vector<char*> arguments = {program.data(), const_cast<char*>(report.c_str()), const_cast<char*>(kind), nullptr};
  pid_t child = 0;
  // posix_spawn returns an error number instead of setting errno. The -1 answered here does not
  // pass WIFEXITED on Linux, as its low seven bits are not zero, so callers see a failure to start
  // as a failed test.
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return status;
}

TEST_F(crash_files, a_faulting_process_appends_its_report_and_ends_with_127) {
  struct program_case {
    const char* kind;
    std::string fault_line;
    std::string address_line;
    std::vector<std::string> first_frames;  // the symbols the first frame lines name
  };
  // The bus case carries SI_TKILL, the code of a signal a thread sends with tgkill, so no fault
  // address or frame names are expected for it.
  const program_case cases[] = {
      {"segv", "Fault no: " + std::to_string(SIGSEGV) + "\tcode: " + std::to_string(SEGV_MAPERR) + "\tSIGSEGV",
       "Fault address: 0x10", {"(fault_here+", "(main+"}},
      {"bus", "Fault no: " + std::to_string(SIGBUS) + "\tcode: " + std::to_string(SI_TKILL) + "\tUnknown signal", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    unlink(report_.c_str());
    // Two separate processes write to the same path, so the second must append to what the first
    // left.
    for (int run = 0; run < 2; ++run) {
      int status = run_crash_program(report_, c.kind);
      // A process killed by its signal would fail here; the handler has to end it through a normal
      // exit.
      ASSERT_TRUE(WIFEXITED(status)) << status;
      // A spawn whose exec fails can also end with 127, so it is the report checks below that show
      // the program really ran.
      EXPECT_EQ(WEXITSTATUS(status), 127);
    }
    std::string report = read_file(report_);
    EXPECT_EQ(count_of(report, "This is a crash report."), 2u);
    // The newlines on both sides make this match whole lines only.
    EXPECT_EQ(count_of(report, "\n" + c.fault_line + "\n"), 2u) << report;
    EXPECT_EQ(count_of(report, "\tExtra info: test-tag\n"), 2u);
    if (!c.address_line.empty()) {
      EXPECT_EQ(count_of(report, "\n" + c.address_line + "\n"), 2u);
    }
    std::vector<std::string> lines = lines_of(report);
    // The frames start at the faulting instruction, followed by its callers.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. The line
      // after this one is the first frame.
      if (lines[i].rfind("Reference (vorna_thread_fault_handler): ", 0) != 0) continue;
      EXPECT_NE(lines[i + 1].find('['), std::string::npos) << lines[i + 1];
      // Frame i + 1 + f must name symbol f, so the order counts: the faulting function first, then
      // main. The bound on lines keeps a short report from being read past its end.
      for (size_t f = 0; f < c.first_frames.size() && i + 1 + f < lines.size(); ++f)
        EXPECT_NE(lines[i + 1 + f].find(c.first_frames[f]), std::string::npos) << lines[i + 1 + f];
    }
  }
}

TEST_F(crash_files, a_fault_without_a_writable_report_still_ends_with_127) {
  // With no report to read, the exit status shows that a failed open does not keep the handler
  // from ending the process.
  std::string unreachable = directory_ + "/missing/crashrep.txt";
  int status = run_crash_program(unreachable, "segv");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 127);
  EXPECT_NE(access(unreachable.c_str(), F_OK), 0);
}

}  // namespace
