/*
 * Builds requests by hand, has vorna_cgienv_get make their CGI environment, and compares the
 * resulting name and value list with what a script should see. The first tests need no socket:
 * make_host and make_request give a host and a bare request, and values, expect_variables and
 * expect_absent look into the finished list. The environment is built at the first call and kept
 * in the request, so headers, parent, file path and addresses must be set before that call. Later
 * tests add real files and then a real loopback connection, whose script copies the lists out for
 * checks after it has finished.
 */
#include "http/cgienv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "http/credentials.h"
#include "http/list_util.h"
#include "http/served_conn.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;
using host_ref = vorna::ref<vorna_vhost>;
using vorna_test::entries;
using vorna_test::pairs;

// The name and port given here come back as SERVER_NAME and SERVER_PORT, and the root as
// DOCUMENT_ROOT, so a change here changes the expected tables below. The host belongs to no
// server, which is why SERVER_SOFTWARE is absent until a test adds the host to one.
host_ref make_host(const char* root = "/srv/www") {
  return host_ref::adopt(vorna_vhost_create(nullptr, 0, "example.com", 8080, nullptr, root));
}

// The request has neither connection nor body, so the variables about the peer can reach it only
// through a parent that has a connection.
trans_ref make_request(vorna_vhost* host, const char* uri, const char* method = "GET") {
  return trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, method, uri, nullptr, 0, host, nullptr));
}

// Every value the environment holds under the name, in order.
std::vector<std::string> values(const pairs& env, const std::string& name) {
  // A vector and not a single value, because the list may hold one name more than once, as it does
  // for repeated request headers.
  std::vector<std::string> out;
  for (const auto& [n, v] : env) {
    if (n == name) out.push_back(v);
  }
  return out;
}

std::vector<std::string> values(vorna_nvlist* env, const std::string& name) { return values(entries(env), name); }

// The HTTP_ variables, in order.
pairs header_variables(vorna_nvlist* env) {
  pairs out;
  for (const auto& entry : entries(env)) {
    if (entry.first.starts_with("HTTP_")) out.push_back(entry);
  }
  return out;
}

// Each expected name must occur exactly once: a missing variable gives an empty vector and a
// doubled one gives two values, and both differ from the vector of one. Variables that are not in
// the expected list are ignored.
void expect_variables(const pairs& env, const pairs& expected) {
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(values(env, name), std::vector<std::string>{value}) << name;
  }
}

void expect_variables(vorna_nvlist* env, const pairs& expected) { expect_variables(entries(env), expected); }

// An empty value counts as present here, since values then returns one empty string. Only a name
// that is not in the list at all passes.
void expect_absent(vorna_nvlist* env, const std::vector<std::string>& names) {
  for (const auto& name : names) EXPECT_TRUE(values(env, name).empty()) << name;
}

TEST(cgienv, variables_of_a_request_without_connection) {
  // Set before the environment is built, to show that the variables of the server process are
  // carried over to the script.
  ASSERT_EQ(setenv("VORNA_CGIENV_PROBE", "from the process", 1), 0);
  host_ref host = make_host();
  trans_ref trans = make_request(host.get(), "/dir/a%20page.html?x=1&y");
  ASSERT_TRUE(trans);
  // The host text with its port goes into SCRIPT_URI as it stands. Without a host there is no
  // SCRIPT_URI, as the first case of the next test shows.
  ASSERT_TRUE(vorna_trans_set_host(trans.get(), "example.com:8080"));
  vorna_nvlist* env = vorna_cgienv_get(trans.get());
  ASSERT_TRUE(env);
  // From "/dir/a%20page.html?x=1&y" SCRIPT_NAME loses the query but keeps the escape, while
  // SCRIPT_FILENAME has "%20" decoded to a space. No file path was mapped for this request, so the
  // file names are the bare path without the document root.
  expect_variables(env, {
                            {"VORNA_CGIENV_PROBE", "from the process"},
                            {"SERVER_PROTOCOL", "HTTP/1.1"},
                            {"HTTPS", "off"},
                            {"IS_SUBREQ", "false"},
                            {"HTTP2", "off"},
                            {"SERVER_PORT", "8080"},
                            {"SERVER_NAME", "example.com"},
                            {"REQUEST_URI", "/dir/a%20page.html?x=1&y"},
                            {"GATEWAY_INTERFACE", "CGI/1.1"},
                            {"DOCUMENT_ROOT", "/srv/www"},
                            {"APPL_MD_PATH", "/"},
                            {"APPL_PHYSICAL_PATH", "/srv/www"},
                            {"URL", "/dir/a%20page.html?x=1&y"},
                            {"SCRIPT_URI", "http://example.com:8080/dir/a%20page.html?x=1&y"},
                            {"SCRIPT_URL", "/dir/a%20page.html?x=1&y"},
                            {"SCRIPT_NAME", "/dir/a%20page.html"},
                            {"SCRIPT_FILENAME", "dir/a page.html"},
                            {"REQUEST_FILENAME", "dir/a page.html"},
                            {"REQUEST_METHOD", "GET"},
                            {"QUERY_STRING", "x=1&y"},
                            {"CONTENT_LENGTH", "0"},
                        });
  expect_absent(env, {"SERVER_SOFTWARE", "REMOTE_ADDR", "REMOTE_PORT", "COOKIE", "PATH_INFO", "PATH_TRANSLATED",
                      "CONTENT_TYPE", "AUTH_TYPE", "REMOTE_USER", "REDIRECT_STATUS", "H2_STREAM_ID"});
  // The process environment is shared by the tests in this program, so the probe is taken out
  // again.
  unsetenv("VORNA_CGIENV_PROBE");
}

TEST(cgienv, optional_request_variables) {
  host_ref host = make_host();
  // A null body means a request without one. The names in present must occur once with the given
  // value, and those in absent must not occur.
  struct optional_case {
    const char* name;
    const char* method;
    const char* uri;
    const char* body;
    std::vector<std::pair<const char*, const char*>> headers;
    bool authenticated;
    pairs present;
    std::vector<std::string> absent;
  };
  // CONTENT_LENGTH comes from the body and not from a header: "a=1&b=2" gives 7, and no body gives
  // 0 where CONTENT_TYPE is left out altogether.
  const std::vector<optional_case> cases = {
      {"no query, no host header, no body", "GET", "/", nullptr, {}, false,
       {{"CONTENT_LENGTH", "0"}, {"SCRIPT_URL", "/"}}, {"QUERY_STRING", "SCRIPT_URI", "CONTENT_TYPE"}},
      {"a posted form", "POST", "/form", "a=1&b=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, false,
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "7"}},
       {}},
      {"an empty content type is left out", "POST", "/form", "x", {{"Content-Type", ""}}, false,
       {{"CONTENT_LENGTH", "1"}}, {"CONTENT_TYPE"}},
      {"an authenticated user", "GET", "/private", nullptr, {}, true,
       {{"AUTH_TYPE", "basic"}, {"AUTH_USER", "j\xFCrgen"}, {"REMOTE_USER", "j\xFCrgen"}}, {}},
      {"the nearest cookie header", "GET", "/", nullptr, {{"Cookie", "a=1; b=2"}}, false, {{"COOKIE", "a=1; b=2"}},
       {}},
  };
  for (const optional_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed apart from the body, and strlen must not be given the null pointer of a
    // case without body.
    trans_ref trans = trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, c.method, c.uri, c.body,
                                                                   c.body ? std::strlen(c.body) : 0, host.get(),
                                                                   nullptr));
    ASSERT_TRUE(trans);
    for (const auto& [name, value] : c.headers) ASSERT_TRUE(vorna_nvlist_add(trans->request_headers, name, value));
    if (c.authenticated) {
      // The name goes in as UTF-8 and is expected as Latin-1: the two bytes C3 BC become the
      // single byte FC in AUTH_USER and REMOTE_USER.
      ASSERT_TRUE(vorna_trans_set_auth(trans.get(), "basic", "j\xC3\xBCrgen"));
    }
    vorna_nvlist* env = vorna_cgienv_get(trans.get());
    ASSERT_TRUE(env);
    expect_variables(env, c.present);
    expect_absent(env, c.absent);
  }
}

TEST(cgienv, request_headers_as_variables) {
  // exported is the full list of HTTP_ variables in order, duplicates included. all_http is the
  // text of ALL_HTTP, one line per header with the converted name.
  struct header_case {
    const char* name;
    pairs headers;
    pairs exported;
    std::string all_http;
  };
  // The two outputs filter differently: the Proxy header is missing among the variables but keeps
  // its line in ALL_HTTP, while a name with an underscore or dot is missing in both.
  const std::vector<header_case> cases = {
      {"dashes become underscores, letters upper case, digits stay",
       {{"X-Forwarded-For", "10.0.0.1"}, {"x-header2", "d"}},
       {{"HTTP_X_FORWARDED_FOR", "10.0.0.1"}, {"HTTP_X_HEADER2", "d"}},
       "HTTP_X_FORWARDED_FOR: 10.0.0.1\nHTTP_X_HEADER2: d\n"},
      {"two headers of one name give two variables in order",
       {{"Accept", "text/html"}, {"Accept", "*/*"}},
       {{"HTTP_ACCEPT", "text/html"}, {"HTTP_ACCEPT", "*/*"}},
       "HTTP_ACCEPT: text/html\nHTTP_ACCEPT: */*\n"},
      // Scripts take HTTP_PROXY for their own outgoing proxy.
      {"a Proxy header is never exported as HTTP_PROXY",
       {{"Proxy", "http://attacker.example:3128"}, {"Accept", "*/*"}},
       {{"HTTP_ACCEPT", "*/*"}},
       "HTTP_PROXY: http://attacker.example:3128\nHTTP_ACCEPT: */*\n"},
      // "Content_Length" would become HTTP_CONTENT_LENGTH like "Content-Length".
      {"a name with an underscore cannot pose as another header",
       {{"Content_Length", "99"}, {"X_Real_IP", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}},
       {{"HTTP_X_REAL_IP", "5.6.7.8"}},
       "HTTP_X_REAL_IP: 5.6.7.8\n"},
      {"a name with a dot or other punctuation is left out",
       {{"X.Dot", "1"}, {"X~Tilde", "2"}, {"Host", "example.com"}},
       {{"HTTP_HOST", "example.com"}},
       "HTTP_HOST: example.com\n"},
  };
  host_ref host = make_host();
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = make_request(host.get(), "/");
    std::string all_raw;
    for (const auto& [name, value] : c.headers) {
      ASSERT_TRUE(vorna_nvlist_add(trans->request_headers, name.c_str(), value.c_str()));
      // ALL_RAW keeps the names as they were sent and leaves none out, so even "X.Dot: 1" is
      // expected there.
      all_raw += name + ": " + value + "\n";
    }
    vorna_nvlist* env = vorna_cgienv_get(trans.get());
    ASSERT_TRUE(env);
    // The whole list is compared, so a variable that should have been left out fails the test as
    // surely as a missing one.
    EXPECT_EQ(header_variables(env), c.exported);
    EXPECT_EQ(values(env, "ALL_HTTP"), std::vector<std::string>{c.all_http});
    EXPECT_EQ(values(env, "ALL_RAW"), std::vector<std::string>{all_raw});
  }
}

TEST(cgienv, error_page_subrequest_sees_the_failed_request) {
  host_ref host = make_host();
  trans_ref parent = make_request(host.get(), "/missing/page?q=1");
  ASSERT_TRUE(vorna_nvlist_add(parent->request_headers, "Cookie", "session=abc"));
  ASSERT_TRUE(vorna_nvlist_add(parent->request_headers, "Host", "example.com"));
  // The parent's status is what the child reports as REDIRECT_STATUS, so it has to be set before
  // the child's environment is built.
  ASSERT_TRUE(vorna_trans_set_status(parent.get(), 404));
  // The child gets no headers of its own. Its COOKIE must therefore come from the parent.
  trans_ref child = make_request(host.get(), "/errors/404.html");
  ASSERT_TRUE(vorna_trans_set_parent(child.get(), parent.get()));
  vorna_nvlist* env = vorna_cgienv_get(child.get());
  ASSERT_TRUE(env);
  expect_variables(env, {
                            {"IS_SUBREQ", "true"},
                            {"COOKIE", "session=abc"},
                            {"SCRIPT_NAME", "/errors/404.html"},
                            {"REQUEST_URI", "/errors/404.html"},
                            {"REDIRECT_STATUS", "404"},
                            {"REDIRECT_STATUS_CODE", "404"},
                            {"REDIRECT_SCRIPT_NAME", "/missing/page"},
                            {"REDIRECT_QUERY_STRING", "q=1"},
                            {"REDIRECT_HTTP_HOST", "example.com"},
                            {"REDIRECT_HTTP_COOKIE", "session=abc"},
                        });
  // The parent's query and cookie header appear under REDIRECT_ names only. QUERY_STRING stays
  // away because the child's own URI has no query, and HTTP_COOKIE because the child has no such
  // header.
  expect_absent(env, {"QUERY_STRING", "HTTP_COOKIE"});
}

// The hook is a plain function without captures, so the test changes its answer through this
// variable between calls.
uint32_t module_answer = VORNA_HOOK_CONTINUE;

// extra is the environment under construction. The variable is added before the answer is
// returned, so an aborted build has already received it.
uint32_t add_module_variable(vorna_trans*, void* extra) {
  vorna_nvlist_add(static_cast<vorna_nvlist*>(extra), "MODULE_VAR", "from list 9");
  return module_answer;
}

TEST(cgienv, built_once_with_module_additions_and_request_variables) {
  host_ref host = make_host();
  ASSERT_TRUE(vorna_vhost_add_hook(host.get(), VORNA_HOST_HOOK_CGIENV, VORNA_HOOK_PRIORITY_MIDDLE,
                                   add_module_variable));
  trans_ref parent = make_request(host.get(), "/");
  trans_ref trans = make_request(host.get(), "/run");
  ASSERT_TRUE(vorna_trans_set_parent(trans.get(), parent.get()));
  // SHARED is set on both requests to show that the request's own value wins, and PARENT_ONLY to
  // show that the rest is inherited. The FAKE method must not replace the real REQUEST_METHOD.
  ASSERT_TRUE(vorna_trans_set_variable(parent.get(), "SHARED", "parent"));
  ASSERT_TRUE(vorna_trans_set_variable(parent.get(), "PARENT_ONLY", "p"));
  ASSERT_TRUE(vorna_trans_set_variable(trans.get(), "SHARED", "own"));
  ASSERT_TRUE(vorna_trans_set_variable(trans.get(), "REQUEST_METHOD", "FAKE"));

  // An aborted build returns null and stores nothing in the request, which lets the next call
  // start again from an empty list.
  module_answer = VORNA_HOOK_ABORT;
  EXPECT_EQ(vorna_cgienv_get(trans.get()), nullptr);
  EXPECT_EQ(trans->cgi_env, nullptr);

  module_answer = VORNA_HOOK_HANDLED;
  vorna_nvlist* env = vorna_cgienv_get(trans.get());
  ASSERT_TRUE(env);
  expect_variables(env, {{"MODULE_VAR", "from list 9"},
                         {"SHARED", "own"},
                         {"PARENT_ONLY", "p"},
                         {"REQUEST_METHOD", "GET"}});

  module_answer = VORNA_HOOK_CONTINUE;
  // The same pointer comes back, so the second call built nothing. A variable set afterwards still
  // reaches the finished list.
  EXPECT_EQ(vorna_cgienv_get(trans.get()), env);
  ASSERT_TRUE(vorna_trans_set_variable(trans.get(), "LATE", "after the build"));
  EXPECT_EQ(values(env, "LATE"), std::vector<std::string>{"after the build"});
  // One entry after three calls: the aborted build left nothing behind, and the finished one was
  // not extended by the hook again.
  EXPECT_EQ(values(env, "MODULE_VAR").size(), 1u);

  // Cleared first, so that the EINVAL below can only come from the call with the null request.
  vorna_error_set(0);
  EXPECT_EQ(vorna_cgienv_get(nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

class cgienv_files : public vorna_test::scratch_folder_test {};

TEST_F(cgienv_files, mapped_script_with_path_info) {
  ASSERT_EQ(mkdir(path("s").c_str(), 0700), 0);
  // The name holds a space so that the decoded file name and the escaped SCRIPT_NAME differ.
  put("s/run me.cgi", "#!/bin/sh\n");
  ASSERT_EQ(mkdir(path("aliased").c_str(), 0700), 0);
  host_ref host = make_host(root_.c_str());
  ASSERT_TRUE(vorna_vhost_set_alias(host.get(), "/a", path("aliased").c_str()));

  struct mapped_case {
    const char* name;
    const char* uri;
    uint32_t redirects;
    pairs expected;
  };
  // For "/s/run%20me.cgi/more/info?k=v" the split finds the script in s and leaves "/more/info" as
  // PATH_INFO. PATH_TRANSLATED puts that rest below the document root, not below the script's
  // folder.
  const std::vector<mapped_case> cases = {
      {"script below the document root", "/s/run%20me.cgi/more/info?k=v", 0,
       {{"PATH_INFO", "/more/info"},
        {"PATH_TRANSLATED", root_ + "/more/info"},
        {"SCRIPT_NAME", "/s/run%20me.cgi"},
        {"URL", "/s/run%20me.cgi/more/info"},
        {"SCRIPT_FILENAME", root_ + "/s/run me.cgi"},
        {"APPL_MD_PATH", "/"},
        {"APPL_PHYSICAL_PATH", root_}}},
      {"after an internal redirect URL is the first URI", "/s/run%20me.cgi/x", 1,
       {{"URL", "/s/run%20me.cgi/x"}, {"PATH_INFO", "/x"}}},
      {"a path below an alias", "/a/page", 0,
       {{"APPL_MD_PATH", "/a"}, {"APPL_PHYSICAL_PATH", path("aliased")}}},
  };
  for (const mapped_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = make_request(host.get(), c.uri);
    ASSERT_TRUE(trans);
    // The file path is put together by hand from the root and the decoded path, and still contains
    // the path info. The split then has to come before the environment is built, as PATH_INFO
    // depends on it.
    ASSERT_TRUE(vorna_string_assign_text(trans->file_path, (root_ + vorna_string_text(trans->path)).c_str()));
    ASSERT_TRUE(vorna_trans_split_file(trans.get()));
    trans->redirect_count = c.redirects;
    vorna_nvlist* env = vorna_cgienv_get(trans.get());
    ASSERT_TRUE(env);
    expect_variables(env, c.expected);
  }
}

class cgienv_conn_test : public vorna_test::served_conn_test {};

TEST_F(cgienv_conn_test, connection_variables_reach_subrequests) {
  host_ref host = make_host();
  ASSERT_TRUE(vorna_server_set_software(server_, "Vorna/1"));
  ASSERT_TRUE(vorna_server_add_host(server_, host.get()));
  // Filled by the script while it serves the connection and compared after it has finished. The
  // copies outlive the requests, which end inside the script.
  pairs own, child;
  auto client = serve([&](vorna_conn* conn) {
    trans_ref trans = trans_ref::adopt(vorna_trans_create(nullptr, 0, conn, 1));
    if (trans && vorna_trans_set_uri(trans.get(), "/client/page?x=1") &&
        vorna_trans_set_vhost(trans.get(), host.get())) {
      if (vorna_nvlist* env = vorna_cgienv_get(trans.get())) own = entries(env);
      // The subrequest is created without a connection, so the addresses it reports must have come
      // through its parent.
      trans_ref subrequest = make_request(host.get(), "/errors/404.html");
      if (subrequest && vorna_trans_set_parent(subrequest.get(), trans.get())) {
        if (vorna_nvlist* env = vorna_cgienv_get(subrequest.get())) child = entries(env);
      }
    }
    // Takes the request off the connection before the script ends.
    vorna_conn_set_transaction(conn, nullptr);
  });
  ASSERT_TRUE(script_finished());
  // Read back from the server instead of repeating the text set above, so the test holds whatever
  // form the server gives it.
  const std::string software = vorna_string_text(vorna_server_software(server_));
  const pairs expected = {
      {"SERVER_SOFTWARE", software},
      {"SERVER_ADDR", "127.0.0.1"},
      {"LOCAL_ADDR", "127.0.0.1"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_PORT", std::to_string(client_port_)},
      {"REQUEST_URI", "/client/page?x=1"},
  };
  expect_variables(own, expected);
  // REQUEST_URI is the client's URI in the subrequest too, while SCRIPT_URL below is the
  // subrequest's own.
  expect_variables(child, expected);
  expect_variables(child, {{"IS_SUBREQ", "true"}, {"SCRIPT_URL", "/errors/404.html"}});
}

// A client that a trusted proxy named belongs to its request and the
// request's subrequests, never to the connection the proxy keeps open.
TEST_F(cgienv_conn_test, a_named_client_belongs_to_its_request) {
  host_ref host = make_host();
  ASSERT_TRUE(vorna_server_add_host(server_, host.get()));
  auto remote_address = [](vorna_trans* trans) {
    for (const auto& [name, value] : entries(vorna_cgienv_get(trans)))
      if (name == "REMOTE_ADDR") return value;
    // A text that is no address, so a missing variable shows up as such in the failed comparison.
    return std::string("(none)");
  };
  std::string own, child, next;
  auto client = serve([&](vorna_conn* conn) {
    vorna_ipaddr_value named{};
    // Differs from the loopback address of the real peer, so the checks can tell which of the two
    // was used.
    vorna_ipaddr_value_parse(&named, "192.0.2.7");
    trans_ref trans = trans_ref::adopt(vorna_trans_create(nullptr, 0, conn, 1));
    if (trans && vorna_trans_set_uri(trans.get(), "/a") && vorna_trans_set_vhost(trans.get(), host.get()) &&
        vorna_trans_set_remote_address(trans.get(), &named)) {
      own = remote_address(trans.get());
      trans_ref subrequest = make_request(host.get(), "/errors/404.html");
      if (subrequest && vorna_trans_set_parent(subrequest.get(), trans.get())) child = remote_address(subrequest.get());
    }
    vorna_conn_set_transaction(conn, nullptr);
    // A second request on the same connection, with no named client. It must fall back to the
    // peer's own address.
    trans_ref later = trans_ref::adopt(vorna_trans_create(nullptr, 0, conn, 1));
    if (later && vorna_trans_set_uri(later.get(), "/b") && vorna_trans_set_vhost(later.get(), host.get()))
      next = remote_address(later.get());
    vorna_conn_set_transaction(conn, nullptr);
  });
  ASSERT_TRUE(script_finished());
  EXPECT_EQ(own, "192.0.2.7");
  EXPECT_EQ(child, "192.0.2.7");
  EXPECT_EQ(next, "127.0.0.1");
}

}  // namespace

// Names of any length are joined whole, values printed in full decimal.
TEST(cgienv, numbers_join_their_name_pieces) {
  auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  ASSERT_TRUE(list);
  // Two of these pieces with "P_" and "_" make a name of 203 characters, to catch a name cut at
  // some fixed length.
  const std::string long_piece(100, 'L');
  EXPECT_EQ(vorna_cgienv_add_number(list.get(), {"X_VORNA_STATS_", "HOST_", "TOTAL"}, 0), 1);
  EXPECT_EQ(vorna_cgienv_add_number(list.get(), {"ONE"}, 4294967295u), 1);
  // An empty piece adds nothing to the name, and the largest 64-bit value needs 20 digits.
  EXPECT_EQ(vorna_cgienv_add_number(list.get(), {"MAX_", ""}, UINT64_MAX), 1);
  EXPECT_EQ(vorna_cgienv_add_number(list.get(), {"P_", long_piece, "_", long_piece}, 7), 1);
  const pairs expected = {{"X_VORNA_STATS_HOST_TOTAL", "0"},
                          {"ONE", "4294967295"},
                          {"MAX_", "18446744073709551615"},
                          {"P_" + long_piece + "_" + long_piece, "7"}};
  EXPECT_EQ(entries(list.get()), expected);
  // Without a list the call answers 0 and sets EINVAL, where the calls above answered 1.
  EXPECT_EQ(vorna_cgienv_add_number(nullptr, {"A"}, 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}
