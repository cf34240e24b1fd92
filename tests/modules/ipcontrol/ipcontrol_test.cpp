#include "modules/ipcontrol/ipcontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hook.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/module_test.h"
#include "runtime/xml.h"

namespace {

class ipcontrol : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    install({&vorna_ipcontrol_module});
    host_ = lone_host();
  }

  // What the check answers a client asking for the path: the status it set
  // (0 for none) when it stopped the request, else 1 (went on).
  int verdict(const char* client, const char* uri) {
    vorna_trans* trans = request(host_, uri, client);
    uint32_t result = vorna_ipcontrol_check(trans, nullptr);
    return result == VORNA_HOOK_CONTINUE ? 1 : int(trans->status);
  }

  vorna_vhost* host_ = nullptr;
};

TEST_F(ipcontrol, every_matching_rule_takes_part_and_one_refusal_is_enough) {
  const std::string rules =
      "<ipcontrol><rules>"
      // Everyone may see /a, but /a/b is for 10.0.0.0/8 alone.
      "<rule><vpath>/a</vpath><order>da</order></rule>"
      "<rule><vpath>/a/b/</vpath><allow>10.0.0.0/8</allow></rule>"
      // /c refuses 192.168.1.1 unless the rule's always-allowed list has it.
      "<rule><vpath>/c</vpath><order>da</order><deny>192.168.1.0/24</deny></rule>"
      // Capitals are no "da": allow then deny, and nothing is allowed.
      "<rule><vpath>/d</vpath><order>DA</order></rule>"
      "<rule><vpath>/e/*.TXT</vpath><allow>::1</allow><allow>127.0.0.1</allow></rule>"
      "<rule><order>da</order><deny>0.0.0.0/0</deny></rule>"  // no vpath: ignored
      "</rules></ipcontrol>";
  ASSERT_EQ(configure_host(host_, rules), 1);
  struct row {
    const char* client;
    const char* uri;
    int want;
  } rows[] = {
      {"192.168.5.5", "/a/x", 1},     {"192.168.5.5", "/A/B/x", 403}, {"10.1.2.3", "/a/b/x", 1},
      {"10.1.2.3", "/ab", 1},         {"192.168.1.1", "/c/x", 403},   {"192.168.2.1", "/c/x", 1},
      {"10.1.2.3", "/d", 403},        {"127.0.0.1", "/e/n.txt", 1},   {"::ffff:127.0.0.1", "/e/n.txt", 1},
      {"::1", "/e/n.txt", 1},         {"10.1.2.3", "/e/n.txt", 403},  {"10.1.2.3", "/e/n.html", 1},
      {"10.1.2.3", "/elsewhere", 1},
  };
  for (const row& r : rows) EXPECT_EQ(verdict(r.client, r.uri), r.want) << r.client << " " << r.uri;
}

TEST_F(ipcontrol, an_always_allowed_address_passes_whatever_later_rules_say) {
  ASSERT_EQ(configure_host(host_, "<ipcontrol/>"), 1);
  int64_t first = vorna_ipcontrol_add_rule(host_, "/", 0);
  ASSERT_EQ(vorna_ipcontrol_add_range(host_, first, "127.0.0.1", 1, 1), 1);
  int64_t second = vorna_ipcontrol_add_rule(host_, "/x", 1);
  ASSERT_GE(second, 0);
  EXPECT_EQ(verdict("127.0.0.1", "/x/y"), 1);
  EXPECT_EQ(verdict("127.0.0.2", "/x/y"), 403);
  EXPECT_EQ(verdict("127.0.0.2", "/z"), 1);
  EXPECT_EQ(vorna_ipcontrol_add_range(host_, second + 1, "127.0.0.1", 1, 0), 0) << "no such rule";
  EXPECT_EQ(vorna_ipcontrol_add_range(host_, second, "not-an-address", 0, 0), 0);
}

// Before mapping (the console host checks on its access list) the path is
// compared as mapping will see it: no other spelling slips past a rule.
TEST_F(ipcontrol, an_early_check_compares_the_cleaned_path) {
  ASSERT_EQ(vorna_ipcontrol_init(host_), 1);
  ASSERT_EQ(vorna_ipcontrol_attach_early(host_), 1);
  ASSERT_EQ(vorna_ipcontrol_add_rule(host_, "/p", 1), 0);
  for (const char* uri : {"/p/x", "//p/x", "/./p/x", "/p./x", "/p%5cx", "/q/../p/x", "/P/x"})
    EXPECT_EQ(verdict("10.0.0.1", uri), 403) << uri;
  EXPECT_EQ(verdict("10.0.0.1", "/px"), 1);
}

TEST_F(ipcontrol, configuration_registers_the_check_only_for_sound_rules) {
  struct row {
    const char* section;
    int configured;
    uint32_t checks;
  } rows[] = {
      {"<ipcontrol/>", 1, 0},
      {"<ipcontrol><rules><rule><allow>10.0.0.1</allow></rule></rules></ipcontrol>", 1, 0},
      {"<ipcontrol><rules><rule><vpath>/</vpath></rule></rules></ipcontrol>", 1, 1},
      {"<ipcontrol><rules><rule><vpath>/</vpath><deny>10.0.0.300</deny></rule></rules></ipcontrol>", 0, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(host_configured(r.section, VORNA_HOST_HOOK_CHECK), std::make_pair(r.configured, r.checks)) << r.section;
  std::vector<std::string> errors = vorna_test::recorded_errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("8 Bad IP address range (", 0), 0u) << errors.back();
}

// The console's rule is read from its own element, or from none at all,
// and rebuilt under the table's lock.
TEST_F(ipcontrol, a_locked_table_is_rebuilt_from_an_element_or_from_nothing) {
  vorna_vhost* console = lone_host();
  ASSERT_EQ(vorna_ipcontrol_create(console, 1), 1);
  ASSERT_EQ(vorna_ipcontrol_lock(console), 1);
  EXPECT_EQ(vorna_ipcontrol_read_rule(console, "/", nullptr), 0);
  EXPECT_EQ(vorna_ipcontrol_clear(console), 1);
  auto reader = vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_new());
  const std::string xml = "<ipcontrol><order>da</order><deny>10.0.0.0/8</deny><deny>bad</deny></ipcontrol>";
  ASSERT_EQ(vorna_xml_reader_parse(reader.get(), xml.data(), xml.size()), 1);
  auto document = vorna::ref<vorna_xml_node>::adopt(vorna_xml_reader_document(reader.get()));
  vorna_xml_node* element = vorna_xml_node_child_at(document.get(), 0);
  EXPECT_EQ(vorna_ipcontrol_read_rule(console, "/", element), -1) << "the second range does not parse";
  vorna_object_release(element);
  vorna_ipcontrol_unlock(console);
  host_ = console;
  EXPECT_EQ(verdict("10.1.1.1", "/"), 403) << "the rule stays with the range read before the bad one";
  EXPECT_EQ(verdict("11.1.1.1", "/"), 1);
}

}  // namespace
