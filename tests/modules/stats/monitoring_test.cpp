#include "modules/stats/monitoring.h"

#include <gtest/gtest.h>

#include <string>

#include "http/hook.h"
#include "http/site.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"

namespace {

struct seen {
  std::string method, uri, host;
  bool timed = false;
};
seen in_handler;

// A later stage that changes the request, then looks at the record as the
// console would.
uint32_t changing_handler(vorna_trans* trans, void*) {
  vorna_trans_set_method(trans, "POST");
  vorna_trans_set_uri(trans, "/rewritten/a/much/longer/path.php?z=9");
  vorna_trans_take_host_name(trans, "other.example", 13);
  if (vorna_monitoring_record* record = vorna_monitoring_get(trans)) {
    in_handler = {std::string(record->method), std::string(record->uri), std::string(record->host),
                  record->start_time.year == trans->start_time.year &&
                      record->start_time.second == trans->start_time.second};
    vorna_monitoring_release(trans, record);
  }
  vorna_trans_set_status(trans, 204);
  return VORNA_HOOK_HANDLED;
}

// The record holds copies of what the request was when it started: what
// later stages make of it does not reach the live view.
TEST(monitoring, the_record_keeps_what_the_request_was_when_it_started) {
  vorna_slot_registry* requests = vorna_slot_registry_create(nullptr, 0);
  vorna_slot_registry* schemas[3] = {nullptr, nullptr, requests};
  ASSERT_EQ(vorna_monitoring_install(schemas), 1);
  std::string answer;
  {
    site s;
    vorna_server_set_request_slots(s.server(), requests);
    ASSERT_EQ(vorna_monitoring_attach(s.server()), 1);
    vorna_vhost_add_hook(s.host(), VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, changing_handler);
    s.write_file("page.html", "x");
    ASSERT_TRUE(s.start());
    answer = s.exchange("GET /page.html?x=1 HTTP/1.1\r\nHost: live.test\r\nConnection: close\r\n\r\n");
    vorna_server_set_request_slots(s.server(), nullptr);
  }
  // Whatever still holds the registry lets go of it here.
  for (uint32_t held = requests->reference_count; held > 0; --held) vorna_object_release(requests);
  EXPECT_NE(answer.find(" 204 "), std::string::npos) << answer;
  EXPECT_EQ(in_handler.method, "GET");
  EXPECT_EQ(in_handler.uri, "/page.html?x=1");
  EXPECT_EQ(in_handler.host, "live.test");
  EXPECT_TRUE(in_handler.timed);
}

}  // namespace
