// The reverse proxy of the real program: a host whose URL prefixes go to
// upstream servers, which are a second instance of the program (static
// files and CGI scripts over plain HTTP and TLS, its certificate from a
// test authority the proxy trusts through SSL_CERT_FILE), Python's
// http.server (HTTP/1.0 until close) and small Python upstreams made of the
// standard library only (an echo of what arrived, a WebSocket echo, one that
// misbehaves on purpose).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::header;
using vorna_e2e::shell;

// Tells what arrived: request line, client port, headers, body length.
// Every answer sets a cookie for the upstream's host under /deep; /redirect
// points into the upstream by absolute URL.
constexpr const char* echo_upstream = R"PY(
import http.server, json, sys
port, log = int(sys.argv[1]), sys.argv[2]
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        body = b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b""): pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        elif "Content-Length" in self.headers:
            body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(log, "a") as out:
            out.write("%s %s %d\n" % (self.command, self.path, len(body)))
        text = json.dumps({"line": self.requestline, "port": self.client_address[1],
                           "headers": [[k, v] for k, v in self.headers.items()], "length": len(body)}).encode()
        self.send_response(302 if self.path == "/redirect" else 200)
        if self.path == "/redirect":
            self.send_header("Location", "http://127.0.0.1:%d/target?x=1" % port)
        self.send_header("Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/deep")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Echo).serve_forever()
)PY";

// Answers by path, each in a way an upstream must not: no HTTP, a head that
// stalls, a body cut short before or after the client has its head, an
// upgrade nobody asked for, a request taken and then dropped without an
// answer, redirects (one to itself), bodies at odds with their length or
// with two framings, a body that stalls midway, heads past every bound.
constexpr const char* misbehaving_upstream = R"PY(
import socket, sys, threading, time
port, log = int(sys.argv[1]), sys.argv[2]
def serve(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(4096)
        if not more: return
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    line = head.split(b"\r\n")[0].decode()
    for field in head.split(b"\r\n")[1:]:
        if field.lower().startswith(b"content-length:"):
            need = int(field.split(b":")[1]) - len(rest)
            while need > 0:
                more = conn.recv(need)
                if not more: break
                need -= len(more)
    with open(log, "a") as out:
        out.write(line + "\n")
    path = line.split(" ")[1]
    if path == "/garbage":
        conn.sendall(b"NOT HTTP AT ALL\r\n\r\n")
    elif path == "/stall":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        time.sleep(6)
    elif path == "/cut":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
    elif path == "/upgrade":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: anything\r\nConnection: Upgrade\r\n\r\n")
        time.sleep(0.5)
    elif path == "/cutlate":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + b"x" * 100000)
        time.sleep(0.5)
    elif path == "/hello":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    elif path == "/loop":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/loop\r\nContent-Length: 0\r\n\r\n" % port)
    elif path == "/moved":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/hello\r\nContent-Length: 5\r\n\r\nmoved" % port)
    elif path == "/smuggle":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                     b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected")
    elif path == "/short":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello")
    elif path == "/partial":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\npartial-\r\n")
        time.sleep(3)
    elif path == "/both":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 30\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\r\nhello\r\n0\r\n\r\n")
    elif path == "/longline":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"l" * 100000 + b"\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/manylines":
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"X-A: b\r\n" * 3000 + b"Content-Length: 2\r\n\r\nok")
    conn.close()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// A WebSocket echo ("<port> server") and a client ("<port> client <path>
// <messages>...") that prints the 101 head and the echoes of its messages.
constexpr const char* websocket_peer = R"PY(
import base64, hashlib, socket, struct, sys, threading
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
def head_of(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(1)
        if not more: raise EOFError
        data += more
    return data.decode("latin1")
def exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more: raise EOFError
        data += more
    return data
def read_frame(conn):
    first, second = exact(conn, 2)
    n = second & 0x7F
    if n == 126: n = struct.unpack(">H", exact(conn, 2))[0]
    elif n == 127: n = struct.unpack(">Q", exact(conn, 8))[0]
    mask = exact(conn, 4) if second & 0x80 else None
    data = exact(conn, n)
    if mask: data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    return first & 0x0F, data
def frame(opcode, data, masked):
    bit = 0x80 if masked else 0
    n = len(data)
    head = bytes([0x80 | opcode]) + (bytes([bit | n]) if n < 126 else bytes([bit | 126]) + struct.pack(">H", n))
    if not masked: return head + data
    mask = b"\x11\x22\x33\x44"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
def serve(conn):
    try:
        head = head_of(conn)
        key = [l.split(":", 1)[1].strip() for l in head.split("\r\n") if l.lower().startswith("sec-websocket-key:")][0]
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_key(key)).encode())
        while True:
            opcode, data = read_frame(conn)
            conn.sendall(frame(opcode, data, False))
            if opcode == 8: break
    except (EOFError, IndexError):
        pass
    conn.close()
port, role = int(sys.argv[1]), sys.argv[2]
if role == "server":
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
conn = socket.create_connection(("127.0.0.1", port), timeout=20)
key = base64.b64encode(b"sixteen byte key").decode()
conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
              "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (sys.argv[3], key)).encode())
head = head_of(conn)
print(head.replace("\r\n", "|"))
print("accept " + ("matches" if accept_key(key) in head else "differs"))
for message in sys.argv[4:]:
    conn.sendall(frame(1, message.encode(), True))
    print("echo " + read_frame(conn)[1].decode())
conn.sendall(frame(8, b"\x03\xe8", True))
print("close %d" % read_frame(conn)[0])
)PY";

// A program of the test's own running in the background: killed and
// reaped when the holder goes.
class background {
 public:
  background(const std::vector<std::string>& words, const std::string& output,
             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    pid_ = fork();
    if (pid_ != 0) return;
    setpgid(0, 0);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ~background() { stop(SIGKILL); }
  background(const background&) = delete;
  background& operator=(const background&) = delete;

  // Ends the program and waits for it; its exit status, -1 after a signal.
  int stop(int signal_number = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(-pid_, signal_number);
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string port_text(uint16_t port) { return std::to_string(port); }

std::string rule(const std::string& local, const std::string& host, uint16_t port, const std::string& extra = "",
                 const std::string& remote = "/") {
  return "<rule><localpath>" + local + "</localpath><remotepath>" + remote + "</remotepath><remoteip>" + host +
         "</remoteip><remoteport>" + port_text(port) + "</remoteport>" + extra + "</rule>";
}

class revproxy_site : public vorna_e2e::server_test {
 protected:
  void TearDown() override {
    for (auto& peer : peers_) peer.reset();
    // The second instance must also have run clean.
    if (upstream_) {
      EXPECT_EQ(upstream_->stop(), 0);
      std::string output = content("upstream/server.out");
      for (const char* mark : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(output.find(mark), std::string::npos) << output;
    }
    server_test::TearDown();
  }

  // The proxy: one host on a free port whose revproxy element holds the
  // rules, and more of the host's elements; with secure, also on a TLS port
  // with a self-signed certificate.
  void start_proxy(const std::string& rules, const std::string& authorities = "", bool secure = false,
                   const std::string& host_elements = "") {
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(mkdir(path("proxy-site").c_str(), 0755), 0);
    std::string tls, certificates;
    if (secure) {
      tls_port_ = vorna_e2e::free_port();
      ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
      shell("cd '" + path("kcstore") +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout 00000d01.key -out 00000d01.crt -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
      tls = "<secureport>" + port_text(tls_port_) + "</secureport><certificate>d</certificate>";
      certificates =
          "<certificates><certs><cert><name>d</name><file>00000d01.crt</file><pkey>k</pkey></cert></certs>"
          "<pkeys><pkey><name>k</name><file>00000d01.key</file></pkey></pkeys></certificates>";
    }
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><host><path>proxy-site/"
        "</path><port>" +
        port_text(port_) + "</port>" + tls + "<bindip>127.0.0.1</bindip><running>yes</running>" + host_elements + "<revproxy><rules>" +
        rules + "</rules></revproxy></host></server>" + certificates);
    if (!authorities.empty()) setenv("SSL_CERT_FILE", authorities.c_str(), 1);
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text(port_) + path; }

  // The second instance of the program: static files and CGI scripts on a
  // plain port and, with a certificate, on a TLS port of every local
  // address.
  void start_upstream(const std::string& subject_names = "") {
    plain_port_ = vorna_e2e::free_port();
    secure_port_ = vorna_e2e::free_port();
    for (const char* folder : {"upstream", "upstream/site", "upstream/site/dir", "upstream/site/cgi-bin"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    put("upstream/site/hello.txt", "hello from upstream\n");
    put("upstream/site/dir/index.html", "<p>dir</p>\n");
    put("upstream/site/big.bin", big_body());
    put("upstream/site/cgi-bin/hello.sh",
        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nscript %s query=%s\\n' \"$REQUEST_METHOD\" "
        "\"$QUERY_STRING\"\n");
    put("upstream/site/cgi-bin/missing.sh", "#!/bin/sh\nprintf 'Status: 404 Not here\\n\\nscript page'\n");
    for (const char* name : {"upstream/site/cgi-bin/hello.sh", "upstream/site/cgi-bin/missing.sh"})
      ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
    put("upstream/site/cgi-bin/body.pl",
        "use Digest::MD5 qw(md5_hex);\nbinmode STDIN;\nmy $n = $ENV{CONTENT_LENGTH} || 0;\nmy $data = '';\n"
        "while (length($data) < $n) { my $got = read(STDIN, $data, $n - length($data), length($data)); last unless "
        "$got; }\n"
        "print \"Content-Type: text/plain\\n\\n\", length($data), ' ', md5_hex($data), \"\\n\";\n");
    std::string secure;
    if (!subject_names.empty()) {
      make_certificate(subject_names);
      secure = "<secureport>" + port_text(secure_port_) + "</secureport><certificate>c</certificate>";
    }
    put("upstream/vorna.conf",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><version>2.16.4</version><console><port>0</port></console>"
        "<server><host><path>"
        "site/</path><port>" +
            port_text(plain_port_) + "</port>" + secure +
            "<bindip>*</bindip><running>yes</running><indexes><index>index.html</index></indexes>"
            "<scripting><enabled>yes</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths><interpreters>"
            "<interpreter><file>/usr/bin/perl</file><ext>pl</ext></interpreter></interpreters></scripting>"
            "</host></server>"
            "<certificates><certs><cert><name>c</name><file>00000c01.crt</file><pkey>k</pkey></cert></certs><pkeys>"
            "<pkey><name>k</name><file>00000c01.key</file></pkey></pkeys></certificates></root>\n");
    upstream_ = std::make_unique<background>(
        std::vector<std::string>{VORNA_PROGRAM, "--slave", "--allow-root", "--root-path", path("upstream") + "/"},
        path("upstream/server.out"));
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(plain_port_); }));
  }

  // A test authority, and the upstream's key and certificate signed by it.
  void make_certificate(const std::string& subject_names) {
    ASSERT_EQ(mkdir(path("upstream/kcstore").c_str(), 0700), 0);
    std::string in = "cd '" + path("upstream/kcstore") + "' && ";
    shell(in +
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
          "-days 30 -subj /CN=TestAuthority");
    shell(in +
          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout 00000c01.key -out c.csr "
          "-subj /CN=upstream.test");
    shell(in + "printf 'subjectAltName=" + subject_names +
          "' > names.ext && openssl x509 -req -in c.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out 00000c01.crt "
          "-days 30 -extfile names.ext");
    ASSERT_TRUE(exists("upstream/kcstore/00000c01.crt"));
  }

  // A Python upstream from one of the scripts above, on a free port.
  uint16_t start_python(const char* script, const std::string& name, const std::vector<std::string>& arguments = {}) {
    put(name + ".py", script);
    uint16_t port = vorna_e2e::free_port();
    std::vector<std::string> words = {"python3", path(name + ".py"), port_text(port)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    peers_.push_back(std::make_unique<background>(words, path(name + ".out")));
    EXPECT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port); })) << content(name + ".out");
    return port;
  }

  static std::string big_body() {
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) body += "line " + std::to_string(i) + "\n";
    return body;
  }

  // Lines of a log the Python upstreams append to.
  std::vector<std::string> log_lines(const std::string& name) {
    std::vector<std::string> lines;
    std::string text = content(name);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  uint16_t plain_port_ = 0;
  uint16_t secure_port_ = 0;
  std::unique_ptr<background> upstream_;
  std::vector<std::unique_ptr<background>> peers_;
};

TEST_F(revproxy_site, a_second_instance_is_served_through_the_proxy_over_http_and_tls) {
  start_upstream("DNS:localhost,IP:127.0.0.1");
  uint16_t closed_port = vorna_e2e::free_port();
  start_proxy(rule("/app", "127.0.0.1", plain_port_) + rule("/tls", "127.0.0.1", secure_port_, "<secure>yes</secure>") +
                  rule("/named", "localhost", secure_port_, "<secure>yes</secure>") +
                  rule("/other-address", "127.0.0.2", secure_port_, "<secure>yes</secure>") +
                  rule("/plain-to-tls", "127.0.0.1", secure_port_) + rule("/down", "127.0.0.1", closed_port) +
                  rule("/nowhere", "no-such-host.invalid", 80) + rule("/", "127.0.0.1", plain_port_, "", "/dir"),
              path("upstream/kcstore/ca.crt"));
  struct request_case {
    const char* path;
    const char* extra;  // curl arguments
    int status;
    const char* location;
    std::string body;  // empty: not compared
  };
  const request_case cases[] = {
      {"/app/hello.txt", "", 200, "", "hello from upstream\n"},
      {"/app/big.bin", "", 200, "", big_body()},
      {"/app/big.bin", "--http1.0", 200, "", big_body()},
      {"/app/missing.txt", "", 404, "", ""},
      // The bare prefix gets its "/"; the upstream's own redirect comes back
      // under the prefix.
      {"/app", "", 301, "/app/", ""},
      {"/app/dir", "", 301, "/app/dir/", ""},
      {"/app/dir/", "", 200, "", "<p>dir</p>\n"},
      {"/tls/hello.txt", "", 200, "", "hello from upstream\n"},
      {"/named/hello.txt", "", 200, "", "hello from upstream\n"},
      // The certificate does not name that address: no connection.
      {"/other-address/hello.txt", "", 503, "", ""},
      {"/plain-to-tls/hello.txt", "", 503, "", ""},
      {"/down/hello.txt", "", 503, "", ""},
      {"/nowhere/hello.txt", "", 503, "", ""},
      {"/index.html", "", 200, "", "<p>dir</p>\n"},
      // Scripts of the upstream answer through the proxy too.
      {"/app/cgi-bin/hello.sh?x=1", "", 200, "", "script GET query=x=1\n"},
      {"/app/cgi-bin/hello.sh", "-d a=b", 200, "", "script POST query=\n"},
      {"/app/cgi-bin/missing.sh", "", 404, "", "script page"},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.extra);
    vorna_e2e::reply r = fetch(root_, url(c.path), c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Location"), c.location);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  vorna_e2e::reply head = fetch(root_, url("/app/big.bin"), "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(big_body().size()));
  // A chunked upload reaches the upstream's script whole.
  put("upload.bin", big_body());
  vorna_e2e::reply upload = fetch(root_, url("/tls/cgi-bin/body.pl"),
                                  "-H 'Transfer-Encoding: chunked' --data-binary @'" + path("upload.bin") + "'");
  EXPECT_EQ(upload.status, 200);
  std::string md5 = shell("md5sum < '" + path("upload.bin") + "'");
  EXPECT_EQ(upload.body, std::to_string(big_body().size()) + " " + md5.substr(0, 32) + "\n");
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, requests_keep_their_framing_and_only_the_server_names_the_client) {
  uint16_t echo = start_python(echo_upstream, "echo", {path("echo.log")});
  start_proxy(rule("/py", "127.0.0.1", echo,
                   "<extraheaders><header><name>X-From</name><value>proxy</value></header>"
                   "</extraheaders>"),
              "", true);
  // What the client says of itself and of its connection stays behind.
  vorna_e2e::reply forwarded = fetch(
      root_, url("/py/who?q=1"),
      "-H 'X-Forwarded-For: 10.1.1.1' -H 'X-Real-IP: 6.6.6.6' -H 'X-Forwarded-Proto: https' "
      "-H 'Connection: keep-alive, X-Hop' -H 'X-Hop: secret' -H 'TE: trailers' -H 'Proxy-Authorization: Basic eA==' "
      "-H 'Keep-Alive: timeout=5' -H 'Host: front.test:" +
          port_text(port_) + "'");
  ASSERT_EQ(forwarded.status, 200) << server_output();
  for (const char* part :
       {"\"GET /who?q=1 HTTP/1.1\"", "[\"X-Forwarded-For\", \"10.1.1.1, 127.0.0.1\"]", "[\"X-Real-IP\", \"127.0.0.1\"]",
        "[\"X-Forwarded-Proto\", \"http\"]",
        "[\"X-Forwarded-Host\", \"front.test:", "[\"Host\", \"127.0.0.1:", "[\"X-From\", \"proxy\"]"})
    EXPECT_NE(forwarded.body.find(part), std::string::npos) << part << "\n" << forwarded.body;
  for (const char* gone : {"X-Hop", "TE\"", "Proxy-Authorization", "Keep-Alive\"", "6.6.6.6", "https"})
    EXPECT_EQ(forwarded.body.find(gone), std::string::npos) << gone << "\n" << forwarded.body;
  // The cookie and the location name the proxy's side.
  EXPECT_EQ(header(forwarded, "Set-Cookie"), "sid=1; Domain=front.test; Path=/py/deep");
  vorna_e2e::reply moved = fetch(root_, url("/py/redirect"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(header(moved, "Location"), "/py/target?x=1");

  // A chunked upload whose content looks like a request, then another
  // request on the same client connection: the upstream reads the body as a
  // body, and the next request as the next one.
  std::string inner = "GET /inner HTTP/1.1\r\nHost: x\r\n\r\n";
  put("upload.bin", inner + std::string(100000, 'u'));
  std::string both = shell("curl -sS --max-time 20 -H 'Transfer-Encoding: chunked' --data-binary @'" +
                           path("upload.bin") + "' " + url("/py/upload") + " --next " + url("/py/after"));
  EXPECT_NE(both.find("\"POST /upload HTTP/1.1\""), std::string::npos) << both;
  EXPECT_NE(both.find("\"length\": " + std::to_string(inner.size() + 100000)), std::string::npos) << both;
  EXPECT_NE(both.find("[\"Transfer-Encoding\", \"chunked\"]"), std::string::npos) << both;
  EXPECT_NE(both.find("\"GET /after HTTP/1.1\""), std::string::npos) << both;
  // Requests one after the other share one upstream connection.
  std::string ports = shell("curl -sS --max-time 20 " + url("/py/a") + " " + url("/py/b") + " " + url("/py/c"));
  std::vector<std::string> seen;
  for (size_t at = 0; (at = ports.find("\"port\": ", at)) != std::string::npos; at += 8)
    seen.push_back(ports.substr(at + 8, ports.find(',', at) - at - 8));
  ASSERT_EQ(seen.size(), 3u) << ports;
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  std::vector<std::string> lines = log_lines("echo.log");
  for (const std::string& line : lines) EXPECT_EQ(line.find("/inner"), std::string::npos) << line;
  // An HTTP/2 stream's body and head go out as HTTP/1.1, its pseudo-headers
  // left behind.
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(tls_port_); }));
  std::string h2 = shell("curl -sS -k --http2 --max-time 20 -d 'form=1' -w '|%{http_version}' https://localhost:" +
                         port_text(tls_port_) + "/py/over-h2");
  for (const char* part : {"\"POST /over-h2 HTTP/1.1\"", "\"length\": 6", "[\"X-Forwarded-Proto\", \"https\"]", "|2"})
    EXPECT_NE(h2.find(part), std::string::npos) << part << "\n" << h2;
  EXPECT_EQ(h2.find("[\":"), std::string::npos) << h2;
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, access_rules_decide_before_anything_goes_upstream) {
  uint16_t echo = start_python(echo_upstream, "echo", {path("echo.log")});
  std::string password = shell("printf 'ann:secret' | base64 -w0 | md5sum | cut -d' ' -f1");
  start_proxy(rule("/py", "127.0.0.1", echo), "", false,
              "<users><user><name>ann</name><password>" + password.substr(0, 32) +
                  "</password></user></users><ac><rules><rule><path>/py/private</path><realm>Members</realm>"
                  "<allow><user>ann</user></allow></rule></rules></ac>");
  vorna_e2e::reply refused = fetch(root_, url("/py/private/x"), "-d secret-body");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(header(refused, "WWW-Authenticate"), "Basic Realm=\"Members\"");
  EXPECT_EQ(fetch(root_, url("/py/private/x"), "-u ann:wrong").status, 401);
  EXPECT_EQ(fetch(root_, url("/py/private/x"), "-u ann:secret").status, 200);
  EXPECT_EQ(fetch(root_, url("/py/open"), "").status, 200);
  std::vector<std::string> lines = log_lines("echo.log");
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /private/x 0", "GET /open 0"}));
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, python_http_server_answers_until_it_closes) {
  ASSERT_EQ(mkdir(path("files").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("files/sub").c_str(), 0755), 0);
  std::string body = std::string(70000, 'p') + "end\n";
  put("files/data.txt", body);
  put("upstream.out", "");
  uint16_t port = vorna_e2e::free_port();
  peers_.push_back(
      std::make_unique<background>(std::vector<std::string>{"python3", "-m", "http.server", port_text(port), "--bind",
                                                            "127.0.0.1", "--directory", path("files")},
                                   path("upstream.out")));
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port); }));
  start_proxy(rule("/files", "localhost", port));
  vorna_e2e::reply got = fetch(root_, url("/files/data.txt"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, body);
  EXPECT_NE(header(got, "Server").find("SimpleHTTP"), std::string::npos);
  vorna_e2e::reply sub = fetch(root_, url("/files/sub"));
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(header(sub, "Location"), "/files/sub/");
  EXPECT_EQ(fetch(root_, url("/files/missing")).status, 404);
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, upstreams_that_fail_are_answered_with_the_status_that_says_how) {
  uint16_t bad = start_python(misbehaving_upstream, "bad", {path("bad.log")});
  start_proxy(rule("/bad", "127.0.0.1", bad, "<timeout>1</timeout>"), "", true);
  struct failure_case {
    const char* path;
    const char* extra;
    int status;
  };
  const failure_case cases[] = {
      {"/bad/garbage", "", 503},
      {"/bad/stall", "", 504},
      {"/bad/cut", "", 502},
      // Taken and dropped: a GET goes out again, a POST never does.
      {"/bad/drop", "", 503},
      {"/bad/drop", "-d posted", 503},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.extra);
    EXPECT_EQ(fetch(root_, url(c.path), c.extra).status, c.status);
  }
  std::vector<std::string> lines = log_lines("bad.log");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /drop HTTP/1.1"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /drop HTTP/1.1"), 1);
  // A body that breaks off after the client has the head is not passed off
  // as whole: the connection ends short of the announced length.
  std::string cut = shell("curl -sS --max-time 20 -o /dev/null -w 'got %{size_download}' " + url("/bad/cutlate"));
  EXPECT_NE(cut.find("curl: (18)"), std::string::npos) << cut;
  // An HTTP/2 stream cannot become a tunnel: it is reset for HTTP/1.1.
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(tls_port_); }));
  std::string h2 = shell("curl -sSk --http2 --max-time 20 -v -o /dev/null https://localhost:" + port_text(tls_port_) +
                         "/bad/upgrade");
  EXPECT_NE(h2.find("HTTP_1_1_REQUIRED"), std::string::npos) << h2;
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, an_upstream_redirect_reaches_the_client_as_it_is) {
  uint16_t bad = start_python(misbehaving_upstream, "bad", {path("bad.log")});
  start_proxy(rule("/bad", "127.0.0.1", bad, "<timeout>1</timeout>"));
  // Once served inside the server as the page it points to, and a redirect
  // to itself took the process down.
  vorna_e2e::reply moved = fetch(root_, url("/bad/moved"), "-d posted");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "moved");
  EXPECT_NE(header(moved, "Location").find("/bad/hello"), std::string::npos) << header(moved, "Location");
  vorna_e2e::reply loop = fetch(root_, url("/bad/loop"));
  EXPECT_EQ(loop.status, 302);
  EXPECT_NE(header(loop, "Location").find("/bad/loop"), std::string::npos) << header(loop, "Location");
  EXPECT_TRUE(alive());
  std::vector<std::string> lines = log_lines("bad.log");
  EXPECT_EQ(lines, (std::vector<std::string>{"POST /moved HTTP/1.1", "GET /loop HTTP/1.1"}));
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, an_upstream_body_keeps_to_the_framing_its_head_announces) {
  uint16_t bad = start_python(misbehaving_upstream, "bad", {path("bad.log")});
  start_proxy(rule("/bad", "127.0.0.1", bad, "<timeout>1</timeout>"));
  // Bytes past the announced length once reached the client's connection,
  // whose next request then took them for its answer.
  std::string kept = vorna_e2e::raw_exchange(
      port_, "GET /bad/smuggle HTTP/1.1\r\nHost: a\r\n\r\nGET /bad/hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kept.find("injected"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\r\n\r\nhelloHTTP/1.1 200 OK\r\n"), std::string::npos) << kept;
  // Two framings at once: the chunked coding decides.
  EXPECT_EQ(fetch(root_, url("/bad/both")).body, "hello");
  // Heads past the bounds of a head are refused.
  EXPECT_EQ(fetch(root_, url("/bad/longline")).status, 502);
  EXPECT_EQ(fetch(root_, url("/bad/manylines")).status, 502);
  // A body that ends short of its length, or stalls for the whole time-out,
  // is not passed off as complete: curl reports the transfer cut.
  for (const char* cut : {"/bad/short", "/bad/partial"}) {
    std::string got = shell("curl -sS --max-time 20 -o /dev/null " + url(cut));
    EXPECT_NE(got.find("curl: (18)"), std::string::npos) << cut << ": " << got;
  }
  EXPECT_TRUE(alive());
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, control_bytes_of_a_target_never_reach_an_upstream_head) {
  uint16_t bad = start_python(misbehaving_upstream, "bad", {path("bad.log")});
  start_proxy(rule("/bad", "127.0.0.1", bad));
  // Raw in the target, a CR once became a line of the upstream's head.
  for (const char* target : {"/bad/hello?a\rX-Injected:y", "/bad/he\x01llo", "/bad/hello?\x7f"}) {
    std::string answer = vorna_e2e::raw_exchange(port_, "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")).substr(8), " 400 Bad Request") << answer;
  }
  // Decoded, they leave encoded again; the query goes as it came. (This
  // upstream drops a path it does not know: each pass sends it again.)
  EXPECT_EQ(fetch(root_, url("/bad/hello%0D%0AX-Injected:%20y?q=%0D%0A")).status, 503);
  std::vector<std::string> lines = log_lines("bad.log");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line, "GET /hello%0D%0AX-Injected%3A%20y?q=%0D%0A HTTP/1.1");
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(revproxy_site, a_websocket_upgrade_is_tunnelled_both_ways) {
  uint16_t websocket = start_python(websocket_peer, "ws", {"server"});
  start_proxy(rule("/ws", "127.0.0.1", websocket));
  std::string large(5000, 'L');
  std::string talk = shell("timeout 30 python3 '" + path("ws.py") + "' " + port_text(port_) +
                           " client /ws/chat hello '" + large + "'");
  EXPECT_NE(talk.find("HTTP/1.1 101 Switching Protocols|"), std::string::npos) << talk;
  EXPECT_NE(talk.find("|Upgrade: websocket|"), std::string::npos) << talk;
  EXPECT_NE(talk.find("|Connection: Upgrade|"), std::string::npos) << talk;
  EXPECT_NE(talk.find("accept matches"), std::string::npos) << talk;
  EXPECT_NE(talk.find("echo hello\n"), std::string::npos) << talk;
  EXPECT_NE(talk.find("echo " + large + "\n"), std::string::npos) << talk;
  EXPECT_NE(talk.find("close 8"), std::string::npos) << talk;
  EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
