// Access rules of the real program, checked with curl and nghttp: Basic
// authentication, referers, IP rules from another loopback address,
// anti-hack bans that outlive a restart, custom error pages, expiring
// download links, a trusted proxy's forwarded client, forced HTTPS and the
// paths that need HTTP/1.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::shell;

// What a shell pipeline prints, without its line end.
std::string output_of(const std::string& command) {
  std::string text = shell(command);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The stored form of a password: MD5 of the Base64 of "name:password" in
// ISO-8859-1, as printf spells those bytes (octal escapes allowed).
std::string stored_password(const std::string& printf_bytes) {
  // printf takes the argument as its format, so an escape such as \374 becomes one byte. base64
  // -w0 adds neither wrapping nor a line end, so the digest covers the Base64 text alone; cut then
  // drops the file name column of md5sum.
  return output_of("printf '" + printf_bytes + "' | base64 -w0 | md5sum | cut -d' ' -f1");
}

// Lower-case hexadecimal without prefix or padding, so 255 gives "ff". The widest value has 16
// digits, which fits the buffer with its end mark.
std::string hex_time(int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(seconds));
  return text;
}

// One host carries all the rules, each on a path of its own, so a request meets one rule at a
// time. configure() must run before start_and_wait(): it picks the port that url() and the wait
// use.
class access_site : public vorna_e2e::server_test {
 protected:
  // Returns void because the ASSERT_ macros leave with a plain return.
  void configure() {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    // Parents stand before their children, since mkdir makes one level at a time.
    for (const char* folder : {"htdocs", "htdocs/private", "htdocs/img", "htdocs/staff", "htdocs/errors", "files"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    put("htdocs/private/a.txt", "members only\n");
    put("htdocs/img/logo.png", "logo\n");
    put("htdocs/staff/a.txt", "staff only\n");
    put("htdocs/errors/404.html", "<p>nothing here</p>\n");
    put("files/report.txt", "the report\n");
    // The trusted proxy is the loopback address curl uses by default; requests bound to the second
    // loopback address therefore come from no proxy, and their forwarded header must not count.
    // The second user's name is written in UTF-8 while the stored password is made from ISO-8859-1
    // bytes, so that both spellings of the credentials can be tried against one entry.
    write_configuration(
        "<console><port>0</port></console><server><parameters><keepalive>100</keepalive></parameters>"
        "<rpaf><enabled>yes</enabled><proxies><allowed><ip>127.0.0.1</ip></allowed></proxies>"
        "<forwardedforheaders><header>X-Forwarded-For</header></forwardedforheaders></rpaf>"
        "<antihack><enabled>yes</enabled><threshold>5</threshold><monitorperiod>600</monitorperiod>"
        "<banperiod>3600</banperiod></antihack>"
        "<host><path>htdocs/</path><port>" +
        std::to_string(port_) +
        "</port><bindip>127.0.0.1</bindip><running>yes</running><names><name>localhost</name></names>"
        "<users><user><name>ann</name><password>" + stored_password("ann:secret") +
        "</password></user><user><name>j\xC3\xBCrgen</name><password>" + stored_password("j\\374rgen:gr\\374\\337") +
        "</password></user></users>"
        "<ac><rules><rule><path>/private</path><realm>Members</realm><allow><user>ann</user>"
        "<user>j\xC3\xBCrgen</user></allow></rule></rules></ac>"
        "<antileech><paths><path>/img</path></paths></antileech>"
        "<ipcontrol><rules><rule><vpath>/staff</vpath><allow>127.0.0.1</allow><allow>192.0.2.0/24</allow>"
        "</rule></rules></ipcontrol>"
        "<customerrors><errors><error><status>404</status><url>/errors/404.html</url></error></errors>"
        "</customerrors>"
        "<resdnld><areas><area><virtual>/dl</virtual><real>" +
        path("files") + "</real><secret>s3cr3t</secret><timeout>300</timeout></area></areas></resdnld>"
        "</host></server>");
  }

  // Used for the first start and again after the stop. The port is polled because requests sent
  // before the server listens would look like cut connections, which is how a ban shows too.
  void start_and_wait() {
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  // The host is named localhost, the name the configuration gives it, so the row with the site's
  // own referer compares equal names.
  std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }

  // A download link for the file made at the time, with the link's token.
  std::string link(const std::string& file, int64_t made) {
    // The same text goes into the digest and into the path; the server can only recompute the
    // token from the time it reads in the link.
    std::string time_text = hex_time(made);
    // The digest covers the secret, a slash, the file name and the hexadecimal time, with nothing
    // between the last two: for report.txt made at second 255 the text ends in "report.txtff".
    // printf '%s' adds no line end, which would change the digest.
    std::string token = output_of("printf '%s' 's3cr3t/" + file + time_text + "' | md5sum | cut -d' ' -f1");
    return "/dl/" + token + "/" + time_text + "/" + file;
  }

  uint16_t port_ = 0;
};

TEST_F(access_site, rules_refuse_and_admit_as_configured_and_bans_outlive_a_restart) {
  configure();
  start_and_wait();
  // curl binds its end of the connection to this address, so the server sees a different client
  // though both run on one machine.
  const std::string from_other = "--interface 127.0.0.2";
  struct check {
    const char* what;
    // The links are built while the table is filled, before the first request. The fresh one has
    // 300 seconds to be used; the expired one is 301 seconds old at the start and only gets older.
    // The forged one gains an "x" behind the file name, so its token was made for another name,
    // and 403 rather than 404 is expected.
    std::string path;
    // Extra options, quoted for a shell: the Latin-1 row needs the shell to run printf, which
    // turns the octal escapes into single bytes.
    std::string curl;
    int status;
    const char* body;  // part of the body, or null
  } checks[] = {
      {"right credentials", "/private/a.txt", "-u ann:secret", 200, "members only"},
      {"wrong credentials", "/private/a.txt", "-u ann:wrong", 401, nullptr},
      {"no credentials", "/private/a.txt", "", 401, nullptr},
      {"Latin-1 credentials", "/private/a.txt", "-u \"$(printf 'j\\374rgen:gr\\374\\337')\"", 200, "members only"},
      {"UTF-8 credentials", "/private/a.txt", "-u 'j\xC3\xBCrgen:gr\xC3\xBC\xC3\x9F'", 200, "members only"},
      {"a foreign referer", "/img/logo.png", "-e http://thief.example/page", 403, nullptr},
      {"the site's own referer", "/img/logo.png", "-e http://localhost/page", 200, "logo"},
      {"no referer", "/img/logo.png", "", 200, "logo"},
      {"an allowed address", "/staff/a.txt", "", 200, "staff only"},
      {"another address", "/staff/a.txt", from_other, 403, nullptr},
      {"an allowed client named by the proxy", "/staff/a.txt", "-H 'X-Forwarded-For: 10.0.0.1, 192.0.2.5'", 200,
       "staff only"},
      {"another client named by the proxy", "/staff/a.txt", "-H 'X-Forwarded-For: 203.0.113.9'", 403, nullptr},
      {"a client named by no proxy", "/staff/a.txt", from_other + " -H 'X-Forwarded-For: 192.0.2.5'", 403, nullptr},
      {"a custom error page", "/missing.html", "", 404, "nothing here"},
      {"a fresh download link", link("report.txt", int64_t(std::time(nullptr))), "", 200, "the report"},
      {"an expired download link", link("report.txt", int64_t(std::time(nullptr)) - 301), "", 410, nullptr},
      {"a forged download link", link("report.txt", int64_t(std::time(nullptr))) + "x", "", 403, nullptr},
  };
  // The order and number of rows matter beyond this loop: the two rows refused for the second
  // loopback address count towards its ban. One more such row would bring the ban forward and
  // change the nine expected below.
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    vorna_e2e::reply r = fetch(root_, url(c.path), c.curl);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    if (c.body) {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    }
    // The realm comes from the rule that covers the path, so the exact header also shows which
    // rule refused.
    if (c.status == 401) {
      EXPECT_EQ(vorna_e2e::header(r, "WWW-Authenticate"), "Basic Realm=\"Members\"");
    }
  }

  // 127.0.0.2 has two refusals above; eleven answers of 404 are more than
  // twice the threshold of five, and its next connection is cut unanswered.
  int answered = 0;
  // Status 0 stands for a connection without an answer. The requests nothing-0 to nothing-8 are
  // answered and raise the count to 9; nothing-9 gets 0 and ends the loop before the increment.
  // With the two earlier refusals that makes eleven. The bound of 30 ends the loop if no ban
  // comes.
  for (; answered < 30 && fetch(root_, url("/nothing-" + std::to_string(answered)), from_other).status != 0;)
    ++answered;
  EXPECT_EQ(answered, 9) << "the eleventh refusal bans";
  // Without the ban this address would get 403 here, so 0 tells a cut connection from a refusal by
  // the IP rule.
  EXPECT_EQ(fetch(root_, url("/staff/a.txt"), from_other).status, 0);
  EXPECT_EQ(fetch(root_, url("/staff/a.txt")).status, 200) << "127.0.0.1 is never banned";

  // The server has to end before the file is read and before the same port is used again.
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_NE(content("persist.data").find("127.0.0.2"), std::string::npos) << content("persist.data");
  // The same folder and configuration are used again, and the ban period of 3600 seconds is far
  // from over, so the stored ban must still hold.
  start_and_wait();
  EXPECT_EQ(fetch(root_, url("/staff/a.txt"), from_other).status, 0) << "the ban was read back";
  EXPECT_EQ(fetch(root_, url("/staff/a.txt")).status, 200);
  EXPECT_EQ(stop(SIGTERM), 0);
}

// A plain host and its TLS twin: paths marked unsecure go to the twin, and
// only for a host the request names by one of its configured names.
class secure_site : public vorna_e2e::server_test {
 protected:
  void configure() {
    port_ = vorna_e2e::free_port();
    secure_port_ = vorna_e2e::free_port();
    ASSERT_TRUE(port_ && secure_port_);
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    // Both host names go into the certificate, and the folder must exist first. The base name of
    // the files has to match the ones the configuration lists.
    std::string made = vorna_e2e::make_self_signed(path("kcstore"), "00000a01", {"a.test", "localhost"});
    ASSERT_TRUE(exists("kcstore/00000a01.crt")) << made;
    ASSERT_EQ(mkdir(path("htdocs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("htdocs/admin").c_str(), 0755), 0);
    put("htdocs/admin/x", "admin page\n");
    // The parts refer to each other by name: the host names a-cert, which names its file and
    // a-key, which names the key file.
    write_configuration(
        "<console><port>0</port></console><server><host><path>htdocs/</path><port>" + std::to_string(port_) +
        "</port><secureport>" + std::to_string(secure_port_) +
        "</secureport><bindip>127.0.0.1</bindip><running>yes</running><names><name>a.test</name>"
        "<name>localhost</name></names><certificate>a-cert</certificate>"
        "<http><unsecure><deny>/admin</deny></unsecure></http><http2/></host></server>"
        "<certificates><certs><cert><name>a-cert</name><file>00000a01.crt</file><pkey>a-key</pkey></cert></certs>"
        "<pkeys><pkey><name>a-key</name><file>00000a01.key</file></pkey></pkeys></certificates>");
  }

  uint16_t port_ = 0;
  uint16_t secure_port_ = 0;
};

TEST_F(secure_site, unsecure_paths_move_to_the_twin_and_nph_scripts_need_http11) {
  configure();
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(secure_port_); })) << server_output();
  // The numeric address leaves the choice of host name to the Host header of each request.
  const std::string plain = "http://127.0.0.1:" + std::to_string(port_);
  const std::string secure = std::to_string(secure_port_);

  // The redirect must keep the path and the query, take the name from the request and put in the
  // port of the TLS twin.
  vorna_e2e::reply r = fetch(root_, plain + "/admin/x?y=1", "-H 'Host: a.test'");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(vorna_e2e::header(r, "Location"), "https://a.test:" + secure + "/admin/x?y=1");
  r = fetch(root_, plain + "/admin/x", "-H 'Host: evil.example'");
  EXPECT_EQ(r.status, 403) << "no redirect to a host the request made up";
  EXPECT_EQ(vorna_e2e::header(r, "Location"), "");
  // --resolve sends a.test to the loopback address without DNS, and -k accepts the self-signed
  // certificate.
  r = fetch(root_, "https://a.test:" + secure + "/admin/x",
            "-k --http1.1 --resolve a.test:" + secure + ":127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "admin page\n");

  // No such script exists on disk, yet a reset is expected and not a 404. -v prints the frames the
  // checks look for, -n discards the bodies, and timeout keeps a stream that never ends from
  // holding up the test.
  std::string reset = shell("timeout 30 nghttp -nv https://localhost:" + secure + "/cgi-bin/nph-test");
  EXPECT_NE(reset.find("RST_STREAM"), std::string::npos) << reset;
  EXPECT_NE(reset.find("HTTP_1_1_REQUIRED"), std::string::npos) << reset;
  // An ordinary path over the same protocol is answered, so the reset above belongs to the
  // script's name and not to HTTP/2 as such.
  std::string served = shell("timeout 30 nghttp -nv https://localhost:" + secure + "/admin/x");
  EXPECT_NE(served.find(":status: 200"), std::string::npos) << served;
  EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
