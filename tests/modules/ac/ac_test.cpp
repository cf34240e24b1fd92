/*
 * Checks Basic authentication against users, nested groups and path rules taken from XML
 * configuration. Users and groups are read through before_configure, as the rules refer to them by
 * name, and the rules are then configured on a host. The helper answer sends one request through
 * vorna_ac_check and folds the outcome into a short text, so a table row can state who was let in
 * or which realm refused. Other tests look at what configuration itself accepts, through its
 * result, the recorded errors and the number of check hooks.
 */
#include "modules/ac/ac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hook.h"
#include "http/trans.h"
#include "modules/module_test.h"
#include "runtime/codec.h"
#include "runtime/nvlist.h"
#include "runtime/password.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// The stored form of a password, as the console writes it.
std::string stored(const char* user, const char* password) {
  // The digest is computed from user name and password together, so a stored password has to be
  // made for the user it is filed under.
  string_ref name = string_ref::adopt(vorna_string_new(user));
  string_ref secret = string_ref::adopt(vorna_string_new(password));
  string_ref digest = string_ref::adopt(vorna_codec_password_digest(name.get(), secret.get()));
  return digest ? std::string(vorna_string_view(digest.get())) : "";
}

// The Basic token of the bytes "user:password".
std::string token(const std::string& credentials) {
  string_ref out = string_ref::adopt(vorna_string_new(nullptr));
  // The credentials go in as bytes with a length, so the same name can be sent as UTF-8 or as
  // ISO-8859-1.
  vorna_codec_base64_append(out.get(), credentials.data(), credentials.size(), 1, 0, 0);
  return std::string(vorna_string_view(out.get()));
}

// Name and password text are pasted in without escaping, so they must not contain markup
// characters.
std::string user_xml(const char* name, const char* password) {
  return std::string("<user><name>") + name + "</name><password>" + stored(name, password) + "</password></user>";
}

class ac : public vorna_test::module_test {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before its install and lone_host are used.
    module_test::SetUp();
    install({&vorna_ac_module});
    host_ = lone_host();
  }

  // A rule that names an unknown user or group makes configuration fail, so the principals must be
  // in place before the rules are read.
  int before_configure(vorna_vhost* host) override { return vorna_ac_read_users(host, &cursor); }

  // The check's answer to a request for the path with that Authorization
  // header (none when empty): "go" with the user it recorded, or the status
  // and the challenge.
  std::string answer(const char* uri, const std::string& authorization) {
    vorna_trans* trans = request(host_, uri);
    if (!authorization.empty()) vorna_trans_set_request_header(trans, "Authorization", authorization.c_str());
    // The check is called directly instead of through the host's hook list, so the result depends
    // on this module alone.
    uint32_t result = vorna_ac_check(trans, nullptr);
    // A continue without a recorded user means that no rule covers the path and nobody had to log
    // in. That gives a bare "go".
    if (result == VORNA_HOOK_CONTINUE)
      return trans->user ? "go " + std::string(vorna_string_view(trans->user)) : "go";
    // The header value is adopted, since this getter hands out a reference that has to be
    // released.
    string_ref challenge = string_ref::adopt(vorna_nvlist_get(trans->kept_headers, "WWW-Authenticate"));
    return std::to_string(trans->status) + (challenge ? " " + std::string(vorna_string_view(challenge.get())) : "");
  }

  vorna_vhost* host_ = nullptr;
};

// eve belongs to staff through inner and core, bob directly, and ann to no group. The member
// "ghost" is no known user and must not stop the reading. "nopass" has no password element, which
// must not turn into an account that an empty password opens.
const std::string people =
    "<users>" + user_xml("ann", "secret") + user_xml("bob", "hunter2") + user_xml("eve", "x") +
    user_xml("j\xC3\xBCrgen", "gr\xC3\xBC\xC3\x9F") + "<user><name>nopass</name></user></users>"
    "<groups>"
    "<group><name>staff</name><members><user>bob</user><group>inner</group><user>ghost</user></members></group>"
    "<group><name>inner</name><members><group>core</group></members></group>"
    "<group><name>core</name><members><user>eve</user></members></group>"
    "</groups>";

TEST_F(ac, the_most_specific_rule_decides_who_is_admitted) {
  // "/a/b/" lies inside "/a" to show that the inner rule decides alone. "/open" and "/shut" both
  // have no lists: the order "da" admits a user who has logged in, while the rule without an order
  // refuses even ann. The last path is a pattern with an asterisk.
  ASSERT_EQ(configure_host(host_, people +
                                      "<ac><rules>"
                                      "<rule><path>/a</path><realm>A</realm><allow><user>ann</user></allow></rule>"
                                      "<rule><path>/a/b/</path><realm>B</realm><allow><group>staff</group></allow>"
                                      "<deny><user>bob</user></deny></rule>"
                                      "<rule><path>/open</path><realm>O</realm><order>da</order></rule>"
                                      "<rule><path>/shut</path><realm>S</realm></rule>"
                                      "<rule><path>/*.secret</path><realm>W</realm><allow><user>j\xC3\xBCrgen</user>"
                                      "</allow></rule>"
                                      "</rules></ac>"),
            1);
  const std::string ann = "Basic " + token("ann:secret"), bob = "Basic " + token("bob:hunter2"),
                    eve = "Basic " + token("eve:x");
  // ann passes under "/a" but not under "/a/b/", where the outer rule no longer helps her. bob is
  // in staff, yet the deny entry with his name wins. The scheme name is matched whatever its case,
  // and another scheme is refused even with a right token. The recorded user is ISO-8859-1, also
  // when the browser sent UTF-8.
  struct row {
    const char* uri;
    std::string authorization;
    std::string want;
  } rows[] = {
      {"/elsewhere", "", "go"},
      {"/a/c", ann, "go ann"},
      {"/a/c", "bAsIc " + token("ann:secret"), "go ann"},
      {"/a/c", "", "401 Basic Realm=\"A\""},
      {"/a/c", "Basic " + token("ann:wrong"), "401 Basic Realm=\"A\""},
      {"/a/c", "Digest " + token("ann:secret"), "401 Basic Realm=\"A\""},
      {"/a/c", bob, "401 Basic Realm=\"A\""},
      {"/a/b/c", ann, "401 Basic Realm=\"B\""},
      {"/a/b/c", eve, "go eve"},  // through staff > inner > core
      {"/a/b/c", bob, "401 Basic Realm=\"B\""},
      {"/open/x", eve, "go eve"},
      {"/open/x", "", "401 Basic Realm=\"O\""},
      {"/shut/x", ann, "401 Basic Realm=\"S\""},
      {"/nopass/x.secret", "Basic " + token("nopass:"), "401 Basic Realm=\"W\""},
      // A browser that sends UTF-8 still matches the ISO-8859-1 digest.
      {"/x.secret", "Basic " + token("j\xC3\xBCrgen:gr\xC3\xBC\xC3\x9F"), "go j\xFCrgen"},
      {"/x.secret", "Basic " + token("j\xFCrgen:gr\xFC\xDF"), "go j\xFCrgen"},
      {"/x.secret", "Basic " + token("j\xC3\xBCrgen:gruss"), "401 Basic Realm=\"W\""},
  };
  // The realm in the refusal tells which rule decided, so a 401 from the wrong rule fails too.
  for (const row& r : rows) EXPECT_EQ(answer(r.uri, r.authorization), r.want) << r.uri << " " << r.authorization;
}

TEST_F(ac, groups_that_reach_one_group_twice_are_refused) {
  // An unknown member group stops the reading, while an unknown member user is passed over. A
  // group without a name is skipped together with its members, so the unknown group inside it
  // raises no error.
  struct row {
    std::string groups;
    int read;
    const char* error;  // the last error recorded, or null
  } rows[] = {
      {"<group><name>a</name><members><group>a</group></members></group>", 0, "8 Recursive defintion"},
      {"<group><name>a</name><members><group>b</group></members></group>"
       "<group><name>b</name><members><group>a</group></members></group>",
       0, "8 Recursive defintion"},
      // Two paths to d, no cycle: refused all the same.
      {"<group><name>a</name><members><group>b</group><group>c</group></members></group>"
       "<group><name>b</name><members><group>d</group></members></group>"
       "<group><name>c</name><members><group>d</group></members></group><group><name>d</name></group>",
       0, "8 Recursive defintion"},
      {"<group><name>a</name><members><group>nobody</group></members></group>", 0, "8 Unknown user/group"},
      {"<group><name>a</name><members><user>nobody</user></members></group>", 1, nullptr},
      {"<group><members><group>nobody</group></members></group>", 1, nullptr},
  };
  for (const row& r : rows) {
    // The error list is made anew for each row, so an error of the row before cannot be taken for
    // one of this row.
    vorna_conferr_list_free();
    ASSERT_EQ(vorna_conferr_list_create(), 1);
    vorna_vhost* host = lone_host();
    EXPECT_EQ(configure_host(host, "<groups>" + r.groups + "</groups>"), r.read) << r.groups;
    std::vector<std::string> errors = vorna_test::recorded_errors();
    if (!r.error) {
      EXPECT_TRUE(errors.empty()) << r.groups;
    } else {
      ASSERT_FALSE(errors.empty()) << r.groups;
      // A search limited to position 0 is a test for the beginning of the text, so whatever detail
      // follows in the message is left free.
      EXPECT_EQ(errors.back().rfind(r.error, 0), 0u) << errors.back();
    }
  }
}

// Every group of a chain holds its one member group once, however many
// groups above it were resolved: a user in none of them is refused after a
// walk of the chain, not of every path through repeated members.
TEST_F(ac, nested_groups_hold_each_member_once) {
  // The groups run from g0 to g13. Each holds the next one, and the last holds the user eve in
  // place of a group.
  constexpr int depth = 14;
  std::string groups;
  for (int i = 0; i < depth; ++i)
    groups += "<group><name>g" + std::to_string(i) + "</name><members>" +
              (i + 1 < depth ? "<group>g" + std::to_string(i + 1) + "</group>" : std::string("<user>eve</user>")) +
              "</members></group>";
  // The users are taken from the shared text up to its groups, which the chain replaces.
  ASSERT_EQ(configure_host(host_, people.substr(0, people.find("<groups>")) + "<groups>" + groups +
                                      "</groups><ac><rules><rule><path>/in</path><realm>R</realm><allow>"
                                      "<group>g0</group></allow></rule></rules></ac>"),
            1);
  // The count is 1 for g0 to g12 through their member group and for g13 through eve. A larger
  // number would mean that resolving the groups above had added members again.
  for (int i = 0; i < depth; ++i) {
    vorna_ac_user* group = vorna_ac_find_user(host_, ("g" + std::to_string(i)).c_str(), 1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->members.size(), 1u) << i;
  }
  // eve is found at the far end of the chain, while ann's refusal needs the walk to reach that end
  // and stop.
  EXPECT_EQ(answer("/in/x", "Basic " + token("eve:x")), "go eve");
  EXPECT_EQ(answer("/in/x", "Basic " + token("ann:secret")), "401 Basic Realm=\"R\"");
}

TEST_F(ac, rules_name_only_principals_of_their_kind) {
  // A rule without a path is passed over: configuration succeeds and no check hook is added. staff
  // is a group and bob a user, so naming either as the other kind fails, as does an order that
  // lists both directions. After a failure no hook is left on the host.
  struct row {
    const char* rule;
    int configured;
    uint32_t checks;
  } rows[] = {
      {"<rule><realm>no path</realm></rule>", 1, 0},
      {"<rule><path>/x</path><allow><user>bob</user></allow></rule>", 1, 1},
      {"<rule><path>/x</path><allow><user>staff</user></allow></rule>", 0, 0},
      {"<rule><path>/x</path><deny><group>bob</group></deny></rule>", 0, 0},
      {"<rule><path>/x</path><order>ad,da</order></rule>", 0, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(host_configured(people + "<ac><rules>" + r.rule + "</rules></ac>", VORNA_HOST_HOOK_CHECK),
              std::make_pair(r.configured, r.checks))
        << r.rule;
}

}  // namespace
