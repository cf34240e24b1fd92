// Statistics of the real program: after a known number of requests over a
// host and its TLS twin, the counters the process saved at its stop, and
// the same counters going on after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::shell;

// The trimmed text of the first <name> element after `from` in an XML text.
std::string value_after(const std::string& data, size_t from, const std::string& name) {
  size_t at = data.find("<" + name + ">", from);
  if (from == std::string::npos || at == std::string::npos) return "";
  at += name.size() + 2;
  std::string text = data.substr(at, data.find("</" + name + ">", at) - at);
  size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

class statistics : public vorna_e2e::server_test {
 protected:
  void configure() {
    port_ = vorna_e2e::free_port();
    secure_port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_NE(secure_port_, 0);
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    put("htdocs/page.html", "<p>page</p>\n");
    put("htdocs/text.txt", "text\n");
    put("htdocs/picture.png", "not really a picture\n");
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    shell("cd '" + path("kcstore") +
          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout 00000a01.key "
          "-out 00000a01.crt -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
    ASSERT_TRUE(exists("kcstore/00000a01.crt"));
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><host><path>htdocs/</path><port>" +
        std::to_string(port_) + "</port><secureport>" + std::to_string(secure_port_) +
        "</secureport><bindip>127.0.0.1</bindip><running>yes</running><certificate>a-cert</certificate></host>"
        "</server><certificates><certs><cert><name>a-cert</name><file>00000a01.crt</file><pkey>a-key</pkey>"
        "</cert></certs><pkeys><pkey><name>a-key</name><file>00000a01.key</file></pkey></pkeys></certificates>");
  }

  void serve() {
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(secure_port_); })) << server_output();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string secure_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(secure_port_) + path;
  }

  uint16_t port_ = 0, secure_port_ = 0;
};

TEST_F(statistics, a_host_and_its_tls_twin_count_into_one_record_that_survives_a_restart) {
  configure();
  serve();
  const struct {
    bool secure;
    const char* path;
    const char* curl;
  } requests[] = {
      {false, "/page.html", ""},         {false, "/text.txt", ""},   {false, "/missing", ""},
      {true, "/page.html", "-k"},        {true, "/picture.png", "-k"}, {true, "/text.txt", "-k"},
  };
  for (const auto& r : requests) fetch(root_, r.secure ? secure_url(r.path) : url(r.path), r.curl);
  std::string modified = vorna_e2e::header(fetch(root_, url("/text.txt")), "Last-Modified");
  EXPECT_EQ(fetch(root_, url("/text.txt"), "-H 'If-Modified-Since: " + modified + "'").status, 304);
  EXPECT_EQ(stop(), 0);

  // The built-in 404 page is text/html too.
  std::string data = content("persist.data");
  size_t host = data.find("<stats>", data.find("<host>"));
  const std::pair<const char*, const char*> expected[] = {
      {"total", "8"}, {"error", "1"}, {"html", "3"}, {"image", "1"}, {"notmodified", "1"}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(value_after(data, host, name), value) << name << "\n" << data;
    EXPECT_EQ(value_after(data, data.find("<stats>"), name), value) << "server " << name;
  }
  EXPECT_NE(value_after(data, host, "since"), "");

  // Counting goes on from the saved values.
  serve();
  fetch(root_, url("/text.txt"));
  EXPECT_EQ(stop(), 0);
  data = content("persist.data");
  EXPECT_EQ(value_after(data, data.find("<stats>", data.find("<host>")), "total"), "9") << data;
  EXPECT_EQ(value_after(data, data.find("<stats>"), "total"), "9") << data;
}

// Responses served at once on many connections, and so by many threads,
// are each counted once.
TEST_F(statistics, responses_served_at_once_by_many_threads_are_all_counted) {
  configure();
  serve();
  constexpr int requests = 96;
  std::string urls;
  for (int i = 0; i < requests; ++i) urls += " -o /dev/null '" + url("/page.html") + "'";
  // Each status comes marked: curl's parallel progress meter may share the
  // output, and a speed such as "3200" in it is no answer.
  std::string codes = shell("curl -s -w 'status=%{http_code}\\n' --max-time 20 --parallel --parallel-max 24" + urls);
  size_t served = 0;
  for (size_t at = codes.find("status=200"); at != std::string::npos; at = codes.find("status=200", at + 10)) ++served;
  ASSERT_EQ(served, size_t(requests)) << codes;
  EXPECT_EQ(stop(), 0);

  std::string data = content("persist.data");
  size_t host = data.find("<stats>", data.find("<host>"));
  const std::pair<const char*, std::string> expected[] = {
      {"total", std::to_string(requests)}, {"html", std::to_string(requests)}, {"error", "0"}, {"image", "0"}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(value_after(data, host, name), value) << name << "\n" << data;
    EXPECT_EQ(value_after(data, data.find("<stats>"), name), value) << "server " << name;
  }
}

}  // namespace
