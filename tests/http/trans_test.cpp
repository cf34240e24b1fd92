/*
 * Checks transactions through the C API: each case builds one, calls setters on it, then reads
 * getters and struct fields back. Most cases use a bare transaction from make_trans() or a
 * host-bound one from make_internal(), with inputs in row tables whose text is printed when a
 * check fails. The file mapping cases work on real files in a scratch folder. The chunked coding
 * cases push buffers through a filter chain whose last stage records them in a wire, reached
 * through a global pointer. Where an error code matters, the error is usually set to 0 first, so
 * that the code read afterwards comes from the call under test.
 */
#include "http/trans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/chunked.h"
#include "http/list_util.h"
#include "http/request.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;
using host_ref = vorna::ref<vorna_vhost>;
using string_ref = vorna::ref<vorna_string>;
using vorna_test::entries;
using vorna_test::pairs;
using vorna_test::text;

// Made without a pool. The ref adopts the reference that creation returns, so the transaction is
// released when the ref leaves scope.
trans_ref make_trans() { return trans_ref::adopt(vorna_trans_create(nullptr, 0, nullptr, 0)); }

// Port 0 makes a host without a port of its own; an internal request on such a host falls back to
// 80.
host_ref make_host(uint16_t port = 8080) {
  return host_ref::adopt(vorna_vhost_create(nullptr, 0, "example.com", port, nullptr, "/srv/www"));
}

// Builds a request without a body. Callers declare the host before the transactions, so the
// reverse order of destruction releases the host last.
trans_ref make_internal(vorna_vhost* host, const char* method = "GET", const char* uri = "/") {
  return trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, method, uri, nullptr, 0, host, nullptr));
}


// Reads a getter's new reference and gives it back.
std::string taken(vorna_string* string) {
  // The text is copied before the release, which may destroy the string. A null string reads as
  // "<null>", so a check against "" also proves that a string object was there.
  std::string out = text(string);
  if (string) vorna_object_release(string);
  return out;
}


// Pins down the defaults that other cases build on. Chunking and local redirects start allowed,
// keep-alive starts off, and a transaction without a connection counts as internal.
TEST(trans, new_transaction_starts_as_an_http10_request_without_anything) {
  trans_ref trans = make_trans();
  ASSERT_TRUE(trans);
  EXPECT_EQ(trans->port, 80);
  // Starting at 9 shows that the call wrote both numbers.
  uint32_t major = 9, minor = 9;
  ASSERT_EQ(vorna_trans_version(trans.get(), &major, &minor), 1);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(vorna_trans_status(trans.get()), 0);
  EXPECT_EQ(trans->chunking_allowed, 1u);
  EXPECT_EQ(trans->follow_local_redirect, 1u);
  EXPECT_EQ(trans->keepalive_request, 0u);
  EXPECT_FALSE(vorna_trans_keepalive(trans.get()));
  EXPECT_FALSE(vorna_trans_head_sent(trans.get()));
  EXPECT_TRUE(vorna_trans_is_internal(trans.get()));
  EXPECT_EQ(vorna_trans_protocol(trans.get()), 1);
  EXPECT_EQ(vorna_trans_depth(trans.get()), 0u);
  // The URI and its parts exist from the start as empty strings, whereas the original URI and the
  // user below are null until something sets them.
  EXPECT_EQ(taken(vorna_trans_uri(trans.get())), "");
  EXPECT_EQ(taken(vorna_trans_path(trans.get())), "");
  EXPECT_EQ(taken(vorna_trans_query(trans.get())), "");
  EXPECT_EQ(vorna_trans_original_uri(trans.get()), nullptr);
  EXPECT_EQ(vorna_trans_auth_user(trans.get()), nullptr);
  EXPECT_EQ(trans->host, nullptr);
  EXPECT_EQ(trans->variables, nullptr);
  // Creation stamps the request time, so only a lower bound on the year can be tested.
  EXPECT_GE(trans->request_time.year, 2024);
  vorna_error_set(0);
  EXPECT_EQ(vorna_trans_host_name(trans.get()), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_trans_connection(trans.get()), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
}

TEST(trans, internal_requests) {
  host_ref host = make_host(8080);
  const char body[] = "a=1&b=2";
  // The length leaves out the terminating zero of the array, so the body has 7 bytes. That number
  // must come back both as the body length and as a Content-Length header that no caller set.
  trans_ref trans = trans_ref::adopt(
      vorna_trans_create_internal(nullptr, 0, "POST", "/form?x=1", body, sizeof body - 1, host.get(), nullptr));
  ASSERT_TRUE(trans);
  EXPECT_EQ(vorna_trans_vhost(trans.get()), host.get());
  EXPECT_EQ(trans->port, 8080);
  // An internal request speaks HTTP/1.1, unlike a bare transaction, which starts at 1.0.
  EXPECT_EQ(trans->major_version, 1);
  EXPECT_EQ(trans->minor_version, 1);
  EXPECT_EQ(vorna_trans_method(trans.get()), int32_t(VORNA_METHOD_POST));
  EXPECT_EQ(taken(vorna_trans_path(trans.get())), "/form");
  EXPECT_EQ(taken(vorna_trans_query(trans.get())), "x=1");
  EXPECT_EQ(text(trans->memory_body), "a=1&b=2");
  EXPECT_EQ(vorna_trans_body_length(trans.get()), 7u);
  EXPECT_EQ(taken(vorna_trans_request_header(trans.get(), "content-length")), "7");

  host_ref any_port = make_host(0);
  EXPECT_EQ(make_internal(any_port.get())->port, 80);

  struct refusal {
    const char* name;
    vorna_vhost* host;
    const char* method;
    const char* uri;
  };
  // Each row breaks a single requirement and keeps the other arguments valid, so a refusal can be
  // traced to one check.
  const std::vector<refusal> refusals = {
      {"no host, no connection", nullptr, "GET", "/"}, {"no method", host.get(), nullptr, "/"},
      {"no uri", host.get(), "GET", nullptr},          {"bad method", host.get(), "G E T", "/"},
      {"relative uri", host.get(), "GET", "relative"},
  };
  for (const refusal& r : refusals) {
    vorna_trans* made = vorna_trans_create_internal(nullptr, 0, r.method, r.uri, nullptr, 0, r.host, nullptr);
    EXPECT_EQ(made, nullptr) << r.name;
    // Releases a transaction that should not have been made, so a failed check does not also leak
    // it.
    if (made) vorna_object_release(made);
  }
}

TEST(trans, method_names_compare_case_sensitively) {
  struct row {
    const char* text;
    int ok;
    int32_t code;
    const char* kept;
  };
  // There are three outcomes. A known name gets its code; another well-formed name such as "PATCH"
  // or "get" is accepted with code 0 and keeps its text; an empty name, or one with a space, a
  // slash or a control byte, is refused.
  const std::vector<row> rows = {
      {"GET", 1, VORNA_METHOD_GET, "GET"},
      {"HEAD", 1, VORNA_METHOD_HEAD, "HEAD"},
      {"POST", 1, VORNA_METHOD_POST, "POST"},
      {"PUT", 1, VORNA_METHOD_PUT, "PUT"},
      {"DELETE", 1, VORNA_METHOD_DELETE, "DELETE"},
      {"TRACE", 1, VORNA_METHOD_TRACE, "TRACE"},
      {"OPTIONS", 1, VORNA_METHOD_OPTIONS, "OPTIONS"},
      {"get", 1, 0, "get"},
      {"PATCH", 1, 0, "PATCH"},
      {"GETX", 1, 0, "GETX"},
      {"GE T", 0, 0, ""},
      {"", 0, 0, ""},
      {"GET/", 0, 0, ""},
      {"M\x01", 0, 0, ""},
  };
  for (const row& r : rows) {
    trans_ref trans = make_trans();
    // Starting from DELETE shows what a refusal leaves behind: the old method is gone, with code 0
    // and an empty name, instead of staying in force.
    vorna_trans_set_method(trans.get(), "DELETE");
    vorna_error_set(0);
    EXPECT_EQ(vorna_trans_set_method(trans.get(), r.text), r.ok) << r.text;
    if (!r.ok) {
      EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << r.text;
    }
    EXPECT_EQ(vorna_trans_method(trans.get()), r.code) << r.text;
    EXPECT_EQ(taken(vorna_trans_method_name(trans.get())), r.kept) << r.text;
  }
}

TEST(trans, uri_sets_path_and_query) {
  struct row {
    const char* method;
    const char* uri;
    int ok;
    const char* path;
    const char* query;
    int32_t status;
  };
  // The path is percent-decoded but the query stays raw: "/a%20b/c?x=1&y" is cut at the question
  // mark into "/a b/c" and "x=1&y". A "*" passes with OPTIONS and is refused with GET. "%FF"
  // decodes to a byte that is not valid UTF-8, so that path is refused.
  const std::vector<row> rows = {
      {"GET", "/", 1, "/", "", 0},
      {"GET", "/a%20b/c?x=1&y", 1, "/a b/c", "x=1&y", 0},
      {"GET", "/p?", 1, "/p", "", 0},
      {"GET", "/p?q=%E2%82%AC", 1, "/p", "q=%E2%82%AC", 0},
      {"OPTIONS", "*", 1, "*", "", 0},
      {"GET", "*", 0, nullptr, nullptr, 400},
      {"GET", "a/b", 0, nullptr, nullptr, 400},
      {"GET", "/%FF", 0, nullptr, nullptr, 400},
  };
  for (const row& r : rows) {
    trans_ref trans = make_trans();
    // The method has to be set first, because whether "*" is accepted depends on it.
    ASSERT_EQ(vorna_trans_set_method(trans.get(), r.method), 1);
    EXPECT_EQ(vorna_trans_set_uri(trans.get(), r.uri), r.ok) << r.uri;
    EXPECT_EQ(vorna_trans_status(trans.get()), r.status) << r.uri;
    // The URI text is kept even when it is refused and the status becomes 400.
    EXPECT_EQ(taken(vorna_trans_uri(trans.get())), r.uri);
    // Refused rows hold null for path and query, which must not be compared with a std::string.
    if (!r.ok) continue;
    EXPECT_EQ(taken(vorna_trans_path(trans.get())), r.path) << r.uri;
    EXPECT_EQ(taken(vorna_trans_query(trans.get())), r.query) << r.uri;
  }
}

// Made in a pool, a transaction shares one block with its strings and
// header lists. A caller may keep any of them after the transaction went:
// each must still read, change and grow, from the heap as from a pool.
TEST(trans, parts_kept_by_a_caller_outlive_the_transaction) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "in a pool" : "on the heap");
    // A null pool makes the transaction come from the heap, so both kinds of storage run through
    // the same checks.
    vorna_mempool* pool = pooled ? vorna_mempool_create(nullptr, 0, 0) : nullptr;
    vorna_trans* trans = vorna_trans_create(pool, VORNA_OBJECT_UNTRACKED, nullptr, 0);
    ASSERT_NE(trans, nullptr);
    ASSERT_EQ(vorna_trans_set_method(trans, "GET"), 1);
    ASSERT_EQ(vorna_trans_set_uri(trans, "/a/b?c=d"), 1);
    ASSERT_EQ(vorna_nvlist_add(trans->request_headers, "Host", "example.com"), 1);
    ASSERT_EQ(vorna_trans_set_response_header(trans, "X-Kept", "value"), 1);
    // These getters return new references, which the refs adopt. The header list further down is
    // read straight from a field, which hands out no reference, so it is borrowed and the ref
    // takes one of its own.
    string_ref uri = string_ref::adopt(vorna_trans_uri(trans));
    string_ref path = string_ref::adopt(vorna_trans_path(trans));
    string_ref query = string_ref::adopt(vorna_trans_query(trans));
    string_ref extension = string_ref::adopt(vorna_trans_file_extension(trans));
    string_ref host = string_ref::adopt(vorna_trans_request_header(trans, "host"));
    auto kept = vorna::ref<vorna_nvlist>::borrow(trans->response_headers);
    // Gives up the only reference to the transaction. From here on its parts live by the
    // references held above.
    vorna_object_release(trans);

    EXPECT_EQ(text(uri.get()), "/a/b?c=d");
    EXPECT_EQ(text(path.get()), "/a/b");
    EXPECT_EQ(text(query.get()), "c=d");
    EXPECT_EQ(text(extension.get()), "");
    EXPECT_EQ(text(host.get()), "example.com");
    // Adding 200 bytes to a 4-byte path makes the string grow after its transaction is gone.
    ASSERT_EQ(vorna_string_append_text(path.get(), std::string(200, 'x').c_str()), 1);
    EXPECT_EQ(text(path.get()), "/a/b" + std::string(200, 'x'));
    ASSERT_EQ(vorna_string_append_text(extension.get(), "html"), 1);
    EXPECT_EQ(text(extension.get()), "html");
    ASSERT_EQ(vorna_nvlist_set(kept.get(), "X-Kept", "changed"), 1);
    ASSERT_EQ(vorna_nvlist_add(kept.get(), "X-Later", "added"), 1);
    EXPECT_EQ(entries(kept.get()), (pairs{{"X-Kept", "changed"}, {"X-Later", "added"}}));
    // The parts are given back before the pool. Left to their destructors they would go at the end
    // of the loop body, after the pool's reference was dropped.
    uri.reset();
    path.reset();
    query.reset();
    extension.reset();
    host.reset();
    kept.reset();
    if (pool) vorna_object_release(pool);
  }
}

TEST(trans, a_second_uri_keeps_the_first_and_clears_the_script_path) {
  trans_ref trans = make_trans();
  ASSERT_EQ(vorna_trans_set_method(trans.get(), "GET"), 1);
  ASSERT_EQ(vorna_trans_set_uri(trans.get(), "/old/page?x=1"), 1);
  // The field takes over the new string's reference, so the transaction has to release it when the
  // second URI clears the script path.
  trans->script_path = vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, "/old/page");
  EXPECT_EQ(taken(vorna_trans_script_path(trans.get())), "/old/page");

  ASSERT_EQ(vorna_trans_set_uri(trans.get(), "/new/index.html"), 1);
  // The second call moves the current URI and decoded path into the original ones before it stores
  // the new text.
  EXPECT_EQ(taken(vorna_trans_original_uri(trans.get())), "/old/page?x=1");
  EXPECT_EQ(taken(vorna_trans_original_path(trans.get())), "/old/page");
  EXPECT_EQ(taken(vorna_trans_uri(trans.get())), "/new/index.html");
  EXPECT_EQ(trans->script_path, nullptr);
  // Without a script path the decoded path stands in for it.
  EXPECT_EQ(taken(vorna_trans_script_path(trans.get())), "/new/index.html");
  // The new URI has no question mark, so the query of the first one must not linger.
  EXPECT_EQ(taken(vorna_trans_query(trans.get())), "");
}

TEST(trans, host_and_port_checks) {
  struct row {
    const char* given;
    int ok;
    const char* host;  // what stays as the host when accepted
  };
  // A port is 1 to 65535 in plain digits: 65536 is one too many, and 99999999999 exceeds 32 bits
  // and must be refused, not wrapped into range. A sign, a blank, a missing number or trailing
  // text also fails. An IPv6 address needs its brackets, which stay part of the host. Percent
  // triplets such as "%41" are accepted without being decoded.
  const std::vector<row> rows = {
      {"example.com", 1, "example.com"},
      {"example.com:8080", 1, "example.com"},
      {"example.com:65535", 1, "example.com"},
      {"example.com:1", 1, "example.com"},
      {"[::1]", 1, "[::1]"},
      {"[::1]:8080", 1, "[::1]"},
      {"[fe80::1%25eth0]:443", 1, "[fe80::1%25eth0]"},
      {"", 1, ""},
      {"example.com:", 0, nullptr},
      {"example.com:0", 0, nullptr},
      {"example.com:65536", 0, nullptr},
      {"example.com:99999999999", 0, nullptr},
      {"example.com:80x", 0, nullptr},
      {"example.com:+80", 0, nullptr},
      {"example.com: 80", 0, nullptr},
      {"example.com:80:81", 0, nullptr},
      {"[::1", 0, nullptr},
      {"[::1]x", 0, nullptr},
      {"[::1]:", 0, nullptr},
      {"::1", 0, nullptr},
      {"a-b_c.d~e!$&'()*+,;=%41", 1, "a-b_c.d~e!$&'()*+,;=%41"},
      {"[v1.a-b_c~!$&'()*+,;=%41:x]:8", 1, "[v1.a-b_c~!$&'()*+,;=%41:x]"},
      {"ex/ample.com", 0, nullptr},
      {"ex ample.com", 0, nullptr},
      {"\xc3\xa9.example", 0, nullptr},
      {"ex@mple.com", 0, nullptr},
      {"[::1/64]", 0, nullptr},
      {"[a b]", 0, nullptr},
  };
  for (const row& r : rows) {
    trans_ref trans = make_trans();
    vorna_error_set(0);
    // The header is stored even when the check fails, so a zero result does not mean that the
    // request is unchanged.
    EXPECT_EQ(vorna_trans_set_host(trans.get(), r.given), r.ok) << r.given;
    // The Host header keeps the text as it came, port and all.
    EXPECT_EQ(taken(vorna_trans_request_header(trans.get(), "host")), r.given) << r.given;
    // The port in the Host text is checked and cut off but not adopted: "example.com:8080" still
    // leaves the transaction at 80.
    EXPECT_EQ(trans->port, 80) << r.given;
    if (r.ok) {
      EXPECT_EQ(text(trans->host), r.host) << r.given;
    } else {
      EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << r.given;
    }
    // Taking the host from a header already stored checks it the same way
    // and leaves the headers alone.
    trans_ref taking = make_trans();
    vorna_error_set(0);
    EXPECT_EQ(vorna_trans_take_host_header(taking.get(), r.given), r.ok) << r.given;
    // The list stays empty because this call expects its caller to have stored the header already.
    EXPECT_EQ(vorna_nvlist_count(taking->request_headers), 0u) << r.given;
    if (r.ok) {
      EXPECT_EQ(text(taking->host), r.host) << r.given;
    } else {
      EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << r.given;
    }
  }
  // A request without any host passes the check.
  EXPECT_EQ(vorna_trans_split_host_port(make_trans().get()), 1);
}

TEST(trans, host_header_read_is_stored_once_as_it_came) {
  struct row {
    const char* name;
    const char* value;
    const char* host;
  } rows[] = {{"Host", "example.com:8080", "example.com"}, {"host", "Example.COM", "Example.COM"},
              {"HOST", "[::1]:81", "[::1]"}};
  // Handling a header both stores it and takes the host from it. The count of 1 proves that taking
  // the host does not add a second entry, and the name and the letter case of the value stay as
  // sent.
  for (const row& r : rows) {
    trans_ref trans = make_trans();
    ASSERT_EQ(vorna_http_handle_header(trans.get(), r.name, r.value, nullptr), 1) << r.value;
    EXPECT_EQ(text(trans->host), r.host) << r.value;
    ASSERT_EQ(vorna_nvlist_count(trans->request_headers), 1u) << r.value;
    EXPECT_EQ(taken(vorna_nvlist_name_at(trans->request_headers, 0)), r.name) << r.value;
    EXPECT_EQ(taken(vorna_trans_request_header(trans.get(), "Host")), r.value) << r.value;
  }
}

// Links three requests in a row and checks what a child finds by going up from itself.
TEST(trans, relations_walk_up_through_the_parents) {
  host_ref host = make_host();
  trans_ref top = make_internal(host.get());
  trans_ref middle = make_internal(host.get());
  trans_ref bottom = make_internal(host.get());
  ASSERT_EQ(vorna_trans_set_parent(middle.get(), top.get()), 1);
  ASSERT_EQ(vorna_trans_set_parent(bottom.get(), middle.get()), 1);
  EXPECT_EQ(vorna_trans_depth(top.get()), 0u);
  EXPECT_EQ(vorna_trans_depth(middle.get()), 1u);
  EXPECT_EQ(vorna_trans_depth(bottom.get()), 2u);
  EXPECT_TRUE(vorna_trans_has_parent(bottom.get()));
  EXPECT_FALSE(vorna_trans_has_parent(top.get()));

  vorna_trans* parent = vorna_trans_parent(bottom.get());
  EXPECT_EQ(parent, middle.get());
  // The other reference is the one this test holds, so the link from bottom does not count as one.
  // A parent must therefore outlive its children, as it does here because bottom is destroyed
  // first.
  EXPECT_EQ(middle->reference_count, 2u);  // the getter's reference
  vorna_object_release(parent);
  EXPECT_EQ(vorna_trans_parent(top.get()), nullptr);

  // Neither middle nor bottom has a host set, so the lookup from bottom goes up two levels. Once
  // middle has one, the nearer name wins.
  ASSERT_EQ(vorna_trans_set_host(top.get(), "top.example:81"), 1);
  EXPECT_EQ(taken(vorna_trans_host_name(bottom.get())), "top.example");
  ASSERT_EQ(vorna_trans_set_host(middle.get(), "middle.example"), 1);
  EXPECT_EQ(taken(vorna_trans_host_name(bottom.get())), "middle.example");
}

TEST(trans, request_headers) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  ASSERT_EQ(vorna_trans_set_request_header(t, "Accept", "text/html"), 1);
  ASSERT_EQ(vorna_trans_set_request_header(t, "Content-Type", "text/plain"), 1);
  ASSERT_EQ(vorna_trans_set_request_header(t, "If-None-Match", "\"x\""), 1);
  ASSERT_EQ(vorna_trans_set_request_header(t, "ACCEPT", "*/*"), 1);  // replaces, keeps its place
  // The entry replaced through "ACCEPT" keeps its first spelling as well as its place.
  EXPECT_EQ(entries(t->request_headers),
            (pairs{{"Accept", "*/*"}, {"Content-Type", "text/plain"}, {"If-None-Match", "\"x\""}}));
  EXPECT_EQ(taken(vorna_trans_request_header(t, "content-type")), "text/plain");
  EXPECT_TRUE(vorna_trans_has_request_header(t, "if-none-match"));
  EXPECT_FALSE(vorna_trans_has_request_header(t, "Cookie"));
  EXPECT_EQ(vorna_trans_request_header(t, "Cookie"), nullptr);

  struct refusal {
    const char* name;
    const char* value;
  };
  // A name must be a plain token and a value must hold no control bytes. With its line break let
  // through, the "X-Split" value would start a header line of its own.
  const std::vector<refusal> refusals = {
      {"Bad Name", "x"}, {"", "x"}, {"X:Y", "x"}, {"X-Split", "a\r\nInjected: 1"}, {"X-Nul", "a\x01"},
  };
  for (const refusal& r : refusals) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_trans_set_request_header(t, r.name, r.value), 0) << r.name;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << r.name;
  }
  // Still three entries, so no refused header was stored in part.
  EXPECT_EQ(vorna_nvlist_count(t->request_headers), 3u);

  trans_ref other = make_trans();
  ASSERT_EQ(vorna_trans_set_request_header(other.get(), "Accept", "old"), 1);
  ASSERT_EQ(vorna_trans_set_request_header(other.get(), "Host", "h"), 1);
  other->body_length = 10;
  // Inheriting replaces Accept and leaves Host, which the source does not have. Content-Type and
  // If-None-Match are not carried over, and the stale body length of 10 is reset, so the request
  // does not claim a body it was not given.
  ASSERT_EQ(vorna_trans_inherit_request_headers(other.get(), t), 1);
  EXPECT_EQ(entries(other->request_headers), (pairs{{"Accept", "*/*"}, {"Host", "h"}}));
  EXPECT_EQ(other->body_length, 0u);

  auto exported = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  vorna_nvlist_add(exported.get(), "accept", "replaced");
  // Unlike inheriting, exporting carries over the whole list. A name already in the target keeps
  // its place and spelling and takes the new value.
  ASSERT_EQ(vorna_trans_export_request_headers(t, exported.get()), 1);
  EXPECT_EQ(entries(exported.get()),
            (pairs{{"accept", "*/*"}, {"Content-Type", "text/plain"}, {"If-None-Match", "\"x\""}}));

  // The trailing star matches any rest of the name, and case is ignored: "if-*" finds
  // If-None-Match. The second call finds nothing left and returns 0.
  EXPECT_EQ(vorna_trans_remove_request_headers(t, "if-*"), 1);
  EXPECT_EQ(vorna_trans_remove_request_headers(t, "if-*"), 0);
  EXPECT_EQ(entries(t->request_headers), (pairs{{"Accept", "*/*"}, {"Content-Type", "text/plain"}}));
}

TEST(trans, response_and_kept_headers) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  // Three ways to write a header meet here: add keeps duplicates as separate entries, append joins
  // values with a comma and a blank into one entry, and set replaces the value. Kept headers go
  // into a list of their own, so the X-One there does not disturb the one here.
  ASSERT_EQ(vorna_trans_add_response_header(t, "Set-Cookie", "a=1"), 1);
  ASSERT_EQ(vorna_trans_add_response_header(t, "Set-Cookie", "b=2"), 1);
  ASSERT_EQ(vorna_trans_append_response_header(t, "Vary", "Accept"), 1);
  ASSERT_EQ(vorna_trans_append_response_header(t, "vary", "Accept-Encoding"), 1);
  ASSERT_EQ(vorna_trans_set_response_header(t, "X-One", "1"), 1);
  ASSERT_EQ(vorna_trans_set_response_header(t, "x-one", "2"), 1);
  ASSERT_EQ(vorna_trans_add_kept_header(t, "WWW-Authenticate", "Basic Realm=\"r\""), 1);
  ASSERT_EQ(vorna_trans_set_kept_header(t, "X-One", "kept"), 1);
  EXPECT_EQ(entries(t->response_headers),
            (pairs{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Vary", "Accept, Accept-Encoding"}, {"X-One", "2"}}));
  EXPECT_EQ(vorna_trans_add_response_header(t, "X-Bad", "a\nb"), 0);

  struct lookup {
    const char* name;
    const char* value;  // null: absent
  };
  const std::vector<lookup> lookups = {
      {"set-cookie", "a=1"},
      {"X-ONE", "2"},
      {"www-authenticate", "Basic Realm=\"r\""},
      {"Location", nullptr},
      {"Vary", "Accept, Accept-Encoding"},
  };
  // A lookup asks the response list first and then the kept list, so X-ONE gives "2" and not
  // "kept", while WWW-Authenticate is found only in the second. The null that comes back for
  // Location reads as "<null>", which tells absent from empty.
  for (const lookup& l : lookups) {
    vorna_string* value = vorna_trans_response_header(t, l.name);
    EXPECT_EQ(taken(value), l.value ? l.value : "<null>") << l.name;
    EXPECT_EQ(vorna_trans_has_response_header(t, l.name), l.value ? 1 : 0) << l.name;
  }

  // Two Set-Cookie entries go but the result is 1: it says that something was removed, not how
  // many.
  EXPECT_EQ(vorna_trans_remove_response_headers(t, "SET-*"), 1);
  EXPECT_EQ(vorna_trans_remove_response_headers(t, "www-*"), 0);  // only the response list
  EXPECT_EQ(vorna_trans_remove_kept_headers(t, "www-*"), 1);
  EXPECT_EQ(entries(t->kept_headers), (pairs{{"X-One", "kept"}}));

  ASSERT_EQ(vorna_trans_set_content_type(t, "text/html; charset=utf-8"), 1);
  EXPECT_EQ(text(t->content_type), "text/html; charset=utf-8");
  // The largest 64-bit unsigned value must come out with all its 20 digits; a signed or floating
  // conversion on the way would change it.
  ASSERT_EQ(vorna_trans_set_content_length(t, 18446744073709551615ull), 1);
  EXPECT_EQ(taken(vorna_trans_response_header(t, "Content-Length")), "18446744073709551615");

  trans_ref other = make_trans();
  ASSERT_EQ(vorna_trans_set_response_header(other.get(), "X-One", "theirs"), 1);
  ASSERT_EQ(vorna_trans_add_kept_header(other.get(), "X-Kept", "k"), 1);
  // Copying touches both lists. The response X-One takes the value of the source, the kept X-One
  // has no counterpart there and stays, and X-Kept is added after it.
  ASSERT_EQ(vorna_trans_copy_response_headers(t, other.get()), 1);
  EXPECT_EQ(entries(t->kept_headers), (pairs{{"X-One", "kept"}, {"X-Kept", "k"}}));
  EXPECT_EQ(taken(vorna_trans_response_header(t, "X-One")), "theirs");
}

// One walk over the lists must find, for every name, what a lookup of that
// name alone finds: the first entry whatever its case, the response list
// before the kept one, and nothing for a name that is absent.
TEST(trans, peeking_several_headers_finds_what_each_lookup_finds) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  struct stored {
    // A pointer to member lets one table fill three different lists of the same transaction.
    vorna_nvlist* vorna_trans::*list;
    const char* name;
    const char* value;
  };
  // Names repeat in different case within a list, and X-One stands in both response lists, so a
  // walk that took the last match or the wrong list would give a different value.
  const stored lists[] = {
      {&vorna_trans::request_headers, "Host", "a"},          {&vorna_trans::request_headers, "range", "bytes=0-1"},
      {&vorna_trans::request_headers, "Range", "bytes=2-3"}, {&vorna_trans::request_headers, "X-Empty", ""},
      {&vorna_trans::response_headers, "Set-Cookie", "a=1"}, {&vorna_trans::response_headers, "set-cookie", "b=2"},
      {&vorna_trans::response_headers, "X-One", "response"}, {&vorna_trans::kept_headers, "x-one", "kept"},
      {&vorna_trans::kept_headers, "WWW-Authenticate", "Basic"},
  };
  // Entries are added directly to the lists, because a setter would replace the earlier entry of
  // the same name.
  for (const stored& entry : lists) ASSERT_EQ(vorna_nvlist_add(t->*entry.list, entry.name, entry.value), 1);

  // Set-Cookie2 begins like a stored name but is absent, so a match has to compare lengths too.
  // The order differs from that of the lists, and each result has to land at the index of its own
  // name.
  const std::string_view names[] = {"SET-COOKIE", "x-one", "www-authenticate", "Range",
                                    "X-Empty",    "Host",  "Location",         "Set-Cookie2"};
  constexpr uint32_t count = std::size(names);
  vorna_string* response[count];
  vorna_string* request[count];
  // Peeking fills one slot per name, with null for an absent one. The strings are not released
  // below: they still belong to the lists and are good only while those stay unchanged.
  vorna_trans_peek_response_headers(t, names, response, count);
  vorna_trans_peek_request_headers(t, names, request, count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name(names[i]);
    SCOPED_TRACE(name);
    EXPECT_EQ(response[i] ? text(response[i]) : "<null>", taken(vorna_trans_response_header(t, name.c_str())));
    EXPECT_EQ(request[i] ? text(request[i]) : "<null>", taken(vorna_trans_request_header(t, name.c_str())));
  }
  // Fixed values guard against the walk and the single lookup being wrong in the same way. Index 1
  // is x-one and index 3 is Range, whose first entry was stored as "range".
  EXPECT_EQ(text(response[1]), "response");
  EXPECT_EQ(text(request[3]), "bytes=0-1");
  ASSERT_NE(request[4], nullptr);  // present, though empty
}

// Setting the type a response already has changes nothing; a header removed
// or changed since then is put back to the type.
TEST(trans, content_type_set_again_puts_a_changed_or_removed_header_back) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  ASSERT_EQ(vorna_trans_set_content_type(t, "text/plain"), 1);
  ASSERT_EQ(vorna_trans_set_content_type(t, "text/plain"), 1);
  EXPECT_EQ(entries(t->response_headers), (pairs{{"Content-Type", "text/plain"}}));
  // Removing the header goes past the content type setter, so comparing the new type only with the
  // one last set would wrongly skip the next call.
  ASSERT_EQ(vorna_trans_remove_response_headers(t, "Content-Type"), 1);
  ASSERT_EQ(vorna_trans_set_content_type(t, "text/plain"), 1);
  EXPECT_EQ(entries(t->response_headers), (pairs{{"Content-Type", "text/plain"}}));
  ASSERT_EQ(vorna_trans_set_response_header(t, "Content-Type", "image/png"), 1);
  ASSERT_EQ(vorna_trans_set_content_type(t, "text/plain"), 1);
  EXPECT_EQ(entries(t->response_headers), (pairs{{"Content-Type", "text/plain"}}));
  // A refused type must leave the earlier header in place.
  EXPECT_EQ(vorna_trans_set_content_type(t, "text/plain\r\nX-Injected: 1"), 0);
  EXPECT_EQ(entries(t->response_headers), (pairs{{"Content-Type", "text/plain"}}));
}

TEST(trans, status_setters) {
  struct row {
    const char* text;
    int ok;
    int32_t status;
  };
  // Leading blanks and a plus sign are skipped and reading stops at the first other character, so
  // "500 Internal" gives 500 and "abc" gives 0. Results from 0 to 999 are accepted. Numbers too
  // long for 64 bits have to be refused in both directions, not wrapped into that range.
  const std::vector<row> rows = {
      {"200", 1, 200},
      {"  404", 1, 404},
      {"+302", 1, 302},
      {"500 Internal", 1, 500},
      {"abc", 1, 0},
      {"999", 1, 999},
      {"0", 1, 0},
      {"1000", 0, 7},
      {"-1", 0, 7},
      {"99999999999999999999", 0, 7},
      {"-99999999999999999999", 0, 7},
  };
  for (const row& r : rows) {
    trans_ref trans = make_trans();
    // 7 serves as a marker: it tells a refusal, which keeps the old status, from accepted text
    // that reads as 0.
    vorna_trans_set_status(trans.get(), 7);
    EXPECT_EQ(vorna_trans_set_status_text(trans.get(), r.text), r.ok) << r.text;
    EXPECT_EQ(vorna_trans_status(trans.get()), r.status) << r.text;
  }

  // ENOENT and EACCES have answers of their own. EPERM does not share the 403 of EACCES but gets
  // the general 500, and so does an error of 0.
  const std::vector<std::pair<int, int32_t>> from_errno = {{ENOENT, 404}, {EACCES, 403}, {EPERM, 500}, {0, 500}};
  for (const auto& [error, status] : from_errno) {
    trans_ref trans = make_trans();
    EXPECT_EQ(vorna_trans_set_status_from_errno(trans.get(), error), 1);
    EXPECT_EQ(vorna_trans_status(trans.get()), status) << error;
  }
}

TEST(trans, response_head_state) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  ASSERT_EQ(vorna_trans_set_status(t, 404), 1);
  // Set by hand, since this transaction has no connection to send a head on.
  t->head_sent = 1;
  // Once the head is out the status stands; the call still succeeds.
  EXPECT_EQ(vorna_trans_set_status(t, 200), 1);
  EXPECT_EQ(vorna_trans_set_status_text(t, "201"), 1);
  EXPECT_EQ(vorna_trans_status(t), 404);
  EXPECT_TRUE(vorna_trans_head_sent(t));

  trans_ref detached = make_trans();
  detached->keepalive_request = detached->keepalive_response = 1;
  EXPECT_TRUE(vorna_trans_keepalive(detached.get()));
  // Detaching marks the head as sent and the response as started, and turns off chunking and the
  // request's side of keep-alive. Losing that one side is enough to end keep-alive, because both
  // sides have to agree.
  ASSERT_EQ(vorna_trans_detach_response(detached.get()), 1);
  EXPECT_EQ(detached->head_sent, 1u);
  EXPECT_EQ(detached->chunking_allowed, 0u);
  EXPECT_EQ(detached->keepalive_request, 0u);
  EXPECT_EQ(detached->response_started, 1u);
  EXPECT_FALSE(vorna_trans_keepalive(detached.get()));

  trans_ref flags = make_trans();
  flags->keepalive_request = 1;
  EXPECT_FALSE(vorna_trans_keepalive(flags.get()));  // the response must allow it too
  flags->keepalive_response = 1;
  ASSERT_EQ(vorna_trans_disable_keepalive(flags.get()), 1);
  EXPECT_FALSE(vorna_trans_keepalive(flags.get()));
  ASSERT_EQ(vorna_trans_disable_chunked(flags.get()), 1);
  EXPECT_EQ(flags->chunking_allowed, 0u);
  ASSERT_EQ(vorna_trans_set_follow_local_redirect(flags.get(), 0), 1);
  EXPECT_EQ(flags->follow_local_redirect, 0u);

  // With 0 as second argument the count covers head and body, 120 + 1000 = 1120; with 1 it covers
  // the body alone.
  flags->head_bytes = 120;
  flags->body_bytes = 1000;
  uint64_t count = 0;
  ASSERT_EQ(vorna_trans_bytes_sent(flags.get(), 0, &count), 1);
  EXPECT_EQ(count, 1120u);
  ASSERT_EQ(vorna_trans_bytes_sent(flags.get(), 1, &count), 1);
  EXPECT_EQ(count, 1000u);
}

TEST(trans, only_an_http2_stream_can_require_http1) {
  trans_ref plain = make_trans();
  // Without a stream the call succeeds and changes nothing, so callers need not check the protocol
  // first.
  ASSERT_EQ(vorna_trans_require_http1(plain.get()), 1);
  EXPECT_EQ(plain->stream_reset, 0u);
  EXPECT_EQ(vorna_trans_status(plain.get()), 0);

  alignas(8) char stream[8] = {};
  trans_ref streamed = make_trans();
  // Only the presence of a stream pointer is needed to make the protocol 2; the bytes behind it
  // merely give it an aligned address.
  streamed->h2_stream = reinterpret_cast<vorna_h2_stream*>(stream);
  EXPECT_EQ(vorna_trans_protocol(streamed.get()), 2);
  ASSERT_EQ(vorna_trans_require_http1(streamed.get()), 1);
  EXPECT_EQ(streamed->stream_reset, 1u);
  EXPECT_EQ(vorna_trans_status(streamed.get()), 505);
  // Cleared before the transaction goes, so that its teardown does not find a pointer to the local
  // array.
  streamed->h2_stream = nullptr;
}

TEST(trans, request_body_in_memory) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  ASSERT_EQ(vorna_trans_set_request_header(t, "Transfer-Encoding", "chunked"), 1);
  // Stale numbers that the first append has to replace: the length follows the memory body and
  // reading starts again at 0. Transfer-Encoding goes as well, because the body now has a known
  // length, announced by Content-Length.
  t->body_length = 99;
  t->body_read = 5;
  ASSERT_EQ(vorna_trans_append_body(t, "abc", 3), 1);
  EXPECT_FALSE(vorna_trans_has_request_header(t, "transfer-encoding"));
  EXPECT_EQ(t->body_read, 0u);
  // The string is built with an explicit length so that the zero byte inside is kept. 3 + 3 bytes
  // give 6; code that stopped at the zero would arrive at 4.
  ASSERT_EQ(vorna_trans_append_body(t, std::string("d\0e", 3).data(), 3), 1);
  EXPECT_EQ(vorna_string_view(t->memory_body), std::string_view("abcd\0e", 6));
  EXPECT_EQ(vorna_trans_body_length(t), 6u);
  EXPECT_EQ(taken(vorna_trans_request_header(t, "Content-Length")), "6");

  // Clearing leaves an empty body that still announces a length of 0.
  ASSERT_EQ(vorna_trans_clear_body(t), 1);
  EXPECT_EQ(text(t->memory_body), "");
  EXPECT_EQ(vorna_trans_body_length(t), 0u);
  EXPECT_EQ(taken(vorna_trans_request_header(t, "Content-Length")), "0");

  // Appending nothing to an empty body drops the string itself, so the field is null again and not
  // an empty string.
  ASSERT_EQ(vorna_trans_append_body(t, nullptr, 0), 1);
  EXPECT_EQ(t->memory_body, nullptr);
}

TEST(trans, variables_reach_a_cached_environment) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  ASSERT_EQ(vorna_trans_set_variable(t, "A", "1"), 1);
  ASSERT_NE(t->variables, nullptr);
  // The environment is installed after A was set, so it starts without A and receives only what is
  // set from now on. The transaction takes over its reference.
  t->cgi_env = vorna_nvlist_create(nullptr, VORNA_OBJECT_UNTRACKED, 0);
  ASSERT_EQ(vorna_trans_set_variable(t, "B", "2"), 1);
  // Names compare without case: in the variables "a" replaces the value of A and keeps the old
  // spelling, while the environment has no such entry and gains one named "a".
  ASSERT_EQ(vorna_trans_set_variable(t, "a", "3"), 1);
  EXPECT_EQ(entries(t->variables), (pairs{{"A", "3"}, {"B", "2"}}));
  EXPECT_EQ(entries(t->cgi_env), (pairs{{"B", "2"}, {"a", "3"}}));
}

TEST(trans, subrequest_copies_status_and_headers_to_its_parent) {
  host_ref host = make_host();
  trans_ref parent = make_internal(host.get());
  trans_ref child = make_internal(host.get());
  ASSERT_EQ(vorna_trans_set_parent(child.get(), parent.get()), 1);
  ASSERT_EQ(vorna_trans_set_status(child.get(), 206), 1);
  ASSERT_EQ(vorna_trans_set_response_header(child.get(), "Content-Range", "bytes 0-1/2"), 1);
  ASSERT_EQ(vorna_trans_add_kept_header(child.get(), "X-Kept", "1"), 1);

  using copy_fn = int (*)(vorna_trans*, int);
  // Both functions carry the status over, so the parent is put back to 200 before each and must
  // come out at 206.
  for (copy_fn copy : {copy_fn(vorna_trans_copy_all_to_parent), copy_fn(vorna_trans_copy_status_to_parent)}) {
    vorna_trans_set_status(parent.get(), 200);
    ASSERT_EQ(copy(child.get(), 0), 1);
    EXPECT_EQ(vorna_trans_status(parent.get()), 206);
  }
  vorna_trans_set_status(parent.get(), 200);
  // This variant copies the headers but leaves the parent's own status. The header lists are read
  // after all three copies and must hold each header once.
  ASSERT_EQ(vorna_trans_copy_to_parent(child.get(), 0), 1);
  EXPECT_EQ(vorna_trans_status(parent.get()), 200);
  EXPECT_EQ(entries(parent->response_headers), (pairs{{"Content-Range", "bytes 0-1/2"}}));
  EXPECT_EQ(entries(parent->kept_headers), (pairs{{"X-Kept", "1"}}));

  EXPECT_EQ(vorna_trans_copy_all_to_parent(parent.get(), 0), 1);  // no parent: nothing to do
}

// The base class supplies the scratch folder, path() to name something below it and put() to write
// a file there.
class trans_files : public vorna_test::scratch_folder_test {};

TEST_F(trans_files, mapped_file_parts_and_path_info) {
  std::filesystem::create_directories(path("s/sub.d"));
  put("s/run.cgi", "#!/bin/sh\n");
  put("s/sub.d/page.html", "<p>");

  struct row {
    const char* url_path;
    std::string file;
    // Without patterns the row runs with the transaction's default mode.
    std::vector<const char*> patterns;
    const char* file_path;  // below the scratch folder
    const char* path_info;
    const char* dir;
    const char* name;
    const char* extension;
    const char* script_path;
  };
  // The split looks for a leading part of the path that is a file. "s/run.cgi/more/info" stops at
  // "s/run.cgi", the rest becomes the path info, and cutting the same rest off the URL path gives
  // the script path. If no part is a file the path stays whole, unless a pattern names the part to
  // cut at; "*.PHP" matches missing.php whatever the case. In the last row "/deeper/x" is longer
  // than "/r/x", so the script path has to come out empty.
  const std::vector<row> rows = {
      {"/s/run.cgi/more/info",
       "s/run.cgi/more/info",
       {},
       "s/run.cgi",
       "/more/info",
       "s",
       "run.cgi",
       "cgi",
       "/s/run.cgi"},
      {"/s/sub.d/page.html",
       "s/sub.d/page.html",
       {},
       "s/sub.d/page.html",
       "",
       "s/sub.d",
       "page.html",
       "html",
       "/s/sub.d/page.html"},
      {"/s/sub.d/", "s/sub.d/", {}, "s/sub.d/", "", "s/sub.d", "", "", "/s/sub.d/"},
      {"/s/missing.php/x", "s/missing.php/x", {}, "s/missing.php/x", "", "s/missing.php", "x", "", "/s/missing.php/x"},
      {"/s/missing.php/x",
       "s/missing.php/x",
       {"*.PHP"},
       "s/missing.php",
       "/x",
       "s",
       "missing.php",
       "php",
       "/s/missing.php"},
      {"/s/missing.php/x",
       "s/missing.php/x",
       {"*.py"},
       "s/missing.php/x",
       "",
       "s/missing.php",
       "x",
       "",
       "/s/missing.php/x"},
      {"/s/nothing/y/z", "s/nothing/y/z", {"**"}, "s/nothing", "/y/z", "s", "nothing", "", "/s/nothing"},
      // An alias can make PATH_INFO longer than the URL path.
      {"/r/x", "s/run.cgi/deeper/x", {}, "s/run.cgi", "/deeper/x", "s", "run.cgi", "cgi", ""},
  };
  for (const row& r : rows) {
    trans_ref trans = make_trans();
    vorna_trans* t = trans.get();
    // Path and file path are written straight into the strings, standing in for the URI parsing
    // and mapping that normally fill them. Both have to be set before the split, which reads them.
    ASSERT_EQ(vorna_string_assign_text(t->path, r.url_path), 1);
    // The array releases its elements when it goes, so each new pattern string is handed over to
    // it by the push.
    auto patterns = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
    for (const char* pattern : r.patterns) vorna_array_push(patterns.get(), vorna_string_new(pattern));
    if (!r.patterns.empty()) vorna_trans_set_path_info_mode(t, patterns.get());
    ASSERT_EQ(vorna_string_assign_text(t->file_path, path(r.file).c_str()), 1);
    ASSERT_EQ(vorna_trans_split_file(t), 1) << r.url_path;
    EXPECT_EQ(taken(vorna_trans_file_path(t)), path(r.file_path)) << r.url_path;
    EXPECT_EQ(taken(vorna_trans_path_info(t)), r.path_info) << r.url_path;
    EXPECT_EQ(taken(vorna_trans_file_dir(t)), path(r.dir)) << r.url_path;
    EXPECT_EQ(taken(vorna_trans_file_name(t)), r.name) << r.url_path;
    EXPECT_EQ(taken(vorna_trans_file_extension(t)), r.extension) << r.url_path;
    EXPECT_EQ(taken(vorna_trans_script_path(t)), r.script_path) << r.url_path;
  }
}

TEST_F(trans_files, the_mapping_hands_its_status_look_up_to_the_handlers_once) {
  std::filesystem::create_directories(path("s"));
  put("page.html", "123456");
  put("s/run.cgi", "#!/bin/sh\n");
  struct row {
    const char* file;
    const char* then_file;  // a later stage's new file path, or null
    int taken;
  };
  // The status is handed out only if it belongs to the file path as it stands now. In the last row
  // a later stage changed the path after the split, so the 6 bytes of page.html must not be
  // reported for run.cgi.
  const row rows[] = {
      {"page.html", nullptr, 1},
      {"s/run.cgi/more/info", nullptr, 0},  // the status seen was a prefix's
      {"missing.txt", nullptr, 0},
      {"page.html", "s/run.cgi", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    trans_ref trans = make_trans();
    vorna_trans* t = trans.get();
    ASSERT_EQ(vorna_string_assign_text(t->path, "/x"), 1);
    ASSERT_EQ(vorna_string_assign_text(t->file_path, path(r.file).c_str()), 1);
    ASSERT_EQ(vorna_trans_split_file(t), 1);
    if (r.then_file) {
      ASSERT_EQ(vorna_string_assign_text(t->file_path, path(r.then_file).c_str()), 1);
    }
    // Wiping the size shows that taking the status is what fills it in. It becomes 6 for page.html
    // and stays 0 when nothing is handed over.
    t->file_status.size = 0;
    EXPECT_EQ(vorna_trans_take_mapped_status(t), r.taken);
    EXPECT_EQ(t->file_status.size, r.taken ? 6u : 0u);
    // The status is good for one use, so a later caller has to look at the file afresh.
    EXPECT_EQ(vorna_trans_take_mapped_status(t), 0);
  }
}

// Counts the entries that Linux lists for this process. Reading the folder opens a descriptor too,
// but it does so in each call, so two counts can still be compared.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The file the mapping opened reaches the handlers only with the status it
// belongs to; every other way it is closed, and none stays open after the
// transaction.
TEST_F(trans_files, the_file_opened_by_the_mapping_goes_only_with_its_status) {
  std::filesystem::create_directories(path("s"));
  put("page.html", "123456");
  put("other.html", "abc");
  put("s/run.cgi", "#!/bin/sh\n");
  struct row {
    const char* file;
    const char* then_file;  // a later stage's new file path, or null
    bool remapped;          // the later path comes through set_file
    const char* handed;     // the bytes of the file handed out, or null
  };
  const row rows[] = {
      {"page.html", nullptr, false, "123456"},
      {"s", nullptr, false, nullptr},  // a directory is never kept open
      {"s/run.cgi/more/info", nullptr, false, nullptr},
      {"missing.txt", nullptr, false, nullptr},
      {"page.html", "other.html", false, nullptr},
      {"page.html", "other.html", true, "abc"},
  };
  // Taken before the first transaction, so anything the rows leave open shows as a difference at
  // the end.
  size_t before = open_descriptors();
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + (r.then_file ? std::string(" then ") + r.then_file : ""));
    // Each row runs once with the file taken and once with it left behind, since both ways have to
    // end with it closed.
    for (bool take : {true, false}) {
      trans_ref trans = make_trans();
      vorna_trans* t = trans.get();
      ASSERT_EQ(vorna_string_assign_text(t->path, "/x"), 1);
      ASSERT_EQ(vorna_string_assign_text(t->file_path, path(r.file).c_str()), 1);
      ASSERT_EQ(vorna_trans_split_file(t), 1);
      // Going through set_file maps again, so the file and status kept are those of other.html.
      // Assigning the path only changes the text, and the file opened for the old path must then
      // not be handed out.
      if (r.then_file && r.remapped) {
        ASSERT_EQ(vorna_trans_set_file(t, path(r.then_file).c_str()), 1);
      } else if (r.then_file) {
        ASSERT_EQ(vorna_string_assign_text(t->file_path, path(r.then_file).c_str()), 1);
      }
      // Comes first because it fills file_status, whose size is compared with the number of bytes
      // read below.
      vorna_trans_take_mapped_status(t);
      if (!take) continue;  // the transaction closes what nobody took
      auto file = vorna::ref<vorna_file>::adopt(vorna_trans_take_mapped_file(t));
      // The file is handed out once, so it cannot end up with two owners that both close it.
      EXPECT_EQ(vorna_trans_take_mapped_file(t), nullptr);
      if (!r.handed) {
        EXPECT_EQ(file.get(), nullptr);
        continue;
      }
      ASSERT_NE(file.get(), nullptr);
      // Zeroed and longer than any of the contents, so the bytes read end in a zero and can be
      // made into a string.
      char bytes[16] = {};
      EXPECT_EQ(vorna_file_read(file.get(), bytes, sizeof bytes), int64_t(t->file_status.size));
      EXPECT_EQ(std::string(bytes), r.handed);
    }
  }
  // By now the refs and transactions of all rows are gone, and their descriptors must be gone with
  // them.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(trans_files, set_file_reads_the_status_or_answers_with_one) {
  std::filesystem::create_directories(path("dir"));
  put("file.txt", "12345");

  trans_ref file = make_trans();
  ASSERT_EQ(vorna_trans_set_file(file.get(), path("file.txt").c_str()), 1);
  // Success leaves the status unset: finding the file does not answer the request yet.
  EXPECT_EQ(vorna_trans_status(file.get()), 0);
  EXPECT_EQ(taken(vorna_trans_file_name(file.get())), "file.txt");
  // The getter returns a new object, which the ref releases.
  auto info = vorna::ref<vorna_stat>::adopt(vorna_trans_file_info(file.get()));
  ASSERT_TRUE(info);
  EXPECT_EQ(vorna_stat_size(info.get()), 5);
  EXPECT_EQ(vorna_stat_attributes(info.get()) & VORNA_STAT_DIRECTORY, 0u);

  trans_ref dir = make_trans();
  // A directory is accepted as well. Callers tell it apart by the attribute bit, not by the
  // result.
  ASSERT_EQ(vorna_trans_set_file(dir.get(), path("dir").c_str()), 1);
  EXPECT_NE(dir->file_status.attributes & VORNA_STAT_DIRECTORY, 0u);

  trans_ref missing = make_trans();
  vorna_error_set(0);
  // A missing file fails the call, but the transaction already carries the answer 404, and the
  // error keeps the cause.
  EXPECT_EQ(vorna_trans_set_file(missing.get(), path("nope.txt").c_str()), 0);
  EXPECT_EQ(vorna_trans_status(missing.get()), 404);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));

  // Root reads through any permission.
  if (geteuid() != 0) {
    std::filesystem::create_directories(path("locked"));
    // Written before the folder is closed off; afterwards this user could not create it. With all
    // permissions gone the lookup below the folder fails with EACCES, which becomes 403.
    put("locked/inner", "x");
    ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
    trans_ref refused = make_trans();
    EXPECT_EQ(vorna_trans_set_file(refused.get(), path("locked/inner").c_str()), 0);
    EXPECT_EQ(vorna_trans_status(refused.get()), 403);
    // Gives the permissions back so that the scratch folder can be removed.
    chmod(path("locked").c_str(), 0700);
  }
}

// Write buffering, watched through the output buffer: as long as the output
// buffer does not fill, no pass of the filter chain is needed.
TEST(trans, write_buffer_gathers_small_writes_in_order) {
  struct step {
    const char* write;      // null: set the write buffer to `size`
    uint64_t size;          //
    // Replaced from step to step, whereas the bytes passed on add up, so each row repeats what
    // went before it.
    const char* held;       // what the write buffer holds afterwards
    const char* passed_on;  // what reached the output buffer so far
  };
  const std::vector<step> steps = {
      {nullptr, 8, "", ""},
      {"abc", 0, "abc", ""},
      {"de", 0, "abcde", ""},
      {"fgh", 0, "fgh", "abcde"},                         // 5 + 3 reaches the size: the held bytes go first
      {"0123456789", 0, "", "abcdefgh0123456789"},        // larger than the buffer: straight on
      {"12345678", 0, "12345678", "abcdefgh0123456789"},  // exactly the size is kept
      {"x", 0, "x", "abcdefgh012345678912345678"},
      {nullptr, 4, "", "abcdefgh012345678912345678x"},  // a new size sends what is held first
      {"yz", 0, "yz", "abcdefgh012345678912345678x"},
      {nullptr, 0, "", "abcdefgh012345678912345678xyz"},
      {"!", 0, "", "abcdefgh012345678912345678xyz!"},  // no buffer: straight on
  };
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  // The steps and the flush write 34 bytes in total, so 64 is never reached and nothing has to
  // leave the output buffer.
  ASSERT_EQ(vorna_trans_set_output_buffer(t, 64), 1);
  for (const step& s : steps) {
    std::string label = s.write ? s.write : "size " + std::to_string(s.size);
    if (s.write)
      ASSERT_EQ(vorna_trans_write_body(t, s.write, std::string_view(s.write).size()), 1) << label;
    else
      ASSERT_EQ(vorna_trans_set_write_buffer(t, s.size), 1) << label;
    // A write buffer of size 0 may have no memory, and a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(std::string(t->write_buffer.data ? t->write_buffer.data : "", t->write_buffer.used), s.held) << label;
    EXPECT_EQ(std::string(t->output_buffer.data, t->output_buffer.used), s.passed_on) << label;
  }
  // A flush sends what is held and keeps the buffer.
  ASSERT_EQ(vorna_trans_set_write_buffer(t, 16), 1);
  ASSERT_EQ(vorna_trans_write_body(t, "tail", 4), 1);
  // Null with length 0 is the request to flush. Null with any other length, as tried below, is an
  // error.
  ASSERT_EQ(vorna_trans_write_body(t, nullptr, 0), 1);
  EXPECT_EQ(t->write_buffer.used, 0u);
  EXPECT_EQ(t->write_buffer.size, 16u);
  EXPECT_EQ(std::string(t->output_buffer.data, t->output_buffer.used), "abcdefgh012345678912345678xyz!tail");

  EXPECT_EQ(vorna_trans_write_body(t, nullptr, 3), 0);
  // Writing nothing succeeds, whether the pointer is null or not.
  EXPECT_EQ(vorna_trans_write_raw(t, nullptr, 0), 1);
  EXPECT_EQ(vorna_trans_write_raw(t, "", 0), 1);
}

TEST(trans, output_needs_a_server_to_leave) {
  trans_ref trans = make_trans();
  vorna_trans* t = trans.get();
  ASSERT_EQ(vorna_trans_set_write_buffer(t, 16), 1);
  ASSERT_EQ(vorna_trans_write_body(t, "held", 4), 1);
  // Changing the buffer first sends what it holds, which finds no way out.
  vorna_error_set(0);
  // The call fails because the held bytes could not be sent, yet the new size is in force and the
  // 4 bytes are gone. A caller must not take the failure to mean that the buffer is as before.
  EXPECT_EQ(vorna_trans_set_write_buffer(t, 32), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(t->write_buffer.size, 32u);
  EXPECT_EQ(t->write_buffer.used, 0u);
  EXPECT_EQ(vorna_trans_write_raw(t, "HTTP/1.1 200 OK\r\n", 17), 0);
  EXPECT_EQ(vorna_filter_run_for_host(nullptr, nullptr, t, nullptr), VORNA_HOOK_FAILED);
}

// The chunked coding stage between a host list holding it and a server list
// whose only stage collects what reaches the network.
struct wire {
  // Pieces are joined as they arrive, so a check sees the order and framing but not where one pass
  // ended.
  std::string bytes;
  // Counted and not just flagged, so an end passed on twice is noticed.
  int ends = 0;
};

// The hook's extra argument is already used for the chain, so the collecting stage finds its wire
// here. SetUp points it at the wire of the running test and TearDown clears it, which allows one
// such test at a time.
wire* current_wire = nullptr;

// Last stage of the server list: it records its input and passes nothing on. An end marker is
// counted, while an empty piece has null data and leaves no trace.
uint32_t collect(vorna_trans*, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  vorna_filter_buffer* input = chain->stage_input;
  if (vorna_filter_buffer_is_end(input))
    ++current_wire->ends;
  else if (input->data)
    current_wire->bytes.append(input->data, input->length);
  // Marks the input as used up and leaves the output empty, since no stage follows this one.
  vorna_filter_buffer_consume(input);
  vorna_filter_buffer_consume(chain->stage_output);
  return VORNA_HOOK_CONTINUE;
}

// Sets up a host, a server list and a transaction in one pool, then runs pieces through both
// lists. The coding stage comes with the host's own filter list; only the collecting stage is
// registered here.
class chunked_coding : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = vorna_mempool_create(nullptr, VORNA_MEMPOOL_DEFAULT_CHUNK, 0);
    host_ = vorna_vhost_create(pool_, 0, nullptr, 80, nullptr, "/srv");
    server_list_ = vorna_hook_list_create(pool_, 0);
    trans_ = vorna_trans_create(pool_, 0, nullptr, 0);
    ASSERT_TRUE(pool_ && host_ && server_list_ && trans_);
    // Runs at the last priority, so it sees the bytes after any other stage in its list.
    vorna_hook_register(server_list_, nullptr, VORNA_HOOK_PRIORITY_LAST, collect);
    vorna_trans_set_vhost(trans_, host_);
    vorna_filter_chain_init(&chain_, pool_);
    current_wire = &wire_;
  }
  // Takes things down in reverse. The chain goes while its pool is still there, and the pool goes
  // last because everything else was made in it.
  void TearDown() override {
    current_wire = nullptr;
    vorna_filter_chain_free(&chain_);
    vorna_object_release(trans_);
    vorna_object_release(server_list_);
    vorna_object_release(host_);
    vorna_object_release(pool_);
  }

  // Sends one piece through host list and server list. The chain only points at the caller's
  // bytes, which have to last until the run returns. An empty piece is given as null data and is
  // not the end of the body.
  void pass(std::string_view bytes) {
    chain_.input = vorna_filter_buffer{bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()), nullptr};
    ASSERT_EQ(vorna_filter_run(host_->hooks[VORNA_HOST_HOOK_FILTER], server_list_, trans_, &chain_), 1u);
  }
  void pass_end() {
    vorna_filter_buffer_set_end(&chain_.input);
    ASSERT_EQ(vorna_filter_run(host_->hooks[VORNA_HOST_HOOK_FILTER], server_list_, trans_, &chain_), 1u);
  }

  vorna_mempool* pool_ = nullptr;
  vorna_vhost* host_ = nullptr;
  vorna_hook_list* server_list_ = nullptr;
  vorna_trans* trans_ = nullptr;
  vorna_filter_chain chain_{};
  wire wire_;
};

TEST_F(chunked_coding, body_pieces_leave_as_chunks) {
  // Both flags are needed before the stage frames anything: until the head is sent the bytes
  // passing through belong to the head.
  trans_->head_sent = 1;
  trans_->chunked = 1;
  pass("hello");
  // 26 bytes give the size line "1a", which shows that sizes are written in lower-case
  // hexadecimal.
  pass(std::string(26, 'z'));
  // An empty piece must leave no chunk, since a chunk of size 0 would end the body early.
  pass("");
  EXPECT_EQ(wire_.bytes, "5\r\nhello\r\n1a\r\n" + std::string(26, 'z') + "\r\n");
  EXPECT_EQ(wire_.ends, 0);
  pass_end();
  EXPECT_EQ(wire_.bytes, "5\r\nhello\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
  EXPECT_EQ(wire_.ends, 1);
  // After the end the first stage's slot must hold no state any more.
  EXPECT_EQ(vorna_recarray_at<vorna_filter_buffer>(chain_.buffers, 0)->stage_state, nullptr);
}

TEST_F(chunked_coding, passes_through_unless_the_response_is_chunked) {
  struct row {
    const char* name;
    uint32_t head_sent, chunked, chunking_allowed, no_body;
  };
  // Coding takes three flags set and no_body clear. Each row spoils exactly one of these
  // conditions, so each is shown to be enough on its own to let the bytes through unchanged.
  const std::vector<row> rows = {
      {"head not sent", 0, 1, 1, 0},
      {"not chunked", 1, 0, 1, 0},
      {"chunking not allowed", 1, 1, 0, 0},
      {"no body", 1, 1, 1, 1},
  };
  for (const row& r : rows) {
    // Empties the record in place, so the global pointer to it stays valid. The transaction is
    // shared by the rows, which is why all four flags are written each time.
    wire_ = wire{};
    trans_->head_sent = r.head_sent;
    trans_->chunked = r.chunked;
    trans_->chunking_allowed = r.chunking_allowed;
    trans_->no_body = r.no_body;
    pass("HTTP/1.1 200 OK\r\n\r\n");
    pass("body");
    pass_end();
    EXPECT_EQ(wire_.bytes, "HTTP/1.1 200 OK\r\n\r\nbody") << r.name;
    EXPECT_EQ(wire_.ends, 1) << r.name;
  }
}

TEST(trans, operations_on_no_transaction_fail) {
  uint32_t major = 0, minor = 0;
  // The failing bytes_sent call must not write its result, so 7 has to be there at the end.
  uint64_t count = 7;
  // Each entry compares with the failure value of its return type: 0 for calls that report
  // success, null for objects, -1 for signed numbers and all bits set for the body length. The
  // error code is checked in one place for all of them.
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"set_vhost", [] { return vorna_trans_set_vhost(nullptr, nullptr) == 0; }},
      {"method", [] { return vorna_trans_method(nullptr) == -1; }},
      {"status", [] { return vorna_trans_status(nullptr) == -1; }},
      {"protocol", [] { return vorna_trans_protocol(nullptr) == -1; }},
      {"redirect_count", [] { return vorna_trans_redirect_count(nullptr) == -1; }},
      {"body_length", [] { return vorna_trans_body_length(nullptr) == 0xFFFFFFFFu; }},
      {"set_status", [] { return vorna_trans_set_status(nullptr, 200) == 0; }},
      {"set_uri", [] { return vorna_trans_set_uri(nullptr, "/") == 0; }},
      {"path", [] { return vorna_trans_path(nullptr) == nullptr; }},
      {"version", [&] { return vorna_trans_version(nullptr, &major, &minor) == 0; }},
      {"bytes_sent", [&] { return vorna_trans_bytes_sent(nullptr, 0, &count) == 0; }},
      {"set_request_header", [] { return vorna_trans_set_request_header(nullptr, "A", "b") == 0; }},
      {"response_header", [] { return vorna_trans_response_header(nullptr, "A") == nullptr; }},
      {"append_body", [] { return vorna_trans_append_body(nullptr, "x", 1) == 0; }},
      {"write_body", [] { return vorna_trans_write_body(nullptr, "x", 1) == 0; }},
      {"set_write_buffer", [] { return vorna_trans_set_write_buffer(nullptr, 8) == 0; }},
      {"set_file", [] { return vorna_trans_set_file(nullptr, "/") == 0; }},
      {"file_info", [] { return vorna_trans_file_info(nullptr) == nullptr; }},
      {"request_time", [] { return vorna_trans_request_time(nullptr) == nullptr; }},
      {"set_variable", [] { return vorna_trans_set_variable(nullptr, "a", "b") == 0; }},
      {"copy_to_parent", [] { return vorna_trans_copy_to_parent(nullptr, 1) == 0; }},
      {"remote_address", [] { return vorna_trans_remote_address(nullptr) == nullptr; }},
  };
  for (const auto& [name, call] : calls) {
    vorna_error_set(0);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << name;
  }
  // Kept out of the table because it has an answer even for null, and so reports no error.
  EXPECT_TRUE(vorna_trans_is_internal(nullptr));
  EXPECT_EQ(count, 7u);
}

}  // namespace
