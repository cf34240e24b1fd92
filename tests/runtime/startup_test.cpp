#include "runtime/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/datetime.h"
#include "runtime/process.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

TEST(startup, seed_depends_on_minute_second_and_day_of_the_year_only) {
  struct seed_case {
    int32_t minute, second, day_of_year;
    uint32_t expected;
  };
  const std::vector<seed_case> cases = {
      {0, 0, 0, 0}, {0, 0, 1, 1}, {5, 9, 100, 6000}, {59, 59, 365, 1314000}, {59, 60, 365, 1335900},
  };
  for (const auto& c : cases) {
    vorna_datetime_record a{};
    a.minute = c.minute;
    a.second = c.second;
    a.day_of_year = c.day_of_year;
    EXPECT_EQ(vorna_runtime_seed(&a), c.expected) << c.minute << ":" << c.second << " day " << c.day_of_year;
    // Hour, date and year play no part: two start-ups in the same minute,
    // second and day of the year of any year seed alike.
    vorna_datetime_record b = a;
    b.hour = 17;
    b.year = 2031;
    b.month = 4;
    EXPECT_EQ(vorna_runtime_seed(&b), c.expected);
  }
}

vorna::ref<vorna_process> ended_child() {
  auto arguments = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  vorna_array_push(arguments.get(), vorna_string_new("/bin/true"));
  auto process = vorna::ref<vorna_process>::adopt(
      vorna_process_spawn(nullptr, 0, arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  for (int waited = 0; process && !vorna_process_poll_exit(process.get()) && waited < 20000; waited += 20)
    vorna_thread_sleep_ms(20);
  return process;
}

TEST(startup, init_prepares_locale_wake_signal_random_generator_and_registry) {
  // Start-up installs the wake signal's handler whatever stood before; the
  // handler stays for the tests that follow.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGURG, &default_action, nullptr);
  setlocale(LC_ALL, "C.utf8");
  vorna_datetime_record before{}, after{};
  vorna_datetime_record_now(&before);
  ASSERT_EQ(vorna_runtime_init(), 1);
  int first = rand();
  vorna_datetime_record_now(&after);

  EXPECT_EQ(std::string(setlocale(LC_ALL, nullptr)), "C");
  struct sigaction current {};
  sigaction(SIGURG, nullptr, &current);
  EXPECT_NE(current.sa_handler, SIG_DFL);
  // The seed must not be the guessable clock formula (the fallback), which
  // anyone knowing the start time could replay.
  for (const auto* now : {&before, &after}) {
    srand(vorna_runtime_seed(now));
    EXPECT_NE(first, rand());
  }

  auto process = ended_child();
  ASSERT_TRUE(process);
  EXPECT_EQ(vorna_process_register(process.get(), 60), 1);
  vorna_runtime_exit();
  EXPECT_EQ(vorna_process_register(process.get(), 60), 0);
}

}  // namespace
