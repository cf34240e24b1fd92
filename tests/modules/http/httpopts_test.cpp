/*
 * Tests the per-path HTTP options of a host: forced HTTPS, expiration, ranges, conditional
 * requests, custom headers, path info and request body limits. Most tests configure a lone host
 * from an XML section, build a request by hand and call the module's hook functions directly, then
 * look at the hook result, the status and the response headers. Body handling depends on what
 * arrives over a connection, so those tests start a real site and talk to it with curl or raw
 * bytes.
 */
#include "modules/http/httpopts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "http/hook.h"
#include "http/response.h"
#include "http/static.h"
#include "http/trans.h"
#include "modules/module_test.h"
#include "runtime/nvlist.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// A missing header yields a text of its own, which tells it from a header whose value is empty.
std::string response_header(vorna_trans* trans, const char* name) {
  string_ref value = string_ref::adopt(vorna_trans_response_header(trans, name));
  return value ? std::string(vorna_string_view(value.get())) : "(none)";
}

class httpopts : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    install({&vorna_httpopts_module});
  }
};

// The redirect names what the client asked for, on the secure port, from
// any host (the nameless default one included); a Host that is no plain
// name or address literal is never written into it.
TEST_F(httpopts, forced_https_goes_to_the_name_the_client_asked_for) {
  vorna_vhost* named = lone_host("www.example.com");
  vorna_vhost* nameless = lone_host(nullptr);
  vorna_vhost* any = lone_host("*");
  vorna_vhost* wild = lone_host("*.example.com");
  for (vorna_vhost* host : {named, nameless, any, wild})
    ASSERT_EQ(configure_host(host, "<http><unsecure><deny>/admin/</deny></unsecure></http>"), 1);
  struct row {
    vorna_vhost* host;
    uint16_t port;
    const char* host_header;
    const char* uri;
    std::string want;
  } rows[] = {
      {named, 8443, "www.example.com", "/admin/x?y=1", "302 https://www.example.com:8443/admin/x?y=1"},
      {named, 443, "WWW.example.com", "/admin", "302 https://WWW.example.com/admin"},
      {named, 8443, "www.example.com", "/administrator", "go"},
      {named, 0, "www.example.com", "/admin", "go"},
      {named, 8443, "", "/admin", "403"},
      {nameless, 8443, "127.0.0.1:8080", "/admin", "302 https://127.0.0.1:8443/admin"},
      {nameless, 443, "[::1]:8080", "/admin", "302 https://[::1]/admin"},
      {nameless, 8443, "site.example", "/admin", "302 https://site.example:8443/admin"},
      {any, 8443, "site.example", "/admin", "302 https://site.example:8443/admin"},
      {wild, 8443, "a.example.com", "/admin", "302 https://a.example.com:8443/admin"},
      {wild, 8443, "evil.example/x.example.com", "/admin", "403"},
      {wild, 8443, "evil.example?.example.com", "/admin", "403"},
      {nameless, 8443, "a!b.example", "/admin", "403"},
  };
  for (const row& r : rows) {
    vorna_httpopts_set_https_port(r.host, r.port);
    vorna_trans* trans = request(r.host, r.uri);
    // The row with an empty header makes no call here, so its request stays without a name from
    // the client and ends in 403.
    if (*r.host_header) vorna_trans_set_host(trans, r.host_header);
    uint32_t result = vorna_httpopts_force_https(trans, nullptr);
    // Folds the outcome into one text: "go" when the hook let the request pass, else the status,
    // followed by the target when it is a redirect.
    std::string got = result == VORNA_HOOK_CONTINUE ? "go" : std::to_string(trans->status);
    if (trans->status == 302) got += " " + response_header(trans, "Location");
    EXPECT_EQ(got, r.want) << r.host_header << r.uri;
  }
}

TEST_F(httpopts, expiration_headers_follow_the_first_matching_rule) {
  vorna_vhost* host = lone_host();
  ASSERT_EQ(configure_host(host,
                           "<http><expires>"
                           "<expire><path>/docs</path><mimetype>text/*</mimetype><delta>3600</delta></expire>"
                           "<expire><path>/files</path><mimetype>*/*</mimetype><base>Modification</base>"
                           "<delta>86400</delta></expire>"
                           "<expire><path>/nothing</path><delta>5</delta></expire>"
                           "</expires></http>"),
            1);
  int64_t now = int64_t(std::time(nullptr));
  struct row {
    const char* uri;
    const char* type;
    int64_t modified_ago;
    bool script_cache_control;
    const char* want;
  } rows[] = {
      {"/docs/a.html", "text/html", 0, false, "max-age=3600"},
      {"/docs/a.png", "image/png", 0, false, "(none)"},
      {"/files/a.bin", "application/octet-stream", 10 * 3600, false, "max-age=50400"},
      {"/files/a.bin", "application/octet-stream", 2 * 86400, false, "max-age=0"},
      {"/docs/a.html", "text/html", 0, true, "no-store"},
      {"/else/a.html", "text/html", 0, false, "(none)"},
  };
  for (const row& r : rows) {
    vorna_trans* trans = request(host, r.uri);
    // With the Modification base the file's age is taken off the delta: ten hours old gives 86400
    // - 36000 = 50400. Two days old would give a negative age, which is cut to 0.
    trans->file_status.modification_time = now - r.modified_ago;
    trans->file_status.change_time = now - r.modified_ago;
    // Set before the rules are applied, as a script would have done by then; the matching /docs
    // rule must leave it as it is.
    if (r.script_cache_control) vorna_trans_set_response_header(trans, "Cache-Control", "no-store");
    vorna_httpopts_apply_expiration(trans, r.type);
    EXPECT_EQ(response_header(trans, "Cache-Control"), r.want) << r.uri << " " << r.type;
    // The Expires date moves with the clock, so its presence is checked and not its value.
    if (std::string(r.want).starts_with("max-age")) {
      EXPECT_NE(response_header(trans, "Expires"), "(none)");
    }
  }
}

TEST_F(httpopts, ranges_conditionals_headers_and_path_info_per_path) {
  vorna_vhost* host = lone_host();
  // Paths match by whole segments: /video covers /video/a.mp4 but not /videos/a.mp4. Two rules set
  // X-Site, and for /video/a.mp4 both match; the later one replaces the value, giving "two".
  ASSERT_EQ(configure_host(host,
                           "<http><range><deny>/video</deny></range><ifmodified><deny>/live/</deny></ifmodified>"
                           "<filewithpathinfo><deny>/cgi</deny></filewithpathinfo>"
                           "<customheaders>"
                           "<header><path>/</path><name>X-Site</name><value>one</value></header>"
                           "<header><path>/video</path><name>X-Site</name><value>two</value></header>"
                           "<header><name>X-Skipped</name><value>no path</value></header>"
                           "</customheaders></http>"),
            1);
  struct row {
    const char* uri;
    uint32_t ranges, conditionals;
    const char* site_header;
  } rows[] = {
      {"/video/a.mp4", 0, 1, "two"},
      {"/videos/a.mp4", 1, 1, "one"},
      {"/live/now", 1, 0, "one"},
  };
  for (const row& r : rows) {
    vorna_trans* trans = request(host, r.uri);
    // The leading flags start at 1, so a 0 found afterwards shows that a deny rule switched the
    // option off.
    vorna_static_options options{1, 1, 1, nullptr, 0};
    EXPECT_EQ(vorna_httpopts_expiration(trans, &options), VORNA_HOOK_CONTINUE);
    EXPECT_EQ(options.ranges, r.ranges) << r.uri;
    EXPECT_EQ(options.conditionals, r.conditionals) << r.uri;
    vorna_httpopts_custom_headers(trans, nullptr);
    EXPECT_EQ(response_header(trans, "X-Site"), r.site_header) << r.uri;
    EXPECT_EQ(response_header(trans, "X-Skipped"), "(none)");
  }
  // One request is checked twice: under a denied path it passes while its path info is empty, and
  // the same request is stopped with 404 once something follows the script's name.
  vorna_trans* script = request(host, "/cgi/run");
  EXPECT_EQ(vorna_httpopts_deny_pathinfo(script, nullptr), VORNA_HOOK_CONTINUE);
  vorna_string_append_text(script->path_info, "/more");
  EXPECT_EQ(vorna_httpopts_deny_pathinfo(script, nullptr), VORNA_HOOK_FINISH);
  EXPECT_EQ(script->status, 404u);
}

TEST_F(httpopts, configuration_faults_fail_the_host) {
  // Each section holds one fault: a space in a header name, a line end in a header value, an
  // unknown word for dechunk, a length that is no number or is negative, a delta that is no
  // number.
  for (const char* section : {
           "<http><customheaders><header><path>/</path><name>Bad Name</name><value>v</value></header>"
           "</customheaders></http>",
           "<http><customheaders><header><path>/</path><name>X-A</name><value><![CDATA[a\nInjected: 1]]></value>"
           "</header>"
           "</customheaders></http>",
           "<http><requestbody><restriction><path>/</path><dechunk>sometimes</dechunk></restriction></requestbody>"
           "</http>",
           "<http><requestbody><restriction><path>/</path><maxlength>lots</maxlength></restriction></requestbody>"
           "</http>",
           "<http><requestbody><restriction><path>/</path><maxlength>-1</maxlength></restriction></requestbody>"
           "</http>",
           "<http><expires><expire><path>/</path><mimetype>text/*</mimetype><delta>soon</delta></expire></expires>"
           "</http>",
       }) {
    // A fresh host for each section keeps the settings read before one fault out of the next case.
    vorna_vhost* host = lone_host();
    EXPECT_EQ(configure_host(host, section), 0) << section;
  }
  // Elements that are skipped for want of a path or a media type are not
  // read any further: a bad delta in them fails nothing.
  for (const char* section : {
           "<http><expires><expire><mimetype>text/*</mimetype><delta>soon</delta></expire></expires></http>",
           "<http><expires><expire><path>/</path><delta>soon</delta></expire></expires></http>",
       })
    EXPECT_EQ(configure_host(lone_host(), section), 1) << section;
}

// Request bodies, on a running site.
class httpopts_bodies : public httpopts {
 protected:
  // Has to run before site_ is used. The three files have different contents, so the bytes of an
  // answer tell which file was served.
  void start(const std::string& host_xml) {
    ASSERT_TRUE(start_site(host_xml));
    site_->write_file("a.txt", "alpha");
    site_->write_file("b.txt", "bravo");
    site_->write_file("secret.txt", "secret");
  }

  // The status curl saw for an upload of that many bytes with the options.
  std::string upload(size_t bytes, const std::string& options) {
    // The upload is sent from a file because curl's --data-binary then passes its bytes on
    // unchanged. The answer's body is thrown away and the status alone is printed.
    site_->write_file("upload.bin", std::string(bytes, 'u'));
    return site_->curl("-s -o /dev/null -w '%{http_code}' --max-time 30 " + options + " --data-binary @'" +
                           site_->root() + "/upload.bin'",
                       "/a.txt");
  }
};

TEST_F(httpopts_bodies, chunked_uploads_are_limited_unless_told_otherwise) {
  // A 0 lifts a limit instead of allowing nothing. It is set for /free alone, so /a.txt still has
  // the default limits, which 5 MiB exceed.
  start("<http><requestbody><restriction><path>/free</path><maxdechunklength>0</maxdechunklength>"
        "<maxlength>0</maxlength></restriction></requestbody></http>");
  EXPECT_EQ(upload(5 << 20, "-H 'Transfer-Encoding: chunked'"), "413");
  site_->write_file("free/a.txt", "free");
  site_->write_file("upload.bin", std::string(5 << 20, 'u'));
  // The helper above asks for /a.txt, so curl is called directly to reach the path without limits.
  // A 405 instead of 413 shows that the size was accepted.
  EXPECT_EQ(site_->curl("-s -o /dev/null -w '%{http_code}' --max-time 30 -H 'Transfer-Encoding: chunked' "
                        "--data-binary @'" + site_->root() + "/upload.bin'",
                        "/free/a.txt"),
            "405")
      << "decoded whole, then refused by the static file handler";
}

TEST_F(httpopts_bodies, a_long_declared_body_is_refused_before_it_is_read) {
  start("<http><requestbody><restriction><path>/</path><maxlength>8</maxlength></restriction></requestbody></http>");
  // The head declares 10 MiB against a limit of 8 bytes and no body follows it, so an answer can
  // come only from a server that does not wait for the body.
  const std::string head = "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n";
  EXPECT_EQ(status_of(site_->first_response(head + "\r\n")), 413);
  // A client that asks for leave to send its body is refused with 417 in place of 413.
  EXPECT_EQ(status_of(site_->first_response(head + "Expect: 100-continue\r\n\r\n")), 417);
}

// A handler that answers a POST without reading its body, as a script
// that ignores its input does.
uint32_t ignore_body(vorna_trans* trans, void*) {
  // Other methods go on to the handlers behind this one, which the GET for /b.txt needs to be
  // served from its file.
  if (trans->method != VORNA_METHOD_POST) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_status(trans, 200);
  // The length is that of the text sent below, 7 bytes; a wrong one would blur where the next
  // answer on the connection begins.
  vorna_trans_set_content_length(trans, 7);
  vorna_trans_send_text(trans, "ignored");
  return VORNA_HOOK_HANDLED;
}

// A chunked body a host does not decode is still framed by the engine:
// whatever it holds is never taken for the next request.
TEST_F(httpopts_bodies, undecoded_chunked_bodies_never_become_requests) {
  for (const char* host_xml : {"", "<http><requestbody><restriction><path>/</path><dechunk>no</dechunk>"
                                   "</restriction></requestbody></http>"}) {
    start(host_xml);
    // Placed first, the handler answers before the static file handler can refuse the POST. It is
    // added in each round because each round starts a new site.
    vorna_vhost_add_hook(site_->host(), VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, ignore_body);
    const std::string hidden = "GET /secret.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    char size[16];
    // A chunk's size is written in hexadecimal: the hidden request has 37 bytes, so the line reads
    // 25.
    std::snprintf(size, sizeof size, "%zx", hidden.size());
    // Both requests share one connection: the POST, whose single chunk looks like a request, and a
    // GET that asks for the connection to be closed after it.
    site::answer got = site_->exchange_and_close(
        "POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
            hidden + "\r\n0\r\n\r\nGET /b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        5000);
    // One answer for the POST and one for /b.txt. A third would mean that the chunk's content had
    // been read as a request.
    EXPECT_EQ(count_of(got.bytes, "HTTP/1.1 "), 2) << host_xml << got.bytes;
    EXPECT_EQ(got.bytes.find("secret"), std::string::npos) << host_xml;
    EXPECT_NE(got.bytes.find("ignored"), std::string::npos) << host_xml;
    EXPECT_NE(got.bytes.find("bravo"), std::string::npos) << host_xml;
    // The site is stopped here so that the next round can start one with its own configuration.
    stop_site();
  }
}

}  // namespace
