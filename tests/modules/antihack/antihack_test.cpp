/*
 * Tests the module that bans clients whose error answers pile up. The fixture configures a server
 * from a piece of XML, banning_answer feeds it statuses for one client, and banned asks whether
 * that client is now shut out. Counts and bans live in the server's blacklist, which the tests
 * also read and adjust directly to reach limits quickly. Because the counts build up across calls
 * on one server, the order of calls within a test matters, and a new server starts from nothing.
 */
#include "modules/antihack/antihack.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "http/hook.h"
#include "http/server.h"
#include "modules/module_test.h"
#include "runtime/datetime.h"

namespace {

class antihack : public vorna_test::module_test {
 protected:
  // No host is made here, because the module is configured on a server; the test that needs a host
  // makes one itself.
  void SetUp() override {
    module_test::SetUp();
    install({&vorna_antihack_module});
  }

  // A server with the module configured from the text inside "antihack".
  vorna_server* server_with(const std::string& settings) {
    // The outcome goes into configured_ instead of being checked here, so that settings meant to
    // fail can be tested as well. Each call overwrites it.
    return configured_server("<antihack>" + settings + "</antihack>", &configured_);
  }

  static vorna_ipaddr_value address(const char* text) {
    vorna_ipaddr_value value{};
    // A bad address is reported as a failure, but the function still returns a value and the test
    // goes on.
    EXPECT_TRUE(vorna_ipaddr_value_parse(&value, text)) << text;
    return value;
  }

  // Answers with the statuses for the client, all received now; the
  // 1-based number of the answer that banned it, 0 when none did.
  static size_t banning_answer(vorna_server* server, const char* client, const std::vector<uint32_t>& statuses,
                               int64_t received = int64_t(std::time(nullptr))) {
    vorna_ipaddr_value value = address(client);
    // Feeding stops at the first ban, so later statuses are not recorded. The number returned
    // counts within this call and not over the client's whole past, which matters where a test
    // feeds one client several times.
    for (size_t i = 0; i < statuses.size(); ++i)
      if (vorna_antihack_record_answer(server, &value, statuses[i], received)) return i + 1;
    return 0;
  }

  static bool banned(vorna_server* server, const char* client) {
    vorna_ipaddr_value value = address(client);
    return vorna_antihack_banned(server, &value) == 1;
  }

  int configured_ = 0;
};

std::vector<uint32_t> answers(size_t count, uint32_t status) { return std::vector<uint32_t>(count, status); }

// Appends in order, so a row reads as the sequence of answers the client receives.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(antihack, weighted_answers_ban_past_twice_the_threshold) {
  // The default threshold is 15, so the ban falls once the sum passes 30. A 404 weighs 1 and needs
  // 31 answers; a 401 weighs 2 and needs 16, as 15 give exactly 30. In the mixed row 14 x 2 + 2 x
  // 1 is 30, and the 404 after it makes 31 at answer 17. The statuses 402, 409, 500 and 302 weigh
  // nothing.
  struct row {
    std::vector<uint32_t> statuses;
    size_t banned_at;
  } rows[] = {
      {answers(31, 404), 31},
      {answers(16, 401), 16},
      {answers(15, 400) + answers(1, 403), 16},
      {answers(30, 405) + answers(100, 402) + answers(100, 409), 0},
      {answers(14, 401) + answers(2, 408) + answers(1, 404), 17},
      {answers(200, 500) + answers(200, 302), 0},
  };
  int client = 1;
  for (const row& r : rows) {
    // Each row gets a server of its own, so no count carries over from the row before.
    vorna_server* server = server_with("<enabled>yes</enabled>");
    ASSERT_EQ(configured_, 1);
    std::string name = "10.0.0." + std::to_string(client++);
    EXPECT_EQ(banning_answer(server, name.c_str(), r.statuses), r.banned_at) << name;
    EXPECT_EQ(banned(server, name.c_str()), r.banned_at != 0) << name;
  }
}

TEST_F(antihack, loopback_and_listed_ranges_are_never_counted) {
  // With the threshold at 1 a third 404 would ban, so fifty of them leave no doubt. An address
  // inside a denied range is exempt from counting here, just as the two loopback addresses are.
  vorna_server* server =
      server_with("<enabled>yes</enabled><threshold>1</threshold><denied><ip>192.168.0.0/16</ip></denied>");
  ASSERT_EQ(configured_, 1);
  for (const char* client : {"127.0.0.1", "::1", "192.168.7.7"}) {
    EXPECT_EQ(banning_answer(server, client, answers(50, 404)), 0u) << client;
    EXPECT_FALSE(banned(server, client)) << client;
  }
  // The weights add up to 3 with the third answer, the first sum above twice the threshold of 1.
  EXPECT_EQ(banning_answer(server, "127.0.0.2", answers(50, 404)), 3u) << "only 127.0.0.1 of 127/8 is exempt";
}

TEST_F(antihack, answers_expire_with_the_monitor_period) {
  vorna_server* server = server_with("<enabled>yes</enabled><monitorperiod>60</monitorperiod>");
  int64_t now = int64_t(std::time(nullptr));
  // Thirty answers of weight 1 make exactly twice the default threshold, which is not yet past it.
  EXPECT_EQ(banning_answer(server, "10.0.0.1", answers(30, 404), now), 0u);
  // Received after the window of the first thirty: they no longer count,
  // and thirty more are needed besides this one.
  EXPECT_EQ(banning_answer(server, "10.0.0.1", answers(1, 404), now + 120), 0u);
  // Going back to the earlier time does not reset the count. The single late answer still stands,
  // and 1 + 30 = 31 bans at the thirtieth.
  EXPECT_EQ(banning_answer(server, "10.0.0.1", answers(30, 404), now), 30u);
}

TEST_F(antihack, settings_and_their_faults) {
  // While the module is off its other settings are not taken over, so the threshold stays 15
  // instead of 1. A number that cannot be read leaves the default and is no error, but an unclear
  // enabled value or a prefix length of 33 fails the configuration. In that last case enabled is
  // already 1, yet no connection filter is added.
  struct row {
    const char* settings;
    int configured;
    uint32_t enabled, ban_period, threshold, monitor_period;
    uint32_t filters;
  } rows[] = {
      {"<enabled>no</enabled><threshold>1</threshold>", 1, 0, 300, 15, 120, 0},
      {"", 1, 0, 300, 15, 120, 0},
      {"<enabled>yes</enabled>", 1, 1, 300, 15, 15, 1},
      {"<enabled>yes</enabled><banperiod>60</banperiod><threshold>20</threshold><monitorperiod>20</monitorperiod>", 1,
       1, 60, 20, 20, 1},
      {"<enabled>yes</enabled><threshold>many</threshold><monitorperiod>x</monitorperiod>", 1, 1, 300, 15, 120, 1},
      {"<enabled>perhaps</enabled>", 0, 0, 300, 15, 120, 0},
      {"<enabled>yes</enabled><denied><ip>10.0.0.0/33</ip></denied>", 0, 1, 300, 15, 15, 0},
  };
  for (const row& r : rows) {
    vorna_server* server = server_with(r.settings);
    EXPECT_EQ(configured_, r.configured) << r.settings;
    vorna_antihack_blacklist* list = vorna_antihack_list(server);
    // The list exists even after a failed or disabled configuration, and the lines below read
    // through it.
    ASSERT_TRUE(list);
    EXPECT_EQ(list->enabled, r.enabled) << r.settings;
    EXPECT_EQ(list->ban_period, r.ban_period) << r.settings;
    EXPECT_EQ(list->threshold, r.threshold) << r.settings;
    EXPECT_EQ(list->monitor_period, r.monitor_period) << r.settings;
    EXPECT_EQ(vorna_hook_list_count(vorna_server_hook_list(server, VORNA_SERVER_HOOK_CONNECTION)), r.filters)
        << r.settings;
    vorna_vhost* host = lone_host();
    EXPECT_EQ(vorna_antihack_attach(server, host), 1);
    // Attaching succeeds in both cases, but the log hook is added just when the module is enabled,
    // since it is what would feed the counts.
    EXPECT_EQ(vorna_hook_list_count(host->hooks[VORNA_HOST_HOOK_LOG]), r.enabled) << r.settings;
  }
}

TEST_F(antihack, the_longer_of_two_bans_stays_and_ended_bans_go) {
  vorna_server* server = server_with("<enabled>yes</enabled>");
  vorna_ipaddr_value client = address("10.0.0.9");
  // One date object serves the three bans. The stored end still equals the first time after the
  // object has been changed, so the ban keeps a value of its own.
  auto until = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  time_t later = std::time(nullptr) + 1000, sooner = std::time(nullptr) + 100, past = std::time(nullptr) - 10;
  vorna_datetime_set_time(until.get(), &later);
  vorna_antihack_ban(server, &client, until.get());
  vorna_datetime_set_time(until.get(), &sooner);
  vorna_antihack_ban(server, &client, until.get());
  vorna_antihack_blacklist* list = vorna_antihack_list(server);
  ASSERT_EQ(list->bans.size(), 1u);
  // The second ban ends 900 seconds earlier and must neither shorten the first nor add a second
  // entry for the same client.
  EXPECT_EQ(list->bans[0].until, int64_t(later));
  vorna_ipaddr_value other = address("10.0.0.10");
  vorna_datetime_set_time(until.get(), &past);
  vorna_antihack_ban(server, &other, until.get());
  EXPECT_FALSE(banned(server, "10.0.0.10"));
  EXPECT_TRUE(banned(server, "10.0.0.9"));
  // Just the running ban is left; the one that had ended ten seconds ago no longer takes up a
  // place.
  EXPECT_EQ(list->bans.size(), 1u);
}

TEST_F(antihack, bans_are_written_and_read_back) {
  vorna_server* server = server_with("<enabled>yes</enabled>");
  // Two bans, one IPv6 and one IPv4, reached with weights 1 and 2, so that both families pass
  // through the saved text.
  ASSERT_EQ(banning_answer(server, "2001:db8::5", answers(31, 404)), 31u);
  ASSERT_EQ(banning_answer(server, "10.1.1.1", answers(16, 400)), 16u);
  // The same persist call writes or reads depending on the cursor's mode, so the mode is set first
  // and the cursor then moved to the module's element.
  vorna_conf_set_writing(&cursor, VORNA_CONF_WRITE);
  vorna_conf_enter_path(&cursor, "root/server/antihack", 0);
  EXPECT_EQ(vorna_antihack_persist(server, &cursor), 1);
  std::string written = saved();
  vorna_conf_set_writing(&cursor, VORNA_CONF_READ);
  EXPECT_NE(written.find("2001:db8::5"), std::string::npos) << written;
  EXPECT_NE(written.find("10.1.1.1"), std::string::npos) << written;

  // This server has an empty list of its own, so a ban found on it later can come only from the
  // text read back.
  vorna_server* restarted = server_with("<enabled>yes</enabled>");
  load(written);
  vorna_conf_enter_path(&cursor, "root/server/antihack", 0);
  EXPECT_EQ(vorna_antihack_persist(restarted, &cursor), 1);
  EXPECT_TRUE(banned(restarted, "2001:db8::5"));
  EXPECT_TRUE(banned(restarted, "10.1.1.1"));
  // A neighbouring address stays free, which shows that reading back restores single addresses and
  // not a whole range.
  EXPECT_FALSE(banned(restarted, "10.1.1.2"));
}

// An attacker who rotates addresses cannot grow the tables without end,
// nor stop new addresses from being watched: the entry closest to its
// expiry makes room, the others keep their counts.
TEST_F(antihack, full_tables_make_room_for_new_addresses) {
  vorna_server* server = server_with("<enabled>yes</enabled><threshold>1</threshold>");
  vorna_antihack_blacklist* list = vorna_antihack_list(server);
  // The limits are lowered on the list itself, so a handful of addresses is enough to fill both
  // tables.
  list->max_watched = 4;
  list->max_bans = 2;
  // Two answers bring this client to the limit of 2 without passing it; one more will ban it,
  // provided its count survives what follows.
  EXPECT_EQ(banning_answer(server, "10.0.0.100", answers(2, 404)), 0u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(banning_answer(server, ("10.0.1." + std::to_string(i)).c_str(), {404}), 0u);
  ASSERT_EQ(list->watch.size(), 4u);
  for (size_t i = 0; i < list->watch.size(); ++i) list->watch[i].last_expiry += i == 2 ? 10 : 20;  // 10.0.1.2 first
  EXPECT_EQ(banning_answer(server, "10.0.9.9", answers(2, 404)), 0u);
  EXPECT_EQ(list->watch.size(), 4u);
  EXPECT_EQ(banning_answer(server, "10.0.9.9", {404}), 1u) << "a new address is watched in a full table";
  // This client had one answer before. Had its entry been kept, two more would make 3 and ban it,
  // so the 0 shows a fresh count.
  EXPECT_EQ(banning_answer(server, "10.0.1.2", answers(2, 404)), 0u) << "the entry closest to expiry went";
  EXPECT_EQ(banning_answer(server, "10.0.0.100", {404}), 1u) << "a watched address keeps its count";

  vorna_ipaddr_value a = address("10.0.2.1"), b = address("10.0.2.2");
  auto until = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  // Far beyond the default ban period of 300 seconds, so the two bans already in the table end
  // first and are the ones to give way.
  time_t far = std::time(nullptr) + 100000;
  vorna_datetime_set_time(until.get(), &far);
  vorna_antihack_ban(server, &a, until.get());
  vorna_antihack_ban(server, &b, until.get());
  EXPECT_EQ(list->bans.size(), 2u);
  EXPECT_FALSE(banned(server, "10.0.0.100")) << "the ban that ended first made room";
  EXPECT_TRUE(banned(server, "10.0.2.1"));
  EXPECT_TRUE(banned(server, "10.0.2.2"));
}

}  // namespace
