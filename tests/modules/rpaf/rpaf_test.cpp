/*
 * Checks how requests that come through a listed proxy take on the client and host named in their
 * headers, and how that works together with address bans. start configures a site whose handler,
 * describe_request, answers with the address, headers and host name it sees, so the tests compare
 * response text. The last test runs no site and counts the hooks that each configuration leaves on
 * a server object.
 */
#include "modules/rpaf/rpaf.h"

#include <gtest/gtest.h>

#include <string>

#include "http/hook.h"
#include "http/response.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/antihack/antihack.h"
#include "modules/module_test.h"
#include "runtime/nvlist.h"

namespace {

// A handler that answers with what the request looks like now.
uint32_t describe_request(vorna_trans* trans, void*) {
  char address[VORNA_IPADDR_TEXT_SIZE] = {};
  vorna_ipaddr_value_to_text(vorna_trans_remote_address_ref(trans), address);
  // Each getter's result is adopted, so it is released on return; a null one is printed as "-",
  // which is how a removed header shows up.
  auto forwarded = vorna::ref<vorna_string>::adopt(vorna_trans_request_header(trans, "X-Forwarded-For"));
  auto host = vorna::ref<vorna_string>::adopt(vorna_trans_request_header(trans, "X-Forwarded-Host"));
  auto name = vorna::ref<vorna_string>::adopt(vorna_trans_host_name(trans));
  std::string text = std::string("client=") + address +
                     " for=" + (forwarded ? std::string(vorna_string_view(forwarded.get())) : "-") +
                     " fhost=" + (host ? std::string(vorna_string_view(host.get())) : "-") +
                     " host=" + (name ? std::string(vorna_string_view(name.get())) : "-") + ".";
  // The length lets the client tell where this response ends when several requests share one
  // connection.
  vorna_trans_set_status(trans, 200);
  vorna_trans_set_content_length(trans, text.size());
  vorna_trans_send_text(trans, text.c_str());
  return VORNA_HOOK_HANDLED;
}

// Each line in headers must bring its own CRLF. Without last the connection stays open, as is the
// default in HTTP/1.1, so several results can be joined into one stream.
std::string get(const std::string& headers, bool last = false) {
  return "GET / HTTP/1.1\r\nHost: site.test\r\n" + headers + (last ? "Connection: close\r\n" : "") + "\r\n";
}

class rpaf : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    // Tests that give no antihack section leave that module unconfigured, because set_up skips a
    // module whose section is absent.
    install({&vorna_rpaf_module, &vorna_antihack_module});
  }

  // The proxies are ip elements, and more is placed after the rpaf section in the server element.
  // X-Real-IP is listed before X-Forwarded-For, which decides the client when a request carries
  // both.
  void start(const std::string& proxies, const std::string& more = "") {
    ASSERT_TRUE(start_site("",
                           "<rpaf><enabled>yes</enabled><proxies><allowed>" + proxies +
                               "</allowed></proxies><forwardedforheaders><header>X-Real-IP</header>"
                               "<header>X-Forwarded-For</header></forwardedforheaders><forwardedhostheaders>"
                               "<header>X-Forwarded-Host</header></forwardedhostheaders></rpaf>" +
                               more));
    vorna_vhost_add_hook(site_->host(), VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, describe_request);
  }
};

// A proxy's connection carries many clients: each request names its own,
// and a request that names none is the proxy's.
TEST_F(rpaf, a_listed_proxy_names_the_client_of_each_request) {
  start("<ip>127.0.0.0/8</ip>");
  site::answer got = site_->exchange_and_close(
      get("X-Forwarded-For: 1.1.1.1, 2.2.2.2 , 3.3.3.3\r\nX-Forwarded-Host: example.org\r\n") +
          get("X-Forwarded-For: 4.4.4.4\r\n") + get("") + get("X-Forwarded-For: not-an-address\r\n") +
          get("X-Real-IP: 5.5.5.5\r\nX-Forwarded-For: 6.6.6.6\r\n", true),
      5000);
  const char* expected[] = {
      "client=3.3.3.3 for=1.1.1.1, 2.2.2.2 fhost=- host=example.org.",
      "client=4.4.4.4 for=- fhost=- host=site.test.",
      "client=127.0.0.1 for=- fhost=- host=site.test.",
      "client=127.0.0.1 for=not-an-address fhost=- host=site.test.",
      "client=5.5.5.5 for=6.6.6.6 fhost=- host=site.test.",
  };
  size_t at = 0;
  for (const char* line : expected) {
    // Searching on from the previous match also checks that the answers come in the order of the
    // requests; after a miss the position stays, so later lines are still looked for.
    size_t found = got.bytes.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << got.bytes;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(rpaf, other_peers_keep_their_headers) {
  start("<ip>10.0.0.0/8</ip>");
  std::string response =
      site_->first_response(get("X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-Host: example.org\r\n", true));
  EXPECT_NE(response.find("client=127.0.0.1 for=1.1.1.1 fhost=example.org host=site.test."), std::string::npos)
      << response;
}

// A client banned by anti-hack is dropped also when a proxy names it.
TEST_F(rpaf, a_banned_client_behind_a_proxy_is_dropped) {
  start("<ip>127.0.0.1</ip>", "<antihack><enabled>yes</enabled></antihack>");
  vorna_ipaddr_value banned{};
  ASSERT_TRUE(vorna_ipaddr_value_parse(&banned, "9.9.9.9"));
  ASSERT_EQ(vorna_antihack_ban(site_->server(), &banned, nullptr), 1);
  site::answer got = site_->exchange_and_close(get("X-Forwarded-For: 9.9.9.9\r\n", true), 5000);
  EXPECT_TRUE(got.bytes.empty()) << got.bytes;
  EXPECT_TRUE(got.closed);
  // The same peer is served when it names another client, so the ban falls on the named address
  // and not on the proxy.
  std::string response = site_->first_response(get("X-Forwarded-For: 8.8.8.8\r\n", true));
  EXPECT_NE(response.find("client=8.8.8.8"), std::string::npos) << response;
}

TEST_F(rpaf, configuration_faults) {
  // Enabling without any proxies still adds the hook. "true" is not accepted in place of "yes",
  // and a bad proxy address fails without leaving a hook.
  struct row {
    const char* section;
    int configured;
    uint32_t hooks;
  } rows[] = {
      {"<rpaf><enabled>no</enabled></rpaf>", 1, 0},
      {"<rpaf><enabled>yes</enabled></rpaf>", 1, 1},
      {"<rpaf><enabled>true</enabled></rpaf>", 0, 0},
      {"<rpaf><enabled>yes</enabled><proxies><allowed><ip>nowhere</ip></allowed></proxies></rpaf>", 0, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(server_configured(r.section, VORNA_SERVER_HOOK_RECEIVED), std::make_pair(r.configured, r.hooks))
        << r.section;
}

}  // namespace
