// Request bodies on their way to scripts and upstreams, driven through the
// real program: a large chunked upload that must not grow the server
// process, HTTP/2 bodies without a content-length (nghttp) for CGI, php-cgi
// over FastCGI, an ISAPI extension and the reverse proxy, the host's body
// limits on bodies of unknown length, and clients that end their
// connection halfway through a body (raw sockets), which no script or
// FastCGI application (a recording one written for the test) may take for
// a whole body.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::shell;

const std::string extension_library = VORNA_TEST_ISAPI;

// A FastCGI application that notes how its one request's input ended:
// "<STDIN bytes> end" after the empty STDIN record, "<STDIN bytes> abort"
// after ABORT_REQUEST, "<STDIN bytes> cut" when the connection closed. It
// answers the server's questions about its limits with nothing.
const char* const recorder_py = R"(import socket, struct, sys
listener = socket.create_server(('127.0.0.1', int(sys.argv[1])))
listener.settimeout(60)
while True:
    conn, _ = listener.accept()
    conn.settimeout(60)
    pending, got, began, ending = b'', 0, False, 'cut'
    while ending == 'cut':
        data = conn.recv(65536)
        if not data:
            break
        pending += data
        while len(pending) >= 8:
            _, kind, rid, length, padding, _ = struct.unpack('>BBHHBB', pending[:8])
            if len(pending) < 8 + length + padding:
                break
            pending = pending[8 + length + padding:]
            if kind == 9:
                conn.sendall(struct.pack('>BBHHBB', 1, 10, 0, 0, 0, 0))
            elif kind == 1:
                began = True
            elif kind == 2:
                ending = 'abort'
            elif kind == 5 and length:
                got += length
            elif kind == 5:
                ending = 'end'
                out = b'Content-Type: text/plain\r\n\r\nrecorded'
                conn.sendall(struct.pack('>BBHHBB', 1, 6, rid, len(out), 0, 0) + out +
                             struct.pack('>BBHHBB', 1, 3, rid, 8, 0, 0) + bytes(8))
    conn.close()
    if began:
        open(sys.argv[2] + '.part', 'w').write('%d %s' % (got, ending))
        import os
        os.rename(sys.argv[2] + '.part', sys.argv[2])
        break
)";

// Peak resident memory of a process, in KiB.
uint64_t peak_resident_kib(pid_t pid) {
  std::istringstream status(vorna_e2e::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A connection that carried a head and the first part of a body; -1 when
// it could not be made. Closing it ends the client.
int send_partly(uint16_t port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()))
    return fd;
  close(fd);
  return -1;
}

class request_bodies : public vorna_e2e::server_test {
 protected:
  void script(const std::string& name, const std::string& text) {
    put(name, text);
    ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
  }

  // count.* answer "CONTENT_LENGTH bytes-read md5"; save.* note how much of
  // the body they took for the whole one.
  void make_site() {
    for (const char* folder : {"htdocs", "htdocs/cgi-bin", "htdocs/raw", "htdocs/small", "htdocs/fcgi", "htdocs/app",
                               "log"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    const std::string count_pl =
        "use Digest::MD5;\nbinmode STDIN;\nmy ($n, $piece, $md5) = (0, '', Digest::MD5->new);\n"
        "while (my $got = read(STDIN, $piece, 65536)) { $n += $got; $md5->add($piece); }\n"
        "print \"Content-Type: text/plain\\n\\n\", ($ENV{CONTENT_LENGTH} // '-'), \" $n \", $md5->hexdigest, \"\\n\";\n";
    for (const char* folder : {"cgi-bin", "raw", "small"}) put("htdocs/" + std::string(folder) + "/count.pl", count_pl);
    // Once it has said that it runs, it finishes its work even when asked
    // to stop.
    put("htdocs/cgi-bin/save.pl", "$SIG{TERM} = 'IGNORE';\nopen(my $s, '>', '" + path("started-cgi") +
                                      "') and close $s;\nbinmode STDIN;\nlocal $/;\nmy $in = <STDIN>;\nopen(my $f, '>', '" +
                                      path("saved-cgi") +
                                      "') or die;\nprint $f length($in), \" of $ENV{CONTENT_LENGTH}\";\nclose $f;\n"
                                      "print \"Content-Type: text/plain\\n\\nsaved\\n\";\n");
    put("htdocs/fcgi/count.php",
        "<?php $in = file_get_contents('php://input');\n"
        "echo $_SERVER['CONTENT_LENGTH'] ?? '-', ' ', strlen($in), ' ', md5($in), \"\\n\";\n");
    put("htdocs/fcgi/note.rec", "answered by the recording application\n");
    put("recorder.py", recorder_py);
    put("htdocs/app/run.isx", "run by the extension\n");
  }

  std::string host(const std::string& listen) const {
    return "<host><path>htdocs/</path>" + listen +
           "<bindip>127.0.0.1</bindip><running>yes</running>"
           "<http><requestbody>"
           "<restriction><path>/</path><maxdechunklength>0</maxdechunklength><maxlength>0</maxlength></restriction>"
           "<restriction><path>/raw</path><dechunk>no</dechunk><maxlength>0</maxlength></restriction>"
           "<restriction><path>/small</path><dechunk>no</dechunk><maxlength>0.001</maxlength></restriction>"
           "</requestbody></http>"
           "<scripting><enabled>yes</enabled><cgi><errorfile>log/cgi.log</errorfile></cgi>"
           "<fastcgi><errorfile>log/fastcgi.log</errorfile></fastcgi><isapi><ext>so</ext></isapi>"
           "<paths><path><vpath>/cgi-bin</vpath></path><path><vpath>/raw</vpath></path>"
           "<path><vpath>/small</vpath></path><path><vpath>/fcgi</vpath></path></paths>"
           "<interpreters><interpreter><file>/usr/bin/perl</file><ext>pl</ext></interpreter>"
           "<interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type><ext>php</ext>"
           "<maxprocesses>1</maxprocesses><updatepaths>yes</updatepaths></interpreter>"
           "<interpreter><interface>4</interface><addr>127.0.0.1</addr><port>" +
           std::to_string(recorder_) +
           "</port><type>1</type><ext>rec</ext></interpreter>"
           "<interpreter><file>" +
           extension_library +
           "</file><ext>isx</ext><updatepaths>yes</updatepaths></interpreter></interpreters></scripting>"
           "<revproxy><rules><rule><localpath>/up</localpath><remotepath>/cgi-bin/</remotepath><remoteip>127.0.0.1"
           "</remoteip><remoteport>" +
           std::to_string(plain_) + "</remoteport></rule></rules></revproxy></host>";
  }

  // A plain host and its HTTP/2 twin over TLS as "localhost".
  void serve() {
    make_site();
    plain_ = vorna_e2e::free_port();
    secure_ = vorna_e2e::free_port();
    recorder_ = vorna_e2e::free_port();
    ASSERT_TRUE(plain_ && secure_ && recorder_);
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    vorna_e2e::make_self_signed(path("kcstore"), "00000c01", {"localhost"});
    ASSERT_TRUE(exists("kcstore/00000c01.crt"));
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server>" +
        host("<port>" + std::to_string(plain_) + "</port>") +
        host("<secureport>" + std::to_string(secure_) +
             "</secureport><names><name>localhost</name></names><certificate>site</certificate>") +
        "</server><certificates><certs><cert><name>site</name><file>00000c01.crt</file><pkey>site-key</pkey></cert>"
        "</certs><pkeys><pkey><name>site-key</name><file>00000c01.key</file></pkey></pkeys></certificates>");
    start();
    for (uint16_t port : {plain_, secure_})
      ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port); })) << server_output();
  }

  std::string url(const std::string& where) const { return "http://127.0.0.1:" + std::to_string(plain_) + where; }

  std::string md5_of(const std::string& file) {
    std::string sum = shell("md5sum < '" + path(file) + "' | cut -d' ' -f1");
    if (!sum.empty()) sum.pop_back();
    return sum;
  }

  void start_recorder() {
    recorder_pid_ = fork();
    ASSERT_GE(recorder_pid_, 0);
    if (recorder_pid_ == 0) {
      execl("/usr/bin/python3", "python3", path("recorder.py").c_str(), std::to_string(recorder_).c_str(),
            path("recorded").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(recorder_); }));
  }

  void TearDown() override {
    if (recorder_pid_ > 0) {
      kill(recorder_pid_, SIGKILL);
      waitpid(recorder_pid_, nullptr, 0);
    }
    server_test::TearDown();
  }

  uint16_t plain_ = 0;
  uint16_t secure_ = 0;
  uint16_t recorder_ = 0;
  pid_t recorder_pid_ = -1;
};

// Chunked uploads far larger than the memory bound, decoded by the host's
// body limits (no decoding limit) and by the CGI gateway itself (decoding
// off), reach the script whole with their length while the server process
// stays far below the size of one of them.
TEST_F(request_bodies, a_large_chunked_upload_does_not_grow_the_server) {
  serve();
  constexpr uint64_t mib = 1024 * 1024;
  constexpr uint64_t size = 192 * mib;
  // A warm-up request, so that what is counted is the upload alone.
  ASSERT_EQ(fetch(root_, url("/cgi-bin/count.pl"), "-H 'Expect:' --data-binary x").status, 200);
  uint64_t before = peak_resident_kib(pid());
  ASSERT_GT(before, 0u);
  const std::string zeros_md5 = shell("head -c " + std::to_string(size) + " /dev/zero | md5sum | cut -d' ' -f1");
  for (const char* where : {"/cgi-bin/count.pl", "/raw/count.pl"}) {
    SCOPED_TRACE(where);
    std::string answer = shell("head -c " + std::to_string(size) +
                               " /dev/zero | curl -sS --max-time 120 -T - -X POST -H 'Expect:' '" + url(where) + "'");
    EXPECT_EQ(answer, std::to_string(size) + " " + std::to_string(size) + " " + zeros_md5);
  }
  uint64_t grown_mib = (peak_resident_kib(pid()) - before) / 1024;
  EXPECT_LT(grown_mib, 96u) << "peak resident size grew by " << grown_mib << " MiB";
  EXPECT_EQ(stop(), 0);
}

// nghttp sends the body in DATA frames without a content-length: every
// gateway gets all of it, those that need a length with its length.
TEST_F(request_bodies, http2_bodies_without_a_length_reach_every_handler) {
  serve();
  std::string body;
  for (int i = 0; body.size() < 150000; ++i) body += "line " + std::to_string(i) + " of the body\n";
  put("body.txt", body);
  const std::string size = std::to_string(body.size());
  const std::string sum = md5_of("body.txt");
  const std::string base = "https://localhost:" + std::to_string(secure_);
  struct check {
    const char* what;
    std::string where;
    std::string expected;  // in what nghttp prints
  };
  const std::string counted = size + " " + size + " " + sum + "\n";
  const check checks[] = {
      {"CGI", "/cgi-bin/count.pl", counted},
      {"CGI without decoding first", "/raw/count.pl", counted},
      {"FastCGI", "/fcgi/count.php", counted},
      {"ISAPI", "/app/run.isx?do=post", body},
      {"the reverse proxy", "/up/count.pl", counted},
      {"over the host's limit", "/small/count.pl", "<TITLE>Error 413</TITLE>"},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    std::string output =
        shell("timeout 60 nghttp --no-content-length -d '" + path("body.txt") + "' '" + base + c.where + "'");
    EXPECT_NE(output.find(c.expected), std::string::npos) << output.substr(0, 300);
  }
  EXPECT_EQ(stop(), 0);
}

// With decoding off, a chunked body is still held to the host's length
// limit; a body with a length is held to it as before.
TEST_F(request_bodies, the_host_limit_holds_for_chunked_bodies_left_coded) {
  serve();
  put("body.txt", std::string(5000, 'b'));
  for (const char* coding : {"-H 'Transfer-Encoding: chunked'", ""}) {
    SCOPED_TRACE(coding);
    vorna_e2e::reply refused =
        fetch(root_, url("/small/count.pl"), std::string(coding) + " -H 'Expect:' --data-binary @" + path("body.txt"));
    EXPECT_EQ(refused.status, 413);
    vorna_e2e::reply taken =
        fetch(root_, url("/raw/count.pl"), std::string(coding) + " -H 'Expect:' --data-binary @" + path("body.txt"));
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, "5000 5000 " + md5_of("body.txt") + "\n");
  }
  EXPECT_EQ(stop(), 0);
}

// A client that vanishes after 500 of 1000 bytes: the CGI script is stopped
// before its input ends, and the FastCGI application's connection is closed
// instead of its input being ended, so that neither takes half a body for
// the whole one.
TEST_F(request_bodies, a_body_cut_short_is_never_taken_for_a_whole_one) {
  serve();
  start_recorder();
  const std::string half(500, 'h');
  auto cut_request = [&](const char* where, const std::function<bool()>& before_the_cut) {
    SCOPED_TRACE(where);
    int fd = send_partly(plain_, "POST " + std::string(where) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + half);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually(before_the_cut));
    close(fd);
  };
  cut_request("/cgi-bin/save.pl", [&] { return exists("started-cgi"); });
  cut_request("/fcgi/note.rec", [] { return true; });
  ASSERT_TRUE(eventually([&] { return exists("recorded"); }));
  EXPECT_EQ(content("recorded"), "500 cut");
  EXPECT_TRUE(eventually([&] { return shell("pgrep -P " + std::to_string(pid()) + " || true").empty(); }));
  EXPECT_FALSE(exists("saved-cgi")) << content("saved-cgi");
  EXPECT_EQ(stop(), 0);
}

// The same through the reverse proxy, whose upstream is this server's own
// script path: a cut body, counted or chunked, must not reach the upstream
// as a finished request (a last chunk after the cut would let the upstream
// run the script on half a body).
TEST_F(request_bodies, a_body_cut_short_never_finishes_the_upstream_request) {
  serve();
  const std::string half(500, 'h');
  const std::string cuts[] = {
      "POST /up/save.pl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + half,
      "POST /up/save.pl HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + half + "\r\n",
  };
  for (const std::string& cut : cuts) {
    SCOPED_TRACE(cut.substr(0, cut.find("\r\n\r\n")));
    int fd = send_partly(plain_, cut);
    ASSERT_GE(fd, 0);
    close(fd);
    // A request through the same proxy and script path comes after it.
    EXPECT_EQ(fetch(root_, url("/up/count.pl")).status, 200);
    EXPECT_TRUE(eventually([&] { return shell("pgrep -P " + std::to_string(pid()) + " || true").empty(); }));
    EXPECT_FALSE(exists("saved-cgi")) << content("saved-cgi");
  }
  EXPECT_EQ(stop(), 0);
}

}  // namespace
