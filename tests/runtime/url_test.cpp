/*
 * Runs the URL helpers over tables of inputs and checks the return code, the output strings and
 * the runtime error left behind. The strings are held by refs, so the calls get raw pointers while
 * the test keeps ownership. Outputs start with old text to make a missing write visible. A refused
 * split must leave EINVAL and a refused decode ERANGE. Where one string is both input and output,
 * the helper must finish reading it before writing over it.
 */
#include "runtime/url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

using namespace std::string_literals;

// Finding this preset after the call proves that no prefix was written; an empty string could not
// be told from a cleared output.
constexpr const char* untouched = "<untouched>";

TEST(url_split_scheme, prefix_and_rest) {
  struct scheme_case {
    const char* url;
    const char* prefix;
    const char* rest;
  } cases[] = {
      {"https://host:8443/x?y", "https://host:8443", "/x?y"},
      {"http://host", "http://host", ""},
      {"http://h/p://q", "http://h", "/p://q"},
      {"/a://b", untouched, "/a://b"},
      {"host:80/x", "host", ":80/x"},
      {"mailto:x@y", "mailto", ":x@y"},
      {"/plain/path", untouched, "/plain/path"},
      {"", untouched, ""},
  };
  for (const scheme_case& c : cases) {
    auto url = make_string(c.url);
    auto prefix = make_string(untouched);
    auto rest = make_string("old");
    ASSERT_EQ(vorna_url_split_scheme(url.get(), prefix.get(), rest.get()), 1) << c.url;
    EXPECT_EQ(content(prefix), c.prefix) << c.url;
    EXPECT_EQ(content(rest), c.rest) << c.url;
  }
}

TEST(url_split_scheme, out_may_be_the_url) {
  auto url = make_string("http://h/x");
  ASSERT_EQ(vorna_url_split_scheme(url.get(), nullptr, url.get()), 1);
  EXPECT_EQ(content(url), "/x");
}

// Port 0 means that none was given, with or without a trailing colon. 65535 is the highest port
// accepted; signs and letters are refused. Brackets stay part of the host, so the colons inside
// [::1] are not taken for the one before the port.
TEST(url_split, scheme_host_port_rest) {
  struct split_case {
    const char* url;
    int ok;
    const char* scheme;
    const char* host;
    uint32_t port;
    const char* rest;
  } cases[] = {
      {"https://[::1]:8443/x?y", 1, "https", "[::1]", 8443, "/x?y"},
      {"http://[::1]/a", 1, "http", "[::1]", 0, "/a"},
      {"http://127.0.0.1:", 1, "http", "127.0.0.1", 0, ""},
      {"http://127.0.0.1:65535/", 1, "http", "127.0.0.1", 65535, "/"},
      {"HTTP://Example.COM:80", 1, "HTTP", "Example.COM", 80, ""},
      {"http://example.com/x:1", 1, "http", "example.com", 0, "/x:1"},
      {"/local/path", 1, "", "", 0, "/local/path"},
      {"http://127.0.0.1:65536/", 0, "", "", 0, ""},
      {"http://h:99999999999999999999/", 0, "", "", 0, ""},
      {"http://[::1", 0, "", "", 0, ""},
      {"http://[::1]x/", 0, "", "", 0, ""},
      {"http://h:8a/", 0, "", "", 0, ""},
      {"http://h:-1/", 0, "", "", 0, ""},
      {"http://h:+80/", 0, "", "", 0, ""},
  };
  for (const split_case& c : cases) {
    auto url = make_string(c.url);
    auto scheme = make_string("old");
    auto host = make_string("old");
    auto rest = make_string("old");
    // No row expects 7, so a split that forgets to store the port is caught.
    uint32_t port = 7;
    vorna_error_set(0);
    EXPECT_EQ(vorna_url_split(url.get(), nullptr, nullptr, scheme.get(), host.get(), &port, rest.get()), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << c.url;
      continue;
    }
    EXPECT_EQ(content(scheme), c.scheme) << c.url;
    EXPECT_EQ(content(host), c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(content(rest), c.rest) << c.url;
  }
}

TEST(url_split, port_is_required) {
  auto url = make_string("http://h/");
  vorna_error_set(0);
  EXPECT_EQ(vorna_url_split(url.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// A component whose decoded bytes are UTF-8 stays as sent. Otherwise it is decoded and encoded
// anew: %ff+x becomes the bytes FF, space, x and comes out as %FF%20x. Bad escapes and %00 fail
// and leave the component alone.
TEST(url_decode_component, non_utf8_components_are_reencoded) {
  struct component_case {
    const char* component;
    int ok;
    const char* after;
    uint32_t changed;
  } cases[] = {
      {"a+b%20c", 1, "a+b%20c", 0}, {"%E2%82%AC", 1, "%E2%82%AC", 0},
      {"%FF", 1, "%FF", 1},         {"%ff+x", 1, "%FF%20x", 1},
      {"%c3(", 1, "%C3(", 1},       {"%G1", 0, "%G1", 0},
      {"%00", 0, "%00", 0},         {"%4", 0, "%4", 0},
  };
  for (const component_case& c : cases) {
    auto component = make_string(c.component);
    auto scratch = make_string("scratch");
    uint32_t changed = 0;
    vorna_error_set(0);
    EXPECT_EQ(vorna_url_decode_component(component.get(), scratch.get(), &changed), c.ok) << c.component;
    EXPECT_EQ(content(component), c.after) << c.component;
    EXPECT_EQ(changed, c.changed) << c.component;
    EXPECT_EQ(vorna_error_get(), c.ok ? 0u : uint32_t(ERANGE)) << c.component;
  }
}

// The path is decoded and must be UTF-8, so /%FF fails, while a query with such bytes is
// re-encoded. That rebuilds it pair by pair: a=%ff+1&&b=&=c loses the empty pair, the equals sign
// after b and the pair without a name, giving a=%FF%201&b.
TEST(url_parse_query, decoded_path_and_query) {
  struct query_case {
    std::string uri;
    int ok;
    std::string path;
    std::string query;
  } cases[] = {
      {"/a%20b?x=%FF&y", 1, "/a b", "x=%FF&y"},
      {"/p?q=%E2%82%AC", 1, "/p", "q=%E2%82%AC"},
      {"/p?q=a+b&&=z", 1, "/p", "q=a+b&&=z"},  // kept as sent when nothing was re-encoded
      {"/x?a=%ff+1&&b=&=c", 1, "/x", "a=%FF%201&b"},
      {"/a+b", 1, "/a+b", ""},
      {"/x?", 1, "/x", ""},
      {"/a?b?c", 1, "/a", "b?c"},
      {"/caf%C3%A9", 1, "/caf\xc3\xa9", ""},
      {"/%2e%2e/x%2Fy", 1, "/../x/y", ""},
      {"a/b", 0, "", ""},
      {"", 0, "", ""},
      {"?q", 0, "", ""},
      {"/%FF", 0, "", ""},
      {"/%2", 0, "", ""},
      {"/%00", 0, "", ""},
      {"/a?x=%zz", 0, "", ""},
  };
  for (const query_case& c : cases) {
    auto uri = make_string(c.uri);
    auto path = make_string("old path");
    auto query = make_string("old query");
    vorna_error_set(0);
    EXPECT_EQ(vorna_url_parse_query(uri.get(), path.get(), query.get()), c.ok) << c.uri;
    if (!c.ok) {
      EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE)) << c.uri;
      continue;
    }
    EXPECT_EQ(content(path), c.path) << c.uri;
    EXPECT_EQ(content(query), c.query) << c.uri;
  }
}

TEST(url_parse_query, path_out_may_be_the_uri) {
  auto uri = make_string("/a%20b?x=1");
  auto query = make_string("");
  ASSERT_EQ(vorna_url_parse_query(uri.get(), uri.get(), query.get()), 1);
  EXPECT_EQ(content(uri), "/a b");
  EXPECT_EQ(content(query), "x=1");
}

TEST(url_parse_query, query_out_may_be_the_uri) {
  auto uri = make_string("/a%20b?x=%C3%A9&y");
  auto path = make_string("old");
  // The path has to be taken from uri before the query replaces it.
  ASSERT_EQ(vorna_url_parse_query(uri.get(), path.get(), uri.get()), 1);
  EXPECT_EQ(content(path), "/a b");
  EXPECT_EQ(content(uri), "x=%C3%A9&y");
}

}  // namespace
