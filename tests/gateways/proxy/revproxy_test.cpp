/*
 * Checks how reverse proxy rules are read from configuration, stored on a host and applied to
 * request paths, with no upstream contacted. The fixture registers the module's schemas, gives
 * them to a host and then creates the proxy's record there, an order the later calls depend on.
 * Some tests pass XML through configure() and look at the resulting rules, recorded errors and
 * check routines. Others add rules directly, then match a path to a rule and derive the upstream
 * path from that rule.
 */
#include "gateways/proxy/revproxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/conf_fixture.h"
#include "http/hook.h"
#include "http/slot.h"
#include "http/vhost.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using host_ref = vorna::ref<vorna_vhost>;

class revproxy_test : public vorna_test::conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    // The loop variable is a reference to the pointer, so the new registries land in the array
    // itself. They must exist before the module registers in them.
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    ASSERT_EQ(vorna_revproxy_register(schemas_), 1);
    host_ = host_ref::adopt(vorna_vhost_create(nullptr, 0, "front.test", 80, nullptr, root_.c_str()));
    ASSERT_TRUE(host_);
    // The host needs its schema before the proxy's record is created, because the record is kept
    // in a slot the schema describes.
    vorna_object_set_attribute_schema(host_.get(), schemas_[VORNA_MODULE_SCHEMA_HOST]);
    ASSERT_EQ(vorna_revproxy_create(host_.get()), 1);
  }
  void TearDown() override {
    // The host goes first, as it still uses one of the registries released after it.
    host_.reset();
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
    conf_test::TearDown();
  }

  // Loads the rules element into a configuration and runs configure inside
  // its "revproxy" element.
  int configure(const std::string& rules) {
    load("<?xml version=\"1.0\"?><root><revproxy>" + rules + "</revproxy></root>");
    // The element names entered here form the start of the key path that errors report,
    // "root/revproxy/rules/rule".
    vorna_conf_enter(&cursor, "root", 0);
    vorna_conf_enter(&cursor, "revproxy", 0);
    return vorna_revproxy_configure(host_.get(), &cursor);
  }

  // Tells whether configuring put the proxy's routine on the host: 1 once a rule exists, however
  // many there are, and 0 without rules.
  uint32_t check_routines() { return vorna_hook_list_count(host_->hooks[VORNA_HOST_HOOK_CHECK]); }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
  host_ref host_;
};

std::string text(const vorna_string* s) { return std::string(vorna_string_view(s)); }

TEST_F(revproxy_test, rules_are_read_with_their_defaults_and_headers) {
  // The first rule gives only the required elements and so shows the defaults; the second sets the
  // optional ones. The third has no remote path and is skipped without failing the host, and its
  // header must not end up on the rule before it.
  ASSERT_EQ(configure("<rules>"
                      "<rule><localpath>/app/</localpath><remotepath>/</remotepath><remoteip>10.0.0.5</remoteip></rule>"
                      "<rule><localpath>/</localpath><remotepath>/back</remotepath><remoteip>back.test</remoteip>"
                      "<remoteport>8443</remoteport><secure>yes</secure><fixcookies>no</fixcookies>"
                      "<fixlocations>no</fixlocations><preservehostheader>yes</preservehostheader>"
                      "<timeout>5</timeout><connectiontimeout>2</connectiontimeout>"
                      "<extraheaders><header><name>X-A</name><value>1</value></header>"
                      "<header><name>X-B</name><value></value></header></extraheaders></rule>"
                      "<rule><localpath>/half</localpath><remoteip>x</remoteip>"
                      "<extraheaders><header><name>X-Lost</name><value>1</value></header></extraheaders></rule>"
                      "</rules>"),
            1);
  const vorna_revproxy_rule* first = vorna_revproxy_rule_at(host_.get(), 0);
  const vorna_revproxy_rule* second = vorna_revproxy_rule_at(host_.get(), 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(vorna_revproxy_rule_at(host_.get(), 2), nullptr);
  // A trailing "/" is no part of a configured path.
  EXPECT_EQ(text(first->local_path), "/app");
  EXPECT_EQ(text(first->remote_path), "/");
  EXPECT_EQ(text(first->remote_host), "10.0.0.5");
  EXPECT_EQ(first->remote_port, 80u);
  EXPECT_EQ(first->secure, 0u);
  EXPECT_EQ(first->fix_cookies, 1u);
  EXPECT_EQ(first->fix_locations, 1u);
  EXPECT_EQ(first->preserve_host_header, 0u);
  // Timeouts are configured in seconds and kept in milliseconds: the default is 30000 here, and
  // the 5 and 2 of the second rule become 5000 and 2000.
  EXPECT_EQ(first->io_timeout, 30000u);
  EXPECT_EQ(first->connection_timeout, 30000u);
  EXPECT_EQ(first->redirect_bare_prefix, 1u);
  // A rule without extra headers has no list at all, not an empty one.
  EXPECT_EQ(first->extra_headers, nullptr);
  EXPECT_EQ(text(second->local_path), "/");
  // Under the local path "/" the remote path gains a final "/", so that putting it in place of the
  // leading "/" of "/x" gives "/back/x" and not "/backx".
  EXPECT_EQ(text(second->remote_path), "/back/");
  EXPECT_EQ(second->remote_port, 8443u);
  EXPECT_EQ(second->secure, 1u);
  EXPECT_EQ(second->fix_cookies, 0u);
  EXPECT_EQ(second->fix_locations, 0u);
  EXPECT_EQ(second->preserve_host_header, 1u);
  EXPECT_EQ(second->io_timeout, 5000u);
  EXPECT_EQ(second->connection_timeout, 2000u);
  EXPECT_EQ(second->redirect_bare_prefix, 0u);
  ASSERT_TRUE(second->extra_headers);
  ASSERT_EQ(vorna_nvlist_count(second->extra_headers), 2u);
  EXPECT_EQ(text(vorna_nvlist_peek(second->extra_headers, "X-A")), "1");
  // A header with an empty value is kept and not dropped.
  EXPECT_EQ(text(vorna_nvlist_peek(second->extra_headers, "X-B")), "");
  EXPECT_EQ(check_routines(), 1u);
}

TEST_F(revproxy_test, no_rules_put_no_routine_on_the_host) {
  // With neither remote path nor remote host the entry makes no rule, yet configuring still
  // succeeds.
  ASSERT_EQ(configure("<rules><rule><localpath>/a</localpath></rule></rules>"), 1);
  EXPECT_EQ(vorna_revproxy_rule_at(host_.get(), 0), nullptr);
  EXPECT_EQ(check_routines(), 0u);
}

TEST_F(revproxy_test, a_value_that_does_not_read_fails_the_host_with_its_key) {
  struct bad_case {
    const char* element;
    const char* message;
  };
  // A port of 0 reads as a number but is refused as a port, so its message differs from that of
  // "http", which is no number. The last value holds the control character 127.
  const bad_case cases[] = {
      {"<remoteport>0</remoteport>", "Bad port value"},
      {"<remoteport>http</remoteport>", "Bad integer"},
      {"<secure>maybe</secure>", "Bad Boolean"},
      {"<timeout>-</timeout>", "Bad integer"},
      {"<extraheaders><header><name>Bad Name</name><value>1</value></header></extraheaders>", "Bad header name"},
      {"<extraheaders><header><name>X</name><value>a&#127;b</value></header></extraheaders>", "Bad header value"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.element);
    // A new error list for each case lets the test demand exactly one error, with none left over
    // from the case before.
    vorna_conferr_list_free();
    ASSERT_EQ(vorna_conferr_list_create(), 1);
    // The rule is complete apart from the tested element, so a failure can only come from that
    // element.
    EXPECT_EQ(configure(std::string("<rules><rule><localpath>/a</localpath><remotepath>/</remotepath>"
                                    "<remoteip>h</remoteip>") +
                        c.element + "</rule></rules>"),
              0);
    std::vector<std::string> errors = vorna_test::recorded_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("root/revproxy/rules/rule"), std::string::npos) << errors[0];
  }
}

TEST_F(revproxy_test, the_first_rule_over_the_path_chooses_the_upstream_path) {
  // The order matters, because the first match wins and not the longest: "/app" stands before
  // "/app/sub", so "/app/sub/x" goes to "/app".
  for (auto [local, remote] :
       {std::pair{"/app", "/"}, std::pair{"/app/sub", "/sub"}, std::pair{"/back", "/back"}, std::pair{"/", "/root"}})
    ASSERT_EQ(vorna_revproxy_add_rule(host_.get(), local, "h", 80, 0, remote, 1, 1, 0, 1000, 1000), 1);
  struct path_case {
    const char* path;
    const char* local;  // of the rule chosen
    const char* upstream;
  };
  // The local path is replaced by the remote one: "/app/x" becomes "/x", and a bare "/app" becomes
  // "/". A prefix has to end at a "/" or at the end of the path, so "/application" falls through
  // to "/" and becomes "/root/application".
  const path_case cases[] = {
      {"/app/x", "/app", "/x"},        {"/app", "/app", "/"},       {"/app/sub/x", "/app", "/sub/x"},
      {"/back/x", "/back", "/back/x"}, {"/back", "/back", "/back"}, {"/application", "/", "/root/application"},
      {"/x", "/", "/root/x"},          {"/", "/", "/root/"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.path);
    const vorna_revproxy_rule* rule = vorna_revproxy_match(host_.get(), c.path);
    ASSERT_TRUE(rule);
    EXPECT_EQ(text(rule->local_path), c.local);
    EXPECT_EQ(vorna_revproxy_remote_path(rule, c.path), c.upstream);
  }
}

TEST_F(revproxy_test, paths_outside_every_rule_are_not_taken) {
  ASSERT_EQ(vorna_revproxy_add_rule(host_.get(), "/app", "h", 80, 0, "/", 1, 1, 0, 1000, 1000), 1);
  // In turn: a longer name with the same beginning, a shorter one, the root, and the prefix in a
  // place other than the start.
  for (const char* path : {"/application", "/ap", "/", "/other/app"})
    EXPECT_EQ(vorna_revproxy_match(host_.get(), path), nullptr) << path;
  // A header without a name is refused even though the host has a rule to carry it.
  EXPECT_EQ(vorna_revproxy_add_header(host_.get(), nullptr, "v"), 0);
}

}  // namespace
