/*
 * Checks the console's error dump and live view by comparing the HTML they produce. The error
 * tests load a configuration, add error records and flags of running hosts, and then build the
 * page tree and render the dump from it. One live view test renders an empty frame; the other two
 * start a real site with the monitoring slot attached and read the rows from the server while
 * clients talk to it. Those two share the global dictionary, which monitoring_registry fills and
 * each of them frees at its end.
 */
#include "console/live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console/state_fixture.h"
#include "http/hook.h"
#include "http/response.h"
#include "http/site.h"
#include "http/slot.h"
#include "http/trans.h"
#include "modules/stats/monitoring.h"

namespace {

class live_test : public vorna_test::state_page_test {};

// Error paths count hosts by position, while running_host takes ids: host@0 has id 1, host@1 id 3
// and host@2 id 5. The escaped angle brackets in the second name and the non-numeric maxconn are
// there to turn up again in the rendered entries.
constexpr const char* hosts_conf =
    "<root><server><maxconn>x</maxconn>"
    "<host><id>1</id><port>80</port><names><name>a.example</name></names></host>"
    "<host><id>3</id><port>8080</port><names><name>b&lt;x&gt;.example</name></names></host>"
    "<host><id>5</id><port>80</port><secureport>443</secureport><certificate>c</certificate>"
    "<names><name>c.example</name></names></host>"
    "</server></root>";

// Pages: the server settings, the hosts with the first host's page, and an
// errors page, whose dump lies outside any host.
constexpr const char* error_pages =
    "<root><children>"
    "<obj class='wautoform' name='server' fname='Server' dpath='server'><children>"
    "<obj class='wtext' name='maxconn' fname='Connections'/></children></obj>"
    "<obj class='wautoform' name='hosts' fname='Hosts' dpath='server'><children>"
    "<obj class='wautoform' name='first' fname='First host' dpath='host@0'><children>"
    "<obj class='wtext' name='port' fname='Port'/>"
    "<obj class='wautoform' name='errors' fname='Host errors' dpath=''><children>"
    "<obj class='werrordump' name='dump'/></children></obj>"
    "</children></obj></children></obj>"
    "<obj class='wautoform' name='errors' fname='Errors' dpath=''><children>"
    "<obj class='werrordump' name='dump'/></children></obj>"
    "</children></root>";

// With no error recorded and every host listening, the dump keeps its frame but has no group in
// it.
TEST_F(live_test, error_list_is_empty_when_all_is_well) {
  configure(hosts_conf);
  running_host(1, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
  running_host(3, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
  running_host(5, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
  // Id 6 is the TLS side of the host with id 5, which has a secureport, so three configured hosts
  // take four running ones.
  running_host(6, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
  page_tree(error_pages, "/errors/dump");
  EXPECT_EQ(rendered(at("/errors/dump")), "<DIV CLASS=\"werrordump\"></DIV>");
}

// Covers both sources of entries: recorded configuration errors, and entries the dump derives from
// the flags of running hosts. Groups come out with the server first, then the hosts in
// configuration order.
TEST_F(live_test, errors_are_grouped_escaped_and_linked_to_their_pages) {
  configure(hosts_conf);
  // The second argument picks the group: 0 for the server, 15 plus the host's id for a host. The
  // raw angle brackets in the message must come out escaped.
  vorna_conferr_add(0, 0, 8, "Bad <number>", "vorna.conf", 1, 2, "root/server/maxconn");
  // Without a path there is no setting to name, so the entry is the bare message with no value and
  // no link.
  vorna_conferr_add(0, 0, 8, "No key", nullptr, 0, 0, nullptr);
  vorna_conferr_add(0, 15 + 1, 8, "Bad port", "vorna.conf", 3, 4, "root/server/host@0/port");
  // This host is not listening either, but it already has a recorded error, and the expected list
  // shows that one alone.
  running_host(1, VORNA_VHOST_ENABLED);
  // Host 1 (id 3) has no record but could not listen; host 2's TLS twin
  // (id 6) shares a listener with another certificate.
  running_host(3, VORNA_VHOST_ENABLED);
  // The plain side listens, so no http group appears for c.example; the conflict on id 6 is listed
  // under https instead.
  running_host(5, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
  running_host(6, VORNA_VHOST_ENABLED | VORNA_VHOST_CERT_CONFLICT);
  page_tree(error_pages, "/errors/dump");
  std::string out = rendered(at("/errors/dump"));
  // Ports 80 and 443 are left out of the group titles, while 8080 is kept. The first host has a
  // page of its own to link to. The other two have none, so their entries link to the Server page,
  // which edits the level above them.
  EXPECT_EQ(out,
            "<DIV CLASS=\"werrordump\">"
            "Server:<UL><LI><CODE>server/maxconn</CODE> = &quot;x&quot;: Bad &lt;number&gt; (<A HREF=\"/server\">Server</A>)</LI>"
            "<LI>No key</LI></UL>"
            "http://a.example:<UL><LI><CODE>port</CODE> = &quot;80&quot;: Bad port (<A HREF=\"/hosts/first\">Hosts :: First host</A>)"
            "</LI></UL>"
            "http://b&lt;x&gt;.example:8080:<UL><LI><CODE>port</CODE> = &quot;8080&quot;: " +
                vorna_html_escape(vorna_dico_translate("@listening_error", nullptr)) +
                " (<A HREF=\"/server\">Server</A>)</LI></UL>"
                "https://c.example:<UL><LI><CODE>certificate</CODE> = &quot;c&quot;: " +
                vorna_html_escape(vorna_dico_translate("@unshared_ssl_context", nullptr)) +
                " (<A HREF=\"/server\">Server</A>)</LI></UL>"
                "</DIV>");
}

// Settings kept below a chooser of panes are still found, a setting of
// the home page links there, and each entry says which value it refused.
TEST_F(live_test, every_entry_names_its_setting_and_links_to_its_page) {
  // Both values are malformed on purpose, since each entry must quote the refused text as it
  // stands in the configuration.
  configure("<root><server><host><id>1</id><port>2100l</port><running>maybe</running>"
            "<names><name>a.example</name></names></host></server></root>");
  vorna_conferr_add(0, 15 + 1, 8, "Bad integer", nullptr, 0, 0, "root/server/host@0/port");
  // The path has no index here, unlike the one above, and still has to find the first host's
  // value.
  vorna_conferr_add(0, 15 + 1, 8, "Bad Boolean", nullptr, 0, 0, "root/server/host/running");
  // The running field sits directly under the root with a full dpath, so its page is the home
  // page. The port field is inside a pane's option, so the search for a setting's page must
  // descend into panes to reach /general.
  page_tree(R"(<root><children>
    <obj class='wtext' name='running' fname='Running' dpath='server/host@0/running'/>
    <obj class='wautoform' name='general' fname='General' dpath='server/host@0'><children>
     <obj class='wmultipane' name='$kind' fname='Protocol'><options><option key='0' value='HTTP'><pane><children>
      <obj class='wtext' name='port' fname='Port'/></children></pane></option></options></obj>
    </children></obj>
    <obj class='wautoform' name='errors' fname='Errors' dpath=''><children>
     <obj class='werrordump' name='dump'/></children></obj>
   </children></root>)", "/errors/dump");
  std::string out = rendered(at("/errors/dump"));
  EXPECT_NE(out.find("<LI><CODE>port</CODE> = &quot;2100l&quot;: Bad integer (<A HREF=\"/general\">General</A>)</LI>"),
            std::string::npos)
      << out;
  // The match stops right after the opening link tag, so the text of the home page link is left
  // open.
  EXPECT_NE(out.find("<LI><CODE>running</CODE> = &quot;maybe&quot;: Bad Boolean (<A HREF=\"/\">"), std::string::npos)
      << out;
}

// The same page description as above, but with the dump below the first host's page. It then lists
// the server's errors and that host's own, and leaves the other hosts out.
TEST_F(live_test, a_dump_inside_a_host_shows_that_host_and_links_no_page_above_it) {
  configure(hosts_conf);
  vorna_conferr_add(0, 0, 8, "Server fault", nullptr, 0, 0, "root/server/maxconn");
  vorna_conferr_add(0, 15 + 1, 8, "Bad port", nullptr, 0, 0, "root/server/host@0/port");
  // The path ends at the host itself, so there is no setting below it to name and only the message
  // is shown.
  vorna_conferr_add(0, 15 + 1, 8, "Bad host", nullptr, 0, 0, "root/server/host@0");
  // Belongs to the host with id 3 and must not appear in the expected output.
  vorna_conferr_add(0, 15 + 3, 8, "Other host", nullptr, 0, 0, "root/server/host@1/port");
  page_tree(error_pages, "/hosts/first/errors/dump");
  std::string out = rendered(at("/hosts/first/errors/dump"));
  EXPECT_EQ(out,
            "<DIV CLASS=\"werrordump\">"
            "Server:<UL><LI><CODE>server/maxconn</CODE> = &quot;x&quot;: Server fault (<A HREF=\"/server\">Server</A>)</LI></UL>"
            "http://a.example:<UL><LI><CODE>port</CODE> = &quot;80&quot;: Bad port</LI><LI>Bad host</LI>"
            "</UL>"
            "</DIV>")
      << "the host's own page encloses the dump: no link leads back to it";
}

TEST_F(live_test, live_view_of_a_server_without_connections_is_an_empty_frame) {
  page_tree("<root><children><obj class='wliveview' name='live'/></children></root>", "/live");
  EXPECT_EQ(rendered(at("/live")), "<DIV CLASS=\"wliveview\"></DIV>");
}

// These flags tie the handler to the test: the handler raises the first once half the body is out,
// and the test raises the second once it has read the row. They are global because the hook is
// registered as a plain function.
std::atomic<int> handler_entered{0};
std::atomic<int> handler_released{0};

// Answers with 2 KiB of a longer body, then waits to be released.
uint32_t slow_handler(vorna_trans* trans, void*) {
  vorna_trans_set_status(trans, 200);
  // Twice the 2048 bytes of one send, so the response is complete only after the second send.
  vorna_trans_set_content_length(trans, 4096);
  std::string half(2048, 'x');
  vorna_trans_send(trans, half.data(), half.size());
  // The flush comes before the flag, so that the first half is already on its way when the test
  // looks at the row and expects 2 KB.
  vorna_trans_flush_output(trans);
  handler_entered = 1;
  loopback::wait_until([] { return handler_released.load() == 1; });
  vorna_trans_send(trans, half.data(), half.size());
  vorna_trans_finish_response(trans);
  return VORNA_HOOK_HANDLED;
}

// The console's texts and a request registry with the monitoring slot.
vorna_slot_registry* monitoring_registry() {
  // The dictionary must be loaded before any text is translated for an expected row. The caller
  // frees it and releases the returned registry; null means that the monitoring could not be
  // installed.
  vorna_dico_langset_init(&vorna_dico_langset_global);
  vorna_dico_langset_add(&vorna_dico_langset_global, vorna_dico_load_builtin());
  vorna_slot_registry* requests = vorna_slot_registry_create(nullptr, 0);
  vorna_slot_registry* schemas[3] = {nullptr, nullptr, requests};
  return vorna_monitoring_install(schemas) == 1 ? requests : nullptr;
}

// The request slots go in first, and monitoring is attached only if that worked. Both tests call
// this before starting the site.
bool monitor(site& s, vorna_slot_registry* requests) {
  return vorna_server_set_request_slots(s.server(), requests) == 1 && vorna_monitoring_attach(s.server()) == 1;
}

TEST(live_view, a_running_request_is_listed_while_it_runs) {
  vorna_slot_registry* requests = monitoring_registry();
  ASSERT_TRUE(requests);
  std::string row, expected;
  {
    site s;
    ASSERT_TRUE(monitor(s, requests));
    // Runs ahead of the other handlers, so the answer comes from slow_handler and not from the
    // file written below.
    vorna_vhost_add_hook(s.host(), VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, slow_handler);
    s.write_file("path", "x");
    ASSERT_TRUE(s.start());
    // The flags are global, so they are cleared before the client can connect.
    handler_entered = 0;
    handler_released = 0;
    uint16_t port = s.port();
    // The 2048 bytes sent so far make the 2 KB at the end of the row, although the announced
    // length is 4096.
    expected = "<DIV CLASS=\"wliveview_item\">127.0.0.1 - GET - http://live.test:" + std::to_string(port) +
               "/path?q=1 - 200 (OK) - &lt; 1 s - 2 " + vorna_html_escape(vorna_dico_translate("@KB", nullptr)) +
               "</DIV>";
    vorna_server* server = s.server();
    std::string answer = s.with_client<std::string>([&] {
      loopback::client client(port);
      client.send("GET /path?q=1 HTTP/1.1\r\nHost: live.test:" + std::to_string(port) + "\r\n\r\n");
      loopback::wait_until([] { return handler_entered.load() == 1; }, 3000);
      // Read while the handler is still held. Releasing it first could let the request end before
      // the row is taken.
      row = vorna_wliveview_rows(server);
      handler_released = 1;
      return client.receive_all(500);
    });
    EXPECT_NE(answer.find("200"), std::string::npos) << answer;
    EXPECT_EQ(vorna_wliveview_rows(server).find("/path"), std::string::npos) << "the request is over";
    vorna_server_set_request_slots(s.server(), nullptr);
  }
  // Whatever still holds the registry lets go of it here.
  for (uint32_t held = requests->reference_count; held > 0; --held) vorna_object_release(requests);
  vorna_dico_langset_free(&vorna_dico_langset_global);
  // Running times count whole seconds of the clock, so a request that began
  // just before a second turned over is already listed at one second.
  std::string one_second = expected;
  // The 8 is the length of the escaped text being replaced, so "200 (OK) - &lt; 1 s - 2" becomes
  // "200 (OK) - 1 s - 2".
  one_second.replace(one_second.find("&lt; 1 s"), 8, "1 s");
  EXPECT_TRUE(row == expected || row == one_second) << row;
}

// Every row is a whole request of the client's, one read but not yet
// started, or an idle connection.
bool rows_whole(const std::string& rows, const std::string& request, const std::string& idle) {
  // Walks the concatenated rows from one closing tag to the next. An empty string passes, since
  // there may be no connection at that moment.
  const std::string open = "<DIV CLASS=\"wliveview_item\">", close = "</DIV>";
  for (size_t at = 0; at < rows.size();) {
    size_t end = rows.find(close, at);
    // Both checks come before the substr, whose length relies on an opening tag at this position
    // and a closing tag after it.
    if (rows.compare(at, open.size(), open) != 0 || end == std::string::npos) return false;
    std::string row = rows.substr(at + open.size(), end - at - open.size());
    // A request is compared by its beginning only, because the status, time and size after it
    // change from look to look.
    if (row.rfind(request, 0) != 0 && row != idle && row != "127.0.0.1 - ") return false;
    at = end + close.size();
  }
  return true;
}

// The view looks at the connections while kept requests come and go on
// them: transactions attach and leave, records are made and their counts
// written, and the view never sees one half made or gone.
TEST(live_view, reads_whole_rows_while_kept_requests_come_and_go) {
  vorna_slot_registry* requests = monitoring_registry();
  ASSERT_TRUE(requests);
  // Makes 3 * 300 = 900 answers, the number checked at the end.
  constexpr int clients = 3, rounds = 300;
  std::atomic<int> answered{0}, torn{0};
  {
    // The long keep-alive lets each client send all its rounds over one connection.
    site s({.keepalive = 10000});
    ASSERT_TRUE(monitor(s, requests));
    s.write_file("x.txt", std::string(3000, 'x'));
    ASSERT_TRUE(s.start());
    uint16_t port = s.port();
    vorna_server* server = s.server();
    // The row shows the port even though the clients leave it out of their Host header.
    std::string request = "127.0.0.1 - GET - http://live.test:" + std::to_string(port) + "/x.txt - ";
    std::string idle = "127.0.0.1 - " + vorna_html_escape(vorna_dico_translate("@kept_alive_connection", nullptr));
    s.with_client<bool>([&] {
      std::atomic<bool> done{false};
      std::thread viewer([&] {
        while (!done) {
          if (!rows_whole(vorna_wliveview_rows(server), request, idle)) ++torn;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      std::vector<std::thread> askers;
      for (int c = 0; c < clients; ++c) {
        askers.emplace_back([&] {
          loopback::client client(port);
          for (int i = 0; i < rounds; ++i) {
            // A client that fails just stops, which leaves the count of answers short and fails
            // the check after the threads are done.
            if (!client.send("GET /x.txt HTTP/1.1\r\nHost: live.test\r\n\r\n")) return;
            if (client.receive_response(3000).compare(0, 12, "HTTP/1.1 200") != 0) return;
            ++answered;
          }
        });
      }
      // The order matters: the viewer loops until done is set, so joining it earlier would never
      // return, and setting done earlier would leave requests unwatched.
      for (std::thread& asker : askers) asker.join();
      done = true;
      viewer.join();
      return true;
    });
  }
  vorna_object_release(requests);
  vorna_dico_langset_free(&vorna_dico_langset_global);
  EXPECT_EQ(answered.load(), clients * rounds);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
