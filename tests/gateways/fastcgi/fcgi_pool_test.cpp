// The FastCGI pools without a FastCGI peer: which request may start a
// process (maxprocesses, the conservative threshold under pressure, the
// pre-start's minprocesses), which process the reaper stops, removes or
// finds dead, how remote connection slots come and go, and what a process
// learns from the management exchange with an application played by the
// test.
#include "gateways/fastcgi/fcgi_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateways/fastcgi/fcgi_client.h"
#include "gateways/fastcgi/fcgi_record.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/process.h"
#include "gateways/fastcgi/fcgi_test_peer.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

// SetUp writes this value both into the single parameter record and into the settings, which ties
// the two together.
constexpr uint32_t key = 1000;

std::string record(uint8_t type, const std::vector<vorna_fcgi_pair>& pairs) {
  std::string out;
  // Request id 0 is what FastCGI reserves for management records, which belong to no request.
  vorna_fcgi_table_encode(out, type, 0, pairs);
  // The table's closing empty record is not part of an answer.
  out.resize(out.size() - VORNA_FCGI_HEADER_SIZE);
  return out;
}

// An application that answers the management exchange: it reads the
// GET_VALUES table up to its empty record, writes the answer given, then
// keeps every record that follows until the client closes.
class values_application {
 public:
  explicit values_application(const std::string& path)
      : peer_(path, [this](int connection) { serve(connection); }) {}
  bool bound() const { return peer_.bound(); }
  // An empty answer is a case of its own: the connection is then closed after the table was read,
  // without a reply.
  void answer(const std::string& bytes) {
    std::lock_guard hold(lock_);
    answer_ = bytes;
  }
  // Names asked for, and the types of the records after the answer, on
  // the connection that ended last, once `connections` have ended.
  std::vector<std::string> asked(size_t connections) {
    // Connections are counted over the whole life of the object and never reset, so a caller
    // passes the running total: 1 after the first exchange, 2 after the second.
    settle(connections);
    std::lock_guard hold(lock_);
    return asked_;
  }
  std::vector<int> after(size_t connections) {
    settle(connections);
    std::lock_guard hold(lock_);
    return after_;
  }

 private:
  void serve(int connection) {
    std::vector<std::string> asked;
    std::vector<int> after;
    bool answered = false;
    vorna_fcgi_header header{};
    // Works in two phases on one connection. Until the answer is written, the names of each record
    // are collected; after that, only record types are noted. The loop ends when read_record
    // fails, which is how the client's close shows.
    for (std::string content; vorna_test::read_record(connection, &header, &content);) {
      if (answered) {
        after.push_back(header.type);
        continue;
      }
      size_t offset = 0;
      vorna_fcgi_pair pair;
      while (vorna_fcgi_pair_decode(reinterpret_cast<const uint8_t*>(content.data()), content.size(), &offset, &pair))
        asked.emplace_back(pair.name);
      // A record with content is a part of the table, and more may follow. Only the empty record
      // closes the table and lets the answer go out.
      if (!content.empty()) continue;
      std::string reply;
      {
        std::lock_guard hold(lock_);
        reply = answer_;
      }
      // Without an answer the connection ends here.
      if (reply.empty()) break;
      (void)!write(connection, reply.data(), reply.size());
      answered = true;
    }
    // The lists and the count change under one lock, so a waiter that sees the new count cannot
    // still read the lists of the connection before.
    std::lock_guard hold(lock_);
    asked_ = asked;
    after_ = after;
    ++ended_;
  }

  // Polls up to 500 times with 10 ms between, about 5 seconds, and then returns even if the count
  // was not reached. The caller's own expectation then fails on the old lists, and the test does
  // not hang.
  void settle(size_t connections) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard hold(lock_);
        if (ended_ >= connections) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::mutex lock_;
  std::string answer_;
  std::vector<std::string> asked_;
  std::vector<int> after_;
  size_t ended_ = 0;
  // Last: its thread ends before the members it uses.
  vorna_test::fcgi_test_peer peer_;
};

// Calls the pool's functions directly and sets the fields of the processes by hand, so a state
// such as idle, busy or expired is reached without waiting for it or sending real requests.
class fcgi_pool_test : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    saved_pipe_ = signal(SIGPIPE, SIG_IGN);
    host_ = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
    pool_ = vorna::ref<vorna_fcgi_pool>::adopt(vorna_fcgi_pool_create(nullptr));
    params_ = vorna::ref<vorna_recarray>::adopt(
        vorna_recarray_create(nullptr, VORNA_OBJECT_UNTRACKED, sizeof(vorna_fcgi_pool_params), nullptr, nullptr));
    trace_ = vorna::ref<vorna_file>::adopt(
        vorna_file_open(path("fastcgi.log").c_str(), VORNA_FILE_CREATE | VORNA_FILE_AT_END, VORNA_OBJECT_LOCKED));
    // The array is given a release function for its elements, so it lets go of the word strings
    // pushed below and the test releases none of them itself.
    arguments_ = vorna::ref<vorna_array>::adopt(vorna_array_create(nullptr, VORNA_OBJECT_UNTRACKED,
                                                                   vorna_array_release_object, nullptr));
    ASSERT_TRUE(host_ && pool_ && params_ && trace_ && arguments_);
    // Any long-running program serves: the pool never speaks to it here.
    for (const char* word : {"/bin/sleep", "60"})
      vorna_array_push(arguments_.get(), vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, word));
    // A local record is enough, as its bytes go into the array. Limits not set here, among them
    // maxprocesses and minprocesses, start at 0, and tests change them through params().
    vorna_fcgi_pool_params record{};
    record.conservativetimeout = 1000;
    record.key = key;
    ASSERT_TRUE(vorna_recarray_append(params_.get(), &record));
    socket_base_ = path("app");
    settings_ = vorna_test::fcgi_test_settings(trace_.get(), "/bin/sleep", socket_base_.c_str());
    settings_.debug_level = 1;
    settings_.local_sockets = 1;
    settings_.key = key;
    // Idle and expiry times are compared with the seconds since start-up.
    for (int i = 0; i < 30 && vorna_time_elapsed_s() < 2; ++i) vorna_thread_sleep_ms(100);
  }

  void TearDown() override {
    // A forced pass kills every child, the next removes them.
    if (pool_) {
      // Tests mark processes as busy with no request behind them, and nothing would ever count
      // those down. They are set to 0 so that no process is spared for a request in flight. The
      // guard on pool_ is needed because TearDown also runs after a failed assertion in SetUp.
      for (vorna_fcgi_application* application : *pool_->applications)
        for (vorna_fcgi_process* process : application->processes) process->in_flight = 0;
      vorna_fcgi_pool_reap(pool_.get(), 0, 1);
      vorna_fcgi_pool_reap(pool_.get(), 0, 1);
    }
    pool_.reset();
    host_.reset();
    signal(SIGPIPE, saved_pipe_);
    scratch_folder_test::TearDown();
  }

  // Returns the record inside the array and not a copy, so a change made through it holds for the
  // next call into the pool.
  vorna_fcgi_pool_params& params() { return *vorna_recarray_at<vorna_fcgi_pool_params>(params_.get(), 0); }

  // Asks for a process as a request would and gives null when none is free and none may be
  // started. It does not count a request as in flight: a process fresh from get() still has room,
  // and a test that wants it occupied uses busy().
  vorna_fcgi_process* get(bool later_attempt = false, bool prestart = false) {
    uint32_t started = 0;
    vorna_fcgi_pool_lock(pool_.get());
    vorna_fcgi_process* process = vorna_fcgi_get_local(pool_.get(), params_.get(), arguments_.get(), &settings_,
                                                       host_.get(), later_attempt, prestart, &started);
    vorna_fcgi_pool_unlock(pool_.get());
    return process;
  }

  // A connection slot of the remote application the settings name.
  vorna_fcgi_process* remote_slot() {
    // The transaction serves the lookup alone and is released on return, while the slot stays with
    // the pool.
    auto trans = vorna::ref<vorna_trans>::adopt(
        vorna_trans_create_internal(nullptr, 0, "GET", "/x.php", nullptr, 0, host_.get(), nullptr));
    if (!trans) return nullptr;
    vorna_fcgi_pool_lock(pool_.get());
    vorna_fcgi_process* process = vorna_fcgi_get_remote(pool_.get(), &settings_, trans.get());
    vorna_fcgi_pool_unlock(pool_.get());
    return process;
  }

  // A process that takes no more requests for now.
  static vorna_fcgi_process* busy(vorna_fcgi_process* process) {
    if (process) process->in_flight = process->max_requests;
    return process;
  }

  size_t application_count() const { return pool_->applications->size(); }

  vorna::ref<vorna_vhost> host_;
  vorna::ref<vorna_fcgi_pool> pool_;
  vorna::ref<vorna_recarray> params_;
  vorna::ref<vorna_file> trace_;
  vorna::ref<vorna_array> arguments_;
  std::string socket_base_;
  vorna_fcgi_settings settings_{};
  sighandler_t saved_pipe_ = SIG_DFL;
};

TEST_F(fcgi_pool_test, a_free_process_is_reused_and_busy_ones_make_room_for_more_up_to_maxprocesses) {
  params().maxprocesses = 2;
  vorna_fcgi_process* first = get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->child, nullptr);
  EXPECT_EQ(get(), first) << "a process with room serves the next request";
  busy(first);
  vorna_fcgi_process* second = get();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // Since an application holds a single process, a second process also means a second application
  // with a socket path of its own.
  EXPECT_NE(second->application, first->application) << "an application holds one process";
  EXPECT_NE(second->application->socket_path, first->application->socket_path);
  busy(second);
  EXPECT_EQ(get(), nullptr) << "maxprocesses reached";
  EXPECT_EQ(get(true), nullptr) << "also on a later attempt";
  EXPECT_EQ(params().process_count, 2u);
  second->in_flight = 0;
  // The first process is still full and the count is still at its limit of 2, so only the room
  // just made in the second can serve this request.
  EXPECT_EQ(get(), second);
}

// php-cgi ends by itself after its quota: at maxprocesses the next request
// once waited for the reaper's next pass (and longer at each try) before
// the ended process left the count.
TEST_F(fcgi_pool_test, a_process_that_ended_by_itself_makes_room_at_once) {
  params().maxprocesses = 1;
  vorna_fcgi_process* ended = get();
  ASSERT_NE(ended, nullptr);
  // Copied before the next get(), which may drop the ended process from the pool; ended must not
  // be used after that call.
  pid_t pid = ended->child->pid;
  kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only asks whether the process id exists. A child that has ended
  // but was not yet collected still exists in this sense, so the loop polls for the exit as well.
  // It gives up after 200 rounds of 10 ms.
  for (int i = 0; i < 200 && kill(pid, 0) == 0 && !vorna_process_poll_exit(ended->child); ++i)
    vorna_thread_sleep_ms(10);
  vorna_fcgi_process* next = get();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->child->pid, pid);
  // Still 1: the ended process left the count and the new one took its place.
  EXPECT_EQ(params().process_count, 1u);
}

std::vector<std::string> words_of(vorna_array* arguments) {
  std::vector<std::string> words;
  for (uint32_t i = 0; i < vorna_array_count(arguments); ++i)
    words.emplace_back(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(arguments, i))));
  return words;
}

// The front door keeps the argument vectors it made; each program and
// template must still start with its own, also when one comes back after
// others were made on the same thread.
TEST_F(fcgi_pool_test, each_program_and_template_starts_its_own_command_line) {
  struct command_case {
    const char* file;
    const char* arguments;
    std::vector<std::string> started;
  };
  // The last row repeats the first after three other command lines were used, so an argument
  // vector kept from an earlier row and picked by mistake would show. In the fourth row the quotes
  // hold "6 2" together as one argument. The program need not accept it, as only the stored
  // command line is compared.
  const command_case cases[] = {
      {"/bin/sleep", "60", {"/bin/sleep", "60"}},
      {"/bin/sleep", "61", {"/bin/sleep", "61"}},
      {"/usr/bin/sleep", "60", {"/usr/bin/sleep", "60"}},
      {"/bin/sleep", "\"6 2\"", {"/bin/sleep", "6 2"}},
      {"/bin/sleep", "60", {"/bin/sleep", "60"}},
  };
  // A pre-start makes a process only while fewer than minprocesses run. With 10 allowed, all five
  // rows can start theirs.
  params().minprocesses = 10;
  for (const command_case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.arguments);
    settings_.file = c.file;
    settings_.arguments = c.arguments;
    uint32_t started = 0;
    // Passing the host without a transaction is the pre-start, which launches a process without
    // serving a request.
    ASSERT_EQ(vorna_fcgi_run(nullptr, host_.get(), pool_.get(), params_.get(), &settings_, &started), 1);
    EXPECT_EQ(started, 1u);
    // New applications are added at the end of the list, so the last one belongs to the row just
    // started.
    EXPECT_EQ(words_of(pool_->applications->back()->arguments), c.started);
  }
}

TEST_F(fcgi_pool_test, under_pressure_the_conservative_threshold_holds_back_only_first_attempts) {
  params().conservativethreshold = 1;
  params().pressure = 10;
  // This one process already meets the threshold of 1. No other limit is in play, as maxprocesses
  // stays 0 in this test and 0 sets no upper bound.
  busy(get());
  EXPECT_EQ(get(), nullptr) << "the threshold is reached on a first attempt";
  vorna_fcgi_process* later = get(true);
  ASSERT_NE(later, nullptr) << "a later attempt is not held back";
  // Two processes now run, more than the threshold, and both are busy. The step from 10 to 9 in
  // the pressure is therefore all that lets a first attempt start a third.
  params().pressure = 9;
  busy(later);
  EXPECT_NE(get(), nullptr) << "below ten deaths there is no threshold";
}

TEST_F(fcgi_pool_test, the_prestart_makes_new_processes_until_minprocesses_run) {
  EXPECT_EQ(get(false, true), nullptr) << "minprocesses 0";
  params().minprocesses = 2;
  vorna_fcgi_process* one = get(false, true);
  vorna_fcgi_process* two = get(false, true);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->application, two->application) << "a pre-start always makes an application";
  EXPECT_EQ(get(false, true), nullptr);
  EXPECT_EQ(params().process_count, 2u);
  EXPECT_EQ(application_count(), 2u);
  // A process that never served a client request is not idle.
  one->idle_limit = 0;
  // last_use was never set on this process, unlike in the idle case of the next test, so even an
  // idle limit of 0 does not stop it.
  vorna_fcgi_pool_reap(pool_.get(), 0, 0);
  EXPECT_FALSE(one->stop_requested);
}

TEST_F(fcgi_pool_test, the_reaper_stops_what_is_idle_old_used_up_expired_or_changed) {
  // The file must exist before the last case puts it on watch, so that the reaper has an identity
  // to compare with the remembered one.
  put("watched", "1");
  struct reap_case {
    const char* what;
    // Brings a fresh process into the state under test. now is read just before the pass, in
    // seconds since start-up.
    std::function<void(vorna_fcgi_process*, uint32_t now)> make;
    bool stopped;
  };
  // The limits are set to the very value already reached: last used now with an idle limit of 0, a
  // maximum age of 0, or an expiry equal to now. Reaching a limit is thus enough, it need not be
  // exceeded. A request in flight protects against the idle and the expiry stop, but not against a
  // changed file.
  const reap_case cases[] = {
      {"fresh", [](vorna_fcgi_process*, uint32_t) {}, false},
      {"idle", [](vorna_fcgi_process* p, uint32_t now) { p->last_use = now, p->idle_limit = 0; }, true},
      {"idle with a request in flight",
       [](vorna_fcgi_process* p, uint32_t now) { p->last_use = now, p->idle_limit = 0, p->in_flight = 1; }, false},
      {"used within its idle limit", [](vorna_fcgi_process* p, uint32_t now) { p->last_use = now; }, false},
      {"too old", [](vorna_fcgi_process* p, uint32_t) { p->maximum_age = 0; }, true},
      {"used up", [](vorna_fcgi_process* p, uint32_t) { p->remaining = 0; }, true},
      {"its application expired", [](vorna_fcgi_process* p, uint32_t now) { p->application->expiry = now; }, true},
      {"expired with a request in flight",
       [](vorna_fcgi_process* p, uint32_t now) { p->application->expiry = now, p->in_flight = 1; }, false},
      {"its monitored file changed, even with a request in flight",
       [this](vorna_fcgi_process* p, uint32_t) {
         // The remembered identity is replaced by one that does not fit the file, so the next pass
         // sees a change without the file being written again.
         p->application->monitored_path = path("watched");
         p->seen_identity = 0xdead;
         p->in_flight = 1;
       },
       true},
  };
  for (const reap_case& c : cases) {
    SCOPED_TRACE(c.what);
    vorna_fcgi_process* process = get(true);
    ASSERT_NE(process, nullptr);
    c.make(process, vorna_time_elapsed_s());
    vorna_fcgi_pool_reap(pool_.get(), 0, 0);
    // stop_requested is a number, so it is turned into a truth value before the comparison.
    EXPECT_EQ(process->stop_requested != 0, c.stopped);
    if (c.stopped) {
      EXPECT_TRUE(process->child->exited) << "a grace below a second kills at once";
    }
    // The next case gets a process of its own.
    busy(process)->application->expiry = 0;
    // Puts the limits back, so that a later pass does not stop this process for the reason of an
    // earlier case and use up the one stop a pass may make. It was made busy above, so get() must
    // find or start another for the next case.
    process->maximum_age = VORNA_FCGI_UNLIMITED;
    process->remaining = process->stop_requested ? 0 : 1;
  }
}

TEST_F(fcgi_pool_test, one_unforced_stop_per_pass) {
  // Made busy only so that the following get() starts a second process and does not return this
  // one.
  vorna_fcgi_process* one = busy(get());
  vorna_fcgi_process* two = get();
  ASSERT_TRUE(one && two && one->application != two->application);
  // Both processes become idle in the same moment with a limit of 0. Either could be stopped, and
  // only the rule of one stop per pass leaves the other running.
  for (vorna_fcgi_process* p : {one, two}) p->in_flight = 0, p->last_use = vorna_time_elapsed_s(), p->idle_limit = 0;
  vorna_fcgi_pool_reap(pool_.get(), 5000, 0);
  EXPECT_EQ(one->stop_requested + two->stop_requested, 1u);
  EXPECT_TRUE(two->stop_requested) << "applications are looked at from the last";
  EXPECT_TRUE(vorna_process_is_terminating(two->child)) << "SIGTERM first, SIGKILL after the grace";
  // While it is still ending, it is the one stop of every pass.
  for (int i = 0; i < 200 && !vorna_process_poll_exit(two->child); ++i) vorna_thread_sleep_ms(10);
  // The process stopped first has ended by now and no longer takes up the pass, so the other gets
  // its turn. This pass may remove the ended one, so two is not read afterwards.
  vorna_fcgi_pool_reap(pool_.get(), 5000, 0);
  EXPECT_TRUE(one->stop_requested);
}

TEST_F(fcgi_pool_test, ended_processes_are_removed_and_a_death_raises_the_pressure) {
  vorna_fcgi_process* died = busy(get());
  vorna_fcgi_process* stopped = get();
  ASSERT_TRUE(died && stopped);
  died->in_flight = 0;
  // Killed from outside, so the pool did not ask for this end. The other process is stopped
  // through the pool below, and the test compares how the reaper treats the two.
  kill(died->child->pid, SIGKILL);
  for (int i = 0; i < 200 && !vorna_process_poll_exit(died->child); ++i) vorna_thread_sleep_ms(10);
  // The shutdown is called directly here, so the test takes the pool's lock itself, as get() does
  // around its call.
  vorna_fcgi_pool_lock(pool_.get());
  vorna_fcgi_process_shutdown(stopped, 0);
  vorna_fcgi_pool_unlock(pool_.get());
  // Neither the death nor the shutdown lowers the count by itself; the records are still there
  // until the reaper's pass removes them.
  EXPECT_EQ(params().process_count, 2u);
  vorna_fcgi_pool_reap(pool_.get(), 5000, 0);
  EXPECT_EQ(params().process_count, 0u);
  EXPECT_EQ(params().pressure, 1u) << "only the death that nobody asked for";
  EXPECT_EQ(application_count(), 0u) << "an application without processes goes";
  std::string log = content("fastcgi.log");
  EXPECT_EQ(std::regex_search(log, std::regex("\tPUID: [0-9]+\tFound dead\n")), true) << log;
  // The first and the last occurrence are the same, so the phrase stands in the log exactly once:
  // the process that was asked to stop is not reported as dead.
  EXPECT_EQ(log.find("Found dead"), log.rfind("Found dead")) << log;
  EXPECT_NE(log.find("process_shutdown_now()"), std::string::npos) << log;
  // The pressure decays by one each pass.
  vorna_fcgi_pool_reap(pool_.get(), 5000, 0);
  EXPECT_EQ(params().pressure, 1u) << "without applications nothing counts it down";
}

TEST_F(fcgi_pool_test, a_host_that_closes_lets_its_applications_expire) {
  vorna_fcgi_process* process = get();
  ASSERT_NE(process, nullptr);
  vorna_fcgi_application* application = process->application;
  EXPECT_EQ(application->idle_limit, 120u);
  // Taken before the close, while the upper bound below reads the clock again after it. The expiry
  // must lie between the two, even if a second passes in the meantime.
  uint32_t now = vorna_time_elapsed_s();
  vorna_fcgi_pool_close_host(pool_.get(), host_.get());
  EXPECT_GE(application->expiry, now + 30);
  // The application's idle limit is 120 seconds, but after its last host has closed it is kept for
  // 30 at the most.
  EXPECT_LE(application->expiry, vorna_time_elapsed_s() + 30) << "at most 30 s";
  EXPECT_TRUE(application->users.empty());
  EXPECT_EQ(get(), process) << "a new request makes it a user again";
  // An expiry of 0 means that none is set, so the close no longer counts against the application.
  EXPECT_EQ(application->expiry, 0u);
}

TEST_F(fcgi_pool_test, remote_slots_are_made_per_request_and_dropped_once_done) {
  // With no program named, the settings describe a remote application: there is a socket to
  // connect to and no child to start.
  settings_.file = "";
  settings_.socket_path = "/nowhere/app.sock";
  auto slot = [this] { return remote_slot(); };
  vorna_fcgi_process* first = slot();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->child, nullptr);
  EXPECT_TRUE(first->values_known) << "a remote application is not asked for its limits";
  EXPECT_EQ(first->remaining, VORNA_FCGI_UNLIMITED);
  EXPECT_EQ(slot(), first);
  busy(first);
  vorna_fcgi_process* second = slot();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->application, first->application);
  first->in_flight = 0;
  settings_.socket_path = "/NOWHERE/APP.SOCK";
  // Both slots have room again and the older one is returned. If the changed case made a
  // difference, the pool would have made a third slot.
  EXPECT_EQ(slot(), first) << "a socket path is compared without regard to case";
  for (vorna_fcgi_application* application : *pool_->applications)
    for (vorna_fcgi_process* p : application->processes) p->in_flight = 0;
  // A slot has no child that could be alive, so once nothing is in flight the reaper drops it in
  // the same way as a dead process, and the trace gets the same line.
  vorna_fcgi_pool_reap(pool_.get(), 5000, 0);
  EXPECT_EQ(application_count(), 0u);
  EXPECT_NE(content("fastcgi.log").find("Found dead"), std::string::npos);
}

TEST_F(fcgi_pool_test, socket_paths_lie_in_the_private_folder) {
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, nullptr));
  ASSERT_TRUE(vorna_fcgi_socket_path(text.get(), 5));
  std::string made(vorna_string_view(text.get()));
  // The 5 appears as eight digits with leading zeros. The folder and the socket name each end in
  // sixteen hexadecimal digits of their own, and the match has to cover the whole path.
  EXPECT_TRUE(std::regex_match(made, std::regex(".*/vnws-fcgi-[0-9a-f]{16}/vnws-fcgi-00000005-[0-9a-f]{16}"))) << made;
}

struct values_case {
  const char* what;
  std::string answer;
  // The expected values stand with requests before connections, the reverse of the order in the
  // answers: 8, 4, 1 means 8 requests, 4 connections and multiplexing on.
  uint16_t max_requests, max_connections;
  uint32_t multiplexing;
};

TEST_F(fcgi_pool_test, the_management_exchange_teaches_a_process_its_limits) {
  std::string socket_path = path("values.sock");
  values_application application(socket_path);
  ASSERT_TRUE(application.bound());
  settings_.file = "";
  settings_.socket_path = socket_path.c_str();
  // All cases use this one process, so every exchange must also clear what the one before has set.
  // After the case that leaves 2 and 2, an answer with only a 0 has to bring both limits back to
  // 1.
  vorna_fcgi_process* process = remote_slot();
  ASSERT_NE(process, nullptr);
  // In the second case the application offers 8 requests over 2 connections without multiplexing.
  // A connection then carries one request at a time, so the request limit drops from 8 to 2.
  const values_case cases[] = {
      {"multiplexing", record(VORNA_FCGI_GET_VALUES_RESULT, {{"FCGI_MAX_CONNS", "4"}, {"FCGI_MAX_REQS", "8"},
                                                             {"FCGI_MPXS_CONNS", "1"}}),
       8, 4, 1},
      {"without multiplexing requests are held to connections",
       record(VORNA_FCGI_GET_VALUES_RESULT, {{"FCGI_MAX_CONNS", "2"}, {"FCGI_MAX_REQS", "8"}, {"FCGI_MPXS_CONNS", "0"}}),
       2, 2, 0},
      {"0 and missing values count as 1", record(VORNA_FCGI_GET_VALUES_RESULT, {{"FCGI_MAX_REQS", "0"}}), 1, 1, 0},
      {"a foreign record", record(VORNA_FCGI_PARAMS, {{"FCGI_MAX_REQS", "5"}}), 1, 1, 0},
      {"no answer", "", 1, 1, 0},
  };
  size_t exchanges = 0;
  for (const values_case& c : cases) {
    SCOPED_TRACE(c.what);
    application.answer(c.answer);
    // The result tells only that the table was sent. A foreign record or no answer at all still
    // gives 1, and the limits fall back to 1.
    EXPECT_EQ(vorna_fcgi_get_values(process, pool_.get()), 1) << "the table went out";
    EXPECT_EQ(process->max_requests, c.max_requests);
    EXPECT_EQ(process->max_connections, c.max_connections);
    EXPECT_EQ(process->multiplexing, c.multiplexing);
    EXPECT_EQ(process->remaining, VORNA_FCGI_UNLIMITED);
    // Counted up with every case, as the application counts all its connections. The call also
    // waits until this exchange's connection has ended.
    EXPECT_EQ(application.asked(++exchanges), (std::vector<std::string>{"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"}));
  }
  std::string log = content("fastcgi.log");
  // Comes from the case with the foreign record, PARAMS being type 4. The RUID is 0 and the URI
  // empty because no client request stands behind a management exchange.
  EXPECT_NE(log.find("\tRUID: 0\tURI: \tBad header type (4)\n"), std::string::npos) << log;

  // An application that cannot be reached takes no more requests.
  process->application->socket_path = path("gone.sock");
  EXPECT_EQ(vorna_fcgi_get_values(process, pool_.get()), 0);
  // The same value as in a process that has used up its requests, so the failed exchange takes it
  // out of service.
  EXPECT_EQ(process->remaining, 0u);
}

TEST_F(fcgi_pool_test, an_alias_application_names_its_alias_and_gets_the_alias_table) {
  std::string socket_path = path("alias.sock");
  values_application application(socket_path);
  ASSERT_TRUE(application.bound());
  application.answer(record(VORNA_FCGI_GET_VALUES_RESULT, {{"X_VORNA_ALIAS_V", "/app///"}, {"X_VORNA_ALIAS_R", "/srv/app"}}));
  settings_.file = "";
  settings_.socket_path = socket_path.c_str();
  // This type makes the exchange longer: the application is also asked for its alias, and the
  // table of aliases is sent after its answer.
  settings_.type = VORNA_FCGI_TYPE_ALIASES;
  vorna_fcgi_process* process = remote_slot();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(vorna_fcgi_get_values(process, pool_.get()), 1);
  // The slashes at the end of the answered "/app///" are cut off, while the real path is taken as
  // it came.
  EXPECT_EQ(process->alias_path, "/app");
  EXPECT_EQ(process->real_path, "/srv/app");
  // The three limits asked of every application, and two more names for this type.
  EXPECT_EQ(application.asked(1).size(), 5u);
  // The alias table follows on the connection that carried the answer, and serve() keeps the types
  // of such later records, so a single entry means a single record.
  EXPECT_EQ(application.after(1), std::vector<int>{VORNA_FCGI_ALIASES}) << "no host beyond the first: the empty record";
}

}  // namespace
