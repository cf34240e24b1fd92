/*
 * Runs the virtual host object through its C interface and compares return values, error codes and
 * some struct fields with fixed expectations. Most tests build a host with make_host, change it
 * through the setters, then walk a table of rows, each giving an input and the answer wanted for
 * it. Hosts are reference counted and held by host_ref, so they are released when a test or loop
 * body ends. The error code outlives a call, which is why a test sets it to 0 before the step
 * whose error it checks. The helpers turn library strings, arrays and addresses into standard
 * strings for comparison.
 */
#include "http/vhost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/chunked.h"
#include "http/list_util.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using host_ref = vorna::ref<vorna_vhost>;

// Adopting takes over the reference that the create call hands out, so the host is released with
// the host_ref and not retained a second time. A null name gives a host whose name list is empty.
host_ref make_host(const char* name = nullptr, uint16_t port = 80, const char* root = "/srv/www",
                   vorna_tlsctx* tls = nullptr) {
  return host_ref::adopt(vorna_vhost_create(nullptr, 0, name, port, tls, root));
}


// Relative roots and alias targets resolve against the working directory, so expected paths are
// computed at run time and the tests pass from whatever directory they are started in.
std::string cwd() { return std::filesystem::current_path().string(); }

using vorna_test::entries;
using vorna_test::pairs;
using vorna_test::text;


// The array hands back untyped elements, and the cast holds just for arrays of strings such as
// names and index files. Copying the texts lets one comparison cover both content and order; an
// empty array gives an empty vector.
std::vector<std::string> strings(vorna_array* array) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vorna_array_count(array); ++i)
    out.push_back(text(static_cast<vorna_string*>(vorna_array_get(array, i))));
  return out;
}

// The text is written into a local buffer, and the return builds a std::string from it before the
// buffer goes away.
std::string address_text(const vorna_ipaddr_value& value) {
  char buffer[VORNA_IPADDR_TEXT_SIZE];
  vorna_ipaddr_value_to_text(&value, buffer);
  return buffer;
}

TEST(vhost, new_host_has_its_defaults_and_the_chunked_stage) {
  host_ref host = make_host("www.example.com", 8080, "www/");
  ASSERT_TRUE(host);
  EXPECT_EQ(strings(vorna_vhost_names(host.get())), std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(vorna_vhost_port(host.get()), 8080);
  EXPECT_EQ(vorna_vhost_flags(host.get()), 0u);
  EXPECT_EQ(host->server_header, 1u);
  EXPECT_EQ(host->http2_disabled, 0u);
  EXPECT_FALSE(vorna_vhost_is_secure(host.get()));
  EXPECT_FALSE(vorna_vhost_is_console(host.get()));
  EXPECT_EQ(vorna_vhost_id(host.get()), nullptr);
  // The last argument selects the form. With 0 the root comes back as it was given, with 1 as a
  // full path: "www/" turns into the working directory plus "/www", without the closing slash.
  EXPECT_EQ(text(vorna_vhost_document_root(host.get(), 0)), "www/");
  EXPECT_EQ(text(vorna_vhost_document_root(host.get(), 1)), cwd() + "/www");
  EXPECT_EQ(text(vorna_vhost_mime_type(host.get(), "unknown", 1)), "application/octet-stream");
  // A lower bound is enough here: it shows that the creation time was filled in, since a zeroed
  // date would fail.
  EXPECT_GE(host->created.year, 2024);

  vorna_hook_list* filters = host->hooks[VORNA_HOST_HOOK_FILTER];
  // These two checks are assertions because the lines below read entry 0, which must exist.
  ASSERT_EQ(vorna_hook_list_sort(filters), 1);
  ASSERT_EQ(vorna_hook_list_count(filters), 1u);
  EXPECT_EQ(vorna_hook_list_entry(filters, 0)->routine, &vorna_http_chunked_filter);
  EXPECT_EQ(vorna_hook_list_entry(filters, 0)->priority, uint32_t(VORNA_HOOK_PRIORITY_LAST));
  // The remaining lists have to be empty, so the chunked filter is the one hook a new host
  // carries. The streamed n tells which list failed.
  for (uint32_t n = 0; n < VORNA_HOST_HOOK_COUNT; ++n) {
    if (n != VORNA_HOST_HOOK_FILTER) {
      EXPECT_EQ(vorna_hook_list_count(host->hooks[n]), 0u) << n;
    }
  }

  host_ref nameless = make_host();
  EXPECT_TRUE(strings(vorna_vhost_names(nameless.get())).empty());
}

TEST(vhost, secure_means_a_tls_context_or_a_tls_flag) {
  // The test needs a context pointer that is not null, not a working context, so aligned bytes
  // serve. They are declared before the hosts and outlive them. If a host came to read its
  // context, this would have to become a real one.
  alignas(8) char holder[8] = {};
  auto* tls = reinterpret_cast<vorna_tlsctx*>(holder);
  struct row {
    vorna_tlsctx* tls;
    uint32_t flags;
    int secure;
  };
  // Enabled, listening and fallback say nothing about TLS and leave the host plain. A certificate
  // conflict or an awaited certificate makes it secure even though its context is null.
  const std::vector<row> rows = {
      {nullptr, 0, 0},
      {nullptr, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING | VORNA_VHOST_FALLBACK, 0},
      {tls, 0, 1},
      {nullptr, VORNA_VHOST_CERT_CONFLICT, 1},
      {nullptr, VORNA_VHOST_AWAITING_CERT, 1},
  };
  for (const row& r : rows) {
    // Port 443 is used for each row, including those expected to be plain, which shows that the
    // port number does not make a host secure.
    host_ref host = make_host(nullptr, 443, "/srv", r.tls);
    ASSERT_EQ(vorna_vhost_set_flags(host.get(), r.flags), 1);
    EXPECT_EQ(vorna_vhost_is_secure(host.get()), r.secure) << r.flags;
  }
}

TEST(vhost, bind_addresses) {
  host_ref host = make_host();
  // One "*" becomes two records, the IPv6 wildcard first and the IPv4 wildcard second, so the
  // count is 2 after a single call.
  ASSERT_EQ(vorna_vhost_add_bind_address(host.get(), "*"), 1);
  ASSERT_EQ(vorna_recarray_count(host->bind_addresses), 2u);
  // Both pointers reach into the host's own array, and first is read again at the end of the test.
  // That holds because the calls in between add no record to this host.
  auto* first = vorna_recarray_at<vorna_ipaddr_value>(host->bind_addresses, 0);
  auto* second = vorna_recarray_at<vorna_ipaddr_value>(host->bind_addresses, 1);
  EXPECT_EQ(first->family, AF_INET6);
  EXPECT_EQ(second->family, AF_INET);
  EXPECT_TRUE(vorna_ipaddr_value_is_any(first));
  EXPECT_TRUE(vorna_ipaddr_value_is_any(second));

  struct row {
    std::vector<const char*> bound;
    const char* asked;
    int binds;
  };
  const std::vector<row> rows = {
      {{}, "127.0.0.1", 0},
      {{"127.0.0.1"}, "127.0.0.1", 1},
      {{"127.0.0.1"}, "127.0.0.2", 0},
      {{"10.0.0.1", "::1"}, "::1", 1},
      {{"::1"}, "127.0.0.1", 0},
      {{"0.0.0.0"}, "192.168.1.9", 1},
      {{"*"}, "2001:db8::7", 1},
  };
  for (const row& r : rows) {
    host_ref h = make_host();
    for (const char* address : r.bound) ASSERT_EQ(vorna_vhost_add_bind_address(h.get(), address), 1) << address;
    vorna_ipaddr_value asked{};
    ASSERT_EQ(vorna_ipaddr_value_parse(&asked, r.asked), 1);
    EXPECT_EQ(vorna_vhost_binds_address(h.get(), &asked), r.binds) << r.asked;
  }

  // Host names are not resolved, so "localhost" fails like malformed text does. In "* " the extra
  // blank is enough to stop the asterisk from counting as the wildcard.
  for (const char* bad : {"", "localhost", "1.2.3", "::g", "* "}) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_vhost_add_bind_address(host.get(), bad), 0) << bad;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << bad;
  }
  // Still the two records made by "*": a refused text leaves nothing behind in the array.
  EXPECT_EQ(vorna_recarray_count(host->bind_addresses), 2u);
  EXPECT_EQ(address_text(*first), "::");
}

TEST(vhost, names_are_wildcard_patterns_ignoring_case) {
  host_ref host = make_host("www.example.com");
  ASSERT_EQ(vorna_vhost_add_name(host.get(), "*.Example.ORG"), 1);
  ASSERT_EQ(vorna_vhost_add_name(host.get(), "host?.local"), 1);
  struct row {
    const char* name;
    int matches;
  };
  // An asterisk may span dots, so A.B.EXAMPLE.ORG fits "*.Example.ORG", but the dot after it must
  // be present, so example.org does not. A question mark stands for exactly one character:
  // host1.local fits "host?.local" and host12.local is too long. A closing dot or a port is not
  // stripped, so callers have to pass the bare name.
  const std::vector<row> rows = {
      {"www.example.com", 1},  {"WWW.EXAMPLE.COM", 1},    {"example.com", 0},
      {"a.example.org", 1},    {"A.B.EXAMPLE.ORG", 1},    {"example.org", 0},
      {"host1.local", 1},      {"host12.local", 0},       {"", 0},
      {"www.example.com.", 0}, {"www.example.com:80", 0},
  };
  for (const row& r : rows) EXPECT_EQ(vorna_vhost_matches_name(host.get(), r.name), r.matches) << r.name;
  // The temporary host lives until the full expression ends, so its pointer is valid during the
  // call. Without names, a host matches nothing.
  EXPECT_EQ(vorna_vhost_matches_name(make_host().get(), "anything"), 0);
}

TEST(vhost, aliases_keep_specific_before_general) {
  host_ref host = make_host();
  ASSERT_EQ(vorna_vhost_set_alias(host.get(), "/a", "/data/a"), 1);
  ASSERT_EQ(vorna_vhost_set_alias(host.get(), "/a/b", "/data/b/"), 1);
  ASSERT_EQ(vorna_vhost_set_alias(host.get(), "/c", "rel/c"), 1);
  ASSERT_EQ(vorna_vhost_set_alias(host.get(), "/A", "/data/A2"), 1);  // the same alias, case aside
  ASSERT_EQ(vorna_vhost_set_alias(host.get(), "/c/d/", "/data/d"), 1);
  // "/a/b" moves ahead of the earlier "/a", and "/c/d/" ahead of "/c", because a lookup has to
  // meet the longer alias first. Setting "/A" replaces the target of "/a" but keeps its place and
  // spelling. Closing slashes are dropped from targets, as "/data/b/" shows, yet kept in the alias
  // "/c/d/".
  EXPECT_EQ(entries(vorna_vhost_aliases(host.get())),
            (pairs{{"/a/b", "/data/b"}, {"/a", "/data/A2"}, {"/c/d/", "/data/d"}, {"/c", cwd() + "/rel/c"}}));

  struct row {
    const char* url;
    std::string file;  // empty: no alias covers the path
    const char* virtual_path;
  };
  // An alias covers a path just at a segment boundary: "/ab" is outside "/a", and "/a/bc" falls to
  // "/a" instead of "/a/b". The alias "/c/d/" also covers "/c/d" without its slash. What follows
  // the alias is appended with its case unchanged, so "/A/X" gives "/data/A2/X".
  const std::vector<row> rows = {
      {"/a/b/c", "/data/b/c", "/a/b"},
      {"/a/x", "/data/A2/x", "/a"},
      {"/A/X", "/data/A2/X", "/a"},
      {"/a", "/data/A2", "/a"},
      {"/a/", "/data/A2/", "/a"},
      {"/ab", "", nullptr},
      {"/a/bc", "/data/A2/bc", "/a"},
      {"/c/d", "/data/d", "/c/d/"},
      {"/c/d/e", "/data/d/e", "/c/d/"},
      {"/c/de", cwd() + "/rel/c/de", "/c"},
      {"/", "", nullptr},
      {"", "", nullptr},
  };
  for (const row& r : rows) {
    // The output string starts with text in it, so a mapping that appended to the old content
    // instead of replacing it would fail.
    auto file = vorna::ref<vorna_string>::adopt(vorna_string_new("stale"));
    auto virtual_path = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    auto real_path = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    vorna_error_set(0);
    int mapped = vorna_vhost_map_alias(host.get(), r.url, nullptr, file.get(), virtual_path.get(), real_path.get());
    // For an uncovered path the return value and ENOENT are the whole contract tested; what the
    // output strings then hold is left open.
    if (r.file.empty()) {
      EXPECT_EQ(mapped, 0) << r.url;
      EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT)) << r.url;
      continue;
    }
    ASSERT_EQ(mapped, 1) << r.url;
    EXPECT_EQ(text(file.get()), r.file) << r.url;
    EXPECT_EQ(text(virtual_path.get()), r.virtual_path) << r.url;
    // The real path is the target stored for the alias that matched, without the rest of the URL:
    // "/a/x" yields "/data/A2".
    EXPECT_EQ(text(real_path.get()), text(vorna_nvlist_peek(vorna_vhost_aliases(host.get()), r.virtual_path)));
  }

  // Another alias list can be given in place of the host's own.
  auto other = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  vorna_nvlist_add(other.get(), "/z", "/zz");
  auto file = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  // The virtual and real path outputs are optional, so null is passed for both.
  ASSERT_EQ(vorna_vhost_map_alias(host.get(), "/z/1", other.get(), file.get(), nullptr, nullptr), 1);
  EXPECT_EQ(text(file.get()), "/zz/1");
  // The host's own "/a" would cover this path. The refusal shows that a given list is used alone
  // and not merged with the host's.
  EXPECT_EQ(vorna_vhost_map_alias(host.get(), "/a/1", other.get(), file.get(), nullptr, nullptr), 0);
}

TEST(vhost, alias_of_the_root_replaces_the_document_root) {
  host_ref host = make_host(nullptr, 80, "/srv/www");
  ASSERT_EQ(vorna_vhost_set_alias(host.get(), "/", "/srv/other/"), 1);
  // The root alias never enters the list. Its target becomes the document root, which again has a
  // form as given and a resolved one.
  EXPECT_EQ(vorna_nvlist_count(vorna_vhost_aliases(host.get())), 0u);
  EXPECT_EQ(text(vorna_vhost_document_root(host.get(), 0)), "/srv/other/");
  EXPECT_EQ(text(vorna_vhost_document_root(host.get(), 1)), "/srv/other");
}

TEST(vhost, map_path_puts_the_url_below_the_document_root) {
  struct row {
    const char* root;
    const char* url;
    const char* file;  // null: refused
  };
  // Root and URL are joined by exactly one slash, whether both, one or neither brings it:
  // "/srv/www/" with "/a/b" and "/srv/www" with "a" both come out clean. The root "/" with "/etc"
  // stays "/etc", and the URL "/" keeps its slash at the end.
  const std::vector<row> rows = {
      {"/srv/www", "/index.html", "/srv/www/index.html"},
      {"/srv/www/", "/a/b", "/srv/www/a/b"},
      {"/srv/www", "a", "/srv/www/a"},
      {"/srv/www", "/", "/srv/www/"},
      {"/", "/etc", "/etc"},
      {"", "/etc/passwd", nullptr},  // no root: nothing to serve
  };
  for (const row& r : rows) {
    host_ref host = make_host(nullptr, 80, r.root);
    auto file = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    int mapped = vorna_vhost_map_path(host.get(), r.url, file.get());
    if (!r.file) {
      EXPECT_EQ(mapped, 0) << r.root << r.url;
      continue;
    }
    ASSERT_EQ(mapped, 1) << r.root << r.url;
    EXPECT_EQ(text(file.get()), r.file);
  }
}

TEST(vhost, mime_map_lookups) {
  host_ref host = make_host();
  ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), "html", "text/html"), 1);
  ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), "gz", "application/gzip"), 1);
  ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), "HTML", "text/x-later"), 1);  // an earlier entry wins
  // Registered so that a name starting with a dot can be looked up by path below: in
  // "/x/.htaccess" the text after the dot is the extension.
  ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), "htaccess", "text/plain"), 1);

  struct row {
    const char* extension;
    int use_default;
    const char* type;  // null: none
  };
  // A null, empty or unknown extension finds no entry, and it depends on use_default whether the
  // answer is then null or the default type.
  const std::vector<row> by_extension = {
      {"html", 0, "text/html"},
      {"HtMl", 0, "text/html"},
      {"gz", 1, "application/gzip"},
      {"zip", 0, nullptr},
      {"zip", 1, "application/octet-stream"},
      {nullptr, 0, nullptr},
      {nullptr, 1, "application/octet-stream"},
      {"", 0, nullptr},
  };
  for (const row& r : by_extension) {
    // The result is read through a plain pointer and not released, unlike the strings these tests
    // adopt: the lookup lends the host's own string.
    vorna_string* type = vorna_vhost_mime_type(host.get(), r.extension, r.use_default);
    EXPECT_EQ(type ? text(type) : "<none>", r.type ? r.type : "<none>") << (r.extension ? r.extension : "null");
  }

  // In this table the extension field holds a whole path. The text after the last dot of the last
  // segment is looked up, so "file.tar.gz" is found under "gz", and "name." has an empty extension
  // and no type.
  const std::vector<row> by_path = {
      {"/a/index.html", 0, "text/html"},
      {"/a/file.tar.gz", 0, "application/gzip"},
      {"/docs-1.2/file", 0, nullptr},  // the last dot stands in a directory name
      {"/docs-1.2/file", 1, "application/octet-stream"},
      {"/x/.htaccess", 0, "text/plain"},
      {"/x/name.", 0, nullptr},
      {"plain.html", 0, "text/html"},
      {"noextension", 0, nullptr},
  };
  for (const row& r : by_path) {
    vorna_string* type = vorna_vhost_mime_type_for_path(host.get(), r.extension, r.use_default);
    EXPECT_EQ(type ? text(type) : "<none>", r.type ? r.type : "<none>") << r.extension;
  }

  ASSERT_EQ(vorna_vhost_set_default_type(host.get(), "text/plain"), 1);
  EXPECT_EQ(text(vorna_vhost_mime_type(host.get(), "zip", 1)), "text/plain");
  // Null does not leave the host without a default; it brings back the type a new host starts
  // with.
  ASSERT_EQ(vorna_vhost_set_default_type(host.get(), nullptr), 1);
  EXPECT_EQ(text(vorna_vhost_mime_type(host.get(), "zip", 1)), "application/octet-stream");
}

// The indexed lookup must answer what a walk over the table answers: the
// first entry under a name wins whatever the case of either side, and a
// table large enough to grow the index several times loses no entry.
TEST(vhost, mime_lookup_matches_table_walk) {
  host_ref host = make_host();
  // Besides mixed case, the list asks for prefixes of a stored name ("h", "htm"), an empty name,
  // one with a dot and one that was not added, where an index might differ from a walk.
  std::vector<std::string> asked = {"Html", "HTML", "html", "htm", "h", "", "x.y", "JPEG", "jpeg", "jpg", "absent"};
  const std::vector<std::pair<std::string, std::string>> added = {
      {"html", "text/html"}, {"HTML", "text/x-upper"}, {"JPEG", "image/jpeg"}, {"jpeg", "image/x-lower"},
      {"htm", "text/html"},  {"x.y", "text/x-dot"},    {"hTmL", "text/x-mixed"}};
  // "html", "HTML" and "hTmL" are one name to the lookup, so asking for "Html" must give
  // "text/html", the first of the three.
  for (const auto& [extension, type] : added) ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), extension.c_str(), type.c_str()), 1);
  for (int i = 0; i < 300; ++i) {
    std::string extension = "e" + std::to_string(i);
    ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), extension.c_str(), ("type/" + extension).c_str()), 1);
    // Every third name is added again in upper case, after its lower-case twin. "E3" must
    // therefore answer "type/e3" and not "type/late". With the seven entries above, the table ends
    // with 7 + 300 + 100 = 407 entries.
    if (i % 3 == 0) {
      std::string upper = "E" + std::to_string(i);
      ASSERT_EQ(vorna_vhost_add_mime_type(host.get(), upper.c_str(), "type/late"), 1);
      asked.push_back(upper);
    }
    asked.push_back(extension);
  }
  // One past the last number added, so it has to be missing from walk and index alike.
  asked.push_back("e300");
  for (const std::string& extension : asked) {
    // The walk supplies the expected value, so this loop proves agreement between the two lookups;
    // fixed answers are checked in the test before.
    vorna_string* walked = vorna_nvlist_peek(host->mime_types, extension.c_str());
    vorna_string* indexed = vorna_vhost_mime_type(host.get(), extension.c_str(), 0);
    EXPECT_EQ(indexed ? text(indexed) : "<none>", walked ? text(walked) : "<none>") << extension;
  }
}

// Each routine writes its letter into the string it is handed as extra.
template <char Letter, uint32_t Answer = VORNA_HOOK_CONTINUE>
uint32_t mark(vorna_trans*, void* extra) {
  // extra must point to a std::string, as it does where the tests below pass &trace. The letters
  // then spell the order in which the routines ran.
  static_cast<std::string*>(extra)->push_back(Letter);
  return Answer;
}

TEST(vhost, each_host_runs_its_own_hook_lists) {
  host_ref one = make_host();
  host_ref two = make_host();
  // The routine with the last priority is added first, so the trace "ba" can come only from
  // sorting by priority and not from the order of adding.
  ASSERT_EQ(vorna_vhost_add_hook(one.get(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_LAST, mark<'a'>), 1);
  ASSERT_EQ(vorna_vhost_add_hook(one.get(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, mark<'b'>), 1);
  ASSERT_EQ(vorna_vhost_add_hook(two.get(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_MIDDLE,
                                 mark<'c', VORNA_HOOK_HANDLED>),
            1);
  ASSERT_EQ(vorna_vhost_add_hook(two.get(), VORNA_HOST_HOOK_AFTER, VORNA_HOOK_PRIORITY_MIDDLE, mark<'d'>), 1);

  struct row {
    vorna_vhost* host;
    uint32_t list;
    uint32_t result;
    const char* trace;
  };
  // A routine's HANDLED becomes the result of the run, and a list without routines gives CONTINUE
  // and an empty trace. The differing traces for the same list number show that hosts do not share
  // lists.
  const std::vector<row> rows = {
      {one.get(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_CONTINUE, "ba"},
      {two.get(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_HANDLED, "c"},
      {one.get(), VORNA_HOST_HOOK_AFTER, VORNA_HOOK_CONTINUE, ""},
      {two.get(), VORNA_HOST_HOOK_AFTER, VORNA_HOOK_CONTINUE, "d"},
      {one.get(), VORNA_HOST_HOOK_MAP, VORNA_HOOK_CONTINUE, ""},
  };
  for (const row& r : rows) {
    std::string trace;
    EXPECT_EQ(vorna_vhost_run_hook(r.host, r.list, nullptr, &trace), r.result) << r.list;
    EXPECT_EQ(trace, r.trace) << r.list;
  }

  // VORNA_HOST_HOOK_COUNT is one past the last list, the smallest number that must be refused.
  // Adding returns 0 and running returns VORNA_HOOK_FAILED, with no routine called.
  vorna_error_set(0);
  EXPECT_EQ(vorna_vhost_add_hook(one.get(), VORNA_HOST_HOOK_COUNT, VORNA_HOOK_PRIORITY_LAST, mark<'x'>), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  std::string trace;
  EXPECT_EQ(vorna_vhost_run_hook(one.get(), VORNA_HOST_HOOK_COUNT, nullptr, &trace), VORNA_HOOK_FAILED);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(trace, "");
}

TEST(vhost, settings_and_their_readers) {
  host_ref host = make_host();
  ASSERT_EQ(vorna_vhost_set_id(host.get(), "ACMEBot Challenge Responder"), 1);
  EXPECT_EQ(text(vorna_vhost_id(host.get())), "ACMEBot Challenge Responder");
  ASSERT_EQ(vorna_vhost_set_id(host.get(), "Console"), 1);
  EXPECT_EQ(text(vorna_vhost_id(host.get())), "Console");
  // An empty id clears it just as null does, and the reader then returns null, not an empty
  // string. The "x" set next gives the null call something to clear.
  ASSERT_EQ(vorna_vhost_set_id(host.get(), ""), 1);
  EXPECT_EQ(vorna_vhost_id(host.get()), nullptr);
  ASSERT_EQ(vorna_vhost_set_id(host.get(), "x"), 1);
  ASSERT_EQ(vorna_vhost_set_id(host.get(), nullptr), 1);
  EXPECT_EQ(vorna_vhost_id(host.get()), nullptr);

  // The setter takes "enabled" while the field stores "disabled", so the value is inverted on the
  // way.
  ASSERT_EQ(vorna_vhost_set_http2(host.get(), 0), 1);
  EXPECT_EQ(host->http2_disabled, 1u);
  ASSERT_EQ(vorna_vhost_set_http2(host.get(), 1), 1);
  EXPECT_EQ(host->http2_disabled, 0u);
  // A nonzero argument is stored as 1, not as the number passed.
  ASSERT_EQ(vorna_vhost_set_sni(host.get(), 7), 1);
  EXPECT_EQ(host->sni, 1u);
  ASSERT_EQ(vorna_vhost_set_console(host.get(), 1), 1);
  EXPECT_TRUE(vorna_vhost_is_console(host.get()));
  // The console mark is no flag bit: rewriting the flags keeps it.
  ASSERT_EQ(vorna_vhost_set_flags(host.get(), VORNA_VHOST_ENABLED), 1);
  EXPECT_TRUE(vorna_vhost_is_console(host.get()));
  EXPECT_EQ(vorna_vhost_flags(host.get()), uint32_t(VORNA_VHOST_ENABLED));

  ASSERT_EQ(vorna_vhost_add_index_file(host.get(), "index.html"), 1);
  ASSERT_EQ(vorna_vhost_add_index_file(host.get(), "index.php"), 1);
  EXPECT_EQ(strings(vorna_vhost_index_files(host.get())), (std::vector<std::string>{"index.html", "index.php"}));

  // This host belongs to no server, which is reported as ENOENT. EINVAL is kept for a missing
  // host, as the last test shows.
  vorna_error_set(0);
  EXPECT_EQ(vorna_vhost_server(host.get()), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_vhost_signature(host.get()), nullptr);
}

// The stop routine receives just the host, so it reports through this vector. The pointers are
// kept for comparison and must not be followed, as the hosts are on their way out.
std::vector<vorna_vhost*> stopped_hosts;

// Usable just with hosts that have exactly one name, because it counts them to show that the
// host's contents are still there.
void note_stop(vorna_vhost* host) {
  // The host is still whole when its stop routine runs.
  EXPECT_EQ(vorna_array_count(host->names), 1u);
  stopped_hosts.push_back(host);
}

TEST(vhost, destruction_runs_the_stop_routine_first) {
  stopped_hosts.clear();
  host_ref host = make_host("a.example");
  vorna_vhost* raw = host.get();
  ASSERT_EQ(vorna_vhost_set_refresh_routine(raw, note_stop), 1);
  // The second reference keeps the host alive when host_ref lets go. The routine must stay silent
  // at that point and run once, when the last reference is released.
  vorna_object_retain(raw);
  host.reset();
  EXPECT_TRUE(stopped_hosts.empty());
  vorna_object_release(raw);
  // raw is compared as an address here; the host behind it is already gone.
  EXPECT_EQ(stopped_hosts, std::vector<vorna_vhost*>{raw});
}

TEST(vhost, operations_on_no_host_fail_with_einval) {
  vorna_ipaddr_value any{};
  // The failure values differ by return type, so each lambda reduces its call to a bool. The flags
  // reader has a value of its own, VORNA_VHOST_NO_FLAGS, because 0 is a valid set of flags.
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"add_hook", [] { return vorna_vhost_add_hook(nullptr, 0, 1, mark<'x'>) == 0; }},
      {"run_hook", [] { return vorna_vhost_run_hook(nullptr, 0, nullptr, nullptr) == VORNA_HOOK_FAILED; }},
      {"add_name", [] { return vorna_vhost_add_name(nullptr, "a") == 0; }},
      {"names", [] { return vorna_vhost_names(nullptr) == nullptr; }},
      {"add_bind_address", [] { return vorna_vhost_add_bind_address(nullptr, "*") == 0; }},
      {"binds_address", [&] { return vorna_vhost_binds_address(nullptr, &any) == 0; }},
      {"set_document_root", [] { return vorna_vhost_set_document_root(nullptr, "/") == 0; }},
      {"document_root", [] { return vorna_vhost_document_root(nullptr, 1) == nullptr; }},
      {"set_alias", [] { return vorna_vhost_set_alias(nullptr, "/a", "/b") == 0; }},
      {"mime_type", [] { return vorna_vhost_mime_type(nullptr, "html", 1) == nullptr; }},
      {"set_default_type", [] { return vorna_vhost_set_default_type(nullptr, "a/b") == 0; }},
      {"flags", [] { return vorna_vhost_flags(nullptr) == VORNA_VHOST_NO_FLAGS; }},
      {"port", [] { return vorna_vhost_port(nullptr) == 0; }},
      {"is_secure", [] { return vorna_vhost_is_secure(nullptr) == 0; }},
      {"set_id", [] { return vorna_vhost_set_id(nullptr, "x") == 0; }},
      {"server", [] { return vorna_vhost_server(nullptr) == nullptr; }},
      {"signature", [] { return vorna_vhost_signature(nullptr) == nullptr; }},
  };
  for (const auto& [name, call] : calls) {
    // Some failure values are also ordinary answers, such as 0 from is_secure. The error code
    // tells them apart, and clearing it makes each call prove that it set EINVAL itself.
    vorna_error_set(0);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << name;
  }
}

}  // namespace
