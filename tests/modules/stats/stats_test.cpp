/*
 * Loads saved counters into a host's record and checks what comes out through the record itself,
 * through a twin host that shares it, and through the variables a script would get. load_saved
 * takes the path of a real restart, from an XML file through a configuration cursor into the
 * persist routine, while variables makes a request and filters its environment. The server keeps
 * counters apart from those of its hosts.
 */
#include "modules/stats/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "control/conf_cursor.h"
#include "http/cgienv.h"
#include "http/list_util.h"
#include "modules/module_site.h"
#include "runtime/nvlist.h"

namespace {

class statistics : public vorna_test::module_site {
 protected:
  // The slots are installed by build before anything is initialised, and the second host is added
  // before the init calls so that it gets its own.
  void SetUp() override {
    build([](vorna_slot_registry* const* schemas) {
      return vorna_stats_install(schemas) && vorna_stats_server_install(schemas) ? 1 : 0;
    });
    twin_ = add_host();
    ASSERT_EQ(vorna_stats_server_init(server_), 1);
    ASSERT_EQ(vorna_stats_init(host_), 1);
    ASSERT_EQ(vorna_stats_init(twin_), 1);
  }

  // Reads saved counters into the host through its persist routine.
  void load_saved(vorna_vhost* host, const std::string& inside_stats) {
    // mkstemp creates the file under a unique name; the descriptor is closed at once because the
    // text is written by name.
    char name[] = "/tmp/vorna-stats-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(name) << "<?xml version=\"1.0\"?>\n<root><stats>" << inside_stats << "</stats></root>\n";
    vorna_conf_cursor cursor{};
    ASSERT_EQ(vorna_conf_open(&cursor, nullptr), 1);
    ASSERT_EQ(vorna_conf_set_file(&cursor, name, 0), 1);
    ASSERT_EQ(vorna_conf_load_file(&cursor), 1);
    // The persist routine reads relative to the cursor, which must therefore stand on the stats
    // element.
    vorna_conf_enter_path(&cursor, "root/stats", 0);
    EXPECT_EQ(vorna_stats_persist(host, &cursor), 1);
    vorna_conf_close(&cursor);
    std::remove(name);
  }

  vorna_test::pairs variables(vorna_vhost* host) {
    auto trans = request(host);
    vorna_test::pairs out;
    for (const auto& entry : vorna_test::entries(vorna_cgienv_get(trans.get())))
      if (entry.first.rfind("X_VORNA_STATS_", 0) == 0) out.push_back(entry);
    return out;
  }

  vorna_vhost* twin_ = nullptr;
};

// The TLS twin takes the plain host's record: what one shows, the other
// does; a reset of one is a reset of both.
TEST_F(statistics, a_twin_shares_the_record_of_its_plain_host) {
  // Shared before loading: the counters go in through the plain host and are read through the
  // twin.
  ASSERT_EQ(vorna_stats_share(twin_, host_), 1);
  load_saved(host_, "<total>5</total><error>1</error><html>2</html><image>1</image><notmodified>1</notmodified>"
                    "<bytes>1234</bytes><uptime>100</uptime><since>Tue, 15 Dec 2026 10:00:00 GMT</since>");
  vorna_stats seen{};
  ASSERT_EQ(vorna_stats_get_host(twin_, &seen), 1);
  EXPECT_EQ(seen.total, 5u);
  EXPECT_EQ(seen.bytes, 1234u);
  // Time since the start may be added to the saved 100 seconds, so the value is a lower bound.
  EXPECT_GE(seen.uptime, 100u);
  vorna_stats_reset_host(twin_);
  ASSERT_EQ(vorna_stats_get_host(host_, &seen), 1);
  EXPECT_EQ(seen.total, 0u);
  EXPECT_EQ(seen.uptime, 0u);
}

// Scripts see the server's variables, then the host's, in a fixed order.
TEST_F(statistics, scripts_see_the_counters_as_variables) {
  load_saved(host_, "<total>7</total><error>2</error><html>3</html><image>1</image><notmodified>0</notmodified>"
                    "<bytes>99</bytes><uptime>0</uptime>");
  vorna_test::pairs seen = variables(host_);
  // Eight for the server and eight for the host; the size has to hold before the indexes below are
  // used.
  ASSERT_EQ(seen.size(), 16u);
  const char* names[] = {"TOTAL", "ERROR", "HTML", "IMAGE", "NOTMODIFIED", "OUTPUT", "UPTIME", "CURRENT_UPTIME"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i].first, std::string("X_VORNA_STATS_SERVER_") + names[i]);
    EXPECT_EQ(seen[8 + i].first, std::string("X_VORNA_STATS_HOST_") + names[i]);
  }
  const char* host_values[] = {"7", "2", "3", "1", "0", "99"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[8 + i].second, host_values[i]) << names[i];
  // Counters loaded into a host are not added to the server's.
  EXPECT_EQ(seen[0].second, "0");
  vorna_stats_reset_all(server_);
  // Index 8 is the host's TOTAL: resetting the server clears its hosts too.
  EXPECT_EQ(variables(host_)[8].second, "0");
}

}  // namespace
