/*
 * Checks how Location and Set-Cookie values from an upstream are turned into ones a client of the
 * proxy can use. Most cases share the base called upstream and compare both the return value, 1
 * for a changed value and 0 for one left alone, and the text written to out. The single-value
 * mappers are tried first; the last test then runs the functions that apply the same mapping
 * inside a header list.
 */
#include "gateways/client/httpclient_rewrite.h"

#include <gtest/gtest.h>

#include "gateways/client/httpclient.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

// The upstream as the proxy named it: plain HTTP to back.test on port 80,
// its /app answered locally as /site.
const vorna_httpclient_rewrite_base upstream{"back.test", VORNA_HTTPCLIENT_SCHEME_HTTP, 80, "/app", "/site"};

TEST(httpclient_rewrite, locations_into_the_upstream_move_under_the_local_prefix) {
  struct location_case {
    const char* value;
    const char* moved;  // null: stays as it came
  };
  const location_case cases[] = {
      {"http://back.test/app/x", "/site/x"},
      {"http://BACK.test:80/app/x?q=1#f", "/site/x?q=1#f"},
      {"/app/x", "/site/x"},
      {"/app", "/site/"},
      {"/app?next=1", "/site/?next=1"},
      {"http://back.test/app", "/site/"},
      {"/other", nullptr},
      {"/application", nullptr},
      {"http://other.test/app/x", nullptr},
      {"http://back.test:8080/app/x", nullptr},
      {"https://back.test/app/x", nullptr},
      {"ftp://back.test/app/x", nullptr},
      {"relative/app", nullptr},
  };
  for (const location_case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    EXPECT_EQ(vorna_httpclient_map_location(&upstream, c.value, &out), c.moved ? 1 : 0);
    if (c.moved) {
      EXPECT_EQ(out, c.moved);
    }
  }
}

TEST(httpclient_rewrite, prefixes_with_and_without_slashes_join_with_one) {
  struct prefix_case {
    const char* remote;
    const char* local;
    const char* value;
    const char* moved;
  };
  // A slash at the end of either prefix is not doubled: /app/x/ under /app and /site/ gives
  // /site/x/. Null prefixes behave like "/", and a path that comes out the same still counts as
  // mapped.
  const prefix_case cases[] = {
      {"/", "/site", "/x", "/site/x"}, {"/", "/", "/x", "/x"},        {"/back/", "/", "/back/x", "/x"},
      {"/back/", "/", "/back/", "/"},  {"/app", "/", "/app/x", "/x"}, {"/app", "/site/", "/app/x/", "/site/x/"},
      {nullptr, nullptr, "/x", "/x"},
  };
  for (const prefix_case& c : cases) {
    SCOPED_TRACE(std::string(c.remote ? c.remote : "(none)") + " " + c.value);
    vorna_httpclient_rewrite_base base{"back.test", VORNA_HTTPCLIENT_SCHEME_HTTPS, 0, c.remote, c.local};
    std::string out;
    EXPECT_EQ(vorna_httpclient_map_location(&base, c.value, &out), 1);
    EXPECT_EQ(out, c.moved);
  }
  // Port 0 compares as the scheme's own.
  vorna_httpclient_rewrite_base secure{"back.test", VORNA_HTTPCLIENT_SCHEME_HTTPS, 0, "/", "/s"};
  std::string out;
  EXPECT_EQ(vorna_httpclient_map_location(&secure, "https://back.test:443/a", &out), 1);
  EXPECT_EQ(out, "/s/a");
  EXPECT_EQ(vorna_httpclient_map_location(&secure, "http://back.test/a", &out), 0);
}

TEST(httpclient_rewrite, cookies_move_their_domain_and_path_unless_they_name_another_host) {
  struct cookie_case {
    const char* client_host;
    const char* value;
    const char* moved;  // null: stays as it came
  };
  // A changed cookie gets the client's host without its port, so [::1]:8080 gives Domain=[::1],
  // and its attributes are joined again with "; ". A foreign Domain, or no client host to put in
  // place of the upstream's, leaves the whole cookie alone, even a Path under /app.
  const cookie_case cases[] = {
      {"front.test:8080", "a=1; Path=/app/x", "a=1; Path=/site/x"},
      {"front.test:8080", "a=1; Domain=back.test; Path=/app", "a=1; Domain=front.test; Path=/site/"},
      {"[::1]:8080", "a=1;Domain=BACK.test", "a=1; Domain=[::1]"},
      {"front.test", "a=1; domain=back.test ;  path=/app/y ; HttpOnly",
       "a=1; Domain=front.test; Path=/site/y; HttpOnly"},
      {"front.test", "a=1; Domain=other.test; Path=/app/x", nullptr},
      {"", "a=1; Domain=back.test; Path=/app", nullptr},
      {"front.test", "a=1; Path=/other", nullptr},
      {"front.test", "a=1; HttpOnly", nullptr},
  };
  for (const cookie_case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    EXPECT_EQ(vorna_httpclient_map_cookie(&upstream, c.client_host, c.value, &out), c.moved ? 1 : 0);
    if (c.moved) {
      EXPECT_EQ(out, c.moved);
    }
  }
}

TEST(httpclient_rewrite, header_lists_change_the_first_location_and_every_cookie) {
  auto headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  ASSERT_TRUE(headers);
  for (auto [name, value] :
       {std::pair{"Location", "/app/1"}, std::pair{"location", "/app/2"}, std::pair{"Set-Cookie", "a=1; Path=/app"},
        std::pair{"Set-Cookie", "b=2; Path=/app/b"}, std::pair{"Set-Cookie", "c=3; Domain=x.test; Path=/app"}})
    ASSERT_TRUE(vorna_nvlist_add(headers.get(), name, value));
  // Only the first match is rewritten, so /app/2 stays.
  EXPECT_TRUE(vorna_httpclient_rewrite_location(headers.get(), "Location", &upstream));
  // A header that is absent is no failure.
  EXPECT_TRUE(vorna_httpclient_rewrite_location(headers.get(), "Destination", &upstream));
  EXPECT_TRUE(vorna_httpclient_rewrite_cookie(headers.get(), &upstream, "front.test"));
  const char* expected[] = {"/site/1", "/app/2", "a=1; Path=/site/", "b=2; Path=/site/b",
                            "c=3; Domain=x.test; Path=/app"};
  // Rewriting must keep the number and order of entries, since the values are compared by index.
  ASSERT_EQ(vorna_nvlist_count(headers.get()), std::size(expected));
  for (uint32_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(vorna_string_view(vorna_nvlist_peek_value_at(headers.get(), i)), expected[i]);
}

}  // namespace
