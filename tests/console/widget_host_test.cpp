/*
 * Checks what the console derives about a virtual host: which host a widget belongs to, the
 * address to show for it, its running state and whether it counts as changed. Configured hosts are
 * addressed by their position, while running hosts, error messages and change marks go by the
 * host's id. The tests therefore use ids that differ from the positions.
 */
#include "console/widget_host.h"

#include <thread>

#include "console/widget_fixture.h"
#include "control/conf_error.h"
#include "http/server.h"
#include "http/vhost.h"

namespace {

using vorna_test::widget_test;

class widget_host : public widget_test {
 protected:
  // The error list outlives the fixture's objects, so it is freed after each test, including those
  // that never create it. Otherwise an error for host 3 could reach a later test.
  void TearDown() override {
    vorna_conferr_list_free();
    widget_test::TearDown();
  }
};

// The first host@ step of a path decides, so host@1/x/host@3 belongs to host 1. The step matches
// in either case and keeps its spelling in the result, while "hosts" is no match.
TEST_F(widget_host, the_host_of_a_widget) {
  vorna_widget* root = tree("<root/>", nullptr);
  struct row {
    const char* dpath;
    const char* host_path;
    int64_t index;
  } rows[] = {
      {"server/host@2/aliases/alias@0", "root/server/host@2", 2},
      {"server/HOST@0/users", "root/server/HOST@0", 0},
      {"server/host@1/x/host@3", "root/server/host@1", 1},
      {"server/hosts", nullptr, -1},
      {"console", nullptr, -1},
  };
  for (const row& r : rows) {
    vorna_widget_ptr widget = vorna_widget_create("wobject");
    ASSERT_TRUE(widget->init(nullptr, "w", nullptr, r.dpath));
    root->add_child(std::move(widget));
    // The tree owns the widget after the move, so the pointer has to be taken from the tree.
    vorna_widget* w = root->children.back().get();
    std::optional<std::string> path = vorna_widget_host_conf_path(w);
    EXPECT_EQ(path.value_or("(none)"), r.host_path ? r.host_path : "(none)") << r.dpath;
    // 99 is no expected index, so a call that reports success without setting it fails.
    uint32_t index = 99;
    EXPECT_EQ(vorna_widget_host_index(w, &index), r.index >= 0) << r.dpath;
    if (r.index >= 0) {
      EXPECT_EQ(index, uint32_t(r.index)) << r.dpath;
    }
  }
}

// Default ports 80 and 443 are left out of an address, and a host without a name gets a
// description. Port 0 means no plain port, so host 2 is described by its secure port. Host 4 has a
// secure port but no certificate setting, so it has no secure address. Index 5 is past the last
// host.
TEST_F(widget_host, addresses_of_configured_hosts) {
  configure(
      "<root><server>"
      "<host><names><name>www.example.com</name></names><port>80</port></host>"
      "<host><names><name>a.example</name></names><port>8080</port><secureport>443</secureport>"
      "<certificate>k1</certificate></host>"
      "<host><port>0</port><secureport>8443</secureport><certificatetype>acme</certificatetype></host>"
      "<host><path>htdocs/</path></host>"
      "<host><names><name>b.example</name></names><port>81</port><secureport>444</secureport></host>"
      "</server></root>");
  struct row {
    uint32_t index;
    int secure;
    const char* url;
  } rows[] = {
      {0, 0, "http://www.example.com"},
      {0, 1, "(none)"},
      {1, 0, "http://a.example:8080"},
      {1, 1, "https://a.example"},
      {2, 0, "Default Secure Host On Port 8443"},
      {2, 1, "(none)"},
      // The server serves a host without ports on port 80.
      {3, 0, "Default Host On Port 80"},
      {4, 1, "(none)"},
      {5, 0, "(none)"},
  };
  for (const row& r : rows)
    EXPECT_EQ(vorna_widget_host_url(r.index, r.secure).value_or("(none)"), r.url) << r.index << "/" << r.secure;
}

TEST_F(widget_host, states_of_host_variants) {
  configure(
      "<root><server><host><id>1</id></host><host><id>3</id></host><host><id>5</id></host>"
      "<host><id>7</id></host><host><id>9</id></host><host/></server></root>");
  ASSERT_EQ(vorna_conferr_list_create(), 1);
  run_host(1, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
  // Id 2 is not configured. It shows that position 2 leads to id 5 and not to the running host
  // numbered 2.
  run_host(2, 0);
  run_host(3, 0);
  // The subject carries the id 3, so the error appears at position 1.
  vorna_conferr_add(0, VORNA_CONF_SUBJECT_HOST + 3, VORNA_CONF_SEVERITY_ERROR, "bad", nullptr, 0, 0, nullptr);
  run_host(5, VORNA_VHOST_ENABLED | VORNA_VHOST_CERT_CONFLICT);
  run_host(7, VORNA_VHOST_ENABLED | VORNA_VHOST_AWAITING_CERT);
  run_host(9, VORNA_VHOST_ENABLED);
  // The mark also affects the TLS variant: position 4 reports it as new, while the unmarked
  // position 0 reports a stopped one.
  vorna_console_mark_host_changed(9);
  struct row {
    uint32_t index;
    int secure;
    uint32_t state;
    bool changed;
  } rows[] = {
      {0, 0, VORNA_WIDGET_HOST_RUNNING, false},
      {0, 1, VORNA_WIDGET_HOST_STOPPED, false},
      {1, 0, VORNA_WIDGET_HOST_ERROR, false},
      {1, 1, VORNA_WIDGET_HOST_ERROR, false},  // TLS not built at the start: its certificate is missing
      {4, 1, VORNA_WIDGET_HOST_NEW, false},    // TLS added since the start
      {2, 0, VORNA_WIDGET_HOST_UNSHARED_TLS, false},
      {3, 0, VORNA_WIDGET_HOST_AWAITING_CERT, false},
      {4, 0, VORNA_WIDGET_HOST_LISTENING_ERROR, true},
      {5, 0, VORNA_WIDGET_HOST_NEW, false},
      {6, 0, VORNA_WIDGET_HOST_NEW, false},
  };
  for (const row& r : rows) {
    // Starting from the opposite value makes a call that leaves the flag unset fail.
    bool changed = !r.changed;
    EXPECT_EQ(vorna_widget_host_status(server_, r.index, r.secure, &changed), r.state) << r.index << "/" << r.secure;
    EXPECT_EQ(changed, r.changed) << r.index << "/" << r.secure;
  }
  EXPECT_EQ(vorna_widget_host_by_index(server_, 2, 0), vorna_server_host_by_id(server_, 5));
  EXPECT_EQ(vorna_widget_host_by_index(server_, 5, 0), nullptr);
}

// The deleting flag holds for the thread that sets it. The other thread is joined before the flag
// is cleared, so its mark is certainly made while the deletion is under way.
TEST_F(widget_host, deleting_a_host_marks_no_host_of_that_request_only) {
  vorna_console_deleting_host = 1;
  vorna_console_mark_host_changed(3);
  std::thread other([] { vorna_console_mark_host_changed(5); });
  other.join();
  vorna_console_deleting_host = 0;
  EXPECT_FALSE(vorna_console_host_changed(3)) << "the deleting request renumbers hosts without marking them";
  EXPECT_TRUE(vorna_console_host_changed(5)) << "a change another request makes meanwhile still counts";
}

}  // namespace
