/*
 * Checks how the console turns live counters into text, shows them on the statistics pages and
 * clears them with Reset. The fixture gives a real server and its hosts the records of the
 * statistics and compression modules. The tests write known numbers into those records, build the
 * pages for a request and read the markup or the records back. The server and a host keep separate
 * counters, and much of the checking is about which of them a page reads or a reset clears.
 */
#include "console/stats.h"

#include <gtest/gtest.h>

#include "console/state_fixture.h"
#include "control/module.h"
#include "http/slot.h"
#include "modules/compress/compress.h"
#include "modules/stats/stats.h"

namespace {

TEST(wstat, counter_texts) {
  vorna_stats stats{};
  stats.total = 5;
  stats.error = 1;
  stats.html = 2;
  stats.image = 3;
  stats.notmodified = 4;
  stats.bytes = 2047;
  // 86400 + 7200 + 180 + 4 seconds are one day, two hours, three minutes and four seconds, shown
  // as 1:02:03:04. The days are written even when they are 0.
  stats.uptime = 86400 + 2 * 3600 + 3 * 60 + 4;
  stats.current_uptime = 59;
  struct row {
    const char* name;
    const char* text;
  } rows[] = {
      {"total", "5"},       {"total-compressed", "7"},     {"error", "1"},
      {"html", "2"},        {"image", "3"},                {"notmodified", "4"},
      {"bytes", "1"},       {"compression-savings", "10"}, {"uptime", "1:02:03:04"},
      {"current-uptime", "0:00:00:59"}, {"Total", ""},     {"", ""},
  };
  // Bytes are shown in whole KB, rounded down: 2047 gives 1. The savings are (13311 - 2048) /
  // 1024, just under 11, and give 10. Names must match exactly, so "Total" gives an empty text
  // like any unknown name.
  for (const row& r : rows) EXPECT_EQ(vorna_wstat_text(r.name, stats, 7, 12288 + 1023, 2048), r.text) << r.name;
  stats.bytes = 1023;
  EXPECT_EQ(vorna_wstat_text("bytes", stats, 0, 0, 0), "0");
  // 60 - 129 is below zero and would wrap to a huge number if subtracted unsigned, so the result
  // has to be held at 0.
  EXPECT_EQ(vorna_wstat_text("compression-savings", stats, 3, 60, 129), "0") << "gzip made tiny bodies larger";
}

// The host id 1 is the one the tests give to counted_host, which links the configured host to the
// running one.
constexpr const char* stats_conf = "<root><server><host><id>1</id><port>80</port></host></server></root>";

// A server and the site's hosts with the statistics and compression
// modules' records, as the server body makes them.
class stats_page_test : public vorna_test::state_page_test {
 protected:
  // The order matters: the registries must exist before the modules install their slots in them,
  // and the server needs its schema before the init calls set up its records.
  void SetUp() override {
    state_page_test::SetUp();
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    for (auto install : {vorna_stats_install, vorna_stats_server_install, vorna_compress_install,
                         vorna_compress_server_install})
      ASSERT_EQ(install(schemas_), 1);
    vorna_object_set_attribute_schema(server(), schemas_[VORNA_MODULE_SCHEMA_SERVER]);
    ASSERT_EQ(vorna_stats_server_init(server()), 1);
    ASSERT_EQ(vorna_compress_server_init(server()), 1);
  }
  // The widgets go first, then the schemas are taken off the hosts and the server while those
  // objects still exist. The base class releases the objects, and the registries follow last, when
  // nothing made here refers to them any more.
  void TearDown() override {
    root_widget_.reset();
    for (vorna_object* object : with_schema_) vorna_object_set_attribute_schema(object, nullptr);
    vorna_object_set_attribute_schema(server(), nullptr);
    state_page_test::TearDown();
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
  }

  // Makes a listening host with a statistics record and, unless compression is false, a
  // compression record. The host is noted in with_schema_ so that TearDown can detach its schema.
  vorna_vhost* counted_host(uint32_t id, bool compression = true) {
    vorna_vhost* host = running_host(id, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
    vorna_object_set_attribute_schema(host, schemas_[VORNA_MODULE_SCHEMA_HOST]);
    with_schema_.push_back(host);
    EXPECT_EQ(vorna_stats_init(host), 1);
    if (compression) {
      EXPECT_EQ(vorna_compress_init(host), 1);
    }
    return host;
  }

  // The attribute is found by slot name and cast unchecked, so the slot must be one that holds a
  // vorna_stats: "stats_server" on the server or "stats" on a host.
  static vorna_stats* stats_of(vorna_object* object, const char* slot) {
    return reinterpret_cast<vorna_stats*>(vorna_object_get_attribute_by_name(object, slot));
  }
  static vorna_compress_counters* server_compression(vorna_server* server) {
    return reinterpret_cast<vorna_compress_counters*>(vorna_object_get_attribute_by_name(server, "compress_server"));
  }
  static vorna_compress_host* host_compression(vorna_vhost* host) {
    return reinterpret_cast<vorna_compress_host*>(vorna_object_get_attribute_by_name(host, "compress"));
  }

  // Host 0 counted: the server 12 responses, 4 compressed; the host 3, 2
  // compressed.
  vorna_vhost* seeded_host() {
    configure(stats_conf);
    vorna_vhost* first = counted_host(1);
    // The four totals all differ, so a page or a reset that takes the wrong record shows up in the
    // numbers.
    stats_of(server(), "stats_server")->total = 12;
    stats_of(first, "stats")->total = 3;
    server_compression(server())->total = 4;
    host_compression(first)->total = 2;
    return first;
  }

  // Indexed by the VORNA_MODULE_SCHEMA_ constants; the install functions take the whole array.
  vorna_slot_registry* schemas_[3] = {};
  std::vector<vorna_object*> with_schema_;
};

// The server's statistics page and the first host's, and the activity page
// without Reset.
constexpr const char* stats_pages =
    "<root><children>"
    "<obj class='wstatsform' name='stats' fname='Statistics' dpath='server'><children>"
    "<obj class='wstat' name='total' fname='Total'/>"
    "<obj class='wstat' name='bytes' fname='Sent' unit='@KB'/></children></obj>"
    "<obj class='wstatsform' name='hoststats' fname='Host statistics' dpath='server/host@0'><children>"
    "<obj class='wstat' name='total' fname='Total'/></children></obj>"
    "<obj class='wstatsform' name='activity' fname='Activity' b_reset='no' reload_every='10'/>"
    "</children></root>";

TEST_F(stats_page_test, counters_of_the_server_and_of_a_host) {
  configure(stats_conf);
  vorna_vhost* first = counted_host(1);
  stats_of(server(), "stats_server")->total = 12;
  stats_of(server(), "stats_server")->bytes = 4096;
  stats_of(first, "stats")->total = 3;
  page_tree(stats_pages, "/stats");
  // The 12 is the server's and the 3 below the host's, as chosen by the dpath of the form. 4096
  // bytes are shown as 4, with a unit span that fields without a unit don't get.
  EXPECT_EQ(rendered(at("/stats/total")), "<SPAN DIR='LTR'><span class=\"wvalue\">12</span></SPAN>");
  EXPECT_EQ(rendered(at("/stats/bytes")),
            "<SPAN DIR='LTR'><span class=\"wvalue\">4</span> <span class=\"wunit\">KB</span></SPAN>");
  EXPECT_EQ(rendered(at("/hoststats/total")), "<SPAN DIR='LTR'><span class=\"wvalue\">3</span></SPAN>");
}

TEST_F(stats_page_test, counters_are_empty_when_compression_gives_none) {
  configure(stats_conf);
  vorna_vhost* first = counted_host(1, false);
  stats_of(first, "stats")->total = 3;
  page_tree(stats_pages, "/hoststats");
  // The host has counted 3 responses, but without a compression record even this plain total stays
  // empty. The span itself is still written.
  EXPECT_EQ(rendered(at("/hoststats/total")), "<SPAN DIR='LTR'><span class=\"wvalue\"></span></SPAN>");
}

TEST_F(stats_page_test, the_activity_page_has_no_reset_button) {
  configure(stats_conf);
  counted_host(1);
  page_tree(stats_pages, "/stats");
  std::string statistics = rendered(at("/stats"));
  EXPECT_NE(statistics.find("NAME=\"/stats/breset\""), std::string::npos);
  EXPECT_NE(statistics.find("NAME=\"/stats/brefresh\""), std::string::npos);
  EXPECT_EQ(statistics.find("NAME=\"/stats/bcancel\""), std::string::npos);
  std::string activity = rendered(at("/activity"));
  EXPECT_EQ(activity.find("breset"), std::string::npos);
  EXPECT_NE(activity.find("NAME=\"/activity/brefresh\""), std::string::npos);
  // The token stands before "bok" in the button's name, so the search uses the end of the name
  // alone.
  EXPECT_NE(activity.find("bok\""), std::string::npos);
  // The 10 seconds come from reload_every. The address is that of the request, /stats, although
  // the form shown is /activity.
  EXPECT_NE(activity.find("<META HTTP-EQUIV=\"Refresh\" CONTENT=\"10; URL=/stats\">"), std::string::npos)
      << "the page reloads itself";
}

TEST_F(stats_page_test, reset_of_the_server_clears_every_host_but_only_the_server_compression) {
  vorna_vhost* first = seeded_host();
  page_tree(stats_pages, "/stats/reset");
  auto* reset = static_cast<vorna_wresetstatsform*>(at("/stats/reset"));
  ASSERT_NE(reset, nullptr);
  EXPECT_NE(rendered(reset).find("<DIV CLASS=\"wquestion\">"), std::string::npos);
  // The button is marked as pressed directly, in place of a posted form. Without that, the page
  // just asks its question, as the rendering above shows.
  reset->ok_button->pressed = true;
  EXPECT_TRUE(reset->serve());
  EXPECT_EQ(stats_of(server(), "stats_server")->total, 0u);
  EXPECT_EQ(stats_of(first, "stats")->total, 0u);
  EXPECT_EQ(server_compression(server())->total, 0u);
  // The host's responses are cleared along with the server's, but its 2 compressed ones stay.
  EXPECT_EQ(host_compression(first)->total, 2u);
}

TEST_F(stats_page_test, reset_of_a_host_clears_its_statistics_and_compression) {
  vorna_vhost* first = seeded_host();
  page_tree(stats_pages, "/hoststats/reset");
  auto* reset = static_cast<vorna_wresetstatsform*>(at("/hoststats/reset"));
  ASSERT_NE(reset, nullptr);
  reset->ok_button->pressed = true;
  EXPECT_TRUE(reset->serve());
  EXPECT_EQ(stats_of(first, "stats")->total, 0u);
  EXPECT_EQ(host_compression(first)->total, 0u);
  // A host's reset doesn't reach upwards: the server keeps its 12 responses and 4 compressed ones,
  // even though the host's own counters are now 0.
  EXPECT_EQ(stats_of(server(), "stats_server")->total, 12u);
  EXPECT_EQ(server_compression(server())->total, 4u);
}

}  // namespace
