#include "http/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/string.h"
#include "site.h"

namespace {

bool path_is(vorna_trans* trans, std::string_view path) { return vorna_string_view(trans->path) == path; }

// Routines that drop the request for one path each: /drop-<list> on the
// host's lists, /drop-s<list> on the server's.
template <int list>
uint32_t drop_host(vorna_trans* trans, void*) {
  return path_is(trans, "/drop-" + std::to_string(list)) ? VORNA_HOOK_ABORT : VORNA_HOOK_CONTINUE;
}

template <int list>
uint32_t drop_server(vorna_trans* trans, void*) {
  return trans && path_is(trans, "/drop-s" + std::to_string(list)) ? VORNA_HOOK_ABORT : VORNA_HOOK_CONTINUE;
}

std::atomic<int> request_passes{0};

uint32_t count_request_passes(vorna_trans* trans, void*) {
  if (vorna_string_view(trans->first_path) == "/moved") ++request_passes;
  return VORNA_HOOK_CONTINUE;
}

// Host list 0: internal redirects of the kind URL rewriting makes.
uint32_t rewrite(vorna_trans* trans, void*) {
  struct rule {
    const char* from;
    const char* to;
  };
  static constexpr rule rules[] = {{"/moved", "/a.txt"}, {"/elsewhere/", "/dir2/"}};
  for (const rule& r : rules) {
    if (path_is(trans, r.from)) {
      vorna_trans_redirect(trans, r.to, 0, 0, VORNA_REDIRECT_DEFAULT);
      return VORNA_HOOK_HANDLED;
    }
  }
  return VORNA_HOOK_CONTINUE;
}

class pipeline_site : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(build(site_)); }

  static bool build(site& s) {
    if (!s.server()) return false;
    vorna_vhost* host = s.host();
    vorna_server* server = s.server();
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_MIDDLE, rewrite);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, drop_host<0>);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_MAP, VORNA_HOOK_PRIORITY_FIRST, drop_host<1>);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CHECK, VORNA_HOOK_PRIORITY_FIRST, drop_host<2>);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, drop_host<4>);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ERROR, VORNA_HOOK_PRIORITY_FIRST, drop_host<5>);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_AFTER, VORNA_HOOK_PRIORITY_FIRST, drop_host<13>);
    vorna_server_add_hook(server, VORNA_SERVER_HOOK_RECEIVED, VORNA_HOOK_PRIORITY_FIRST, drop_server<7>);
    vorna_server_add_hook(server, VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_FIRST, drop_server<5>);
    vorna_server_add_hook(server, VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_LAST, count_request_passes);
    s.write_file("a.txt", "alpha");
    s.write_file("b.txt", "bravo");
    s.write_file("drop-4", "x");
    s.write_file("dir/x.txt", "x");
    s.write_file("dir2/index.html", "index of dir2");
    return s.start();
  }

  site site_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

TEST_F(pipeline_site, pipelined_requests_answered_in_order) {
  site::answer got = site_.exchange_and_close(get("/a.txt") + get("/b.txt") + get("/a.txt", "Connection: close\r\n"), 5000);
  EXPECT_EQ(count_of(got.bytes, "HTTP/1.1 200 OK"), 3);
  size_t alpha = got.bytes.find("alpha"), bravo = got.bytes.find("bravo");
  EXPECT_LT(alpha, bravo);
  EXPECT_NE(got.bytes.find("alpha", bravo), std::string::npos);
  EXPECT_TRUE(got.closed);
}

TEST(keepalive_limit, the_last_allowed_request_closes) {
  for (uint32_t limit : {1u, 3u}) {
    SCOPED_TRACE(limit);
    site s({.keepalive = limit});
    s.write_file("a.txt", "alpha");
    ASSERT_TRUE(s.start());
    std::string four = get("/a.txt") + get("/a.txt") + get("/a.txt") + get("/a.txt");
    site::answer got = s.exchange_and_close(four, 5000);
    EXPECT_EQ(count_of(got.bytes, "HTTP/1.1 200 OK"), int(limit));
    EXPECT_EQ(count_of(got.bytes, "Connection: Close"), 1);
    EXPECT_NE(got.bytes.rfind("Connection: Close"), std::string::npos);
    EXPECT_GT(got.bytes.rfind("Connection: Close"), got.bytes.rfind("HTTP/1.1 200 OK"));
    EXPECT_TRUE(got.closed);
  }
}

struct redirect_case {
  const char* name;
  std::string target;
  const char* location;
};

TEST_F(pipeline_site, directory_without_slash_is_redirected) {
  const std::vector<redirect_case> cases = {
      {"query kept", "/dir?x=1", "/dir/?x=1"},
      {"plain", "/dir", "/dir/"},
      // A location starting "//" names another host to the client.
      {"leading double slash stays on the site", "//dir", "/dir/"},
      {"leading slashes and a query", "///dir?q=1", "/dir/?q=1"},
      {"backslash after the slash", "/\\dir", "/dir/"},
  };
  for (const redirect_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = site_.first_response(get(c.target));
    EXPECT_EQ(status_line(response), "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(header_of(response, "Location"), c.location);
  }
  std::string with_curl = site_.curl("-s -i --path-as-is", "//dir");
  EXPECT_EQ(header_of(with_curl, "Location"), "/dir/");
}

TEST_F(pipeline_site, index_file_served_inside_the_server) {
  std::string response = site_.first_response(get("/dir2/"));
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_of(response, "Location"), "(none)");
  EXPECT_EQ(header_of(response, "Content-Type"), "text/html");
  EXPECT_EQ(body_of(response), "index of dir2");
}

// After an internal redirect the index file belongs to the path the
// request has now, not to the one the client asked for.
TEST_F(pipeline_site, index_file_after_internal_redirect) {
  std::string response = site_.first_response(get("/elsewhere/"));
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(response), "index of dir2");
}

TEST_F(pipeline_site, internal_redirect_starts_a_pass_from_the_server) {
  request_passes = 0;
  std::string response = site_.first_response(get("/moved"));
  EXPECT_EQ(body_of(response), "alpha");
  EXPECT_EQ(request_passes.load(), 2);
}

// A dropped request leaves its client without an answer; the connection
// must end, or the answer to the next request would be taken for it.
TEST_F(pipeline_site, dropped_request_ends_the_connection) {
  for (const char* path : {"/drop-s7", "/drop-s5", "/drop-0", "/drop-1", "/drop-2", "/drop-4", "/drop-13", "/drop-5"}) {
    SCOPED_TRACE(path);
    site::answer got = site_.exchange_and_close(get(path) + get("/a.txt"), 5000);
    EXPECT_EQ(got.bytes, "");
    EXPECT_TRUE(got.closed);
  }
}

TEST_F(pipeline_site, http09_gets_the_bare_body) {
  site::answer got = site_.exchange_and_close("GET /a.txt\r\n", 5000);
  EXPECT_EQ(got.bytes, "alpha");
  EXPECT_TRUE(got.closed);
}

// The type hook takes a table value judged fit for a header as it is, and
// still refuses one that could split the head, whichever way its extension
// is spelt: that file goes out with the default type.
TEST(content_type_hook, table_values_judged_when_added) {
  site s;
  ASSERT_TRUE(s.server());
  ASSERT_EQ(vorna_vhost_add_mime_type(s.host(), "svg", "image/svg+xml"), 1);
  ASSERT_EQ(vorna_vhost_add_mime_type(s.host(), "evil", "text/plain\r\nX-Injected: 1"), 1);
  for (const char* name : {"a.svg", "b.SVG", "c.evil", "d.EviL", "e.unknown"}) s.write_file(name, "body");
  ASSERT_TRUE(s.start());
  struct type_case {
    const char* path;
    const char* status;
    const char* type;
  };
  const std::vector<type_case> cases = {
      {"/a.svg", "HTTP/1.1 200 OK", "image/svg+xml"},
      {"/b.SVG", "HTTP/1.1 200 OK", "image/svg+xml"},
      {"/c.evil", "HTTP/1.1 200 OK", "application/octet-stream"},
      {"/d.EviL", "HTTP/1.1 200 OK", "application/octet-stream"},
      {"/e.unknown", "HTTP/1.1 200 OK", "application/octet-stream"},
  };
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string response = s.first_response(get(c.path));
    EXPECT_EQ(status_line(response), c.status);
    EXPECT_EQ(header_of(response, "Content-Type"), c.type);
    EXPECT_EQ(header_of(response, "X-Injected"), "(none)");
  }
  bool fits = true;
  EXPECT_EQ(vorna_vhost_find_mime_type(s.host(), "EVIL", &fits), vorna_vhost_mime_type(s.host(), "evil", 0));
  EXPECT_FALSE(fits);
  EXPECT_EQ(vorna_vhost_find_mime_type(s.host(), "Svg", &fits), vorna_vhost_mime_type(s.host(), "svg", 0));
  EXPECT_TRUE(fits);
  EXPECT_EQ(vorna_vhost_find_mime_type(s.host(), "unknown", &fits), nullptr);
  EXPECT_FALSE(fits);
  EXPECT_EQ(vorna_vhost_find_mime_type(s.host(), "", &fits), nullptr);
}

// ---- A host taken out and put back while its requests run ----------------------

// A module's request slot, which every request of the test below fills.
vorna::module_slot request_mark;

uint32_t mark_request(vorna_trans* trans, void*) {
  request_mark.set(trans, trans);
  return VORNA_HOOK_CONTINUE;
}

// One response on a kept connection: its status, or 0 when it did not come
// whole.
int next_status(loopback::client& client) {
  std::string got = client.receive_response(3000);
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// Kept connections ask for host b while b is taken out of service, pruned
// once no request uses it, and a new b is put in its place, as a reload
// does. Every request gets a whole answer: b's file, or the nameless
// host's 404 while b is out; once the new b serves, the file again.
TEST(host_reload, requests_run_on_while_a_host_is_taken_out_and_put_back) {
  site s({.keepalive = 10000});
  vorna_slot_registry* slots = vorna_slot_registry_create(nullptr, 0);
  ASSERT_EQ(request_mark.install(slots, "mark", nullptr), 1);
  vorna_server_set_request_slots(s.server(), slots);
  vorna_server_add_hook(s.server(), VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_FIRST, mark_request);
  vorna_vhost* old_b = s.add_host("b.test", "b");
  s.write_file("b/x.txt", "bravo");
  ASSERT_TRUE(s.start());
  constexpr int clients = 3, most_requests = 2000;
  std::atomic<int> served_before{0}, wrong{0};
  std::atomic<bool> reloaded{false};
  uint16_t port = s.port();
  bool pruned = s.with_client<bool>([&] {
    std::vector<std::thread> askers;
    for (int c = 0; c < clients; ++c) {
      askers.emplace_back([&] {
        auto client = std::make_unique<loopback::client>(port);
        bool fresh_answer = false;
        for (int i = 0; i < most_requests && !fresh_answer; ++i) {
          bool after_reload = reloaded;
          if (!client->send("GET /x.txt HTTP/1.1\r\nHost: b.test\r\n\r\n")) break;
          int status = next_status(*client);
          if (status != 200 && status != 404) ++wrong;
          if (status == 200) ++served_before;
          fresh_answer = after_reload && status == 200;
          // An error answer closes its connection.
          if (status == 404) client = std::make_unique<loopback::client>(port);
        }
        if (!fresh_answer) ++wrong;
      });
    }
    loopback::wait_until([&] { return served_before >= 20; });
    vorna_server_remove_host(s.server(), old_b);
    bool gone = loopback::wait_until([&] { return vorna_server_prune_hosts(s.server()) == 0; });
    vorna_vhost* new_b = s.add_host("b.test", "b");
    vorna_vhost_set_flags(new_b, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
    reloaded = true;
    for (std::thread& asker : askers) asker.join();
    return gone;
  });
  EXPECT_TRUE(pruned);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(slots->reference_count, 2u);  // its own and the server's: requests borrow it
  vorna_object_release(slots);
}

}  // namespace
