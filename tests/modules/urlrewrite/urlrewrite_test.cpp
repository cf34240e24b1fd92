/*
 * Runs the rewrite module against a virtual host, from its XML configuration to its effect on a
 * request. The fixture installs the module's schemas, attaches them to a host and initializes it.
 * Tests then load a configuration section, create internal GET requests and call the handler
 * directly. Results are read from the returned hook code, from the request's status, URI and
 * restart flag, or from the debug file. Attaching the schema must come before module
 * initialization, and it is detached again before the host is released.
 */
#include "modules/urlrewrite/urlrewrite.h"

#include <gtest/gtest.h>

#include <string>

#include "control/conf_fixture.h"
#include "http/hook.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using host_ref = vorna::ref<vorna_vhost>;
using trans_ref = vorna::ref<vorna_trans>;

class urlrewrite_module : public vorna_test::conf_test {
 protected:
  // The registries have to exist before the module is installed into them, and the host needs its
  // schema before the module initializes it.
  void SetUp() override {
    conf_test::SetUp();
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    ASSERT_EQ(vorna_urlrewrite_install(schemas_), 1);
    host_ = host_ref::adopt(vorna_vhost_create(nullptr, 0, "example.com", 80, nullptr, root_.c_str()));
    vorna_object_set_attribute_schema(host_.get(), schemas_[VORNA_MODULE_SCHEMA_HOST]);
    ASSERT_EQ(vorna_urlrewrite_init(host_.get()), 1);
  }
  void TearDown() override {
    // Tear-down undoes the setup in reverse: the schema is detached while host and registries both
    // still exist, then the host goes, then the registries.
    vorna_object_set_attribute_schema(host_.get(), nullptr);
    host_.reset();
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
    conf_test::TearDown();
  }

  // Wraps the section in the elements the module expects and moves the cursor onto them before
  // configuring. The result is 1 on success and 0 when a value is rejected.
  int configure(const std::string& section) {
    load("<root><urlrewrite>" + section + "</urlrewrite></root>");
    vorna_conf_enter_path(&cursor, "root/urlrewrite", 0);
    return vorna_urlrewrite_configure(host_.get(), &cursor);
  }

  uint32_t rule_count() { return vorna_recarray_count(vorna_urlrewrite_config_of(host_.get())->rules); }
  // Shows whether configuration hooked the module into the host's access stage, which is how the
  // tests tell an active module from one whose configuration failed.
  uint32_t access_routines() { return vorna_hook_list_count(host_->hooks[VORNA_HOST_HOOK_ACCESS]); }

  // The request belongs to host_, so the handler finds the rules configured there. It is not sent
  // anywhere; a test passes it to the handler itself.
  trans_ref request(const char* uri) {
    return trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, "GET", uri, nullptr, 0, host_.get(), nullptr));
  }

  static std::string rule(const std::string& inside) { return "<rule>" + inside + "</rule>"; }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
  host_ref host_;
};

TEST_F(urlrewrite_module, reads_rules_and_leaves_out_disabled_and_incomplete_ones) {
  ASSERT_EQ(configure("<logvars>yes</logvars><rules>" + rule("<pattern>^/a$</pattern><replacement>/b</replacement>") +
                      rule("<enabled>no</enabled><pattern>^/c$</pattern><replacement>/d</replacement>") +
                      rule("<replacement>/no-pattern</replacement>") + rule("<pattern>^/no-replacement$</pattern>") +
                      rule("<pattern>^/gone$</pattern><redirect>2</redirect><status>410</status>") +
                      rule("<pattern>^/e$</pattern><replacement>/f</replacement><conditions><condition>"
                           "<variable>HTTPS</variable><operator>not_eq</operator><value>on</value></condition>"
                           "</conditions>") +
                      "</rules>"),
            1);
  // Of the six rules, three remain: /a, /gone and /e. The disabled one, the one without a pattern
  // and the one without a replacement are dropped. /gone needs no replacement because its redirect
  // type answers with a status.
  EXPECT_EQ(rule_count(), 3u);
  EXPECT_EQ(vorna_urlrewrite_config_of(host_.get())->log_variables, 1u);
  EXPECT_EQ(access_routines(), 1u);
  // Incomplete rules are skipped silently; they neither fail the configuration nor record an
  // error.
  EXPECT_TRUE(vorna_test::recorded_errors().empty());
}

TEST_F(urlrewrite_module, bad_values_fail_the_configuration_with_their_key) {
  struct row {
    std::string section;
    std::string error;
  } rows[] = {
      {"<rules>" + rule("<pattern>(</pattern><replacement>/x</replacement>") + "</rules>", "missing )"},
      {"<rules>" + rule("<pattern>x</pattern><replacement>/x</replacement><qsa>maybe</qsa>") + "</rules>",
       "Bad Boolean"},
      {"<rules>" + rule("<pattern>x</pattern><replacement>/x</replacement><status>-1</status>") + "</rules>",
       "Bad integer"},
      {"<rules>" + rule("<pattern>x</pattern><replacement>/x</replacement><conditions><condition><variable>A"
                        "</variable><operator>match</operator><value>[</value></condition></conditions>") +
           "</rules>",
       "missing terminating ]"},
      {"<debugfile>" + root_ + "</debugfile>", "directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.section);
    // The error list is recreated for each row, so the single error expected below can only come
    // from the current section.
    vorna_conferr_list_free();
    ASSERT_EQ(vorna_conferr_list_create(), 1);
    EXPECT_EQ(configure(r.section), 0);
    std::vector<std::string> errors = vorna_test::recorded_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].substr(0, 2), "8 ");
    EXPECT_NE(errors[0].find(r.error), std::string::npos) << errors[0];
  }
  // Every section above failed, and a failed configuration must not leave the handler hooked into
  // the host.
  EXPECT_EQ(access_routines(), 0u);
}

TEST_F(urlrewrite_module, no_spelling_of_a_path_slips_past_a_rule) {
  ASSERT_EQ(configure("<rules>" + rule("<pattern>^/admin(/.*)?$</pattern><redirect>2</redirect><status>403</status>") +
                      rule("<pattern>^/old/(.*)$</pattern><replacement>/new/$1</replacement>") + "</rules>"),
            1);
  // Each spelling is decoded and normalized before the pattern is tried: %61 becomes a, %2e
  // becomes a dot, doubled slashes and dot segments collapse, a backslash acts as a slash and a
  // trailing dot is dropped. For example, /x/../admin/ becomes /admin/, which the optional group
  // of the pattern accepts.
  for (const char* uri : {"/admin", "//admin", "/./admin/x", "/%2e/admin", "/x/../admin/", "/admin.", "/\\admin",
                          "/%61dmin"}) {
    trans_ref trans = request(uri);
    EXPECT_EQ(vorna_urlrewrite_handle(trans.get(), nullptr), VORNA_HOOK_HANDLED) << uri;
    EXPECT_EQ(vorna_trans_status(trans.get()), 403) << uri;
  }
  // The path is first reduced to /old/a/b, so $1 is a/b and the new path is /new/a/b. The
  // replacement has no query of its own, and the original x=1 is carried over.
  trans_ref trans = request("/old//a/./b?x=1");
  EXPECT_EQ(vorna_urlrewrite_handle(trans.get(), nullptr), VORNA_HOOK_CONTINUE);
  EXPECT_EQ(vorna_string_view(trans->uri), "/new/a/b?x=1");
  // An internal rewrite returns CONTINUE but sets the restart flag, and the redirect count goes up
  // by one.
  EXPECT_EQ(trans->restart, 1u);
  EXPECT_EQ(vorna_trans_redirect_count(trans.get()), 1);
  // A path the mapping would refuse is left to it.
  trans = request("/../admin");
  EXPECT_EQ(vorna_urlrewrite_handle(trans.get(), nullptr), VORNA_HOOK_CONTINUE);
  // The status stays unset, although the 403 rule would match if the leading dot segment were
  // simply dropped.
  EXPECT_EQ(vorna_trans_status(trans.get()), 0);
}

TEST_F(urlrewrite_module, outcomes_reach_the_request) {
  ASSERT_EQ(configure("<rules>" + rule("<pattern>^/moved$</pattern><replacement>/there</replacement>"
                                       "<redirect>1</redirect><status>301</status>") +
                      rule("<pattern>^/bye$</pattern><redirect>3</redirect>") +
                      rule("<pattern>^/again$</pattern><replacement>/done</replacement><nextaction>2</nextaction>") +
                      "</rules>"),
            1);
  // An external redirect ends the request with the configured status, and the original query is
  // appended to the Location value.
  trans_ref trans = request("/moved?q");
  EXPECT_EQ(vorna_urlrewrite_handle(trans.get(), nullptr), VORNA_HOOK_HANDLED);
  EXPECT_EQ(vorna_trans_status(trans.get()), 301);
  EXPECT_EQ(vorna_string_view(vorna_nvlist_peek(trans->response_headers, "Location")), "/there?q");
  // The temporary request lives until the end of the full expression, so the raw pointer stays
  // valid during the call.
  EXPECT_EQ(vorna_urlrewrite_handle(request("/bye").get(), nullptr), VORNA_HOOK_ABORT);
  // With this nextaction the rewrite still changes the URI and sets the restart flag, but the
  // handler returns HANDLED where a plain rewrite returns CONTINUE.
  trans = request("/again");
  EXPECT_EQ(vorna_urlrewrite_handle(trans.get(), nullptr), VORNA_HOOK_HANDLED);
  EXPECT_EQ(trans->restart, 1u);
  EXPECT_EQ(vorna_string_view(trans->uri), "/done");
  trans = request("/untouched");
  EXPECT_EQ(vorna_urlrewrite_handle(trans.get(), nullptr), VORNA_HOOK_CONTINUE);
  EXPECT_EQ(vorna_string_view(trans->uri), "/untouched");
}

TEST_F(urlrewrite_module, the_debug_file_gets_one_block_per_pass_without_credentials) {
  // With logvars on, the block lists the request variables as well as the conditions, so a
  // credential could show up in several places: its own variable, the combined header variables
  // and the captures of the match.
  ASSERT_EQ(configure("<debugfile>" + path("trace/rewrite.log") + "</debugfile><logvars>yes</logvars><rules>" +
                      rule("<pattern>^/a$</pattern><replacement>/b</replacement><conditions><condition>"
                           "<variable>HTTP_COOKIE</variable><operator>match</operator><value>sid=(\\w+)</value>"
                           "</condition></conditions>") +
                      "</rules>"),
            1);
  trans_ref trans = request("/a");
  vorna_trans_set_request_header(trans.get(), "Cookie", "sid=topsecret");
  vorna_trans_set_request_header(trans.get(), "Authorization", "Basic YWxpY2U6cGFzcw==");
  vorna_trans_set_request_header(trans.get(), "Proxy-Authorization", "Basic Ym9iOnB3");
  vorna_urlrewrite_handle(trans.get(), nullptr);
  // The second request matches no rule, yet it still writes a block of its own.
  vorna_urlrewrite_handle(request("/z").get(), nullptr);
  std::string log = content("trace/rewrite.log");
  // The cookie value is also captured by the (\w+) group, so this covers the list of matching
  // results too.
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("YWxpY2U6cGFzcw"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ym9iOnB3"), std::string::npos) << log;
  EXPECT_NE(log.find("\tHTTP_AUTHORIZATION=(hidden)\r\n"), std::string::npos) << log;
  // The variables holding every header show the others as they are.
  EXPECT_NE(log.find("ALL_RAW=Cookie: (hidden)\\x0aAuthorization: (hidden)\\x0a"), std::string::npos) << log;
  EXPECT_NE(log.find("\t ===> Internal redirection to /b\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Internal Request URI=[/z]:\r\n"), std::string::npos) << log;
  // Each block ends with a line of 46 dashes. Finding a second one that ends exactly at the end of
  // the file proves there are two complete blocks and nothing after them.
  std::string dashes = "\r\n" + std::string(46, '-') + "\r\n";
  size_t first = log.find(dashes), second = log.find(dashes, first + 1);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_EQ(second + dashes.size(), log.size());
}

// A host and its twin (its TLS side) naming one debug file, one of them by
// another spelling, append to it without overwriting each other's blocks;
// a line end in the path is written out, not obeyed.
TEST_F(urlrewrite_module, twins_share_the_debug_file_and_paths_forge_no_line) {
  ASSERT_EQ(configure("<debugfile>" + path("shared.log") + "</debugfile><rules>" +
                      rule("<pattern>^/a$</pattern><replacement>/b</replacement>") + "</rules>"),
            1);
  host_ref twin = host_ref::adopt(vorna_vhost_create(nullptr, 0, "example.com", 443, nullptr, root_.c_str()));
  // The twin needs the same order as the fixture's host: schema first, then module initialization.
  vorna_object_set_attribute_schema(twin.get(), schemas_[VORNA_MODULE_SCHEMA_HOST]);
  ASSERT_EQ(vorna_urlrewrite_init(twin.get()), 1);
  // The doubled slash names the same file by different text, so sharing cannot depend on comparing
  // the two paths as strings.
  ASSERT_EQ(vorna_urlrewrite_set_debugfile(twin.get(), (root_ + "//shared.log").c_str()), 1);
  // Alternating between the hosts makes each append follow a block of the other. A writer that
  // kept its own file position would overwrite it.
  for (int round = 0; round < 3; ++round) {
    vorna_urlrewrite_handle(request("/x%0d%0aDate=[forged]").get(), nullptr);
    vorna_urlrewrite_handle(
        trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, "GET", "/twin", nullptr, 0, twin.get(), nullptr))
            .get(),
        nullptr);
  }
  std::string log = content("shared.log");
  size_t blocks = 0;
  // Each block holds this text once, so three rounds with two hosts must give six. Starting again
  // at at + 1 keeps the search from finding the same place twice.
  for (size_t at = log.find("Request URI=["); at != std::string::npos; at = log.find("Request URI=[", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 6u) << log;
  // Once decoded, %0d%0a is a real line end. Written raw it would start a new line that looks like
  // a log entry, so it must appear as the visible characters \x0d\x0a.
  EXPECT_EQ(log.find("\n\tDate=[forged"), std::string::npos) << log;
  EXPECT_NE(log.find("/x\\x0d\\x0aDate=[forged]"), std::string::npos) << log;
  // The twin is released when the test body ends, before TearDown frees the registries, so its
  // schema is detached here.
  vorna_object_set_attribute_schema(twin.get(), nullptr);
}

}  // namespace
