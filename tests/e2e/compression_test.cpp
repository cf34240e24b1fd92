// Compression of the real program: curl --compressed round trips, and every
// rule that keeps a response as it is (protocol, method, status, ranges,
// codings refused, old browsers, media types, path scope), with the
// counters the persistent data keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::header;

// Serves one folder from two hosts on separate ports, so that a response's encoding depends on the
// request or on the host's compression settings and not on the files. configure() must run before
// start(), since it picks the ports and writes the files and the configuration that the server
// reads. The test then sends its requests in a fixed number, because the counters read after
// stop() are checked against exact totals.
class compression : public vorna_e2e::server_test {
 protected:
  void configure() {
    for (uint16_t& port : ports_) {
      port = vorna_e2e::free_port();
      ASSERT_NE(port, 0);
    }
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("htdocs/raw").c_str(), 0755), 0);
    // The 2000 lines come to 96,890 bytes: 45 fixed bytes in each, plus 6,890 digits for 0 to
    // 1999.
    for (int i = 0; i < 2000; ++i) page_ += "<p>Line " + std::to_string(i) + " of a page that compresses well.</p>\n";
    put("htdocs/page.html", page_);
    put("htdocs/style.css", "body { color: black; }\n" + page_);
    // The picture holds the same compressible text as the page, so only its media type can keep it
    // plain.
    put("htdocs/picture.png", page_);
    put("htdocs/raw/page.html", page_);
    // Whole pages are appended until 1 MiB is reached, which takes eleven copies, or 1,065,790
    // bytes.
    std::string big;
    while (big.size() < (1u << 20)) big += page_;
    put("htdocs/big.txt", big);
    auto host = [&](int i, const std::string& compress) {
      return "<host><path>htdocs/</path><port>" + std::to_string(ports_[i]) +
             "</port><bindip>127.0.0.1</bindip><running>yes</running><compress>" + compress + "</compress></host>";
    };
    const std::string rules =
        "<scope><allow><path>/</path></allow><deny><path>/raw</path></deny></scope>"
        "<mimes><allow><mime>text/*</mime></allow></mimes>";
    // Both hosts share the scope and media type rules. Only the second one turns on errorpages, so
    // the same missing page is expected plain from host 0 and compressed from host 1.
    write_configuration("<version>2.16.4</version><console><port>0</port></console><server>" +
                        host(0, "<level>6</level>" + rules) +
                        host(1, "<level>15</level><errorpages>yes</errorpages>" + rules) + "</server>");
  }

  std::string url(int i, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports_[i]) + path;
  }

  uint16_t ports_[2] = {};
  std::string page_;
};

TEST_F(compression, compressed_bodies_round_trip_and_exclusions_hold) {
  configure();
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(ports_[1]); })) << server_output();

  vorna_e2e::reply r = fetch(root_, url(0, "/page.html"), "--compressed");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(r, "Vary"), "Accept-Encoding, User-Agent");
  EXPECT_EQ(header(r, "Content-Length"), "");
  EXPECT_EQ(r.body, page_);
  // Kept now because r is overwritten by the next fetch; the 304 case sends this date back as
  // If-Modified-Since.
  const std::string last_modified = header(r, "Last-Modified");

  r = fetch(root_, url(0, "/big.txt"), "--compressed");
  EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
  EXPECT_EQ(r.body, content("htdocs/big.txt"));

  struct plain_case {
    const char* what;
    int host;
    const char* path;
    // A std::string, unlike in gzip_case, because the 304 entry is joined together at run time.
    std::string curl;
    int status;
  };
  const plain_case plain[] = {
      {"HTTP/1.0", 0, "/page.html", "--http1.0 --compressed", 200},
      {"HEAD", 0, "/page.html", "-I --compressed", 200},
      {"range", 0, "/page.html", "-r 10-29 -H 'Accept-Encoding: gzip'", 206},
      {"gzip refused", 0, "/page.html", "-H 'Accept-Encoding: gzip;q=0, deflate'", 200},
      {"no gzip", 0, "/page.html", "-H 'Accept-Encoding: deflate, br'", 200},
      {"no header", 0, "/page.html", "", 200},
      {"image", 0, "/picture.png", "--compressed", 200},
      {"outside the scope", 0, "/raw/page.html", "--compressed", 200},
      {"error page", 0, "/missing.html", "--compressed", 404},
      {"not modified", 0, "/page.html", "--compressed -H 'If-Modified-Since: " + last_modified + "'", 304},
      {"broken old browser", 0, "/style.css", "--compressed -A 'Mozilla/4.06 [en] (X11)'", 200},
      {"old browser's page", 0, "/page.html", "--compressed -A 'Mozilla/4.7 [en] (X11)'", 200},
  };
  for (const plain_case& c : plain) {
    SCOPED_TRACE(c.what);
    r = fetch(root_, url(c.host, c.path), c.curl);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Encoding"), "");
    if (c.status == 206) {
      EXPECT_EQ(header(r, "Content-Range"), "bytes 10-29/" + std::to_string(page_.size()));
      // Range ends are inclusive, so 10-29 means 20 bytes starting at offset 10 of the
      // uncompressed page.
      EXPECT_EQ(r.body, page_.substr(10, 20));
    }
    // A HEAD reply has no body to compare, and the other paths do not serve page_ unchanged.
    if (c.status == 200 && c.curl.find("-I") == std::string::npos && std::string(c.path) == "/page.html") {
      EXPECT_EQ(r.body, page_);
    }
  }

  struct gzip_case {
    const char* what;
    int host;
    const char* path;
    const char* curl;
    int status;
    const char* vary;
  };
  const gzip_case gzip[] = {
      {"gzip inside a longer token", 0, "/page.html", "-H 'Accept-Encoding: x-gzip;q=0.5'", 200,
       "Accept-Encoding, User-Agent"},
      {"old browser's style sheet", 0, "/style.css", "--compressed -A 'Mozilla/4.7 [en] (X11)'", 200,
       "Accept-Encoding, User-Agent"},
      {"MSIE without a proxy", 0, "/page.html", "--compressed -A 'Mozilla/4.0 (compatible; MSIE 6.0)'", 200,
       "User-Agent"},
      {"MSIE through a proxy", 0, "/page.html", "--compressed -A 'Mozilla/4.0 (compatible; MSIE 6.0)' -H 'Via: 1.1 p'",
       200, "Accept-Encoding, User-Agent"},
      {"error page on a host that compresses them", 1, "/missing.html", "--compressed", 404,
       "Accept-Encoding, User-Agent"},
  };
  for (const gzip_case& c : gzip) {
    SCOPED_TRACE(c.what);
    // With --compressed curl decodes the reply, while an Accept-Encoding given with -H still
    // replaces the header curl would send itself.
    r = fetch(root_, url(c.host, c.path), std::string(c.curl) + " --compressed");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
    // Vary follows the request: MSIE 6.0 gets User-Agent alone when it connects directly, but both
    // names once a Via header shows a proxy.
    EXPECT_EQ(header(r, "Vary"), c.vary);
    if (c.status == 200) {
      // Ten decoded characters are enough to tell the style sheet from the page.
      EXPECT_EQ(r.body.substr(0, 10), c.path == std::string("/style.css") ? "body { col" : "<p>Line 0 ");
    }
  }
  EXPECT_EQ(stop(), 0);

  // Seven compressed responses on the first host, one on the second; the
  // counters were saved at the stop.
  std::string data = content("persist.data");
  // Returns the trimmed text of the first such element at or after from, or an empty string if
  // there is none: "<total> 7 </total>" gives "7".
  auto value_after = [&](size_t from, const std::string& name) {
    size_t at = data.find("<" + name + ">", from);
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    size_t end = data.find("</" + name + ">", at);
    std::string text = data.substr(at, end - at);
    size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  size_t server_section = data.find("<compress>");
  ASSERT_NE(server_section, std::string::npos) << data;
  // Six gzip replies from host 0 (the page, the big file and four table cases) and one from host 1
  // make 7.
  EXPECT_EQ(value_after(server_section, "total"), "7") << data;
  // Searching from the first <host> skips the server-wide <compress> section, which comes earlier
  // in the file.
  size_t first_host = data.find("<compress>", data.find("<host>"));
  EXPECT_EQ(value_after(first_host, "total"), "6") << data;
  uint64_t original = std::stoull(value_after(first_host, "original"));
  uint64_t compressed = std::stoull(value_after(first_host, "compressed"));
  // Host 0 compressed page.html four times, big.txt once and style.css once, so the sum exceeds
  // this bound by at least one more page.
  EXPECT_GT(original, 4 * page_.size() + (1u << 20));
  // The compressed bytes must stay below a fifth of the original ones.
  EXPECT_LT(compressed * 5, original);
}

}  // namespace
